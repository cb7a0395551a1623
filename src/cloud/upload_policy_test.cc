#include "cloud/upload_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/progress.h"
#include "base/stop.h"
#include "cloud/credentials.h"
#include "cloud/ledger.h"

namespace cloud {
namespace {

// Fails the first |failures| puts (each with an error of its own), then
// accepts; remembers every put.
class FakeUploader : public S3UploadAPI {
 public:
  explicit FakeUploader(int failures = 0) : failures_(failures) {}

  base::Error Upload(const PutObjectInput& input) override {
    std::lock_guard lock(mu_);
    // Stored before the test below, so size() already counts this put: with two failures, puts 1
    // and 2 fail and put 3 is accepted.
    puts.push_back({input.bucket, input.key, std::string(input.body)});
    if (static_cast<int>(puts.size()) <= failures_) {
      // Each message carries the put's number, so a test can tell which attempt's error came back.
      errors.push_back(base::Error::New(fmt::format("put {} failed", puts.size())));
      return errors.back();
    }
    return base::Error();
  }

  struct Put {
    std::string bucket, key, body;
  };
  // Read by the tests without the lock, which holds because the upload has returned by then.
  std::vector<Put> puts;
  std::vector<base::Error> errors;

 private:
  std::mutex mu_;
  int failures_;
};

// Records sleeps instead of sleeping.
class NoSleepEnv : public base::EnvWrapper {
 public:
  NoSleepEnv() : EnvWrapper(base::Env::Default()) {}
  // Retrying calls this only when the context has no stop source; with one it calls
  // SleepUnlessStopped instead.
  void Sleep(std::chrono::nanoseconds d) override { sleeps.push_back(d); }
  std::vector<std::chrono::nanoseconds> sleeps;
};

// The retry waits a run reports.
class RetryLog : public base::Progress {
 public:
  void UploadRetrying(const std::string& key, const std::string& reason, int attempt) override {
    std::lock_guard lock(mu_);
    events.push_back(fmt::format("{} {} {}", key, attempt, reason));
  }
  std::vector<std::string> events;

 private:
  std::mutex mu_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetEnv(&env_);
    // Counts the checks and also keeps Creds().refresh() from being called.
    SetRefreshCheckForTesting([this] { ++refresh_checks_; });
    // Every wait as long as its bound: the longest the policy waits.
    SetRetryJitterForTesting([] { return 1.0; });
    ctx_.target = {"acme", "deskfleet"};
    ctx_.ledger = &ledger_;
    ctx_.progress = &retries_;
  }
  void TearDown() override {
    // The overrides are process-wide and the refresh check captures this fixture, so they are
    // cleared before it is destroyed.
    SetRetryJitterForTesting(nullptr);
    SetRefreshCheckForTesting(nullptr);
    base::SetEnv(nullptr);
  }

  // Makes a fresh uploader the one in force, its put count starting at zero. The returned pointer
  // lets a test inspect the puts even after another uploader has been installed.
  std::shared_ptr<FakeUploader> InstallUploader(int failures) {
    auto uploader = std::make_shared<FakeUploader>(failures);
    Credentials creds;
    creds.Bucket = "bucket";
    Install(creds, Loader{"bucket", uploader});
    return uploader;
  }

