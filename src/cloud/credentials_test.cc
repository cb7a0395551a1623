#include "cloud/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "cloud/s3_client.h"
#include "cloud/upload_policy.h"
#include "cloud/uri.h"
#include "fake_s3.h"
#include "gateway_testing.h"
#include "s3_test_client.h"
#include "testing.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;
using testing::GatewayCall;
using testing::GatewayEmulator;
using testing::InstanceURL;
using testing::kTestKey;
using testing::NewURI;
using testing::UniqueSite;
using Lines = std::vector<std::string>;

system_clock::time_point At(std::chrono::year_month_day date, std::chrono::nanoseconds time) {
  return std::chrono::time_point_cast<system_clock::duration>(sys_days(date) + time);
}

constexpr auto kDay = std::chrono::year(2031) / 3 / 4;

TEST(DecodeCredentialsTest, Accepted) {
  struct Case {
    std::string reply;
    Credentials want;
  } cases[] = {
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"SECRET","SessionToken":"TOKEN",
           "Region":"eu-west-1","Bucket":"b1","Expiration":"2031-03-04T05:06:07Z"})",
       {"AKID", "SECRET", "TOKEN", "eu-west-1", "b1", At(kDay, 5h + 6min + 7s)}},
      // A fraction of the second, an offset, keys in other letter case, and
      // keys nobody asked for.
      {R"({"accesskeyid":"AKID","BUCKET":"b2","Other":{"x":[1]},
           "Expiration":"2031-03-04T05:06:07.123456789+02:30"})",
       {"AKID", "", "", "", "b2", At(kDay, 2h + 36min + 7s + 123456789ns)}},
      {R"({"Expiration":"2031-03-04T05:06:07.5-01:00"})",
       {"", "", "", "", "", At(kDay, 6h + 6min + 7500ms)}},
      // The exact spelling wins over one that differs in case, in either order.
      {R"({"region":"a","Region":"b","Bucket":"c","bucket":"d"})", {"", "", "", "b", "c", {}}},
      // Missing and null leave fields empty and the expiry unset.
      {R"({"AccessKeyId":"AKID"})", {"AKID", "", "", "", "", {}}},
      {R"({"AccessKeyId":"AKID","Region":null,"Expiration":null})", {"AKID", "", "", "", "", {}}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Credentials got;
    base::Error err = DecodeCredentials(c.reply, &got);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got.AccessID, c.want.AccessID);
    EXPECT_EQ(got.Secret, c.want.Secret);
    EXPECT_EQ(got.SessionToken, c.want.SessionToken);
    EXPECT_EQ(got.Region, c.want.Region);
    EXPECT_EQ(got.Bucket, c.want.Bucket);
    EXPECT_EQ(got.Expiration, c.want.Expiration);
  }
}

TEST(DecodeCredentialsTest, Refused) {
  const std::string kSecret = "wJalrXUtnFEMI";
  std::string replies[] = {
      "",
      "not json",
      "null",
      "[]",
      R"("AccessKeyId")",
      R"({"SecretAccessKey":"wJalrXUtnFEMI","AccessKeyId":"A")",  // truncated
      R"({"SecretAccessKey":"wJalrXUtnFEMI","AccessKeyId":7})",
      R"({"SecretAccessKey":"wJalrXUtnFEMI","Bucket":["b"]})",
      R"({"SecretAccessKey":"wJalrXUtnFEMI","region":true})",
      R"({"SecretAccessKey":"wJalrXUtnFEMI","Expiration":1900000000})",
      R"({"SecretAccessKey":"wJalrXUtnFEMI","Expiration":"2031-03-04T05:06:07"})",
      R"({"Expiration":"2031-03-04T05:06:07.123"})",
      R"({"Expiration":"2031-03-04t05:06:07Z"})",
      R"({"Expiration":"2031-03-04T05:06:07z"})",
      R"({"Expiration":"2031-03-04 05:06:07Z"})",
      R"({"Expiration":"2031-03-04"})",
      R"({"Expiration":"2031-02-29T05:06:07Z"})",
      R"({"Expiration":"2031-03-04T24:00:00Z"})",
      R"({"Expiration":"2031-03-04T05:06:60Z"})",
      R"({"Expiration":"2031-03-04T05:06:07.Z"})",
      R"({"Expiration":"2031-03-04T05:06:07+0200"})",
      R"({"Expiration":"2031-03-04T05:06:07+02"})",
      R"({"Expiration":"2031-03-04T05:06:07Z "})",
      R"({"Expiration":"31-03-04T05:06:07Z"})",
      R"({"Expiration":""})",
      // Days the clock cannot hold (found by tests/fuzz/credentials_fuzz).
      R"({"SecretAccessKey":"wJalrXUtnFEMI","Expiration":"1015-03-04T05:06:07Z"})",
      R"({"Expiration":"0000-01-01T00:00:00Z"})",
      R"({"Expiration":"9999-12-31T23:59:59.999999999-23:59"})",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    Credentials got;
    base::Error err = DecodeCredentials(reply, &got);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().find(kSecret), std::string::npos) << err.message();
    EXPECT_EQ(got.Secret, "");
  }
}

