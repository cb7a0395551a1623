/*
 * Turns the events of an export into a status row and a closing summary. Events change counters
 * and per-table state under mu_. The redraw thread calls Tick, which stores a sample of the bytes
 * and the share done, works out the rate and time left against older samples, and adds a note
 * about a retry or a long wait. thread_mu_ guards only the flags that wake or stop that thread.
 * RunPlanned takes it while holding mu_, so code that needs both must lock mu_ first.
 */
#include "frontend/status_line.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration.h"
#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/units.h"
#include "frontend/terminal.h"

namespace frontend {
namespace {

using Clock = StatusLine::Clock;

// The pace over this window gives the rate shown.
constexpr std::chrono::seconds kRateWindow{10};
// The pace over this window gives the time left; samples older are dropped.
constexpr std::chrono::seconds kPaceWindow{60};
// No time left is shown before the run has gone on this long.
constexpr std::chrono::seconds kFirstEstimate{5};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The table whose part |key| names (SITE/SCHEMA/TABLE_N.csv), or "".
std::string TableOfKey(std::string_view key) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole key is the name.
  std::string_view name = key.substr(key.rfind('/') + 1);
  if (!name.ends_with(".csv")) return "";
  // The last underscore splits off the part number, so "print_jobs_12.csv" gives "print_jobs".
  size_t underscore = name.rfind('_');
  return underscore == std::string_view::npos ? "" : std::string(name.substr(0, underscore));
}

// |text| cut to at most |columns| characters, control characters (which a
// table name or an error could hold) shown as "?". Counts one column per
// character, which holds for the Latin and most other scripts.
std::string Fit(std::string_view text, int columns) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < text.size() && used < columns; ++used) {
    char32_t rune;
    size_t n = base::DecodeUTF8(text, i, &rune);
    // A length of 0 means the bytes did not decode. It is tested first so that rune is not read
    // then, and one byte is skipped so that the loop moves on.
    if (n == 0 || rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune < 0xa0)) {
      out += '?';
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string Rate(int64_t bytes, double seconds) {
  if (seconds <= 0) return base::FormatBytes(0) + "/s";
  return base::FormatBytes(static_cast<int64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

}  // namespace

StatusLine::StatusLine(SizeSource sizes, std::function<int()> width)
    : sizes_(std::move(sizes)), width_(width ? std::move(width) : TerminalWidth) {
  // Gives Tick and Summary a start time even when Start is not called; Start sets it again.
  start_ = base::GetEnv()->MonotonicNow();
}

// Destroying a std::thread that is still joinable would terminate the program.
StatusLine::~StatusLine() { Stop(); }

void StatusLine::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    start_ = base::GetEnv()->MonotonicNow();
  }
  EndRowOnEndingSignals(true);
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(thread_mu_);
    while (!stopping_) {
      // Cleared before the redraw, not after: a plan that arrives while Redraw runs sets it again,
      // and the wait below then returns at once.
      planned_now_ = false;
      // Redraw takes mu_, and RunPlanned locks thread_mu_ while holding mu_. Keeping thread_mu_
      // here would reverse that order and could deadlock.
      lock.unlock();
      Redraw();
      lock.lock();
      wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_ || planned_now_; });
    }
  });
}

void StatusLine::Stop() {
  // Makes Stop harmless without a Start and when called again, as from the destructor.
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the lock keeps it from slipping in between the thread's check and its
    // sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(thread_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread must have ended before the row is cleared, or a last redraw could bring it back.
  thread_.join();
  base::ClearStatus();
  EndRowOnEndingSignals(false);
}

// Tick releases mu_ before the text is drawn, so a slow terminal does not block the workers'
// events.
void StatusLine::Redraw() { base::ShowStatus(Tick(base::GetEnv()->MonotonicNow(), width_())); }

