/*
 * Keeps registered callbacks in a doubly linked list threaded through the StopCallback objects
 * themselves. Stop takes them off the front one at a time and runs each with the lock released. A
 * destructor either unlinks its callback before that happens or waits on done_ until running_ has
 * moved on.
 */
#include "base/stop.h"

#include <utility>

namespace base {

StopSource::StopSource(const StopSource* parent) {
  // Calls Stop from inside this constructor when the parent has stopped already; Stop does not use
  // parent_link_, which is still null then.
  parent_link_ = std::make_unique<StopCallback>(*parent, [this, parent] { Stop(parent->reason()); });
}

// The link to the parent goes first, so that the parent never calls into a
// source being destroyed.
StopSource::~StopSource() { parent_link_.reset(); }

bool StopSource::Stop(Error reason) {
  {
    std::lock_guard lock(mu_);
    if (stopped_.load(std::memory_order_relaxed)) return false;
    reason_ = std::move(reason);
    stopper_ = std::this_thread::get_id();
    stopped_.store(true, std::memory_order_release);
  }
  for (;;) {
    StopCallback* cb;
    {
      std::lock_guard lock(mu_);
      // Also reached after each callback: clearing running_ frees a destructor waiting for it, so
      // |cb| must not be touched again.
      running_ = nullptr;
      done_.notify_all();
      cb = first_;
      if (cb == nullptr) return true;
      first_ = cb->next_;
      if (first_ != nullptr) first_->prev_ = nullptr;
      cb->linked_ = false;
      running_ = cb;
    }
    cb->fn_();
  }
}

Error StopSource::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

StopCallback::StopCallback(const StopSource& source, std::function<void()> fn)
    : source_(source), fn_(std::move(fn)) {
  {
    std::lock_guard lock(source_.mu_);
    if (!source_.stopped_.load(std::memory_order_relaxed)) {
      // New callbacks go to the front, so the last registered runs first.
      next_ = source_.first_;
      if (next_ != nullptr) next_->prev_ = this;
      source_.first_ = this;
      linked_ = true;
      return;
    }
  }
  fn_();
}

StopCallback::~StopCallback() {
  std::unique_lock lock(source_.mu_);
  if (linked_) {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      source_.first_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    linked_ = false;
    return;
  }
  // A callback that ends its own registration must not wait for itself.
  if (source_.stopper_ == std::this_thread::get_id()) return;
  source_.done_.wait(lock, [this] { return source_.running_ != this; });
}

}  // namespace base