// A clock that stands still wherever the test puts it.
class FakeClockEnv : public base::EnvWrapper {
 public:
  FakeClockEnv() : EnvWrapper(base::Env::Default()) {}
  system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  system_clock::time_point now_ = At(kDay, 12h);
};

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::UseTestGateway() && emulator_.available())
        << "the gateway emulator is not running: scripts/stack.sh start BUILD_DIR, then "
           "source /tmp/egress-stack/env";
    site_ = UniqueSite("cr");
    URI customer = NewURI(InstanceURL(site_), std::string(kTestKey));
    ASSERT_TRUE(customer.parseURL());
    SetCustomerForTesting(customer);
    base::SetEnv(&env_);
  }
  void TearDown() override { base::SetEnv(nullptr); }

  size_t AuthCalls() {
    std::vector<GatewayCall> calls;
    base::Error err = emulator_.Calls(site_, &calls);
    EXPECT_TRUE(err.ok()) << err.message();
    size_t n = 0;
    for (const auto& c : calls) n += c.route == "auth";
    return n;
  }

  // Credentials that no gateway hands out, to tell a fetch from none.
  static Credentials Marked(std::optional<system_clock::time_point> expiration) {
    return {"MARK", "mark-secret", "mark-token", "us-east-1", "mark-bucket", expiration};
  }

  FakeClockEnv env_;
  GatewayEmulator emulator_;
  std::string site_;
};

TEST_F(CredentialsTest, RefreshOnlyWithinFiveMinutesOfExpiry) {
  const system_clock::time_point now = env_.Now();
  Install(Marked(now + 5min), Loader{});
  Creds().refresh();
  EXPECT_EQ(AuthCalls(), 0u);
  EXPECT_EQ(Creds().AccessID, "MARK");

  Install(Marked(now + 5min - 1s), Loader{});
  Creds().refresh();
  EXPECT_EQ(AuthCalls(), 1u);
  EXPECT_EQ(Creds().AccessID, "S3RVER");
  EXPECT_EQ(S3().Bucket, "egress-test");

  // The fresh set expires an hour after the real now; move the clock past it.
  env_.Set(*Creds().Expiration);
  Creds().refresh();
  EXPECT_EQ(AuthCalls(), 2u);
}

TEST_F(CredentialsTest, UnsetExpiryRefreshesEveryTime) {
  ASSERT_TRUE(emulator_.SetExpiry(site_, "null").ok());
  Install(Marked(std::nullopt), Loader{});
  Creds().refresh();
  EXPECT_EQ(AuthCalls(), 1u);
  Credentials fetched = Creds();
  EXPECT_EQ(fetched.AccessID, "S3RVER");
  EXPECT_FALSE(fetched.Expiration.has_value());
  fetched.refresh();
  Creds().refresh();
  EXPECT_EQ(AuthCalls(), 3u);

  ASSERT_TRUE(emulator_.SetExpiry(site_, "absent").ok());
  URI uri = NewURI(InstanceURL(site_), std::string(kTestKey));
  ASSERT_TRUE(uri.Verify());
  EXPECT_FALSE(Creds().Expiration.has_value());
}

