// Runs tasks on threads of their own and keeps the first error any of them
// returns, in the order the errors happened. Unlike a cancelling group, one
// task's failure stops nothing: every task runs to its end.
#ifndef EGRESS_BASE_ERROR_GROUP_H_
#define EGRESS_BASE_ERROR_GROUP_H_

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

class ErrorGroup {
 public:
  ErrorGroup() = default;
  ErrorGroup(const ErrorGroup&) = delete;
  ErrorGroup& operator=(const ErrorGroup&) = delete;
  // Waits for every task still running.
  ~ErrorGroup();

  // Starts |task| on a new thread. Call from one thread only (the owner).
  void Go(std::function<Error()> task);

  // Waits until every task started has returned; then the first error
  // returned, or the empty error. Call from the owner's thread.
  Error Wait();

 private:
  std::vector<std::thread> threads_;  // owner's thread only
  std::mutex mu_;
  Error first_;  // GUARDED_BY(mu_)
};

}  // namespace base

#endif  // EGRESS_BASE_ERROR_GROUP_H_
