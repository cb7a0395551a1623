/*
 * Counts bytes per holder against one capacity, with the whole state under one mutex. A request
 * that fits is granted at once; when one does not fit, a single holder may pass the capacity and
 * keeps that right until its count is back at zero. The others sleep until a release or a stop
 * wakes them.
 */
#include "exporter/fragment_budget.h"

#include <optional>

namespace exporter {

// Answering true may also claim the one place past the capacity, so the caller adds the bytes
// under the same lock.
bool FragmentBudget::grantable(const Holder* h, int64_t n) {
  if (used_ + n <= capacity_ || beyond_ == h) return true;
  if (beyond_ != nullptr) return false;
  beyond_ = h;
  return true;
}

bool FragmentBudget::acquire(Holder* h, int64_t n, const base::StopSource* stop) {
  {
    std::lock_guard lock(mu_);
    if (grantable(h, n)) {
      used_ += n;
      h->held += n;
      return true;
    }
  }
  // The wait ends on a stop too. The callback takes the lock, so it is
  // registered (and removed) outside it.
  std::optional<base::StopCallback> wake;
  if (stop != nullptr) {
    wake.emplace(*stop, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (stop != nullptr && stop->stopped()) || grantable(h, n); });
  if (stop != nullptr && stop->stopped() && beyond_ != h && used_ + n > capacity_) return false;
  used_ += n;
  h->held += n;
  return true;
}

void FragmentBudget::release(Holder* h, int64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  used_ -= n;
  h->held -= n;
  if (h->held == 0 && beyond_ == h) beyond_ = nullptr;
  cv_.notify_all();
}

int64_t FragmentBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

void FragmentBudget::setCapacity(int64_t capacity) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
}

}  // namespace exporter
