// One stop for a whole piece of work (an export run, one table of it): the
// first Stop wins and keeps its reason. Work looks at stopped() before it
// starts anything new; whatever may wait long (a read from the database, a
// wait for memory or for another thread) registers a StopCallback that ends
// the wait.
//
// A source may hang below a parent: it stops, with the parent's reason, when
// the parent does, and it may also stop alone (one table failing stops that
// table's threads, not the run's).
//
// Threading: every method may be called from any thread. Callbacks run on the
// thread that calls Stop (or that registers them, once stopped), one after
// the other, without any lock of the source held; they must return quickly
// and must not take a lock that the caller of Stop may hold.
#ifndef EGRESS_BASE_STOP_H_
#define EGRESS_BASE_STOP_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace base {

class StopCallback;

class StopSource {
 public:
  StopSource() = default;
  // Stops with |parent|'s reason when |parent| stops (at once when it has
  // already). |parent| must outlive this source.
  explicit StopSource(const StopSource* parent);
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Stops with |reason| (which must not be empty) and runs the callbacks;
  // false when the source had stopped already, whose first reason stays.
  bool Stop(Error reason);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The first reason; empty while not stopped.
  Error reason() const;

 private:
  friend class StopCallback;

  mutable std::mutex mu_;
  mutable std::condition_variable done_;  // a callback has finished running
  std::atomic<bool> stopped_{false};
  Error reason_;                                // GUARDED_BY(mu_)
  mutable StopCallback* first_ = nullptr;       // GUARDED_BY(mu_) registered, not yet run
  mutable const StopCallback* running_ = nullptr;  // GUARDED_BY(mu_)
  std::thread::id stopper_;                     // GUARDED_BY(mu_) the thread running callbacks
  std::unique_ptr<StopCallback> parent_link_;
};

// Runs |fn| once when |source| stops, for as long as it lives; at once, on
// the constructing thread, when the source has stopped already. Once the
// destructor returns, |fn| neither runs nor will run: it waits for a run in
// progress on another thread. Construct and destroy it without holding a lock
// that |fn| takes.
class StopCallback {
 public:
  StopCallback(const StopSource& source, std::function<void()> fn);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  friend class StopSource;

  const StopSource& source_;
  std::function<void()> fn_;
  StopCallback* prev_ = nullptr;  // GUARDED_BY(source_.mu_)
  StopCallback* next_ = nullptr;  // GUARDED_BY(source_.mu_)
  bool linked_ = false;           // GUARDED_BY(source_.mu_)
};

}  // namespace base

#endif  // EGRESS_BASE_STOP_H_
