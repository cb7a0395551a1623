#include "base/error_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/semaphore.h"
#include "base/thread_pool.h"
#include "base/strings.h"

namespace base {
namespace {

// A one-shot latch: threads wait until it is opened.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ErrorGroupTest, KeepsFirstErrorInTimeAndWaitsForAll) {
  ThreadPool pool({3});
  ErrorGroup group(&pool.lane(0));
  Gate early_done;
  std::atomic<int> finished{0};
  Error early = Error::New("early");
  // The task started first fails last: it waits until the early task's
  // closure (and with it |done|) is gone, which is after its error was kept.
  group.Go([&] {
    early_done.Wait();
    finished++;
    return Error::New("late");
  });
  auto done = std::shared_ptr<Gate>(&early_done, [](Gate* g) { g->Open(); });
  group.Go([&, done] {
    finished++;
    return early;
  });
  done.reset();
  // A failure cancels nothing: this task still runs to its end.
  group.Go([&] {
    early_done.Wait();
    finished++;
    return Error();
  });
  Error err = group.Wait();
  EXPECT_TRUE(err.Is(early)) << err.message();
  EXPECT_EQ(finished.load(), 3);
}

TEST(ErrorGroupTest, NoTasksOrNoErrors) {
  ThreadPool pool({2});
  ErrorGroup empty(&pool.lane(0));
  EXPECT_TRUE(empty.Wait().ok());
  ErrorGroup group(&pool.lane(0));
  for (int i = 0; i < 5; i++) group.Go([] { return Error(); });
  EXPECT_TRUE(group.Wait().ok());
}

TEST(SemaphoreTest, BoundsConcurrentHolders) {
  constexpr int kUnits = 3;
  Semaphore sem(kUnits);
  std::mutex mu;
  int running = 0, peak = 0;
  ThreadPool pool({8});
  ErrorGroup group(&pool.lane(0));
  for (int i = 0; i < 20; i++) {
    sem.Acquire();
    group.Go([&] {
      {
        std::lock_guard<std::mutex> l(mu);
        peak = std::max(peak, ++running);
      }
      std::this_thread::yield();
      {
        std::lock_guard<std::mutex> l(mu);
        --running;
      }
      sem.Release();
      return Error();
    });
  }
  ASSERT_TRUE(group.Wait().ok());
  EXPECT_LE(peak, kUnits);
  EXPECT_GE(peak, 1);
}

TEST(StringsTest, ToLower) {
  EXPECT_EQ(ToLower("AbC_9"), "abc_9");
  EXPECT_EQ(ToLower("ÄÖÜ"), "äöü");
  EXPECT_EQ(ToLower("\xC3(A"), "\xC3(a");  // an invalid byte is kept
}

TEST(StringsTest, AsciiLower) {
  EXPECT_EQ(AsciiLower("X-Amz-Date: HTTPS"), "x-amz-date: https");
  EXPECT_EQ(AsciiLower("ÄÖÜ@[`{"), "ÄÖÜ@[`{");  // only A-Z change
  EXPECT_EQ(AsciiLower(""), "");
}

}  // namespace
}  // namespace base
