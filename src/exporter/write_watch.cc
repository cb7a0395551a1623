/*
 * Judges from write times whether each exported table was changed meanwhile, and accordingly has
 * it recorded as completed or reopened at part 0. Start takes the baseline, Began and Ended fill
 * one Watched entry per table, and Judge compares that entry with a newer reading, in
 * CheckAtTheEnd for one table and in Recheck for those still open. The calls must come in that
 * order, with Recheck last. The entries are shared under mu_, which is released before queries,
 * log lines and saves, so that slow work on one table does not hold up the others.
 */
#include "exporter/write_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error_group.h"
#include "base/log.h"
#include "exporter/batch_plan.h"

namespace exporter {
namespace {

// A table whose export took less is checked only once every table has
// ended (see the header).
constexpr std::chrono::seconds kCheckAtTheEndAfter{5};

// The connections that look for rows beyond the last key once every table
// has ended.
constexpr size_t kKeyCheckStreams = 4;

// Why egress cannot tell for a table whose write time is gone; |asked|:
// the look-up by key found no row.
std::string LostMessage(bool asked) {
  return fmt::format(
      "the database server has lost its write time since its export began (TRUNCATE and "
      "OPTIMIZE TABLE clear it, and so does the server when it restarts or drops the table from "
      "its table definition cache){}",
      asked ? ", and it has no rows beyond the last one exported" : "");
}

}  // namespace

std::string WriteWatch::WrittenMessage(const std::string& table, const std::string& when) {
  return fmt::format(
      "table {} was written while it was exported ({}): the bucket may lack rows of it or hold "
      "rows half old, half new. Stop the application, then run egress again; a finished run "
      "starts afresh",
      table,
      when.empty() ? "it has rows beyond the last one exported"
                   : "last written at " + when + " UTC");
}

std::string WriteWatch::CannotTellMessage(const std::string& table, const std::string& why) {
  return fmt::format(
      "egress cannot tell whether table {} was written while it was exported: {}. If the "
      "application may have written it, stop the application, then run egress again; a "
      "finished run starts afresh",
      table, why);
}

void WriteWatch::Start(source::Pool& db) {
  std::unique_ptr<source::Conn> conn;
  source::WriteTimes times;
  base::Error err = db.Get(&conn);
  if (!err) err = source::ReadWriteTimes(*conn, &times);
  if (err) {
    base::LogInfof(
        "Could not read when the tables were last written, so writes during the export go "
        "unseen: {}",
        err.message());
    // started_ stays false here, which makes Began return early and Ended record completion at
    // once.
    return;
  }
  bool exists = false;
  base::Error unreadable = began_.Load(&exists);
  std::lock_guard lock(mu_);
  first_ = std::move(times);
  // Only the reason is kept, for the warning Began gives when it finds no record of a resumed
  // table. A missing file is told apart first, then a failed load; the last text is for a file
  // that loaded but lacks the table.
  began_unknown_ = !exists      ? "is missing"
                   : unreadable ? fmt::format("cannot be read ({})", unreadable.message())
                                : "does not say when that run began it";
  started_ = true;
}

void WriteWatch::Began(const std::string& table, int64_t iteration, int64_t second) {
  // A table resumed at part 0 has no part of an earlier run.
  const std::optional<state::Began> earlier =
      iteration > 0 ? began_.Find(table) : std::optional<state::Began>();
  state::Began now;
  std::string unknown;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    Watched& w = tables_[table];
    w.began_here = base::GetEnv()->MonotonicNow();
    // The earlier run's record stands and is not written again: replacing it with this run's
    // second would hide writes made between the two runs.
    if (earlier) {
      w.began = earlier->second;
      w.before = earlier->written;
      return;
    }
    w.began = second;
    if (auto first = first_.find(table); first != first_.end() && first->second) {
      w.before = first->second->seconds;
    }
    // Copied under the lock, so that the record below can be written without holding it.
    now = {w.began, w.before};
    if (iteration > 0) unknown = began_unknown_;
  }
  if (iteration > 0) {
    // Not recorded: the run that resumes it next cannot tell either.
    base::LogWarn(CannotTellMessage(
        table, fmt::format(
                   "{} exported by an earlier run, and {} {}; writes are watched from "
                   "this run's start on",
                   iteration == 1 ? "part 0 was" : fmt::format("parts 0 to {} were", iteration - 1),
                   state::beganFile, unknown)));
    return;
  }
  base::Error err = began_.Record(table, now);
  if (!err) return;
  {
    std::lock_guard lock(mu_);
    // The first failure sets the flag and is logged; later ones, from whichever table, return
    // silently.
    if (std::exchange(began_unrecorded_, true)) return;
  }
  base::LogInfof(
      "Could not record when the tables began in {}, so should this run not finish, the next "
      "cannot tell whether they were written before it: {}",
      state::beganFile, err.message());
}

