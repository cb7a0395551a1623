// Runs tasks on a lane of a thread pool and keeps the first error any of them
// returns, in the order the errors happened. Unlike a cancelling group, one
// task's failure stops nothing: every task runs to its end.
#ifndef EGRESS_BASE_ERROR_GROUP_H_
#define EGRESS_BASE_ERROR_GROUP_H_

#include <functional>
#include <mutex>

#include "base/error.h"
#include "base/thread_pool.h"

namespace base {

class ErrorGroup {
 public:
  // |lane| must outlive the group.
  explicit ErrorGroup(TaskLane* lane) : lane_(lane) {}
  ErrorGroup(const ErrorGroup&) = delete;
  ErrorGroup& operator=(const ErrorGroup&) = delete;
  // Waits for every task still queued or running.
  ~ErrorGroup();

  // Queues |task| on the lane. Call from one thread only (the owner).
  void Go(std::function<Error()> task);

  // Waits until every task queued has returned; then the first error
  // returned, or the empty error. Call from the owner's thread.
  Error Wait();

 private:
  TaskLane* const lane_;
  TaskCounter running_;
  std::mutex mu_;
  Error first_;  // GUARDED_BY(mu_)
};

}  // namespace base

#endif  // EGRESS_BASE_ERROR_GROUP_H_
