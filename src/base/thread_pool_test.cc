#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {
namespace {

TEST(ThreadPoolTest, LanesHaveThreadsOfTheirOwn) {
  ThreadPool pool({1, 2});
  EXPECT_EQ(pool.threads(), 3);
  EXPECT_EQ(pool.lane(0).threads(), 1);
  EXPECT_EQ(pool.lane(1).threads(), 2);
  // Lane 0's one thread waits for a task of lane 1, which still runs.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  TaskCounter waiting;
  waiting.Add();
  pool.lane(0).Post([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    waiting.Done();
  });
  pool.lane(1).Post([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  waiting.Wait();
}

TEST(ThreadPoolTest, DestructorRunsWhatIsQueuedThenJoins) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool({2, 1});
    for (int i = 0; i < 100; ++i) {
      // A task may post to a later lane while the pool closes.
      pool.lane(0).Post([&ran, &pool] {
        ++ran;
        pool.lane(1).Post([&ran] { ++ran; });
      });
    }
  }
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace base
