// Completes the parts of one table and records them in order, behind the
// reading of the table's next batches: up to the table's share of the run's
// uploads (RunContext::tableUploads) are handed over at once and completed
// side by side on the run's upload lane, and whichever completes the oldest
// records it together with the completed ones after it, in one write of the
// state file (the record of a part stands for every part before it). Each
// part still gets its log line and its progress event, once recorded. After
// the first failure, or once the table's stop source has stopped, nothing
// more is completed or recorded.
//
// Batches read ahead are handed over as soon as they are read, in any order:
// their places are reserved first, in order, so that a finished fragment
// never waits (holding budget) for the batch before it.
//
// Threading: one thread (the table's) calls add, reserve and wait; fill may
// be called from any thread. The parts are completed and recorded on the
// upload lane.
#ifndef EGRESS_EXPORTER_PART_RECORDER_H_
#define EGRESS_EXPORTER_PART_RECORDER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "base/stop.h"
#include "base/thread_pool.h"
#include "exporter/fragment.h"
#include "exporter/run_context.h"

namespace exporter {

class PartRecorder {
 public:
  // |run| and |stop| must outlive the recorder.
  PartRecorder(std::string table, RunContext& run, const base::StopSource& stop);
  // Waits for the parts being completed or recorded; the others are dropped
  // (their uploads aborted).
  ~PartRecorder();
  PartRecorder(const PartRecorder&) = delete;
  PartRecorder& operator=(const PartRecorder&) = delete;

  // Hands over part |i| of |rows| records in |bytes| bytes, to be completed.
  // Waits while the table's share of parts is unrecorded; fails, and drops
  // the part, once an earlier one has failed or the table has stopped.
  base::Error add(int64_t i, std::unique_ptr<Fragment> part, int64_t rows, int64_t bytes);

  // Reserves the places of parts |first| .. |first| + |n| - 1, to be handed
  // over by fill; waits and fails as add does.
  base::Error reserve(int64_t first, int n);
  // Hands over reserved part |i| as add does, without waiting. |rows| 0: the
  // batch was empty, the table ends there (nothing at or after it is
  // recorded). |err|: its read failed, which ends the recording there.
  void fill(int64_t i, std::unique_ptr<Fragment> part, int64_t rows, int64_t bytes,
            base::Error err = base::Error());

  // Waits until every part handed over before the first place not yet
  // filled (or the end of the table) is recorded; the first failure.
  base::Error wait();

 private:
  struct Entry {
    int64_t i = 0;
    int64_t rows = 0, bytes = 0;
    std::unique_ptr<Fragment> part;
    bool filled = false;  // handed over, not only reserved
    bool taken = false;   // by a task that completes it
    bool done = false;    // completed, or failed with |err|
    bool empty = false;   // the table ends here
    bool kept = false;    // the bucket held its bytes: nothing was sent
    base::Error err;
  };

  // A task of the upload lane: completes the oldest part not yet taken.
  void completeOne();
  // Records the completed parts at the front, unless another thread is at
  // it (that one looks again once it is done).
  void recordCompleted(std::unique_lock<std::mutex>& lock);
  struct Recorded {
    int64_t i, rows, bytes;
    bool kept;
  };
  // Records |parts| (consecutive, in order) in the state file and says so.
  base::Error record(const std::vector<Recorded>& parts);
  // REQUIRES: mu_ is held. The failure that ends the recording, if any.
  base::Error ended() const;
  // REQUIRES: mu_ is held. Whether nothing more can be recorded until a
  // place is filled.
  bool settled() const;

  const std::string table_;
  RunContext& run_;
  const base::StopSource& stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Handed over, not yet recorded, in order.
  std::deque<std::unique_ptr<Entry>> parts_;  // GUARDED_BY(mu_)
  bool recording_ = false;                    // GUARDED_BY(mu_)
  bool closing_ = false;                      // GUARDED_BY(mu_)
  int tasks_ = 0;                             // GUARDED_BY(mu_) posted, not yet returned
  base::Error err_;                           // GUARDED_BY(mu_) the first failure
};

}  // namespace exporter

#endif  // EGRESS_EXPORTER_PART_RECORDER_H_
