// The progress of an export run as a stream of events: the engine emits them
// where things happen, and whoever shows progress (the console's status line,
// a test) receives them. The engine never prints progress itself.
//
// Threading: every method may be called from any thread, concurrently, and
// must return quickly without calling back into the engine. RunPlanned comes
// first, on the main thread, before any table starts.
#ifndef EGRESS_BASE_PROGRESS_H_
#define EGRESS_BASE_PROGRESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace base {

class Progress {
 public:
  // One table the run will export, and the part it starts at (above 0 when
  // an earlier run recorded parts of it).
  struct Table {
    std::string name;
    int64_t first_part = 0;
  };

  virtual ~Progress() = default;

  // The tables to export, in the order they are dispatched. |skipped|
  // counts the tables excluded by the policy or completed earlier.
  virtual void RunPlanned(const std::vector<Table>& tables, int skipped) {}
  virtual void TableStarted(const std::string& table) {}
  // Part |part| of |table|, |rows| records in |bytes| bytes of CSV, is
  // uploaded and recorded in the state file.
  virtual void PartRecorded(const std::string& table, int64_t part, int64_t rows, int64_t bytes) {}
  // Part |part| of |table|, |bytes| bytes, was not sent: the bucket held its
  // bytes already. Comes just before the part's PartRecorded.
  virtual void PartKept(const std::string& table, int64_t part, int64_t bytes) {}
  // Every row of |table| is exported.
  virtual void TableCompleted(const std::string& table) {}
  // |table| was written by someone else while it was exported (at most once
  // a table, after its TableStarted; possibly after its TableCompleted).
  virtual void TableWritten(const std::string& table) {}
  // A table waits for the database's answer to a batch query (|waiting|
  // true) or has it (false).
  virtual void DatabaseWait(const std::string& table, bool waiting) {}
  // An upload of |key| failed with |reason| and is tried again after a wait;
  // |attempt| is the attempt that failed, from 1.
  virtual void UploadRetrying(const std::string& key, const std::string& reason, int attempt) {}
};

// Receives nothing: the progress of a run that nobody watches.
inline Progress& NoProgress() {
  static Progress none;
  return none;
}

}  // namespace base

#endif  // EGRESS_BASE_PROGRESS_H_