void StatusLine::RunPlanned(const std::vector<Table>& tables, int skipped) {
  // The query runs before the lock: events from the workers cannot come yet.
  source::TableSizes sizes;
  // With no source or a failed query only the time left is dropped; the counts and the rate still
  // show.
  bool sized = sizes_ && sizes_(&sizes).ok();
  std::lock_guard<std::mutex> lock(mu_);
  sized_ = sized;
  planned_ = static_cast<int>(tables.size());
  for (const Table& t : tables) {
    TableProgress& p = tables_[t.name];
    p.first_part = t.first_part;
    if (auto it = sizes.find(t.name); it != sizes.end()) p.estimate = it->second;
  }
  // The plan is shown at once: a small run may be over before the next redraw.
  {
    std::lock_guard<std::mutex> wake_lock(thread_mu_);
    planned_now_ = true;
  }
  wake_.notify_all();
}

void StatusLine::TableStarted(const std::string& table) {}

void StatusLine::PartRecorded(const std::string& table, int64_t part, int64_t rows, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  TableProgress& p = tables_[table];
  p.rows += rows;
  p.most_rows_in_a_part = std::max(p.most_rows_in_a_part, rows);
  rows_ += rows;
  bytes_ += bytes;
  ++parts_;
  // A recorded part of the same table makes the note outdated. Parts of other tables say nothing
  // about that upload, so they leave it.
  if (retry_ && retry_->table == table) retry_.reset();
}

void StatusLine::PartKept(const std::string& table, int64_t part, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Kept parts are a subset of the recorded ones: Tick and Summary subtract them from the totals
  // to get what was sent.
  ++kept_parts_;
  kept_bytes_ += bytes;
}

void StatusLine::TableCompleted(const std::string& table) {
  std::lock_guard<std::mutex> lock(mu_);
  TableProgress& p = tables_[table];
  // A table reported complete twice is counted once.
  if (!p.completed) ++completed_;
  p.completed = true;
  p.waiting_since.reset();
  if (retry_ && retry_->table == table) retry_.reset();
}

void StatusLine::TableWritten(const std::string& table) {
  std::lock_guard<std::mutex> lock(mu_);
  ++written_;
}

void StatusLine::DatabaseWait(const std::string& table, bool waiting) {
  auto now = base::GetEnv()->MonotonicNow();
  std::lock_guard<std::mutex> lock(mu_);
  TableProgress& p = tables_[table];
  // A repeated "waiting" keeps the first time, so the note shows the whole wait.
  if (!waiting) {
    p.waiting_since.reset();
  } else if (!p.waiting_since) {
    p.waiting_since = now;
  }
}

void StatusLine::UploadRetrying(const std::string& key, const std::string& reason, int attempt) {
  auto now = base::GetEnv()->MonotonicNow();
  std::lock_guard<std::mutex> lock(mu_);
  // There is room for one retry, so the newest replaces any earlier one, whatever its table.
  retry_ = Retry{key, TableOfKey(key), reason, attempt, now};
}

// Averages the tables' shares weighted by data size. With "big" at 3 MiB and half exported and
// "small" at 1 MiB and untouched, the result is 3/4 * 1/2 = 3/8.
double StatusLine::DoneShare() const {
  double total = 0, done = 0;
  for (const auto& [name, p] : tables_) {
    // A table the server calls empty still takes a little time.
    double work = static_cast<double>(std::max<int64_t>(p.estimate.bytes, 1));
    double share = 0;
    if (p.completed) {
      share = 1;
    } else if (p.estimate.rows > 0) {
      // Parts of an earlier run held about as many rows as the fullest of
      // this run's.
      double rows = static_cast<double>(p.first_part * p.most_rows_in_a_part + p.rows);
      // The row estimate can be too low, so only TableCompleted brings a table to 1.
      share = std::min(rows / static_cast<double>(p.estimate.rows), 0.99);
    }
    total += work;
    done += work * share;
  }
  return total > 0 ? done / total : 0;
}

