#include "frontend/status_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/env.h"

namespace frontend {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A monotonic clock that moves only when told.
class ManualClockEnv : public base::EnvWrapper {
 public:
  ManualClockEnv() : EnvWrapper(base::Env::Default()) {}
  std::chrono::steady_clock::time_point MonotonicNow() override { return now_; }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  std::chrono::steady_clock::time_point now() const { return now_; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetEnv(&env_);
    line_ = std::make_unique<StatusLine>(Sizes);  // the run's time starts now
  }
  void TearDown() override { base::SetEnv(nullptr); }

  // Two tables of 1,000 rows each; "big" holds three quarters of the data.
  static base::Error Sizes(source::TableSizes* sizes) {
    (*sizes)["big"] = {1000, 3 << 20};
    (*sizes)["small"] = {1000, 1 << 20};
    (*sizes)["other"] = {5, 5};
    return {};
  }

  std::string Tick(int width = 200) { return line_->Tick(env_.now(), width); }

  ManualClockEnv env_;
  std::unique_ptr<StatusLine> line_;
};

TEST_F(StatusLineTest, CountsRateAndTimeLeft) {
  line_->RunPlanned({{"big", 0}, {"small", 0}}, 3);
  EXPECT_EQ(Tick(), "0/2 tables, 0 rows, 0 B");
  env_.Advance(2s);
  line_->TableStarted("big");
  line_->PartRecorded("big", 0, 250, 2 << 20);
  // The rate needs a second sample; the time left waits for five seconds.
  EXPECT_EQ(Tick(), "0/2 tables, 250 rows, 2.0 MiB, 1.0 MiB/s");
  env_.Advance(4s);
  line_->PartRecorded("big", 1, 250, 2 << 20);
  // Half of "big" (3/4 of the work) in 6s: 3/8 done, 5/8 left at the same
  // pace is 10s.
  EXPECT_EQ(Tick(), "0/2 tables, 500 rows, 4.0 MiB, 682.7 KiB/s, about 10s left");
  line_->PartRecorded("big", 2, 500, 4 << 20);
  line_->TableCompleted("big");
  env_.Advance(2s);
  // 3/4 done in 8s: 8/3 s left.
  EXPECT_EQ(Tick(), "1/2 tables, 1,000 rows, 8.0 MiB, 1.0 MiB/s, about 2s left");
  env_.Advance(12s);
  // The rate covers the last ten seconds only; the time left the last
  // minute.
  EXPECT_EQ(Tick(), "1/2 tables, 1,000 rows, 8.0 MiB, 0 B/s, about 6s left");
  EXPECT_EQ(line_->Summary(env_.now()),
            "Exported 1 of 2 tables: 1,000 rows in 3 parts, 8.0 MiB in 20s (409.6 KiB/s)");
  // Tables that others wrote while they were exported are counted.
  line_->TableWritten("big");
  EXPECT_THAT(line_->Summary(env_.now()),
              testing::EndsWith("(409.6 KiB/s); 1 table was written while it was exported "
                                "(WARN above)"));
  line_->TableWritten("small");
  EXPECT_THAT(line_->Summary(env_.now()),
              testing::EndsWith("; 2 tables were written while they were exported (WARN above)"));
}

TEST_F(StatusLineTest, ResumedTableCountsItsEarlierParts) {
  line_->RunPlanned({{"big", 2}, {"small", 0}}, 0);
  Tick();
  env_.Advance(10s);
  // Parts 0 and 1 of "big" came from an earlier run: with this one, 3/4 of
  // its rows (9/16 of the work) are done; 7/16 left at 9/16 per 10s.
  line_->PartRecorded("big", 2, 250, 1 << 20);
  EXPECT_THAT(Tick(), HasSubstr(", about 7s left"));
  EXPECT_THAT(line_->Summary(env_.now()), HasSubstr(": 250 rows in 1 part,"));
}

// A run that finds parts in the bucket already counts them apart from the
// parts it sends, in the line and in the summary.
TEST_F(StatusLineTest, PartsKeptAreCountedApart) {
  line_->RunPlanned({{"big", 0}}, 0);
  line_->PartRecorded("big", 0, 250, 2 << 20);
  EXPECT_EQ(Tick(), "0/1 tables, 250 rows, 2.0 MiB");
  line_->PartKept("big", 1, 3 << 20);
  line_->PartRecorded("big", 1, 250, 3 << 20);
  line_->PartKept("big", 2, 1 << 20);
  line_->PartRecorded("big", 2, 250, 1 << 20);
  EXPECT_THAT(Tick(), testing::StartsWith("0/1 tables, 750 rows, 6.0 MiB, 2 parts kept, 1 sent"));
  EXPECT_THAT(line_->Summary(env_.now()),
              testing::MatchesRegex("Exported 0 of 1 tables: 750 rows in 3 parts, 6.0 MiB in .*"
                                    "; 4.0 MiB kept, 2.0 MiB sent"));
}

TEST_F(StatusLineTest, NoTimeLeftWithoutSizes) {
  StatusLine line([](source::TableSizes*) { return base::Error::New("refused"); });
  line.RunPlanned({{"big", 0}}, 0);
  line.Tick(env_.now(), 200);
  env_.Advance(10s);
  line.PartRecorded("big", 0, 10, 10);
  EXPECT_THAT(line.Tick(env_.now(), 200), Not(HasSubstr("left")));
}

TEST_F(StatusLineTest, Notes) {
  line_->RunPlanned({{"big", 0}, {"small", 0}, {"other", 0}}, 0);
  line_->DatabaseWait("big", true);
  env_.Advance(4s);
  EXPECT_THAT(Tick(), Not(HasSubstr("|")));  // a short wait is normal
  line_->DatabaseWait("small", true);
  env_.Advance(3s);
  EXPECT_THAT(Tick(), HasSubstr(" | big waiting for the database for 7s"));
  env_.Advance(3s);
  EXPECT_THAT(Tick(), HasSubstr(" | big and 1 more waiting for the database for 10s"));
  line_->DatabaseWait("big", false);
  EXPECT_THAT(Tick(), HasSubstr(" | small waiting for the database for 6s"));
  line_->DatabaseWait("small", false);
  EXPECT_THAT(Tick(), Not(HasSubstr("|")));

  // A retry note wins over a wait, and goes once a part of its table is in.
  line_->DatabaseWait("other", true);
  env_.Advance(6s);
  line_->UploadRetrying("site/db/small_3.csv", "connection refused", 2);
  EXPECT_THAT(Tick(), HasSubstr(" | upload of small_3.csv failed (attempt 2), retrying: "
                                "connection refused"));
  line_->PartRecorded("other", 0, 1, 1);
  EXPECT_THAT(Tick(), HasSubstr("retrying"));
  line_->PartRecorded("small", 3, 1, 1);
  EXPECT_THAT(Tick(), HasSubstr(" | other waiting for the database for 6s"));
  // Or after a while, for a key that is no table's part.
  line_->DatabaseWait("other", false);
  line_->UploadRetrying("site/manifest.json", "503", 1);
  EXPECT_THAT(Tick(), HasSubstr("upload of manifest.json failed"));
  env_.Advance(StatusLine::kRetryNote);
  EXPECT_THAT(Tick(), Not(HasSubstr("|")));
}

TEST_F(StatusLineTest, FitsTheTerminal) {
  line_->RunPlanned({{"big", 0}}, 0);
  EXPECT_EQ(Tick(10), "0/1 table");  // one column stays free
  EXPECT_EQ(Tick(1), "0");
  // Control characters in a name never reach the terminal; a cut never
  // splits a character.
  line_->DatabaseWait("t\x1b[2Jé", true);
  env_.Advance(6s);
  std::string line = Tick(200);
  EXPECT_THAT(line, HasSubstr("t?[2Jé waiting"));
  EXPECT_EQ(Tick(static_cast<int>(line.find("é")) + 2), line.substr(0, line.find("é")) + "é");
}

}  // namespace
}  // namespace frontend
