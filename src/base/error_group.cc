#include "base/error_group.h"

namespace base {

ErrorGroup::~ErrorGroup() { Wait(); }

void ErrorGroup::Go(std::function<Error()> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task();
    if (!err) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) first_ = std::move(err);
  });
}

Error ErrorGroup::Wait() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

}  // namespace base
