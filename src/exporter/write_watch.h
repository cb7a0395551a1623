// Writes by others to the tables while the run exports them: an application
// left running adds and changes rows that the batches already read past, so
// that the bucket lacks them or holds rows half old, half new. egress reads
// each table on its own, not from one snapshot (a table's export resumes
// across runs), so it cannot prevent that; it watches for it and says so.
//
// A table counts as written when its write time (source/write_time.h)
// differs, at the end of its export or once every table has ended, from the
// one it had when its export began; or when it has rows beyond the last key
// exported (tables read by key), which also catches rows added within the
// same second. A table whose write time the server cannot tell (a view, a
// MEMORY table, a read that failed) is watched by the key alone, if at all.
// The run's own fix-ups end before any table begins, so they never count.
//
// Each table found written gets one WARN line and one TableWritten event,
// and is reopened: should the run not finish, the next one exports the table
// again from its first part rather than skipping it as completed.
//
// Threading: every method may be called from any thread.
#ifndef EGRESS_EXPORTER_WRITE_WATCH_H_
#define EGRESS_EXPORTER_WRITE_WATCH_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/progress.h"
#include "source/pool.h"

namespace exporter {

class WriteWatch {
 public:
  // |reopen| records a table as not exported yet (part 0, not completed).
  WriteWatch(base::Progress& progress, std::function<void(const std::string& table)> reopen)
      : progress_(progress), reopen_(std::move(reopen)) {}

  // The export of |table| begins: reads its write time on |conn|, before
  // the table's first batch is asked for.
  void Began(source::Conn& conn, const std::string& table);
  // Every row of |table| has been read: reads its write time again on
  // |conn|. |beyond| is the query whose answer would be a row beyond the
  // last key exported ("" when the table was not read by key to its end),
  // kept for Recheck.
  void Ended(source::Conn& conn, const std::string& table, std::string beyond);
  // Once every table has ended: checks each ended table not yet found
  // written once more, on one connection of |db|. A failure costs only the
  // check, which says so in the log.
  void Recheck(source::Pool& db);

  // The message of the WARN line for |table|; |when| is its write time, or
  // "" when only rows beyond the last key showed the write.
  static std::string WrittenMessage(const std::string& table, const std::string& when);

 private:
  struct Watched {
    std::optional<std::string> began;  // the write time then
    bool known = false;                // |began| was read
    bool ended = false;
    std::string beyond;
    bool reported = false;
  };

  // Whether |now|, read for |table|, shows a write since it began; if so
  // (and not said yet) says so.
  void Compare(const std::string& table, const std::optional<std::string>& now);
  void Report(const std::string& table, const std::string& when);

  base::Progress& progress_;
  const std::function<void(const std::string&)> reopen_;
  std::mutex mu_;
  std::map<std::string, Watched> tables_;  // GUARDED_BY(mu_)
};

}  // namespace exporter

#endif  // EGRESS_EXPORTER_WRITE_WATCH_H_