std::string StatusLine::Note(Clock::time_point now) const {
  if (retry_ && now - retry_->at < kRetryNote) {
    std::string_view key = retry_->key;
    key = key.substr(key.rfind('/') + 1);
    return fmt::format("upload of {} failed (attempt {}), retrying: {}", key, retry_->attempt,
                       retry_->reason);
  }
  const std::string* longest = nullptr;
  Clock::time_point since = now;
  int waiting = 0;
  for (const auto& [name, p] : tables_) {
    if (!p.waiting_since || now - *p.waiting_since < kDatabaseWaitNote) continue;
    ++waiting;
    // Each wait that gets here began before now, so longest is set whenever waiting is above 0. On
    // a tie the first name in map order stays.
    if (*p.waiting_since < since) {
      since = *p.waiting_since;
      longest = &name;
    }
  }
  if (!longest) return "";
  std::string who = waiting > 1 ? fmt::format("{} and {} more", *longest, waiting - 1) : *longest;
  return fmt::format("{} waiting for the database for {}", who,
                     base::FormatShortDuration(now - since));
}

std::string StatusLine::Tick(Clock::time_point now, int width) {
  std::lock_guard<std::mutex> lock(mu_);
  const double done = DoneShare();
  // The front is dropped only once the sample after it is a full kPaceWindow old, so the rest
  // still spans the window. With samples at 0s, 30s and 61s, the first goes at 90s.
  samples_.push_back(Sample{now, bytes_, done});
  while (samples_.size() > 2 && now - samples_[1].at >= kPaceWindow) samples_.pop_front();

  std::string line = fmt::format("{}/{} tables, {} rows, {}", completed_, planned_,
                                 base::FormatCount(rows_), base::FormatBytes(bytes_));
  if (kept_parts_ > 0) {
    line += fmt::format(", {} part{} kept, {} sent", base::FormatCount(kept_parts_),
                        kept_parts_ == 1 ? "" : "s", base::FormatCount(parts_ - kept_parts_));
  }
  // The rate since the oldest sample of the last kRateWindow, or since the
  // one before when there is none but this one.
  auto rate_from = std::find_if(samples_.begin(), samples_.end(),
                                [&](const Sample& s) { return now - s.at <= kRateWindow; });
  // The search always finds something, as the sample just added has age 0. With samples at 0, 2,
  // 6, 8 and 20s and now at 20s, it finds only that one and steps back to 8s.
  if (rate_from->at >= now && rate_from != samples_.begin()) --rate_from;
  if (rate_from->at < now) {
    line += ", " + Rate(bytes_ - rate_from->bytes, Seconds(now - rate_from->at));
  }
  const Sample& oldest = samples_.front();
  // Progress since the oldest sample and a time span above zero keep the pace positive, so neither
  // division below is by zero.
  if (sized_ && now - start_ >= kFirstEstimate && done > oldest.done && oldest.at < now) {
    // With 3/8 done in 6s the pace is 1/16 per second, and the remaining 5/8 takes 10s.
    double pace = (done - oldest.done) / Seconds(now - oldest.at);  // share per second
    auto left = std::chrono::duration<double>((1 - done) / pace);
    line += ", about " +
            base::FormatShortDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left)) +
            " left";
  }
  if (std::string note = Note(now); !note.empty()) line += " | " + note;
  // Cutting comes last so that names and error texts in the note are cleaned too. At least one
  // column is kept, even for a width of 0.
  return Fit(line, std::max(width - 1, 1));
}

std::string StatusLine::Summary(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto elapsed = now - start_;
  std::chrono::nanoseconds shown = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  // From a minute on, fractions of a second are dropped from the time shown. The rate still uses
  // the exact time.
  if (elapsed >= std::chrono::minutes(1)) {
    shown = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  }
  std::string summary = fmt::format(
      "Exported {} of {} tables: {} row{} in {} part{}, {} in {} ({})", completed_, planned_,
      base::FormatCount(rows_), rows_ == 1 ? "" : "s", base::FormatCount(parts_),
      parts_ == 1 ? "" : "s", base::FormatBytes(bytes_), base::FormatDuration(shown),
      Rate(bytes_, Seconds(elapsed)));
  if (kept_parts_ > 0) {
    summary += fmt::format("; {} kept, {} sent", base::FormatBytes(kept_bytes_),
                           base::FormatBytes(bytes_ - kept_bytes_));
  }
  if (written_ == 1) summary += "; 1 table was written while it was exported (WARN above)";
  if (written_ > 1) {
    summary += fmt::format("; {} tables were written while they were exported (WARN above)",
                           written_);
  }
  return summary;
}

}  // namespace frontend
