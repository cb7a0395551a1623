#include "exporter/write_watch.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "source/write_time.h"

namespace exporter {

std::string WriteWatch::WrittenMessage(const std::string& table, const std::string& when) {
  return fmt::format(
      "table {} was written while it was exported ({}): the bucket may lack rows of it or hold "
      "rows half old, half new. Stop the application, then run egress again; a finished run "
      "starts afresh",
      table,
      when.empty() ? "it has rows beyond the last one exported"
                   : "last written at " + when + ", the database server's time");
}

void WriteWatch::Began(source::Conn& conn, const std::string& table) {
  std::optional<std::string> when;
  base::Error err = source::ReadWriteTime(conn, table, &when);
  if (err) {
    base::LogInfof("Could not read when table {} was last written, so only its key can show "
                   "writes during its export: {}",
                   table, err.message());
  }
  std::lock_guard lock(mu_);
  Watched& w = tables_[table];
  w.began = std::move(when);
  w.known = !err;
}

void WriteWatch::Ended(source::Conn& conn, const std::string& table, std::string beyond) {
  {
    std::lock_guard lock(mu_);
    Watched& w = tables_[table];
    w.ended = true;
    w.beyond = std::move(beyond);
    if (!w.known || w.reported) return;
  }
  // A failed read leaves the table to the check at the end of the run.
  std::optional<std::string> now;
  if (!source::ReadWriteTime(conn, table, &now)) Compare(table, now);
}

void WriteWatch::Compare(const std::string& table, const std::optional<std::string>& now) {
  {
    std::lock_guard lock(mu_);
    Watched& w = tables_[table];
    // The time changes only with a write; NULL after a known time means a
    // restarted server, which cannot tell.
    if (w.reported || !w.known || !now || now == w.began) return;
    w.reported = true;
  }
  Report(table, *now);
}

void WriteWatch::Report(const std::string& table, const std::string& when) {
  base::LogWarn(WrittenMessage(table, when));
  reopen_(table);
  progress_.TableWritten(table);
}

void WriteWatch::Recheck(source::Pool& db) {
  std::vector<std::pair<std::string, std::string>> open;  // ended, not reported: name, beyond
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, w] : tables_) {
      if (w.ended && !w.reported) open.emplace_back(name, w.beyond);
    }
  }
  if (open.empty()) return;
  auto failed = [](const base::Error& err) {
    base::LogInfof("Could not check whether the tables were written during the export: {}",
                   err.message());
  };
  std::unique_ptr<source::Conn> conn;
  source::WriteTimes times;
  if (base::Error err = db.Get(&conn)) return failed(err);
  if (base::Error err = source::ReadWriteTimes(*conn, &times)) return failed(err);
  for (const auto& [name, beyond] : open) {
    auto at = times.find(name);
    const std::optional<std::string> now = at != times.end() ? at->second : std::nullopt;
    Compare(name, now);
    {
      std::lock_guard lock(mu_);
      if (tables_[name].reported || beyond.empty()) continue;
    }
    source::Rows rows;
    base::Error err = conn->Query(beyond, {}, &rows);
    const bool found = !err && rows.Next();
    if (!err) err = rows.Close();
    if (err) return failed(err);
    if (!found) continue;
    {
      std::lock_guard lock(mu_);
      tables_[name].reported = true;
    }
    Report(name, now.value_or(""));
  }
}

}  // namespace exporter
