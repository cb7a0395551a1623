/*
 * Keeps a tally for each table of an export run and turns the tallies into text lines at the end.
 * An event first updates the table's entry under mu_ and then goes on to next_ with the lock
 * released, so a slow sink does not hold up Lines() or events from other threads. RunPlanned has
 * to come first, because it alone fixes which tables get a line and in what order. Lines() reads a
 * consistent state under the same lock, and WriteToLogFile() logs the result.
 */
#include "frontend/receipt.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/env.h"
#include "base/log.h"
#include "base/units.h"

namespace frontend {

void Receipt::RunPlanned(const std::vector<Table>& tables, int skipped) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Table& t : tables) {
      order_.push_back(t.name);
      tables_[t.name].first_part = t.first_part;
    }
  }
  next_.RunPlanned(tables, skipped);
}

void Receipt::TableStarted(const std::string& table) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A table that reads a part again starts again: its time runs from the first.
    Entry& e = tables_[table];
    // Only the first start is kept, while TableCompleted overwrites its time, so a table that runs
    // twice is timed from first start to last end.
    if (!e.started) e.started = base::GetEnv()->MonotonicNow();
  }
  next_.TableStarted(table);
}

void Receipt::PartRecorded(const std::string& table, int64_t part, int64_t rows, int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = tables_[table];
    e.rows += rows;
    e.bytes += bytes;
    ++e.parts;
  }
  next_.PartRecorded(table, part, rows, bytes);
}

void Receipt::PartKept(const std::string& table, int64_t part, int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only counts the part as kept. Its rows and bytes are expected through PartRecorded, since
    // Lines() subtracts kept from parts to get the number sent.
    ++tables_[table].kept;
  }
  next_.PartKept(table, part, bytes);
}

void Receipt::TableCompleted(const std::string& table) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tables_[table].completed = base::GetEnv()->MonotonicNow();
  }
  next_.TableCompleted(table);
}

void Receipt::TableWritten(const std::string& table) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tables_[table].written = true;
  }
  next_.TableWritten(table);
}

void Receipt::DatabaseWait(const std::string& table, bool waiting) {
  next_.DatabaseWait(table, waiting);
}

void Receipt::UploadRetrying(const std::string& key, const std::string& reason, int attempt) {
  next_.UploadRetrying(key, reason, attempt);
}

std::vector<std::string> Receipt::Lines() const {
  const Clock::time_point now = base::GetEnv()->MonotonicNow();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  for (const std::string& name : order_) {
    // at() cannot throw here, as RunPlanned adds each name to both containers. A table known only
    // from later events has an entry but no line.
    const Entry& e = tables_.at(name);
    if (!e.started) continue;
    // To the millisecond: support compares tables, and most take less than
    // a second.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(e.completed.value_or(now) -
                                                                      *e.started);
    std::string line = fmt::format(
        "Receipt: {}: {} row{}, {} part{}, {} byte{}, {}", name, base::FormatCount(e.rows),
        e.rows == 1 ? "" : "s", base::FormatCount(e.parts), e.parts == 1 ? "" : "s",
        base::FormatCount(e.bytes), e.bytes == 1 ? "" : "s", base::FormatDuration(took));
    if (e.kept > 0) {
      line += fmt::format(", {} part{} kept, {} sent", base::FormatCount(e.kept),
                          e.kept == 1 ? "" : "s", base::FormatCount(e.parts - e.kept));
    }
    // Parts count from 0, so a first part of 0 means the table was not resumed.
    if (e.first_part > 0) line += fmt::format(", from part {}", e.first_part);
    if (!e.completed) line += ", not finished";
    if (e.written) line += ", written while exported";
    lines.push_back(std::move(line));
  }
  return lines;
}

void Receipt::WriteToLogFile() const {
  // Lines() has returned copies and released mu_ by the time the first line is logged.
  for (const std::string& line : Lines()) base::LogToFileOnly(line);
}

}  // namespace frontend
