// The receipt of an export run, for support: one line for each table the run
// exported (or began to), with its rows, parts, bytes and time, written at
// the end of the log file. The terminal shows the summary instead.
//
// A Receipt watches the run's progress events on their way to another sink
// (the status line, or none), which receives every event unchanged.
#ifndef EGRESS_FRONTEND_RECEIPT_H_
#define EGRESS_FRONTEND_RECEIPT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"

namespace frontend {

class Receipt : public base::Progress {
 public:
  explicit Receipt(base::Progress& next) : next_(next) {}

  void RunPlanned(const std::vector<Table>& tables, int skipped) override;
  void TableStarted(const std::string& table) override;
  void PartRecorded(const std::string& table, int64_t part, int64_t rows, int64_t bytes) override;
  void PartKept(const std::string& table, int64_t part, int64_t bytes) override;
  void TableCompleted(const std::string& table) override;
  void TableWritten(const std::string& table) override;
  void DatabaseWait(const std::string& table, bool waiting) override;
  void UploadRetrying(const std::string& key, const std::string& reason, int attempt) override;

  // The lines, in the order the tables were planned, of the tables that
  // started:
  //   Receipt: kvt_print_jobs: 1,234,567 rows, 13 parts, 536,870,912 bytes, 1m2.5s
  // followed by ", 12 parts kept, 1 sent" for a table whose parts the bucket
  // held already (some of them), ", from part 5" for a table resumed there, ", not finished"
  // for one that did not end (its time is then up to now) and ", written
  // while exported" for one that others wrote meanwhile.
  std::vector<std::string> Lines() const;
  // Writes Lines() to the end of the log file.
  void WriteToLogFile() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int64_t first_part = 0;
    std::optional<Clock::time_point> started, completed;
    int64_t rows = 0, parts = 0, bytes = 0, kept = 0;
    bool written = false;
  };

  base::Progress& next_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;         // GUARDED_BY(mu_)
  std::map<std::string, Entry> tables_;    // GUARDED_BY(mu_)
};

}  // namespace frontend

#endif  // EGRESS_FRONTEND_RECEIPT_H_
