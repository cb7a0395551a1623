// A counting semaphore whose units a thread takes and another may give back.
#ifndef EGRESS_BASE_SEMAPHORE_H_
#define EGRESS_BASE_SEMAPHORE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

class Semaphore {
 public:
  explicit Semaphore(int64_t units) : free_(units) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one unit, waiting as long as none is free. No time-out.
  void Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }

  // Takes one unit if one is free, without waiting.
  bool TryAcquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }

  // Gives one unit back, waking one waiter.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;  // GUARDED_BY(mu_)
};

}  // namespace base

#endif  // EGRESS_BASE_SEMAPHORE_H_
