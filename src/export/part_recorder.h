// Completes the parts of one table and records them in order, behind the
// reading of the table's next batches: up to kPartsBehind parts are handed
// over at once and completed side by side on the run's upload lane, and
// whichever completes the oldest records it together with the completed ones
// after it, in one write of the state file (the record of a part stands for
// every part before it). Each part still gets its log line and its progress
// event, once recorded. After the first failure, or once the table's stop
// source has stopped, nothing more is completed or recorded.
//
// Threading: one thread (the table's) calls add and wait; the parts are
// completed and recorded on the upload lane.
#ifndef EGRESS_EXPORT_PART_RECORDER_H_
#define EGRESS_EXPORT_PART_RECORDER_H_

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
#include "export/fragment.h"
#include "export/run_context.h"

namespace database {

class PartRecorder {
 public:
  // |run| and |stop| must outlive the recorder.
  PartRecorder(std::string table, RunContext& run, const base::StopSource& stop);
  // Waits for the parts being completed or recorded; the others are dropped
  // (their uploads aborted).
  ~PartRecorder();
  PartRecorder(const PartRecorder&) = delete;
  PartRecorder& operator=(const PartRecorder&) = delete;

  // Hands over part |i| of |rows| records in |bytes| bytes: |part| to be
  // completed, or null when its object is already complete. Waits while
  // kPartsBehind parts are unrecorded; fails, and drops the part, once an
  // earlier one has failed or the table has stopped.
  base::Error add(int64_t i, std::unique_ptr<Fragment> part, int64_t rows, int64_t bytes);

  // Waits until every part handed over is recorded; the first failure.
  base::Error wait();

 private:
  struct Entry {
    int64_t i = 0;
    int64_t rows = 0, bytes = 0;
    std::unique_ptr<Fragment> part;
    bool taken = false;  // by a task that completes it
    bool done = false;   // completed, or failed with |err|
    base::Error err;
  };

  // A task of the upload lane: completes the oldest part not yet taken.
  void completeOne();
  // Records the completed parts at the front, unless another thread is at
  // it (that one looks again once it is done).
  void recordCompleted(std::unique_lock<std::mutex>& lock);
  struct Recorded {
    int64_t i, rows, bytes;
  };
  // Records |parts| (consecutive, in order) in the state file and says so.
  base::Error record(const std::vector<Recorded>& parts);
  // REQUIRES: mu_ is held. The failure that ends the recording, if any.
  base::Error ended() const;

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

}  // namespace database

#endif  // EGRESS_EXPORT_PART_RECORDER_H_