TEST_F(CredentialsTest, FailedFetchKeepsTheSetInForce) {
  struct Case {
    std::string route_override;
    Lines log;
  } cases[] = {
      {R"({"status": 503, "body": "unavailable"})",
       {"INFO unable to verify credentials, please verify key and try again:"}},
      {R"({"status": 200, "body": "{\"SecretAccessKey\":\"S\",\"Expiration\":\"soon\"}"})",
       {"ERROR unable to marshal credentials, please contact support"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route_override);
    ASSERT_TRUE(emulator_.SetRoute(site_, "auth", c.route_override).ok());
    Install(Marked(std::nullopt), Loader{"mark-bucket", nullptr});
    base::LogCapture capture;
    Creds().refresh();
    EXPECT_EQ(capture.lines(), c.log);
    EXPECT_EQ(Creds().AccessID, "MARK");
    EXPECT_EQ(S3().Bucket, "mark-bucket");
  }
  // A wrong key, as the gateway itself refuses it.
  ASSERT_TRUE(emulator_.SetRoute(site_, "auth", "{}").ok());
  ASSERT_TRUE(emulator_.SetKey(site_, "another-key").ok());
  base::LogCapture capture;
  Creds().refresh();
  EXPECT_EQ(capture.lines(),
            Lines{"INFO unable to verify credentials, please verify key and try again:"});
  EXPECT_EQ(Creds().AccessID, "MARK");
}

// Many workers find the set about to expire at once and each installs its
// own; readers meanwhile always see whole records. Run it under the thread
// sanitizer (-DEGRESS_TSAN=ON).
TEST_F(CredentialsTest, ConcurrentRefreshes) {
  ASSERT_TRUE(emulator_.SetExpiry(site_, "null").ok());
  Install(Marked(std::nullopt), Loader{"mark-bucket", nullptr});
  constexpr int kWorkers = 16, kRounds = 4;
  std::atomic<int> torn{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        Creds().refresh();
        Credentials c = Creds();
        Loader l = S3();
        bool marked = c.AccessID == "MARK";
        if (marked != (c.Secret == "mark-secret") || marked != (c.Bucket == "mark-bucket")) {
          torn++;
        }
        if (!marked && l.Bucket != "egress-test") torn++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(AuthCalls(), static_cast<size_t>(kWorkers * kRounds));
  EXPECT_EQ(Creds().AccessID, "S3RVER");
  EXPECT_NE(S3().Uploader, nullptr);
}

// The whole way: the gateway's credentials (with their session token) build
// an uploader that the local S3 accepts.
TEST_F(CredentialsTest, VerifiedCredentialsUploadToS3) {
  testing_support::ScopedEnv endpoint("AWS_ENDPOINT_URL_S3",
                                      testing_support::StackSetting("EGRESS_TEST_S3_ENDPOINT"));
  URI uri = NewURI(InstanceURL(site_), std::string(kTestKey));
  ASSERT_TRUE(uri.Verify());
  std::string key = site_ + "/schema/t_0.csv";
  base::Error err = S3().Upload(key, "1,\"a\"\n");
  ASSERT_TRUE(err.ok()) << err.message();

  S3Options options;
  options.access_key_id = options.secret_access_key = "S3RVER";
  options.region = "us-east-1";
  std::shared_ptr<S3Client> reader;
  ASSERT_TRUE(S3Client::New(options, &reader).ok());
  std::string got;
  err = testing_support::ReadObject(*reader, Creds().Bucket, key, &got);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, "1,\"a\"\n");
}

TEST_F(CredentialsTest, UploaderThatCannotBeBuiltFailsVerification) {
  testing_support::ScopedEnv endpoint("AWS_ENDPOINT_URL_S3", "ftp://127.0.0.1/");
  Install(Marked(std::nullopt), Loader{"mark-bucket", nullptr});
  base::LogCapture capture;
  URI uri = NewURI(InstanceURL(site_), std::string(kTestKey));
  EXPECT_FALSE(uri.Verify());
  EXPECT_EQ(capture.lines(), Lines{"ERROR unable to access AWS resources, please contact support"});
  EXPECT_EQ(Creds().AccessID, "MARK");
  EXPECT_EQ(S3().Bucket, "mark-bucket");
}

// Records what it is asked to put.
class RecordingUploader : public S3UploadAPI {
 public:
  base::Error Upload(const PutObjectInput& input) override {
    bucket = input.bucket;
    key = input.key;
    body = std::string(input.body);
    return result;
  }
  std::string bucket, key, body;
  base::Error result;
};

