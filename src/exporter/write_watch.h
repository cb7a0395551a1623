// Writes by others to the tables while the run exports them: an application
// left running adds and changes rows that the batches already read past, so
// that the bucket lacks them or holds rows half old, half new. egress reads
// each table on its own, not from one snapshot (a table's export resumes
// across runs), so it cannot prevent that; it watches for it and says so.
//
// The write times of every table (source/write_time.h) are read once before
// any table begins (after the run's own fix-ups, which so never count), and
// the server's clock with them. A table counts as written when its write
// time, read at the end of its export or once every table has ended,
// differs from that first reading and is not earlier than the second its
// export began. Where that cannot tell (no write time, or a write in the
// very second the export began), a table read by key counts as written when
// it has rows beyond the last key exported.
//
// The check at a table's end is made for tables whose export took five
// seconds or more. It costs the server about as much as a batch query, and
// for the many small tables of a schema the check once every table has
// ended, one query for all of them, comes about as soon.
//
// Each table found written gets one WARN line and one TableWritten event,
// and is reopened: should the run not finish, the next one exports the table
// again from its first part rather than skipping it as completed.
//
// Threading: every method may be called from any thread.
#ifndef EGRESS_EXPORTER_WRITE_WATCH_H_
#define EGRESS_EXPORTER_WRITE_WATCH_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/progress.h"
#include "base/thread_pool.h"
#include "source/pool.h"
#include "source/write_time.h"

namespace exporter {

class WriteWatch {
 public:
  // |reopen| records a table as not exported yet (part 0, not completed).
  WriteWatch(base::Progress& progress, std::function<void(const std::string& table)> reopen)
      : progress_(progress), reopen_(std::move(reopen)) {}

  // Takes the first reading, on a connection of |db|, before any table
  // begins. Without it (it failed, which the log says) nothing is watched.
  void Start(source::Pool& db);
  // The export of |table| begins, before its first batch is asked for.
  void Began(const std::string& table);
  // Every row of |table| has been read. |conn| reads fresh statistics.
  // |beyond| is the query whose answer would be a row beyond the last key
  // exported ("" when the table was not read by key to its end).
  void Ended(source::Conn& conn, const std::string& table, std::string beyond);
  // Once every table has ended: checks each ended table not yet found
  // written once more, on connections of |db|, the look-ups by key on
  // |lane|. A failure costs only the check, which says so in the log.
  void Recheck(source::Pool& db, base::TaskLane& lane);

  // The message of the WARN line for |table|; |when| is its write time, or
  // "" when only rows beyond the last key showed the write.
  static std::string WrittenMessage(const std::string& table, const std::string& when);

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    Clock::time_point began_at;
    int64_t began = 0;  // the second it began, by the server's clock
    bool ended = false;
    std::string beyond;
    bool reported = false;
  };
  enum class Finding { kWritten, kNotWritten, kAskTheKey };

  // REQUIRES: mu_ is held and the first reading was taken.
  Finding Judge(const std::string& table, const Watched& w,
                const std::optional<source::WriteTime>& now) const;
  // Says once that |table| was written.
  void Report(const std::string& table, const std::string& when);

  base::Progress& progress_;
  const std::function<void(const std::string&)> reopen_;

  std::mutex mu_;
  bool started_ = false;                    // GUARDED_BY(mu_)
  source::WriteTimes first_;                // GUARDED_BY(mu_)
  double server_then_ = 0;                  // GUARDED_BY(mu_) the server's clock at first_
  Clock::time_point then_;                  // GUARDED_BY(mu_) ours, just after
  std::map<std::string, Watched> tables_;   // GUARDED_BY(mu_)
};

}  // namespace exporter

#endif  // EGRESS_EXPORTER_WRITE_WATCH_H_
