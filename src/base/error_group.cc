#include "base/error_group.h"

#include <utility>

namespace base {

ErrorGroup::~ErrorGroup() { running_.Wait(); }

void ErrorGroup::Go(std::function<Error()> task) {
  running_.Add();
  lane_->Post([this, task = std::move(task)]() mutable {
    Error err = task();
    if (err) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!first_) first_ = std::move(err);
    }
    // What the task holds goes before the owner may return from Wait.
    task = nullptr;
    running_.Done();
  });
}

Error ErrorGroup::Wait() {
  running_.Wait();
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

}  // namespace base