TEST(LoaderTest, UploadPutsIntoItsBucketAndReturnsTheUploadersError) {
  auto uploader = std::make_shared<RecordingUploader>();
  Loader loader{"b1", uploader};
  ASSERT_TRUE(loader.Upload("site/schema/t_0.csv", "a,b\n").ok());
  EXPECT_EQ(uploader->bucket, "b1");
  EXPECT_EQ(uploader->key, "site/schema/t_0.csv");
  EXPECT_EQ(uploader->body, "a,b\n");

  uploader->result = base::Error::New("SlowDown");
  EXPECT_TRUE(loader.Upload("k", "").Is(uploader->result));

  EXPECT_FALSE(Loader{}.Upload("k", "x").ok());
}

// --- Credentials that S3 refuses before their expiry: the gateway's answers
// (a new session token per reply, or a refusal) against the fake S3, which
// can be made to refuse the tokens it has seen. ---

// Records the retry waits of each thread instead of sleeping; the clock stays
// real, as S3 wants it.
class WaitRecordingEnv : public base::EnvWrapper {
 public:
  WaitRecordingEnv() : EnvWrapper(base::Env::Default()) {}
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    waits_[std::this_thread::get_id()].push_back(d);
  }
  std::vector<std::chrono::nanoseconds> WaitsOf(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_[thread];
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    waits_.clear();
  }
  size_t Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& [thread, waits] : waits_) n += waits.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::thread::id, std::vector<std::chrono::nanoseconds>> waits_;
};

class EarlyRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::UseTestGateway() && emulator_.available())
        << "the gateway emulator is not running";
    site_ = UniqueSite("er");
    URI customer = NewURI(InstanceURL(site_), std::string(kTestKey));
    ASSERT_TRUE(customer.parseURL());
    SetCustomerForTesting(customer);
    ASSERT_TRUE(emulator_.SetToken(site_, "per-call").ok());
    base::SetEnv(&env_);
    URI uri = NewURI(InstanceURL(site_), std::string(kTestKey));
    ASSERT_TRUE(uri.Verify());
    first_token_ = Creds().SessionToken;
    ctx_.target = {site_, "schema"};
    ctx_.ledger = &ledger_;
  }
  void TearDown() override { base::SetEnv(nullptr); }

  size_t AuthCalls() {
    std::vector<GatewayCall> calls;
    EXPECT_TRUE(emulator_.Calls(site_, &calls).ok());
    size_t n = 0;
    for (const auto& c : calls) n += c.route == "auth";
    return n;
  }

  // Uploads parts |first| .. |first| + |n| - 1 of table t side by side; their
  // errors, by part.
  std::vector<base::Error> UploadParts(int first, int n,
                                       std::vector<std::thread::id>* threads = nullptr) {
    std::vector<base::Error> errors(n);
    std::vector<std::thread> workers;
    for (int i = 0; i < n; ++i) {
      workers.emplace_back([this, &errors, first, i] {
        errors[i] = Upload(ctx_, "t", first + i, fmt::format("part {}\n", first + i));
      });
    }
    for (std::thread& w : workers) {
      if (threads) threads->push_back(w.get_id());
      w.join();
    }
    return errors;
  }

  testing_support::FakeS3 fake_;
  testing_support::ScopedEnv endpoint_{"AWS_ENDPOINT_URL_S3", fake_.endpoint()};
  WaitRecordingEnv env_;
  GatewayEmulator emulator_;
  std::string site_, first_token_;
  Ledger ledger_;
  UploadContext ctx_;
};

