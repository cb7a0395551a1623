/*
 * Supplies the real clock and sleeps of SystemClockEnv, and keeps one atomic pointer that decides
 * which Env GetEnv hands out; while it is null, callers get Env::Default().
 */
#include "base/env.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/stop.h"

namespace base {
namespace {

std::atomic<Env*> current{nullptr};

}  // namespace

Env::~Env() = default;

std::chrono::system_clock::time_point SystemClockEnv::Now() {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClockEnv::MonotonicNow() {
  return std::chrono::steady_clock::now();
}

void SystemClockEnv::Sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

void SystemClockEnv::SleepUnlessStopped(std::chrono::nanoseconds d, const StopSource& stop) {
  std::mutex mu;
  std::condition_variable cv;
  StopCallback wake(stop, [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  // Declared last, so |mu| is released before |wake| and |cv| are destroyed. The predicate ends
  // the wait at once when the stop came earlier, and ignores spurious wakeups.
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return stop.stopped(); });
}

Env* GetEnv() {
  Env* e = current.load(std::memory_order_acquire);
  return e ? e : Env::Default();
}

void SetEnv(Env* env) { current.store(env, std::memory_order_release); }

}  // namespace base
