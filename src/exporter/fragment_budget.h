// The bytes that fragments may hold at once across every table of a run: the
// text being written, parts waiting for their upload, pieces waiting or being
// sent. A fragment that needs more waits until others release some, so that
// its query is read more slowly, but never fails for it: whenever the budget
// is spent, one holder at a time may go beyond it until it holds nothing
// again, and that one always advances (its own pieces and its query never
// wait for another fragment).
#ifndef EGRESS_EXPORTER_FRAGMENT_BUDGET_H_
#define EGRESS_EXPORTER_FRAGMENT_BUDGET_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/stop.h"

namespace exporter {

class FragmentBudget {
 public:
  struct Holder {
    int64_t held = 0;  // GUARDED_BY(the budget's lock)
  };

  explicit FragmentBudget(int64_t capacity) : capacity_(capacity) {}

  // Adds |n| bytes to |h|, waiting while the budget is spent; false, with
  // nothing added, once |stop| (when given) has stopped.
  bool acquire(Holder* h, int64_t n, const base::StopSource* stop = nullptr);
  void release(Holder* h, int64_t n);
  int64_t used() const;
  // For tests; call while nothing is held.
  void setCapacity(int64_t capacity);

 private:
  // REQUIRES: mu_ is held.
  bool grantable(const Holder* h, int64_t n);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t capacity_;                // GUARDED_BY(mu_)
  int64_t used_ = 0;                // GUARDED_BY(mu_)
  const Holder* beyond_ = nullptr;  // GUARDED_BY(mu_) the holder allowed past the capacity
};

}  // namespace exporter

#endif  // EGRESS_EXPORTER_FRAGMENT_BUDGET_H_
