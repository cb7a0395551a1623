// Writes by others to the tables while the run exports them: an application
// left running adds and changes rows that the batches already read past, so
// that the bucket lacks them or holds rows half old, half new. egress reads
// each table on its own, not from one snapshot (a table's export resumes
// across runs), so it cannot prevent that; it watches for it and says so.
//
// The write times of every table (source/write_time.h) are read once before
// any table begins (after the run's own fix-ups, which so never count). Each
// table reads the second it begins from the server's clock, on its own
// connection. A table resumed from an earlier run is judged from the second
// its export first began, and the write time read before that, as the
// earlier run recorded them (state/began_times.h); where no record says, it
// is judged from this run's start, and a WARN line says that egress cannot
// tell for the parts the earlier run exported.
//
// A table counts as written when its write time, read at the end of its
// export or once every table has ended, is not earlier than the second its
// export began and differs from the one read before it began. Where that
// cannot tell (no write time, or a write in the very second the export
// began), a table read by key to its end counts as written when it has rows
// beyond the last key exported, looked up on sessions set up as the batch
// sessions are. A write time known before the table began and gone at the
// end (the server forgets it on TRUNCATE, OPTIMIZE TABLE, a restart, or when
// it drops the table from its definition cache), or a look-up that fails,
// gets a WARN line saying that egress cannot tell.
//
// The check at a table's end is made for tables whose export took five
// seconds or more. It costs the server about as much as a batch query, and
// for the many small tables of a schema the check once every table has
// ended, one query for all of them, comes about as soon.
//
// A table is recorded as completed in the state file only once that last
// check has cleared it, so that a run stopped or killed before leaves it to
// the next, which exports its last part again and checks it, still from the
// second its export first began. While nothing is watched (the first reading
// failed) a table is recorded as completed at its end.
//
// Each table found written gets one WARN line and one TableWritten event,
// and is reopened: should the run not finish, the next one exports the table
// again from its first part rather than resuming it.
//
// Threading: Start and Recheck on the run's thread, while no table runs;
// the other methods from any thread.
#ifndef EGRESS_EXPORTER_WRITE_WATCH_H_
#define EGRESS_EXPORTER_WRITE_WATCH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/progress.h"
#include "base/stop.h"
#include "base/thread_pool.h"
#include "source/pool.h"
#include "source/write_time.h"
#include "state/began_times.h"

namespace exporter {

class WriteWatch {
 public:
  // Records a table's progress in the state file.
  using Save =
      std::function<base::Error(std::string_view table, int64_t iteration, bool completed)>;

  WriteWatch(base::Progress& progress, Save save) : progress_(progress), save_(std::move(save)) {}

  // Takes the first reading, on a connection of |db|, and reads when the
  // tables of earlier runs began, before any table begins. Without the
  // first reading (it failed, which the log says) nothing is watched.
  void Start(source::Pool& db);
  // The export of |table| begins at part |iteration|, in the second
  // |second| by the server's clock, before its first batch is asked for.
  // Records when it began, for the runs that may resume it.
  void Began(const std::string& table, int64_t iteration, int64_t second);
  // Every row of |table| has been read, up to the empty batch |end|.
  // |beyond| is the query whose answer would be a row beyond the last key
  // exported ("" when the table was not read by key to its end). While
  // nothing is watched, records the table as completed (the error is that
  // record's); else leaves that to Recheck.
  base::Error Ended(const std::string& table, std::string beyond, int64_t end);
  // Checks an ended table whose export took five seconds or more at once,
  // on its connection |conn|, which reads fresh statistics. A failure
  // leaves it to Recheck.
  void CheckAtTheEnd(source::Conn& conn, const std::string& table);
  // Once every table has ended: checks each ended table not yet found
  // written once more, on connections of |db|, the look-ups by key on
  // |lane|, and records each table cleared as completed. A failed reading
  // costs the check, which the log says, and leaves the tables to the next
  // run. After |stop| stops nothing more is checked or recorded. The error
  // is the first failed record of a completed table.
  base::Error Recheck(source::Pool& db, base::TaskLane& lane, const base::StopSource& stop);

  // The message of the WARN line for |table|; |when| is its write time in
  // UTC, or "" when only rows beyond the last key showed the write.
  static std::string WrittenMessage(const std::string& table, const std::string& when);
  // The message of the WARN line for a table egress cannot judge, and why.
  static std::string CannotTellMessage(const std::string& table, const std::string& why);

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    int64_t began = 0;              // the second its export (first) began
    std::optional<int64_t> before;  // its write time, read before that
    Clock::time_point began_here;   // when this run took it up
    bool ended = false;
    int64_t end = 0;  // the empty batch that ended it
    std::string beyond;
    bool reported = false;  // found written, or recorded as completed
  };
  enum class Finding { kWritten, kNotWritten, kAskTheKey, kLost };

  static Finding Judge(const Watched& w, const std::optional<source::WriteTime>& now);
  // Says once that |table| was written, and reopens it.
  void Report(const std::string& table, const std::string& when);

  base::Progress& progress_;
  const Save save_;
  state::BeganTimes began_;

  std::mutex mu_;
  bool started_ = false;                   // GUARDED_BY(mu_)
  source::WriteTimes first_;               // GUARDED_BY(mu_)
  std::string began_unknown_;              // GUARDED_BY(mu_) why began_ may lack a table
  bool began_unrecorded_ = false;          // GUARDED_BY(mu_) a record failed, which was said
  std::map<std::string, Watched> tables_;  // GUARDED_BY(mu_)
};

}  // namespace exporter

#endif  // EGRESS_EXPORTER_WRITE_WATCH_H_
