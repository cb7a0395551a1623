#include "exporter/write_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "base/env.h"
#include "base/error_group.h"
#include "base/log.h"

namespace exporter {
namespace {

// A table whose export took less is checked only once every table has
// ended (see the header).
constexpr std::chrono::seconds kCheckAtTheEndAfter{5};

// The connections that look for rows beyond the last key once every table
// has ended.
constexpr size_t kKeyCheckStreams = 4;

}  // namespace

std::string WriteWatch::WrittenMessage(const std::string& table, const std::string& when) {
  return fmt::format(
      "table {} was written while it was exported ({}): the bucket may lack rows of it or hold "
      "rows half old, half new. Stop the application, then run egress again; a finished run "
      "starts afresh",
      table,
      when.empty() ? "it has rows beyond the last one exported"
                   : "last written at " + when + ", the database server's time");
}

void WriteWatch::Start(source::Pool& db) {
  std::unique_ptr<source::Conn> conn;
  source::WriteTimes times;
  double server_now = 0;
  base::Error err = db.Get(&conn);
  if (!err) err = source::ReadWriteTimes(*conn, &times, &server_now);
  if (!err && server_now <= 0) err = base::Error::New("the server's clock could not be read");
  if (err) {
    base::LogInfof(
        "Could not read when the tables were last written, so writes during the export go "
        "unseen: {}",
        err.message());
    return;
  }
  std::lock_guard lock(mu_);
  first_ = std::move(times);
  server_then_ = server_now;
  then_ = base::GetEnv()->MonotonicNow();
  started_ = true;
}

void WriteWatch::Began(const std::string& table) {
  const Clock::time_point now = base::GetEnv()->MonotonicNow();
  std::lock_guard lock(mu_);
  if (!started_) return;
  Watched& w = tables_[table];
  w.began_at = now;
  // The server's clock was read a little before |then_|, so this is at most
  // the second the table began in by that clock, as long as the two clocks
  // keep pace. They drift apart by up to 500 ppm while NTP slews one, so the
  // second is taken early by twice that.
  const double elapsed = std::chrono::duration<double>(now - then_).count();
  w.began = static_cast<int64_t>(std::floor(server_then_ + elapsed - elapsed * 1e-3));
}

WriteWatch::Finding WriteWatch::Judge(const std::string& table, const Watched& w,
                                      const std::optional<source::WriteTime>& now) const {
  if (!now) return Finding::kAskTheKey;
  if (now->seconds < w.began) return Finding::kNotWritten;  // last written before it began
  auto first = first_.find(table);
  if (first != first_.end() && first->second && first->second->seconds == now->seconds) {
    return Finding::kAskTheKey;  // written in the second it began: before or after?
  }
  return Finding::kWritten;
}

void WriteWatch::Ended(source::Conn& conn, const std::string& table, std::string beyond) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    Watched& w = tables_[table];
    w.ended = true;
    w.beyond = std::move(beyond);
    if (w.reported || base::GetEnv()->MonotonicNow() - w.began_at < kCheckAtTheEndAfter) return;
  }
  // A failed read leaves the table to the check once every table has ended.
  std::optional<source::WriteTime> now;
  if (source::ReadWriteTime(conn, table, &now)) return;
  {
    std::lock_guard lock(mu_);
    Watched& w = tables_[table];
    if (w.reported || Judge(table, w, now) != Finding::kWritten) return;
    w.reported = true;
  }
  Report(table, now->text);
}

void WriteWatch::Report(const std::string& table, const std::string& when) {
  base::LogWarn(WrittenMessage(table, when));
  reopen_(table);
  progress_.TableWritten(table);
}

void WriteWatch::Recheck(source::Pool& db, base::TaskLane& lane) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || tables_.empty()) return;
  }
  auto failed = [](const base::Error& err) {
    base::LogInfof("Could not check whether the tables were written during the export: {}",
                   err.message());
  };
  std::unique_ptr<source::Conn> conn;
  source::WriteTimes times;
  double server_now;
  if (base::Error err = db.Get(&conn)) return failed(err);
  if (base::Error err = source::ReadWriteTimes(*conn, &times, &server_now)) return failed(err);
  struct Found {
    std::string table, when, beyond;
  };
  std::vector<Found> written, ask;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, w] : tables_) {
      if (!w.ended || w.reported) continue;
      auto at = times.find(name);
      const std::optional<source::WriteTime> now = at != times.end() ? at->second : std::nullopt;
      const std::string when = now ? now->text : "";
      switch (Judge(name, w, now)) {
        case Finding::kWritten:
          w.reported = true;
          written.push_back({name, when, ""});
          break;
        case Finding::kAskTheKey:
          if (!w.beyond.empty()) ask.push_back({name, when, w.beyond});
          break;
        case Finding::kNotWritten:
          break;
      }
    }
  }
  for (const Found& f : written) Report(f.table, f.when);
  // Each look-up opens its table, which the server may have to load again
  // (with more tables than its definition cache holds, it forgets their
  // write times too): they are spread over a few connections.
  const size_t streams = std::min(ask.size(), kKeyCheckStreams);
  std::vector<std::vector<const Found*>> shares(streams);
  for (size_t k = 0; k < ask.size(); ++k) shares[k % streams].push_back(&ask[k]);
  base::ErrorGroup group(&lane);
  for (const std::vector<const Found*>& share : shares) {
    group.Go([this, &db, &share] {
      std::unique_ptr<source::Conn> c;
      if (base::Error err = db.Get(&c)) return err;
      for (const Found* f : share) {
        source::Rows rows;
        base::Error err = c->Query(f->beyond, {}, &rows);
        const bool found = !err && rows.Next();
        if (!err) err = rows.Close();
        if (err) return err;
        if (!found) continue;
        {
          std::lock_guard lock(mu_);
          tables_[f->table].reported = true;
        }
        Report(f->table, f->when);
      }
      return base::Error();
    });
  }
  if (base::Error err = group.Wait()) failed(err);
}

}  // namespace exporter