// Example with began = 100 and before = 90: a reading of 95 gives kNotWritten, 100 or 105 gives
// kWritten. With before = 100 as well, a reading of 100 gives kAskTheKey, since seconds cannot
// separate two writes within one. No reading gives kLost when before is known, otherwise
// kAskTheKey, as then nothing was there to lose.
WriteWatch::Finding WriteWatch::Judge(const Watched& w,
                                      const std::optional<source::WriteTime>& now) {
  if (!now) return w.before ? Finding::kLost : Finding::kAskTheKey;
  if (now->seconds < w.began) return Finding::kNotWritten;  // last written before it began
  // The write read before it began, so in the second it began: was there
  // another after it, in the same second?
  if (w.before == now->seconds) return Finding::kAskTheKey;
  return Finding::kWritten;
}

base::Error WriteWatch::Ended(const std::string& table, std::string beyond, int64_t end) {
  {
    std::lock_guard lock(mu_);
    if (started_) {
      Watched& w = tables_[table];
      // Recheck passes over entries without this flag, so a table whose export broke off is never
      // recorded as completed.
      w.ended = true;
      w.end = end;
      w.beyond = std::move(beyond);
      return base::Error();
    }
  }
  if (base::Error err = save_(table, end, true)) {
    return base::Error::New(
        fmt::format("failed to clear saved state for table {}: {}", table, err.message()));
  }
  return base::Error();
}

void WriteWatch::CheckAtTheEnd(source::Conn& conn, const std::string& table) {
  {
    std::lock_guard lock(mu_);
    auto it = tables_.find(table);
    if (it == tables_.end() || it->second.reported ||
        base::GetEnv()->MonotonicNow() - it->second.began_here < kCheckAtTheEndAfter) {
      return;
    }
  }
  std::optional<source::WriteTime> now;
  // The query runs without mu_, so the entry is looked up and its reported flag tested again
  // afterwards.
  if (source::ReadWriteTime(conn, table, &now)) return;
  {
    std::lock_guard lock(mu_);
    Watched& w = tables_[table];
    // Only a certain write is acted on here; the findings that need a look-up by key wait for
    // Recheck. kWritten also implies that now holds a value, which the call of Report relies on.
    if (w.reported || Judge(w, now) != Finding::kWritten) return;
    w.reported = true;
  }
  Report(table, now->text);
}

// Callers set reported under mu_ first, which keeps this to one call per table, and release mu_
// before calling. A failed save is only logged, and the event is still sent.
void WriteWatch::Report(const std::string& table, const std::string& when) {
  base::LogWarn(WrittenMessage(table, when));
  if (base::Error err = save_(table, 0, false)) {
    base::LogErrorf("unable to save state for table: {}, {}", table, err.message());
  }
  progress_.TableWritten(table);
}

