#include "cloud/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "cloud/s3_client.h"
#include "cloud/uri.h"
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
  err = testing_support::GetObject(*reader, Creds().Bucket, key, &got);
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

}  // namespace
}  // namespace cloud
