#include "frontend/interrupts_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "fake_console.h"
#include "frontend/dialog.h"
#include "frontend/interrupts.h"

namespace frontend {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The exit status the handler ended the process with, 0 while it has not.
std::atomic<UINT> ended_with{0};
void RecordEnd(UINT status) { ended_with.store(status); }

TEST(InterruptsWindowsTest, EventsAndTheirStatuses) {
  struct Case {
    DWORD event;
    std::string name;
    int status;
  } cases[] = {
      {CTRL_C_EVENT, "Ctrl-C", 130},
      {CTRL_BREAK_EVENT, "Ctrl-Break", 131},
      {CTRL_CLOSE_EVENT, "closing the console window", 129},
      {CTRL_LOGOFF_EVENT, "log-off or shutdown", 143},
      {CTRL_SHUTDOWN_EVENT, "log-off or shutdown", 143},
  };
  for (const Case& c : cases) {
    int interrupt = InterruptOfEvent(c.event);
    EXPECT_EQ(SignalName(interrupt), c.name) << c.event;
    EXPECT_EQ(InterruptExitStatus(interrupt), c.status) << c.event;
  }
  EXPECT_EQ(InterruptOfEvent(99), 0);
  EXPECT_EQ(HandleConsoleEvent(99, milliseconds(0), RecordEnd), FALSE);
}

// Ctrl-C returns at once and stops the export through the watch; a second
// one ends the process with the status of the first.
TEST(InterruptsWindowsTest, CtrlCStopsThenEnds) {
  ended_with.store(0);
  std::atomic<int> stopped_by{0};
  InterruptWatch watch([&](int interrupt) { stopped_by.store(interrupt); });
  auto start = Clock::now();
  EXPECT_EQ(HandleConsoleEvent(CTRL_C_EVENT, kCloseGrace, RecordEnd), TRUE);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  for (int i = 0; i < 100 && stopped_by.load() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(stopped_by.load(), 2);
  EXPECT_EQ(watch.received(), 2);
  EXPECT_EQ(ended_with.load(), 0u);
  EXPECT_EQ(HandleConsoleEvent(CTRL_BREAK_EVENT, kCloseGrace, RecordEnd), TRUE);
  EXPECT_EQ(ended_with.load(), 131u);
}

// Closing the console window: the handler holds the process while the front
// end stops the export, tells the gateway and logs the ERROR line; only
// after the grace does it end the process itself, with 129.
TEST(InterruptsWindowsTest, CloseWaitsForTheStopPath) {
  ended_with.store(0);
  std::mutex mu;
  std::condition_variable cv;
  bool stop_asked = false;
  std::string failure_notice;
  Backend backend;
  backend.egress = [&](base::Progress&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop_asked; });
    return base::Error::New(
        "an error occurred while migrating: interrupted by closing the console window");
  };
  backend.stop_export = [&](const base::Error&) {
    std::lock_guard lock(mu);
    stop_asked = true;
    cv.notify_all();
  };
  backend.fail = [&](std::string_view reason) { failure_notice = reason; };
  FakeConsole console;
  FrontEnd front_end(std::move(backend), &console, "egress");

  constexpr milliseconds kGrace{1500};
  std::atomic<bool> handler_returned{false};
  Clock::time_point returned_at;
  const auto start = Clock::now();
  std::thread system_thread([&] {
    // The event comes once the export runs.
    std::this_thread::sleep_for(milliseconds(200));
    HandleConsoleEvent(CTRL_CLOSE_EVENT, kGrace, RecordEnd);
    returned_at = Clock::now();
    handler_returned.store(true);
  });
  base::LogCapture capture;
  int status = front_end.ExportAndReport();
  const bool reported_while_held = !handler_returned.load();
  system_thread.join();

  EXPECT_EQ(status, 129);
  EXPECT_TRUE(reported_while_held) << "the handler returned before the stop path ended";
  EXPECT_EQ(failure_notice,
            "an error occurred while migrating: interrupted by closing the console window");
  EXPECT_EQ(capture.lines().back(),
            "ERROR an error occurred while migrating: interrupted by closing the console window");
  EXPECT_GE(returned_at - start, kGrace);
  EXPECT_EQ(ended_with.load(), 129u);
}

}  // namespace
}  // namespace frontend