base::Error WriteWatch::Recheck(source::Pool& db, base::TaskLane& lane,
                                const base::StopSource& stop) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || tables_.empty()) return base::Error();
  }
  source::WriteTimes times;
  {
    std::unique_ptr<source::Conn> conn;
    base::Error err = db.Get(&conn);
    if (!err) {
      // Declared after conn and so destroyed before it: the callback cannot reach a connection
      // that is already gone.
      base::StopCallback cancel(stop, [c = conn.get()] { c->Cancel(); });
      err = source::ReadWriteTimes(*conn, &times);
    }
    // Tested before err, because a cancelled query fails too and that failure is not worth a log
    // line.
    if (stop.stopped()) return base::Error();
    if (err) {
      base::LogInfof(
          "Could not check whether the tables were written during the export, so the next run "
          "checks those not recorded as completed again: {}",
          err.message());
      return base::Error();
    }
  }
  // Copies of what a look-up needs, so that the tasks read no Watched entry without mu_.
  struct Ask {
    std::string table, when, beyond;
    int64_t end;
    bool lost;
  };
  std::vector<std::pair<std::string, std::string>> written;  // table, when
  std::vector<Ask> ask;
  std::vector<std::string> lost;  // not read by key
  std::mutex cleared_mu;
  std::vector<std::pair<std::string, int64_t>> cleared;  // GUARDED_BY(cleared_mu) table, end
  {
    std::lock_guard lock(mu_);
    for (auto& [name, w] : tables_) {
      if (!w.ended || w.reported) continue;
      auto at = times.find(name);
      // A table absent from the reading is treated like one without a write time.
      const std::optional<source::WriteTime> now = at != times.end() ? at->second : std::nullopt;
      const Finding finding = Judge(w, now);
      if (finding == Finding::kWritten) {
        w.reported = true;
        written.emplace_back(name, now->text);
      } else if (finding != Finding::kNotWritten && !w.beyond.empty()) {
        // The text is empty when there is no write time, and WrittenMessage then names the rows
        // beyond the last key as the evidence.
        ask.push_back({name, now ? now->text : "", w.beyond, w.end, finding == Finding::kLost});
      } else {
        // Without a look-up query nothing more can be learned, so a lost table is warned about and
        // still completed.
        if (finding == Finding::kLost) lost.push_back(name);
        cleared.emplace_back(name, w.end);
      }
    }
  }
  for (const auto& [table, when] : written) Report(table, when);
  for (const std::string& table : lost) base::LogWarn(CannotTellMessage(table, LostMessage(false)));

  // Each look-up opens its table, which the server may have to load again
  // (with more tables than its definition cache holds, it forgets their
  // write times too): they are spread over a few connections. A failed one
  // costs its table's check alone; the connection is replaced, in case the
  // failure broke it.
  const size_t streams = std::min(ask.size(), kKeyCheckStreams);
  // The shares point into ask, which must not grow from here on. Six look-ups are dealt out as 0
  // and 4, 1 and 5, 2, 3; with none there are no streams and the modulo is never evaluated.
  std::vector<std::vector<const Ask*>> shares(streams);
  for (size_t k = 0; k < ask.size(); ++k) shares[k % streams].push_back(&ask[k]);
  {
    base::ErrorGroup group(&lane);
    for (const std::vector<const Ask*>& share : shares) {
      group.Go([this, &db, &stop, &share, &cleared_mu, &cleared] {
        std::unique_ptr<source::Conn> c;
        for (const Ask* a : share) {
          if (stop.stopped()) break;
          base::Error err;
          // Opened on first use, and again for the next table after a failure dropped the
          // connection.
          if (!c) {
            err = db.Get(&c);
            if (!err) err = PrepareBatchSession(*c);
          }
          bool found = false;
          if (!err) {
            base::StopCallback cancel(stop, [conn = c.get()] { conn->Cancel(); });
            source::Rows rows;
            err = c->Query(a->beyond, {}, &rows);
            found = !err && rows.Next();
            // An error on closing outranks a row already found, so the table is then reported as
            // undecided.
            if (!err) err = rows.Close();
          }
          // A table interrupted by the stop is neither reported nor cleared, which leaves it to
          // the next run.
          if (stop.stopped()) break;
          if (err) {
            c.reset();
            base::LogWarn(CannotTellMessage(
                a->table,
                "the look-up of rows beyond the last one exported failed: " + err.message()));
          } else if (found) {
            {
              std::lock_guard lock(mu_);
              tables_[a->table].reported = true;
            }
            Report(a->table, a->when);
          } else {
            if (a->lost) base::LogWarn(CannotTellMessage(a->table, LostMessage(true)));
            std::lock_guard lock(cleared_mu);
            cleared.emplace_back(a->table, a->end);
          }
        }
        return base::Error();
      });
    }
    // The result is ignored because the tasks always return an empty error. The wait itself is
    // needed: the tasks hold references to locals, and cleared is read below without its mutex.
    group.Wait();
  }

  // The tables cleared are completed. Their records go side by side, so
  // that the state file takes them in few writes.
  base::ErrorGroup records(&lane);
  for (const auto& [table, end] : cleared) {
    // Each task gets its own copies of the name and the end.
    records.Go([this, &stop, table = table, end = end] {
      if (stop.stopped()) return base::Error();
      if (base::Error err = save_(table, end, true)) {
        return base::Error::New(
            fmt::format("failed to clear saved state for table {}: {}", table, err.message()));
      }
      return base::Error();
    });
  }
  return records.Wait();
}

}  // namespace exporter