  NoSleepEnv env_;
  int refresh_checks_ = 0;
  Ledger ledger_;
  RetryLog retries_;
  UploadContext ctx_;
};

using std::chrono::seconds;

TEST_F(UploadTest, LedgerAndKeys) {
  EXPECT_EQ(ctx_.target.PartKey("kvt_users", 0), "acme/deskfleet/kvt_users_0.csv");
  ledger_.Record({"a", 0, 10, "k"});
  ledger_.Record({"a", 0, 10, "k"});  // recorded twice, as asked
  ledger_.Record({"b", 3, 0, "k3"});
  EXPECT_EQ(ledger_.Records(), (std::vector<ManifestUploadRecord>{
                                   {"a", 0, 10, "k"}, {"a", 0, 10, "k"}, {"b", 3, 0, "k3"}}));

  // Without a schema the parts lie under the site itself.
  EXPECT_EQ((Target{"acme", ""}).PartKey("t", 1), "acme/t_1.csv");
  EXPECT_EQ((Target{"acme", "other"}).PartKey("t", 1), "acme/other/t_1.csv");
  EXPECT_EQ((Target{"acme", "other"}).Folder(), "acme/other");
}

TEST_F(UploadTest, ConcurrentRecordsAreAllKept) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 50; ++t) {
    workers.emplace_back([this, t] {
      // 50 threads of 20 records each: a lost update would leave fewer than 1000.
      for (int i = 0; i < 20; ++i) ledger_.Record({fmt::format("t{}", t), i, 1, ""});
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ledger_.Records().size(), 1000u);
}

TEST_F(UploadTest, FirstAttemptSucceeds) {
  auto uploader = InstallUploader(0);
  std::string body = "1,a\n2,b\n";
  ASSERT_TRUE(Upload(ctx_, "kvt_users", 0, body).ok());
  ASSERT_EQ(uploader->puts.size(), 1u);
  EXPECT_EQ(uploader->puts[0].bucket, "bucket");
  EXPECT_EQ(uploader->puts[0].key, "acme/deskfleet/kvt_users_0.csv");
  EXPECT_EQ(uploader->puts[0].body, body);
  // The size is that of the body: two lines of four bytes, newline included, make 8.
  EXPECT_EQ(
      ledger_.Records(),
      (std::vector<ManifestUploadRecord>{{"kvt_users", 0, 8, "acme/deskfleet/kvt_users_0.csv"}}));
  EXPECT_EQ(refresh_checks_, 1);
  EXPECT_TRUE(env_.sleeps.empty());
}

TEST_F(UploadTest, TwoFailuresThenSuccessIsRecordedOnce) {
  auto uploader = InstallUploader(2);
  std::string body(1000, 'x');
  ASSERT_TRUE(Upload(ctx_, "t", 5, body).ok());
  ASSERT_EQ(uploader->puts.size(), 3u);
  for (const auto& put : uploader->puts) {
    EXPECT_EQ(put.key, "acme/deskfleet/t_5.csv");
    EXPECT_EQ(put.body, body);  // every attempt sends the whole part
  }
  EXPECT_EQ(ledger_.Records(),
            (std::vector<ManifestUploadRecord>{{"t", 5, 1000, "acme/deskfleet/t_5.csv"}}));
  // With the jitter fixed at 1.0 the waits equal their bounds: 5 s, then 5 s doubled. The refresh
  // check runs once at the start and once after each of the two waits, so three times.
  EXPECT_EQ(env_.sleeps, (std::vector<std::chrono::nanoseconds>{seconds(5), seconds(10)}));
  EXPECT_EQ(refresh_checks_, 3);
  // Each failed attempt that is tried again is reported.
  EXPECT_EQ(retries_.events, (std::vector<std::string>{"acme/deskfleet/t_5.csv 1 put 1 failed",
                                                       "acme/deskfleet/t_5.csv 2 put 2 failed"}));
}

TEST_F(UploadTest, NoAttemptStartsOnceStopped) {
  base::StopSource stop;
  ctx_.stop = &stop;
  base::Error interrupted = base::Error::New("interrupted");
  // Stopped before: nothing is tried.
  stop.Stop(interrupted);
  // Stays installed for the whole test, so its put numbers run on across the uploads below.
  auto uploader = InstallUploader(100);
  EXPECT_TRUE(Upload(ctx_, "t", 0, "data").Is(interrupted));
  EXPECT_TRUE(uploader->puts.empty());

  // Stopped during the wait after a failure: the failure is the answer.
  base::StopSource later;
  ctx_.stop = &later;
  // The stopped upload above ran the check once before it saw the stop, so the count starts over
  // here.
  refresh_checks_ = 0;
  SetRefreshCheckForTesting([&] {
    // The first check precedes attempt 1 and the second follows the wait, so the stop lands just
    // before attempt 2 would start.
    if (++refresh_checks_ == 2) later.Stop(interrupted);
  });
  base::Error err = Upload(ctx_, "t", 0, "data");
  EXPECT_EQ(err.message(), "put 1 failed");
  EXPECT_EQ(uploader->puts.size(), 1u);
  EXPECT_TRUE(ledger_.Records().empty());

  // On the real clock, a stop during the 5-second wait ends it at once.
  struct StopDuringTheWait : base::Progress {
    void UploadRetrying(const std::string&, const std::string&, int) override {
      // Called right before the wait begins; the 100 ms let the upload enter it. This must run
      // only once, since assigning to a thread that is still joinable terminates the process. The
      // stop ensures that by ending the upload after one failure.
      stopper = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.Stop(base::Error::New("interrupted"));
      });
    }
    base::StopSource stop;
    std::thread stopper;
  } progress;
  base::SetEnv(nullptr);
  ctx_.stop = &progress.stop;
  ctx_.progress = &progress;
  SetRefreshCheckForTesting([] {});
  const auto start = std::chrono::steady_clock::now();
  err = Upload(ctx_, "t", 1, "data");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks: the thread uses the stop source inside progress.
  progress.stopper.join();
  EXPECT_EQ(err.message(), "put 2 failed");
  // The jitter is still 1.0, so an uninterrupted wait would take the full 5 seconds and miss this
  // limit.
  EXPECT_LT(waited, seconds(4));
}

TEST_F(UploadTest, SixFailuresReturnTheLastErrorAndRecordNothing) {
  auto uploader = InstallUploader(100);
  base::Error err = Upload(ctx_, "t", 0, "data");
  ASSERT_EQ(uploader->puts.size(), 6u);
  EXPECT_TRUE(err.Is(uploader->errors.back()));
  EXPECT_EQ(err.message(), "put 6 failed");
  EXPECT_TRUE(ledger_.Records().empty());
  // No wait follows the sixth failure, hence five sleeps, and six refresh checks with the one at
  // the start.
  EXPECT_EQ(env_.sleeps.size(), 5u);
  EXPECT_EQ(refresh_checks_, 6);
}

