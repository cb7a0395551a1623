/*
 * Exercises StopSource and StopCallback: which reason is kept, when callbacks run, which way a
 * stop travels between parent and child, and how destroying a callback waits for a run on another
 * thread.
 */
#include "base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace base {
namespace {

TEST(StopSourceTest, FirstReasonWinsAndCallbacksRunOnce) {
  StopSource stop;
  int runs = 0, removed_runs = 0;
  StopCallback counted(stop, [&] { ++runs; });
  { StopCallback removed(stop, [&] { ++removed_runs; }); }
  EXPECT_FALSE(stop.stopped());
  EXPECT_TRUE(stop.reason().ok());

  Error first = Error::New("first");
  EXPECT_TRUE(stop.Stop(first));
  EXPECT_FALSE(stop.Stop(Error::New("second")));
  EXPECT_TRUE(stop.stopped());
  EXPECT_TRUE(stop.reason().Is(first));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);

  // Registered once stopped: runs at once, on this thread.
  bool late = false;
  StopCallback after(stop, [&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(StopSourceTest, ChildStopsWithItsParentNotTheOtherWay) {
  StopSource run;
  // On the heap, so that the test can destroy it while its parent still lives and has stopped.
  auto table = std::make_unique<StopSource>(&run);
  EXPECT_TRUE(table->Stop(Error::New("table failed")));
  EXPECT_FALSE(run.stopped());

  StopSource other(&run);
  bool woken = false;
  StopCallback wake(other, [&] { woken = true; });
  Error interrupted = Error::New("interrupted");
  run.Stop(interrupted);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(other.reason().Is(interrupted));
  // This child had stopped alone, so the parent's later stop was refused and left its reason
  // unchanged.
  EXPECT_EQ(table->reason().message(), "table failed");

  // A child made below a stopped parent starts stopped.
  StopSource late(&run);
  EXPECT_TRUE(late.reason().Is(interrupted));
  table.reset();  // a child may go before its parent
}

TEST(StopSourceTest, RemovingACallbackWaitsForItsRun) {
  StopSource stop;
  std::atomic<bool> started{false}, finished{false};
  auto cb = std::make_unique<StopCallback>(stop, [&] {
    // Set before the sleep, so that the main thread destroys the callback in the middle of its
    // run.
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread stopper([&] { stop.Stop(Error::New("stop")); });
  while (!started) std::this_thread::yield();
  // Must block until the callback returns; otherwise |finished| would still be false on the next
  // line.
  cb.reset();
  EXPECT_TRUE(finished);
  stopper.join();
}

}  // namespace
}  // namespace base
