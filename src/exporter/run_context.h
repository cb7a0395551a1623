// What every part of one export run shares, built once on the run's thread
// and passed down: the source pool, the target in the bucket, the ledger of
// parts, access to the resume state file, the run's threads and their limits,
// the fragment budget, the stop source and the progress sink.
//
// Threading: built and torn down on the run's thread. Between those, the
// target is set once before any table starts and only read afterwards; every
// other member is safe for concurrent use.
#ifndef EGRESS_EXPORTER_RUN_CONTEXT_H_
#define EGRESS_EXPORTER_RUN_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/progress.h"
#include "base/semaphore.h"
#include "base/stop.h"
#include "base/thread_pool.h"
#include "cloud/ledger.h"
#include "cloud/earlier_objects.h"
#include "cloud/upload_policy.h"
#include "exporter/fragment_budget.h"
#include "exporter/limits.h"
#include "exporter/write_watch.h"
#include "source/pool.h"

namespace exporter {

// How the run reads and writes the resume state file; the real file unless a
// test replaces one of them.
struct StateFileAccess {
  std::function<base::Error(std::string_view table, int64_t iteration, bool completed)> save;
  std::function<base::Error(std::string_view table, int64_t* iteration, bool* completed)> load;
  std::function<base::Error()> clear;

  static StateFileAccess Real();
};

class RunContext {
 public:
  // The lanes of |threads|, in this order (a lane posts only to the ones
  // after it).
  enum Lane : size_t { kTableLane, kReadAheadLane, kUploadLane };

  RunContext(std::shared_ptr<source::Pool> db, std::string site, base::Progress& progress,
             StateFileAccess state = StateFileAccess::Real());
  // Joins every thread; call once the run's work has ended.
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  source::Pool& db() const { return *db_; }
  const std::shared_ptr<source::Pool>& pool() const { return db_; }
  // Sets the schema of the target; before any table starts.
  void SetSchema(std::string schema) { uploads_.target.Schema = std::move(schema); }
  const cloud::Target& target() const { return uploads_.target; }
  // Lists what the bucket holds in the target's folder, so that the parts
  // whose bytes are there already are not sent again; says in one INFO line
  // when it cannot. Before any table starts.
  void CompareWithBucket();
  // Says in an INFO line when the comparing saved nothing although it could
  // have; after the tables.
  void ReportComparing() const;

  // The uploads of the run as a whole, stopped by the run's stop.
  const cloud::UploadContext& uploads() const { return uploads_; }
  // The same, stopped by |stop| (a table's, below the run's).
  cloud::UploadContext uploadsFor(const base::StopSource& stop) const;

  cloud::Ledger ledger;
  const StateFileAccess state;
  base::Progress& progress;
  base::StopSource stop;
  FragmentBudget budget{kFragmentBudget};
  // Connections that may read ahead, across all tables.
  base::Semaphore read_ahead_streams{kReadAheadStreams};
  // Records in the state file when a table is completed, and reopens a
  // table found written.
  WriteWatch writes{progress, state.save};

  base::TaskLane& lane(Lane l) { return threads_->lane(l); }

  // Counts a table as running while it lives: the tables running share the
  // run's uploads in flight.
  class TableRunning {
   public:
    explicit TableRunning(RunContext& run) : run_(run) { ++run_.tables_running_; }
    ~TableRunning() { --run_.tables_running_; }
    TableRunning(const TableRunning&) = delete;
    TableRunning& operator=(const TableRunning&) = delete;

   private:
    RunContext& run_;
  };
  // The parts one table may have unrecorded now: an even share of
  // kUploadsInFlight among the tables running, at least kPartsBehind.
  int tableUploads() const;

 private:
  std::shared_ptr<source::Pool> db_;
  cloud::UploadContext uploads_;
  cloud::EarlierObjects earlier_;
  std::atomic<int> tables_running_{0};
  // Last, so that it is destroyed (its threads joined) first.
  std::unique_ptr<base::ThreadPool> threads_;
};

}  // namespace exporter

#endif  // EGRESS_EXPORTER_RUN_CONTEXT_H_