// Exponential back-off with full jitter, capped: when every attempt fails,
// the attempts come ever more slowly.
TEST_F(UploadTest, WaitsGrowToTheirCapWithFullJitter) {
  // Doubling gives 5, 10, 20, 40 and 80 seconds; the cap cuts the last two to 20.
  const std::vector<std::chrono::nanoseconds> bounds = {seconds(5), seconds(10), seconds(20),
                                                        seconds(20), seconds(20)};
  auto uploader = InstallUploader(100);
  EXPECT_FALSE(Upload(ctx_, "t", 0, "data").ok());
  EXPECT_EQ(env_.sleeps, bounds);

  SetRetryJitterForTesting(nullptr);
  // The minimum starts above every bound and the maximum at zero, so the first draw replaces both.
  std::vector<std::chrono::nanoseconds> least(bounds.size(), seconds(100)), most(bounds.size());
  for (int round = 0; round < 200; ++round) {
    for (size_t n = 0; n < bounds.size(); ++n) {
      const std::chrono::nanoseconds wait = RetryWait(static_cast<int>(n) + 1);
      EXPECT_GE(wait.count(), 0);
      EXPECT_LT(wait, bounds[n]);
      least[n] = std::min(least[n], wait);
      most[n] = std::max(most[n], wait);
    }
  }
  // Spread over the whole range, not one fixed wait.
  for (size_t n = 0; n < bounds.size(); ++n) {
    // With 200 even draws, the chance that none falls in the lowest quarter is 0.75 to the power
    // 200, about 1 in 10^25, so the random source does not make this flaky.
    EXPECT_LT(least[n], bounds[n] / 4) << n;
    EXPECT_GT(most[n], bounds[n] * 3 / 4) << n;
  }
}

TEST_F(UploadTest, EachAttemptUsesTheUploaderInstalledThen) {
  auto first = InstallUploader(100);
  auto second = std::make_shared<FakeUploader>(0);
  // The refresh check after the first wait installs new credentials.
  SetRefreshCheckForTesting([&] {
    if (++refresh_checks_ == 2) Install(Credentials{}, Loader{"fresh", second});
  });
  ASSERT_TRUE(Upload(ctx_, "t", 1, "x").ok());
  EXPECT_EQ(first->puts.size(), 1u);
  ASSERT_EQ(second->puts.size(), 1u);
  EXPECT_EQ(second->puts[0].bucket, "fresh");
}

TEST_F(UploadTest, BytesUnderAKeyAreNotRecorded) {
  auto uploader = InstallUploader(1);
  ASSERT_TRUE(uploadBytesKey(ctx_, "acme/manifest.json", "{}").ok());
  ASSERT_EQ(uploader->puts.size(), 2u);
  EXPECT_EQ(uploader->puts[1].key, "acme/manifest.json");
  EXPECT_EQ(uploader->puts[1].body, "{}");
  EXPECT_TRUE(ledger_.Records().empty());
  EXPECT_EQ(env_.sleeps.size(), 1u);
  EXPECT_EQ(refresh_checks_, 2);

  uploader = InstallUploader(100);
  // An empty body is still put, and fails through all six attempts like any other.
  EXPECT_EQ(uploadBytesKey(ctx_, "acme/deskfleet/schema.sql", "").message(), "put 6 failed");
}

TEST_F(UploadTest, KeysOutsideTheirFolderAreRefusedAtOnce) {
  auto uploader = InstallUploader(0);
  // The two parent steps cancel acme and deskfleet, which leaves other/t_0.csv.
  base::Error err = Upload(ctx_, "../../other/t", 0, "x");
  EXPECT_EQ(err.message(),
            "object key \"other/t_0.csv\" lies outside the folder \"acme/deskfleet\"");
  EXPECT_FALSE(Upload(ctx_, "../t", 0, "x").ok());  // acme/t_0.csv: another schema's folder
  EXPECT_FALSE(uploadBytesKey(ctx_, "other/manifest.json", "x").ok());
  // Begins with the site's name, yet resolves to a key outside it, so comparing prefixes alone
  // would let it through.
  EXPECT_FALSE(uploadBytesKey(ctx_, "acme/../other/manifest.json", "x").ok());
  // The key is checked before the retry policy starts, so a refusal costs neither a put nor a
  // wait.
  EXPECT_TRUE(uploader->puts.empty());
  EXPECT_TRUE(env_.sleeps.empty());
  EXPECT_TRUE(ledger_.Records().empty());
  // A name with a slash stays inside the schema's folder.
  EXPECT_TRUE(Upload(ctx_, "a/b", 0, "x").ok());
  EXPECT_EQ(uploader->puts.back().key, "acme/deskfleet/a/b_0.csv");
}

}  // namespace
}  // namespace cloud