// The store starts refusing the token in force in the middle of the uploads:
// one fetch serves every upload that saw it, they go on with the new token
// at once, and no attempt is spent. Twice over, one renewal each time.
TEST_F(EarlyRenewalTest, RefusedTokenIsRenewedOnceForAllAndTheUploadsGoOn) {
  ASSERT_TRUE(UploadParts(0, 1)[0].ok());
  base::LogCapture capture;
  std::string token = first_token_;
  for (const char* code : {"ExpiredToken", "InvalidAccessKeyId"}) {
    SCOPED_TRACE(code);
    const size_t calls_before = fake_.calls().size();
    fake_.RefuseTokensSeen(code);
    for (const base::Error& err : UploadParts(static_cast<int>(ledger_.Records().size()), 8)) {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    const std::string renewed = Creds().SessionToken;
    EXPECT_NE(renewed, token);
    // Refused with the old token, stored with the new one.
    std::vector<testing_support::FakeS3::Call> calls = fake_.calls();
    int refused = 0, stored = 0;
    for (size_t i = calls_before; i < calls.size(); ++i) {
      const std::string& used = calls[i].headers["x-amz-security-token"];
      if (calls[i].status == 400) {
        EXPECT_EQ(used, token);
        ++refused;
      } else {
        EXPECT_EQ(calls[i].status, 200);
        EXPECT_EQ(used, renewed);
        ++stored;
      }
    }
    EXPECT_GE(refused, 1);
    EXPECT_EQ(stored, 8);
    token = renewed;
  }
  EXPECT_EQ(AuthCalls(), 3u);  // the key check and one renewal per refusal
  EXPECT_EQ(capture.lines(),
            (Lines{"INFO The storage credentials were renewed early: S3 refused them "
                   "(ExpiredToken) before their expiry",
                   "INFO The storage credentials were renewed early: S3 refused them "
                   "(InvalidAccessKeyId) before their expiry"}));
  EXPECT_EQ(env_.Waits(), 0u);
  EXPECT_EQ(ledger_.Records().size(), 17u);
  for (int i = 0; i < 17; ++i) {
    std::string body;
    EXPECT_TRUE(fake_.Object("egress-test", fmt::format("{}/schema/t_{}.csv", site_, i), &body))
        << i;
  }
}

// The gateway refuses the renewal (or hands back the token the store
// refuses): the uploads fail with the store's error after their normal
// attempts, the gateway is asked once for all of them, and the attempts come
// ever more slowly.
TEST_F(EarlyRenewalTest, RefusedRenewalLeavesTheNormalAttemptsAtAFallingRate) {
  for (const char* gateway : {"refuses", "same token"}) {
    SCOPED_TRACE(gateway);
    const size_t auth_before = AuthCalls();
    if (std::string(gateway) == "refuses") {
      ASSERT_TRUE(emulator_.SetRoute(site_, "auth", R"({"status": 503})").ok());
    } else {
      ASSERT_TRUE(emulator_.SetRoute(site_, "auth", "{}").ok());
      ASSERT_TRUE(emulator_.SetToken(site_, "fixed").ok());
      URI uri = NewURI(InstanceURL(site_), std::string(kTestKey));
      ASSERT_TRUE(uri.Verify());
    }
    ASSERT_TRUE(UploadParts(100, 1)[0].ok());  // the store sees the token in force
    fake_.RefuseTokensSeen("ExpiredToken");
    constexpr int kUploads = 16;
    const size_t puts_before = static_cast<size_t>(fake_.Count("PutObject"));
    env_.Clear();
    std::vector<std::thread::id> threads;
    for (const base::Error& err : UploadParts(0, kUploads, &threads)) {
      EXPECT_NE(err.message().find("api error ExpiredToken"), std::string::npos) << err.message();
    }
    EXPECT_EQ(static_cast<size_t>(fake_.Count("PutObject")) - puts_before, 6u * kUploads);
    // One fetch for everyone (in a real second; the same token counts as
    // none), besides the key check of the second case.
    EXPECT_EQ(AuthCalls() - auth_before, std::string(gateway) == "refuses" ? 1u : 2u);
    // Each upload's attempts in time since its first: the first 10 s see
    // more attempts than the next 10 s.
    int in_window[3] = {0, 0, 0};
    for (std::thread::id thread : threads) {
      std::chrono::nanoseconds at{0};
      std::vector<std::chrono::nanoseconds> waits = env_.WaitsOf(thread);
      // Five between the attempts; more when the client tried a request
      // again that never reached the store (a connection the fake dropped).
      EXPECT_GE(waits.size(), 5u);
      for (size_t attempt = 0; attempt <= waits.size(); ++attempt) {
        const auto window = at / std::chrono::seconds(10);
        if (window < 3) ++in_window[window];
        if (attempt < waits.size()) at += waits[attempt];
      }
    }
    EXPECT_GT(in_window[0], in_window[1]);
  }
}

}  // namespace
}  // namespace cloud
