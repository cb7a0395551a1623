/*
 * Drives a Receipt through one made-up run on a hand-moved clock and checks both of its outputs:
 * the text of the lines and the events passed on to the next sink. The clock is installed with
 * base::SetEnv before the first event, because Receipt reads the time through base::GetEnv.
 */
#include "frontend/receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"

namespace frontend {
namespace {

using namespace std::chrono_literals;

class ManualClockEnv : public base::EnvWrapper {
 public:
  ManualClockEnv() : EnvWrapper(base::Env::Default()) {}
  std::chrono::steady_clock::time_point MonotonicNow() override { return now_; }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  // Starts an hour past the epoch, so a time point left at its default would stand out as an
  // hour's difference.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// Counts what reaches the sink behind the receipt.
class Counter : public base::Progress {
 public:
  // Adds the argument rather than 1, so the total also shows that the skipped count was passed on
  // intact.
  void RunPlanned(const std::vector<Table>&, int skipped) override { events += skipped; }
  void TableStarted(const std::string&) override { ++events; }
  void PartRecorded(const std::string&, int64_t, int64_t, int64_t) override { ++events; }
  void PartKept(const std::string&, int64_t, int64_t) override { ++events; }
  void TableCompleted(const std::string&) override { ++events; }
  void TableWritten(const std::string&) override { ++events; }
  void DatabaseWait(const std::string&, bool) override { ++events; }
  void UploadRetrying(const std::string&, const std::string&, int) override { ++events; }
  int events = 0;
};

TEST(ReceiptTest, ALineForEachTableThatStartedInPlanOrder) {
  ManualClockEnv env;
  base::SetEnv(&env);
  Counter next;
  Receipt receipt(next);
  // The plan order differs from the start order below, and "never" gets no start, so it must have
  // no line.
  receipt.RunPlanned({{"jobs", 0}, {"resumed", 3}, {"unfinished", 0}, {"never", 0}}, 10);
  receipt.TableStarted("unfinished");
  receipt.TableStarted("jobs");
  receipt.TableStarted("resumed");
  receipt.PartRecorded("jobs", 0, 1000, 1 << 20);
  receipt.PartRecorded("jobs", 1, 234, 12345);
  receipt.DatabaseWait("resumed", true);
  receipt.UploadRetrying("site/s/resumed_3.csv", "503", 1);
  env.Advance(1500ms);
  receipt.TableCompleted("jobs");
  receipt.PartKept("resumed", 3, 10);
  receipt.PartRecorded("resumed", 3, 1, 10);
  receipt.TableWritten("resumed");
  // "resumed" ends 1500 ms + 250 ms = 1.75s after its start; the minute that follows counts only
  // for "unfinished", which reaches 1m1.75s.
  env.Advance(250ms);
  receipt.TableCompleted("resumed");
  env.Advance(1min);
  EXPECT_THAT(receipt.Lines(),
              testing::ElementsAre(
                  "Receipt: jobs: 1,234 rows, 2 parts, 1,060,921 bytes, 1.5s",
                  "Receipt: resumed: 1 row, 1 part, 10 bytes, 1.75s, 1 part kept, 0 sent, from "
                  "part 3, written while exported",
                  "Receipt: unfinished: 0 rows, 0 parts, 0 bytes, 1m1.75s, not finished"));
  // RunPlanned adds its 10 skipped tables and the other twelve calls add one each.
  EXPECT_EQ(next.events, 10 + 12);  // every event went on
  // env is a local variable, so it must not stay installed after the test returns.
  base::SetEnv(nullptr);
}

}  // namespace
}  // namespace frontend
