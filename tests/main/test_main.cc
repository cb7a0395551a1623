// The main of every test program: GoogleTest's, with its output unbuffered
// and a watchdog on each test.
//
// A test that runs past its limit (EGRESS_TEST_TIMEOUT seconds, 300 unless
// set; 0 turns the watchdog off) is named, every thread of the process is
// listed with its stack where a debugger can be had, and the program ends
// with status 124. A hung test then says where it stopped, well before
// ctest's own time-out kills it without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "testing.h"

namespace {

constexpr int kDefaultLimitSeconds = 300;

int LimitSeconds() {
  const std::string value = testing_support::Getenv("EGRESS_TEST_TIMEOUT");
  if (value.empty()) return kDefaultLimitSeconds;
  return std::atoi(value.c_str());
}

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(int limit_seconds) : limit_(limit_seconds) {}
  ~Watchdog() override { Stop(); }

  void OnTestProgramStart(const testing::UnitTest&) override {
    thread_ = std::thread([this] { Watch(); });
  }

  // Returns once the watchdog waits for the new test: a test that forks
  // (a pseudo-terminal's child, say) must not copy the watchdog in the
  // middle of a step, holding a lock of the runtime's (the sanitizers'
  // thread registry, malloc's) that the child would then wait for forever.
  void OnTestStart(const testing::TestInfo& test) override {
    std::unique_lock lock(mu_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    ++generation_;
    cv_.notify_all();
    parked_.wait(lock, [&] { return waiting_ == generation_; });
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    name_.clear();
    ++generation_;
    cv_.notify_all();
  }
  void OnTestProgramEnd(const testing::UnitTest&) override { Stop(); }

 private:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Watch() {
    std::unique_lock lock(mu_);
    while (!ending_) {
      if (name_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const int generation = generation_;
      // Marked under the lock, which the wait gives up only once it waits.
      waiting_ = generation;
      parked_.notify_all();
      if (cv_.wait_until(lock, deadline_, [&] { return ending_ || generation_ != generation; })) {
        continue;
      }
      std::fprintf(stderr, "\n[ TIMEOUT  ] %s has run for %lld s (EGRESS_TEST_TIMEOUT); its threads:\n",
                   name_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      testing_support::PrintThreads();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(124);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable parked_;  // the watchdog waits for the current test
  int waiting_ = -1;                // GUARDED_BY(mu_): the generation it waits in
  std::string name_;                                // GUARDED_BY(mu_) the test running
  std::chrono::steady_clock::time_point deadline_;  // GUARDED_BY(mu_)
  int generation_ = 0;                              // GUARDED_BY(mu_)
  bool ending_ = false;                             // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // What a test printed stays on record when it is killed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  testing::InitGoogleTest(&argc, argv);
  if (const int limit = LimitSeconds(); limit > 0) {
    // GoogleTest owns and deletes the listeners it is given.
    testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
  }
  return RUN_ALL_TESTS();
}
