// When the export of each table first began, kept across runs beside the
// resume state file, whose format other tools read and which so stays as it
// is. A table resumed by a later run was partly exported by an earlier one:
// the write watch (exporter/write_watch.h) judges it from the second its
// export first began, not from the second this run took it up again.
//
// The file, "migration_began.json" in the working directory, is one compact
// JSON object with a member per table:
//   {"kvt_printers":{"began":1765000000,"written":1764990000},...}
// began: the second the table's export began, by the database server's clock
// (seconds since 1970, UTC); written: the table's write time read before
// that, the same way (null when the server had none). It is replaced
// atomically, as the state file is, and removed with it once an export has
// finished.
//
// Threading: Load is called once, before any Record; Find and Record may
// then be called from any thread. Records that arrive while the file is
// being written are written together by the next write.
#ifndef EGRESS_STATE_BEGAN_TIMES_H_
#define EGRESS_STATE_BEGAN_TIMES_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace state {

// "migration_began.json", relative to the working directory.
extern const char* const beganFile;

struct Began {
  int64_t second = 0;
  std::optional<int64_t> written;

  bool operator==(const Began&) const = default;
};

class BeganTimes {
 public:
  // Reads the file. A missing one holds no tables: |*exists| says which. A
  // file that is not as described above is an error and holds no tables
  // either; it is replaced by the next Record.
  base::Error Load(bool* exists);
  // The record of |table|, when the file holds one or Record made it.
  std::optional<Began> Find(std::string_view table);
  // Records |began| for |table| and writes the file; returns once the record
  // is on disk, or with the error of the write that should have taken it.
  base::Error Record(std::string_view table, Began began);
  // Removes the file; a missing file is no error.
  static base::Error Clear();

 private:
  std::mutex mu_;
  std::condition_variable written_;
  std::map<std::string, Began, std::less<>> tables_;  // GUARDED_BY(mu_)
  uint64_t changes_ = 0;                              // GUARDED_BY(mu_) Records so far
  uint64_t on_disk_ = 0;    // GUARDED_BY(mu_) the Records the last write took
  bool writing_ = false;    // GUARDED_BY(mu_)
  base::Error last_write_;  // GUARDED_BY(mu_)
};

}  // namespace state

#endif  // EGRESS_STATE_BEGAN_TIMES_H_
