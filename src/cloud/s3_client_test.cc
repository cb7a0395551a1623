/*
 * Runs uploads, reads and listings against two kinds of S3 server and checks what the caller sees,
 * what the server received and what it kept. The S3rverTest cases talk to a running service named
 * by stack settings, which verifies signatures for real; the others arm a FakeS3 with faults, make
 * the requests, then compare the returned error with the fake's recorded calls and stored objects.
 * Retry waits go through a process-wide environment that the fixtures replace, so back-off is
 * counted instead of slept. That environment, the environment variables and the learnt clock skew
 * are shared by the whole process, so whatever changes one of them has to put it back before the
 * next test.
 */
#include "cloud/s3_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/stop.h"
#include "cloud/clock_skew.h"
#include "cloud/s3_uploader.h"
#include "fake_s3.h"
#include "s3_test_client.h"
#include "testing.h"

namespace cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::FakeS3;
using testing_support::ScopedEnv;
using testing_support::StackSetting;

// Body sizes below are chosen around the uploader's default part size of 5 MiB: 5 MiB still goes
// as one put, 6 MiB makes two parts and 12 MiB three.
constexpr size_t kMiB = 1024 * 1024;

// The 64 random bits, printed as 16 hex digits, keep a run apart from objects that earlier runs
// left in the same bucket. An empty |name| gives a prefix ending in '/', which a listing can use
// as a directory of its own. The lock guards the one generator that all callers share.
std::string UniqueKey(const std::string& name) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return fmt::format("s3-client-test/{:016x}/{}", rng(), name);
}

// The same seed gives the same bytes, so a failing case can be run again with the same body, and
// different seeds keep a mix-up of two bodies from going unnoticed. Each byte is the low eight
// bits of one draw; size 0 gives an empty string.
std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Records the retry waits instead of sleeping through them.
class SleepRecordingEnv : public base::EnvWrapper {
 public:
  // Takes effect for the whole process at once and must outlive the requests it is to observe. The
  // destructor sets null rather than the environment found here, so two of these do not nest: the
  // end of the inner one would also switch off the outer one.
  SleepRecordingEnv() : EnvWrapper(base::Env::Default()) { base::SetEnv(this); }
  ~SleepRecordingEnv() override { base::SetEnv(nullptr); }

  // Returns at once, so a back-off of seconds costs no test time. The lock is needed because the
  // parts of an upload run in parallel and may back off at the same moment.
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
  }
  // Hands out a copy made under the lock, so a test can walk the list while another thread still
  // appends.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// ---------------------------------------------------------------------------
// Against s3rver, which checks every signature.

S3Options S3rverOptions() {
  // The key pair that s3rver accepts out of the box. The endpoint is set explicitly, which makes
  // the client address the bucket path-style and keeps the AWS_ENDPOINT_URL variables from having
  // a say.
  S3Options options;
  options.access_key_id = "S3RVER";
  options.secret_access_key = "S3RVER";
  options.region = "us-east-1";
  options.endpoint = StackSetting("EGRESS_TEST_S3_ENDPOINT");
  return options;
}

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
// void; a failure is reported here and the calling test goes on.
std::shared_ptr<S3Client> S3rverClient() {
  std::shared_ptr<S3Client> client;
  base::Error err = S3Client::New(S3rverOptions(), &client);
  EXPECT_TRUE(err.ok()) << err.message();
  return client;
}

// Writes through the uploader and reads through a separate client without a session token, so what
// comes back depends on the store alone and not on state of the writer.
TEST(S3rverTest, UploadsReadBackByteForByte) {
  std::string bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
  S3Options options = S3rverOptions();
  options.session_token = "a-session-token/with+odd=chars";  // signed along
  std::shared_ptr<S3UploadAPI> uploader;
  ASSERT_TRUE(NewS3Uploader(options, &uploader).ok());
  std::shared_ptr<S3Client> reader = S3rverClient();

  // The sizes cover an empty body, a single put up to and including 5 MiB, and a multipart upload.
  // The names cover the path that is signed: client and server must percent-encode the odd
  // characters alike or the signature fails, and the ".." has to travel as it stands, since S3
  // keys are plain strings and a collapsed path would name another object.
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {
      {"empty.csv", 0},
      {"odd key ü+(1)=&$@,;:'!*~.csv", 1000},
      {"dots/../kept.csv", 10},
      {"exactly-one-part.csv", 5 * kMiB},
      {"multipart.csv", 12 * kMiB},  // 5 + 5 + 2 MiB
  };
  // Raised before each use, so every case has content of its own and an object stored under the
  // wrong key would not compare equal.
  uint64_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = UniqueKey(c.name);
    std::string body = RandomBytes(c.size, ++seed);
    base::Error err = uploader->Upload({bucket, key, body});
    ASSERT_TRUE(err.ok()) << err.message();

    std::string got;
    err = testing_support::ReadObject(*reader, bucket, key, &got);
    ASSERT_TRUE(err.ok()) << err.message();
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes; EXPECT_EQ would dump
    // megabytes of binary data into the log.
    EXPECT_TRUE(got == body) << "read back " << got.size() << " bytes of " << body.size();
    // HEAD gives the size as the store recorded it, a second witness beside the bytes read.
    S3Client::ObjectInfo info;
    err = reader->HeadObject(bucket, key, &info);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(info.size, static_cast<int64_t>(c.size));
  }
}

TEST(S3rverTest, ListsAndMissesObjects) {
  std::string bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
  std::shared_ptr<S3Client> client = S3rverClient();
  // Random, so the listing can hold just the two objects put below and the count of 2 is exact
  // even in a bucket full of other runs' objects.
  std::string prefix = UniqueKey("");
  // Put in the reverse of key order, so the order checked below cannot come from the order of
  // arrival. Each body is its own name, which makes the size of "a 1.csv" 7; the space and the
  // slash must come back from the listing undamaged.
  for (const char* name : {"b/2.csv", "a 1.csv"}) {
    ASSERT_TRUE(client->PutObject(bucket, prefix + name, name).ok());
  }
  std::vector<S3Client::ObjectInfo> objects;
  base::Error err = testing_support::ListObjectsV2(*client, bucket, prefix, &objects);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].key, prefix + "a 1.csv");
  EXPECT_EQ(objects[0].size, 7);
  EXPECT_EQ(objects[1].key, prefix + "b/2.csv");

  // A HEAD reply has no body, so there is no XML error code to read and the missing object has to
  // be recognised from the status. The GET after it does carry an error document, hence the check
  // for NoSuchKey there only.
  S3Client::ObjectInfo info;
  err = client->HeadObject(bucket, prefix + "missing.csv", &info);
  EXPECT_TRUE(err.Is(ErrS3NotFound)) << err.message();
  std::string body;
  err = testing_support::ReadObject(*client, bucket, prefix + "missing.csv", &body);
  EXPECT_TRUE(err.Is(ErrS3NotFound)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("StatusCode: 404"));
  EXPECT_THAT(err.message(), HasSubstr("NoSuchKey"));
}

TEST(S3rverTest, WrongSecretIsRefusedWithoutRetryOrLeak) {
  // Installed before the upload, so a retry would show up as a recorded wait.
  SleepRecordingEnv env;
  S3Options options = S3rverOptions();
  options.secret_access_key = "not-the-secret";
  options.session_token = "the-session-token";
  std::shared_ptr<S3UploadAPI> uploader;
  ASSERT_TRUE(NewS3Uploader(options, &uploader).ok());
  std::string body = RandomBytes(100, 7);
  base::Error err =
      uploader->Upload({StackSetting("EGRESS_TEST_S3_BUCKET"), UniqueKey("denied.csv"), body});
  ASSERT_FALSE(err.ok());
  // The whole text is compared, because it is what a user gets to read. RequestID is empty here as
  // the server's reply gives none.
  EXPECT_EQ(err.message(),
            "operation error S3: PutObject, https response error StatusCode: 403, RequestID: , "
            "api error SignatureDoesNotMatch: The request signature we calculated does not match "
            "the signature you provided. Check your key and signing method.");
  // Already implied by the exact text above, but stated as a rule of its own: if that text is ever
  // loosened, neither secret may show up in an error.
  EXPECT_THAT(err.message(), Not(HasSubstr("not-the-secret")));
  EXPECT_THAT(err.message(), Not(HasSubstr("the-session-token")));
  // No wait means no further try: a refused signature stays refused however often it is sent. The
  // same code can also come from a wrong clock, which is why SkewErrorsWithoutSkewAreNotRetried
  // looks at that side of it.
  EXPECT_TRUE(env.sleeps().empty());
}

// ---------------------------------------------------------------------------
// Addressing and requests that never reach a server.

TEST(S3ClientTest, RequestsRefusedBeforeSending) {
  // Shows two things together with the fake: nothing is sent, and nothing is waited for, since
  // trying again could not change the outcome.
  SleepRecordingEnv env;
  FakeS3 fake;
  // The last token holds a CR LF: put into a header as it is, it would end that line and turn the
  // rest of the token into a header of its own.
  struct Case {
    const char* region;
    const char* token;
    const char* error;
  } cases[] = {
      {"", "",
       "resolve auth scheme: resolve endpoint: endpoint rule error, A region must be set "
       "when sending requests to S3."},
      {"us east", "",
       "resolve auth scheme: resolve endpoint: endpoint rule error, Invalid "
       "region: region was not a valid DNS name."},
      {"us-east-1", "tok\r\nX-Evil: 1",
       "invalid credentials: the access key id or session "
       "token holds a control character"},
  };
  for (const Case& c : cases) {
    S3Options options;
    options.region = c.region;
    options.session_token = c.token;
    options.endpoint = fake.endpoint();
    std::shared_ptr<S3UploadAPI> uploader;
    // Creation succeeds even with an empty or malformed region, which is looked at per request;
    // the error is therefore expected from Upload.
    ASSERT_TRUE(NewS3Uploader(options, &uploader).ok());
    base::Error err = uploader->Upload({"bucket", "key", "body"});
    EXPECT_EQ(err.message(), std::string("operation error S3: PutObject, ") + c.error);
  }
  // Counted after all cases, so a single request from any of them would show.
  EXPECT_EQ(fake.calls().size(), 0u);
  EXPECT_TRUE(env.sleeps().empty());
}

TEST(S3ClientTest, EndpointComesFromOptionsThenEnvironment) {
  FakeS3 fake;
  // Shared by the three blocks below, and changed by the second, so their order matters.
  S3Options options;
  options.region = "eu-west-1";
  {
    // The trailing '/' must be gone from endpoint(), or joining it with a path would give a double
    // slash.
    testing_support::ScopedEnv s3("AWS_ENDPOINT_URL_S3", (fake.endpoint() + "/").c_str());
    // Set to an address that differs from the fake's, so the comparison below fails if the general
    // variable wins over the S3 one.
    testing_support::ScopedEnv any("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    std::shared_ptr<S3Client> client;
    ASSERT_TRUE(S3Client::New(options, &client).ok());
    EXPECT_EQ(client->endpoint(), fake.endpoint());
    ASSERT_TRUE(client->PutObject("bucket", "a/b.csv", "x").ok());
  }
  {
    // A null value removes the variable for the length of the block, whatever the machine running
    // the test has set.
    testing_support::ScopedEnv s3("AWS_ENDPOINT_URL_S3", nullptr);
    testing_support::ScopedEnv any("AWS_ENDPOINT_URL", fake.endpoint().c_str());
    std::shared_ptr<S3Client> client;
    ASSERT_TRUE(S3Client::New(options, &client).ok());
    EXPECT_EQ(client->endpoint(), fake.endpoint());
    // The general variable still points at the fake, so this error also shows that the option is
    // taken before the environment and that a bad one is not skipped in favour of the next source.
    options.endpoint = "ftp://example.com";
    base::Error err = S3Client::New(options, &client);
    EXPECT_EQ(err.message(),
              "invalid S3 endpoint \"ftp://example.com\": want an http or https URL");
  }
  {
    // Both variables are removed, leaving nothing but the built-in AWS endpoint to fall back on.
    testing_support::ScopedEnv s3("AWS_ENDPOINT_URL_S3", nullptr);
    testing_support::ScopedEnv any("AWS_ENDPOINT_URL", nullptr);
    // Clears the ftp URL left by the block before, which would make New fail again.
    options.endpoint = "";
    std::shared_ptr<S3Client> client;
    ASSERT_TRUE(S3Client::New(options, &client).ok());
    EXPECT_EQ(client->endpoint(), "");  // AWS itself, virtual-hosted
  }
  std::string body;
  // The object put in the first block. That the fake files it under "bucket" with key "a/b.csv"
  // shows that the bucket was the first segment of the path.
  ASSERT_TRUE(fake.Object("bucket", "a/b.csv", &body));  // path-style
  EXPECT_EQ(body, "x");
}

TEST(S3ClientTest, Addressing) {
  // Removes both variables, as the cases with an empty endpoint would otherwise take theirs from
  // the machine's environment.
  testing_support::ScopedEnv s3("AWS_ENDPOINT_URL_S3", nullptr);
  testing_support::ScopedEnv any("AWS_ENDPOINT_URL", nullptr);
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* key;
    const char* url;
  } cases[] = {
      {"", "egress-test", "site/db/t_1.csv",
       "https://egress-test.s3.eu-west-1.amazonaws.com/site/db/t_1.csv"},
      {"", "egress-test", "", "https://egress-test.s3.eu-west-1.amazonaws.com/"},
      // A dotted name would not match the certificate's wildcard.
      {"", "my.bucket", "k", "https://s3.eu-west-1.amazonaws.com/my.bucket/k"},
      {"http://127.0.0.1:9000", "b", "a b/../ü.csv", "http://127.0.0.1:9000/b/a%20b/../%C3%BC.csv"},
      {"https://storage.example.com/s3/", "b", "k", "https://storage.example.com/s3/b/k"},
  };
  // Only URLs are built here; no request is sent, so the made-up hosts need not exist.
  for (const Case& c : cases) {
    S3Options options;
    options.region = "eu-west-1";
    options.endpoint = c.endpoint;
    std::shared_ptr<S3Client> client;
    ASSERT_TRUE(S3Client::New(options, &client).ok());
    EXPECT_EQ(client->URL(c.bucket, c.key), c.url);
  }
}

// ---------------------------------------------------------------------------
// Faults, with the fake.

S3Options FakeOptions(const FakeS3& fake) {
  // The key id and region come back in the credential scope that SessionTokenIsSentAndSigned
  // expects, so change them together with its pattern.
  S3Options options;
  options.access_key_id = "AKIDEXAMPLE";
  options.secret_access_key = "secret";
  options.region = "us-east-1";
  options.endpoint = fake.endpoint();
  return options;
}

// Gives each test a fake of its own with no calls and no faults, and records back-off instead of
// sleeping.
class FakeS3Test : public ::testing::Test {
 protected:
  S3Options Options() const { return FakeOptions(fake_); }
  // Builds the uploader from its client by hand, not through NewS3Uploader, so that a test can
  // pass its own part size, part limit and concurrency.
  std::shared_ptr<S3UploadAPI> Uploader(S3UploaderOptions uploader_options = {}) {
    std::shared_ptr<S3Client> client;
    EXPECT_TRUE(S3Client::New(Options(), &client).ok());
    return std::make_shared<S3Uploader>(client, uploader_options);
  }
  // The calls in the order the fake recorded them, with the part number added where there is one:
  // "CreateMultipartUpload", "UploadPart 2". Parts run in parallel, so their order among
  // themselves is not fixed.
  std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    for (const FakeS3::Call& call : fake_.calls()) {
      out.push_back(call.part_number ? fmt::format("{} {}", call.operation, call.part_number)
                                     : call.operation);
    }
    return out;
  }

  // Declared before the fake, so it is installed first and removed last.
  SleepRecordingEnv env_;
  FakeS3 fake_;
};

TEST_F(FakeS3Test, RetryPolicy) {
  // A fault reads: operation, part number (0 for none in particular), status, error code, and how
  // many requests it hits. A count of 2 thus lets the third try through, while 3 uses up all the
  // tries there are.
  struct Case {
    const char* name;
    std::vector<FakeS3::Fault> faults;
    int calls;
    const char* error;  // "" for success
  } cases[] = {
      {"500 twice, then stored", {{"PutObject", 0, 500, "InternalError", 2}}, 3, ""},
      {"503 three times",
       {{"PutObject", 0, 503, "SlowDown", 3}},
       3,
       "operation error S3: PutObject, exceeded maximum number of attempts, 3, https response "
       "error StatusCode: 503, RequestID: FAKE-REQUEST, api error SlowDown: fake SlowDown reply"},
      {"429 once", {{"PutObject", 0, 429, "TooManyRequests", 1}}, 2, ""},
      {"400 RequestTimeout once", {{"PutObject", 0, 400, "RequestTimeout", 1}}, 2, ""},
      {"403 not retried",
       {{"PutObject", 0, 403, "AccessDenied", 1}},
       1,
       "operation error S3: PutObject, https response error StatusCode: 403, RequestID: "
       "FAKE-REQUEST, api error AccessDenied: fake AccessDenied reply"},
      {"404 not retried", {{"PutObject", 0, 404, "NoSuchBucket", 1}}, 1, "NoSuchBucket"},
  };
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so neither call counts nor unused faults carry over; it takes the
    // place of the fixture's own.
    FakeS3 fake;
    for (const FakeS3::Fault& f : c.faults) fake.AddFault(f);
    S3Options options = Options();
    options.endpoint = fake.endpoint();
    std::shared_ptr<S3UploadAPI> uploader;
    ASSERT_TRUE(NewS3Uploader(options, &uploader).ok());
    // The recording environment lives as long as the whole test, so each case looks only at the
    // waits added after this point.
    size_t sleeps_before = env_.sleeps().size();
    std::string name = fmt::format("k{}", ++key);
    base::Error err = uploader->Upload({"bucket", name, "body"});
    EXPECT_EQ(fake.Count("PutObject"), c.calls);
    std::vector<std::chrono::nanoseconds> sleeps = env_.sleeps();
    // There is a wait between two tries but none after the last, so n calls leave n - 1 waits.
    // Three calls that all fail leave 2, not 3.
    ASSERT_EQ(sleeps.size() - sleeps_before, static_cast<size_t>(c.calls - 1));
    // The first wait of a case must be below 2 << 0 = 2 s and the second below 2 << 1 = 4 s.
    // Jitter may bring a wait down to nothing, so only the bounds can be checked.
    for (size_t i = sleeps_before; i < sleeps.size(); ++i) {
      // Jittered exponential back-off: before try n+1, under 2^n seconds.
      EXPECT_LT(sleeps[i], std::chrono::seconds(2 << (i - sleeps_before)));
      EXPECT_GE(sleeps[i].count(), 0);
    }
    std::string body;
    // An empty |error| marks a case that must succeed. In the others the text is looked for as a
    // part, so "NoSuchBucket" is enough, and no object may have been stored by a failed request.
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(fake.Object("bucket", name, &body));
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
      EXPECT_FALSE(fake.Object("bucket", name, &body));
    }
  }
}

TEST_F(FakeS3Test, ConnectionFailuresAreRetried) {
  std::string endpoint;
  {
    // Lives just long enough to give an address; once it is destroyed, connections to that address
    // are expected to fail.
    FakeS3 gone;
    endpoint = gone.endpoint();
  }
  S3Options options = Options();
  options.endpoint = endpoint;
  std::shared_ptr<S3UploadAPI> uploader;
  ASSERT_TRUE(NewS3Uploader(options, &uploader).ok());
  base::Error err = uploader->Upload({"bucket", "key", "body"});
  // The error names the method and full URL, as there is no reply whose status or request id could
  // be quoted.
  EXPECT_THAT(err.message(),
              HasSubstr("operation error S3: PutObject, exceeded maximum number of attempts, 3, "
                        "request send failed, PUT \"" +
                        endpoint + "/bucket/key\""));
  // Three tries with a wait between each two: failing to connect counts against the same limit as
  // a 5xx reply.
  EXPECT_EQ(env_.sleeps().size(), 2u);
}

TEST_F(FakeS3Test, SmallBodiesGoWholeLargeOnesInParts) {
  std::shared_ptr<S3UploadAPI> uploader = Uploader();
  // Exactly one part's worth, to pin the boundary: this size still goes as a single put.
  std::string five = RandomBytes(5 * kMiB, 1);
  std::string twelve = RandomBytes(12 * kMiB, 2);
  ASSERT_TRUE(uploader->Upload({"bucket", "five", five}).ok());
  base::Error err = uploader->Upload({"bucket", "twelve", twelve});
  ASSERT_TRUE(err.ok()) << err.message();

  std::vector<std::string> ops = Operations();
  // One put, then create, three parts and complete: 1 + 1 + 3 + 1 = 6. Fatal, because the sort
  // below reaches into positions 2 to 4.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0], "PutObject");
  EXPECT_EQ(ops[1], "CreateMultipartUpload");
  std::sort(ops.begin() + 2, ops.begin() + 5);  // parts run in parallel
  EXPECT_EQ(ops[2], "UploadPart 1");
  EXPECT_EQ(ops[3], "UploadPart 2");
  EXPECT_EQ(ops[4], "UploadPart 3");
  EXPECT_EQ(ops[5], "CompleteMultipartUpload");
  std::string got;
  ASSERT_TRUE(fake_.Object("bucket", "five", &got));
  EXPECT_TRUE(got == five);
  ASSERT_TRUE(fake_.Object("bucket", "twelve", &got));
  EXPECT_TRUE(got == twelve);
  for (const FakeS3::Call& call : fake_.calls()) {
    // Every request carries the checksum of its body (the fake checks its
    // value, as S3 does, and refuses UNSIGNED-PAYLOAD over plain HTTP),
    // nothing a content type; CRC-32C is for HTTPS.
    EXPECT_EQ(call.headers.count("x-amz-content-sha256"), 1u) << call.operation;
    EXPECT_EQ(call.headers.count("content-type"), 0u) << call.operation;
    EXPECT_EQ(call.headers.count("x-amz-security-token"), 0u);
    EXPECT_EQ(call.headers.count("x-amz-checksum-crc32c"), 0u) << call.operation;
    EXPECT_EQ(call.headers.count("x-amz-checksum-algorithm"), 0u) << call.operation;
  }
}

TEST_F(FakeS3Test, PartsGrowToStayWithinTheLimitAndRunFiveAtATime) {
  S3UploaderOptions options;
  // Four parts of one byte would hold only 4 of the 10 bytes, so the part size has to rise to 10 /
  // 4 rounded up, 3, for the upload to fit.
  options.part_size = 1;
  options.max_parts = 4;
  options.concurrency = 5;
  std::string body = "0123456789";  // 10 bytes in at most 4 parts: 3 + 3 + 3 + 1
  ASSERT_TRUE(Uploader(options)->Upload({"bucket", "grown", body}).ok());
  EXPECT_EQ(fake_.Count("UploadPart"), 4);
  std::string got;
  ASSERT_TRUE(fake_.Object("bucket", "grown", &got));
  EXPECT_EQ(got, body);

  // Now the limit is far off and the part size stays at one byte, giving 40 parts: enough of them
  // to see whether more than five run at once.
  options.max_parts = 10000;
  std::string many = RandomBytes(40, 3);
  ASSERT_TRUE(Uploader(options)->Upload({"bucket", "many", many}).ok());
  // The fake counts from the start of the test: 4 parts of the first upload and 40 of this one.
  EXPECT_EQ(fake_.Count("UploadPart"), 44);
  // An upper bound only; whether five requests really overlap depends on timing.
  EXPECT_LE(fake_.MaxInFlight(), 5);
  ASSERT_TRUE(fake_.Object("bucket", "many", &got));
  EXPECT_TRUE(got == many);
}

TEST_F(FakeS3Test, FailedPartAbortsTheUpload) {
  // Part 2 fails on every try; the other parts may or may not have run.
  fake_.AddFault({"UploadPart", 2, 500, "InternalError", 3});
  std::string body = RandomBytes(12 * kMiB, 4);
  base::Error err = Uploader()->Upload({"bucket", "broken", body});
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(),
              testing_support::MatchesExtendedRegex(
                  "upload multipart failed, upload id: fake-upload-1, cause: operation error S3: "
                  "UploadPart, exceeded maximum number of attempts, 3, .*InternalError.*"));
  // Exactly one abort and no completion. Without the abort, the parts that did arrive would stay
  // in the store as an unfinished upload, which OpenUploads would show.
  EXPECT_EQ(fake_.Count("AbortMultipartUpload"), 1);
  EXPECT_EQ(fake_.Count("CompleteMultipartUpload"), 0);
  EXPECT_EQ(fake_.OpenUploads(), 0);
  std::string got;
  // A multipart upload becomes an object only when completed, so nothing may be readable under the
  // key.
  EXPECT_FALSE(fake_.Object("bucket", "broken", &got));
}

TEST_F(FakeS3Test, CompleteFailures) {
  // Just over one part, since a body of 5 MiB or less would go as a single put and never reach a
  // completion.
  std::string body = RandomBytes(6 * kMiB, 5);
  // An error document behind a 200 status line is an error, and retried.
  fake_.AddFault({"CompleteMultipartUpload", 0, 200, "InternalError", 1});
  base::Error err = Uploader()->Upload({"bucket", "late-error", body});
  ASSERT_TRUE(err.ok()) << err.message();
  // The try that failed behind its 200 and the one that succeeded.
  EXPECT_EQ(fake_.Count("CompleteMultipartUpload"), 2);
  std::string got;
  ASSERT_TRUE(fake_.Object("bucket", "late-error", &got));
  EXPECT_TRUE(got == body);

  // A refused completion aborts the upload too.
  fake_.AddFault({"CompleteMultipartUpload", 0, 400, "InvalidPart", 1});
  // A 400 with this code is final, so the one armed fault is enough to fail the upload.
  err = Uploader()->Upload({"bucket", "refused", body});
  EXPECT_THAT(err.message(), HasSubstr("api error InvalidPart"));
  // Counts both uploads, so it also says that the first one, whose completion needed a second try,
  // was not aborted.
  EXPECT_EQ(fake_.Count("AbortMultipartUpload"), 1);
  EXPECT_EQ(fake_.OpenUploads(), 0);
}

// A completion may take minutes: silence that would abandon any other
// request does not abandon it, and blank bytes before its XML keep it alive
// past its own limit; a put as silent is abandoned and tried again.
TEST_F(FakeS3Test, SlowCompletionIsNotAbandoned) {
  using std::chrono::milliseconds;
  // The times are chosen around each other: 2 s of silence lies above the 1 s limit of ordinary
  // requests and below the 3 s limit of a completion, and 4 s of blank bytes lies above both. Keep
  // that order when changing any of them.
  S3Options options = Options();
  options.stall_timeout = std::chrono::seconds(1);
  options.complete_stall_timeout = std::chrono::seconds(3);
  std::shared_ptr<S3Client> client;
  ASSERT_TRUE(S3Client::New(options, &client).ok());
  auto uploader = std::make_shared<S3Uploader>(client, S3UploaderOptions());
  const std::string body = RandomBytes(6 * kMiB, 6);
  fake_.AddFault(
      {"CompleteMultipartUpload", 0, 0, "", 1, FakeS3::FaultKind::kSilent, milliseconds(2000)});
  base::Error err = uploader->Upload({"bucket", "silent", body});
  ASSERT_TRUE(err.ok()) << err.message();
  // One call: the silent completion was waited for, not abandoned and sent again.
  EXPECT_EQ(fake_.Count("CompleteMultipartUpload"), 1);

  fake_.AddFault(
      {"CompleteMultipartUpload", 0, 0, "", 1, FakeS3::FaultKind::kBlanks, milliseconds(4000)});
  err = uploader->Upload({"bucket", "blanks", body});
  ASSERT_TRUE(err.ok()) << err.message();
  // One more than before, so the 4 s of blanks did not cause a retry either; each byte received
  // starts the 3 s limit afresh.
  EXPECT_EQ(fake_.Count("CompleteMultipartUpload"), 2);
  std::string got;
  ASSERT_TRUE(fake_.Object("bucket", "blanks", &got));
  EXPECT_TRUE(got == body);

  // The same 2 s of silence that the completion survived, now on a request held to the 1 s limit.
  fake_.AddFault({"PutObject", 0, 0, "", 1, FakeS3::FaultKind::kSilent, milliseconds(2000)});
  // Started only here, so the single line expected below can come from nothing but this put.
  base::LogCapture capture;
  err = uploader->Upload({"bucket", "small", "x"});
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0],
              HasSubstr("/bucket/small\": no data moved for 1s; trying it again"));
}

// Credentials that the store refuses are not tried again here: the error
// says so, through the multipart engine's wrapping too, for the upload policy
// to renew them.
TEST_F(FakeS3Test, RefusedCredentialsAreNamed) {
  // The status is a plain 400, so it is the error code that tells a refused credential from a bad
  // request.
  fake_.AddFault({"PutObject", 0, 400, "ExpiredToken", 1});
  base::Error err = Uploader()->Upload({"bucket", "small", "x"});
  EXPECT_TRUE(err.Is(ErrS3CredentialsRefused)) << err.message();
  EXPECT_EQ(RefusedCredentialsCode(err), "ExpiredToken");
  EXPECT_THAT(err.message(), HasSubstr("api error ExpiredToken: fake ExpiredToken reply"));
  // Sending the same credentials again would only be refused again, so there is one call and no
  // more.
  EXPECT_EQ(fake_.Count("PutObject"), 1);

  // Hits one part of a large upload, so the refusal reaches the caller wrapped in the multipart
  // error; both the error check and the code lookup have to see through that.
  fake_.AddFault({"UploadPart", 2, 403, "InvalidAccessKeyId", 1});
  err = Uploader()->Upload({"bucket", "large", RandomBytes(12 * kMiB, 7)});
  EXPECT_TRUE(err.Is(ErrS3CredentialsRefused)) << err.message();
  EXPECT_EQ(RefusedCredentialsCode(err), "InvalidAccessKeyId");

  // Also a 403, but here the store knew the credentials and denied the action. New ones for the
  // same identity would not help, so it must not count as a refused credential.
  fake_.AddFault({"PutObject", 0, 403, "AccessDenied", 1});
  err = Uploader()->Upload({"bucket", "small", "x"});
  EXPECT_FALSE(err.Is(ErrS3CredentialsRefused));
  EXPECT_EQ(RefusedCredentialsCode(err), "");
}

// The wait between two tries goes through the stop of the thread's scope:
// a stop during it, or before it, ends the request with its last failure.
TEST_F(FakeS3Test, AStopEndsTheWaitBetweenTries) {
  // Stands for a stop that arrives during the wait: instead of waiting, it sets the stop and
  // returns, and the retry loop has to notice.
  struct StoppingEnv : base::EnvWrapper {
    StoppingEnv() : EnvWrapper(base::Env::Default()) {}
    void SleepUnlessStopped(std::chrono::nanoseconds, const base::StopSource&) override {
      ++waits;
      stop.Stop(base::Error::New("interrupted"));
    }
    base::StopSource stop;
    int waits = 0;
  } env;
  // Replaces the fixture's environment, which is put back below while |env| still exists; left
  // installed, it would be a dangling pointer once this test returns.
  base::SetEnv(&env);
  fake_.AddFault({"PutObject", 0, 500, "InternalError", 3});
  base::Error err;
  {
    // Makes the stop known to requests of this thread for the length of the block. The body is one
    // byte, so it goes as a single put.
    S3WaitsStopScope scope(&env.stop);
    err = Uploader()->Upload({"bucket", "k", "x"});
  }
  base::SetEnv(&env_);
  // The fault would last for all three tries, so one wait and one call show that it was the stop
  // that ended the request.
  EXPECT_EQ(env.waits, 1);
  EXPECT_EQ(fake_.Count("PutObject"), 1);
  EXPECT_THAT(err.message(), HasSubstr("api error InternalError"));
  // The limit was not reached, and the error must not claim it was; it carries the last reply's
  // failure alone.
  EXPECT_THAT(err.message(), Not(HasSubstr("exceeded maximum number of attempts")));
  // Leaving the block takes the scope off the thread again; otherwise later requests would consult
  // a stop that no longer exists.
  EXPECT_EQ(S3WaitsStopScope::Current(), nullptr);
}

TEST_F(FakeS3Test, SessionTokenIsSentAndSigned) {
  S3Options options = Options();
  options.session_token = "token";
  std::shared_ptr<S3UploadAPI> uploader;
  ASSERT_TRUE(NewS3Uploader(options, &uploader).ok());
  ASSERT_TRUE(uploader->Upload({"bucket", "key", "body"}).ok());
  std::vector<FakeS3::Call> calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers["x-amz-security-token"], "token");
  // SigV4 wants the signed headers in alphabetical order, so the token comes last. It must be in
  // the list: the store computes the signature over the headers named there. The signature is an
  // HMAC-SHA256, 32 bytes as 64 hex digits.
  EXPECT_THAT(calls[0].headers["authorization"],
              testing_support::MatchesExtendedRegex(
                  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/[0-9]{8}/us-east-1/s3/aws4_request, "
                  "SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                  "x-amz-security-token, Signature=[0-9a-f]{64}"));
}

TEST_F(FakeS3Test, ConcurrentUploadersShareNothing) {
  std::shared_ptr<S3UploadAPI> uploader = Uploader();
  std::vector<std::string> bodies;
  // Lengths run from 1000 to 1007 and every seed differs, so a body sent under another thread's
  // key would be seen by size as well as content.
  for (int i = 0; i < 8; ++i) bodies.push_back(RandomBytes(1000 + i, 10 + i));
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own slot, so no lock is needed and
  // the vector never moves.
  std::vector<base::Error> errors(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      // Stops at the first failure, which keeps that error from being overwritten by a later
      // success.
      for (int round = 0; round < 5 && errors[i].ok(); ++round) {
        errors[i] = uploader->Upload({"bucket", fmt::format("t{}-{}", i, round), bodies[i]});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(errors[i].ok()) << errors[i].message();
    std::string got;
    // Rounds count from 0 to 4, so this object exists only if the thread got through all five.
    ASSERT_TRUE(fake_.Object("bucket", fmt::format("t{}-4", i), &got));
    EXPECT_EQ(got, bodies[i]);
  }
}

// ---------------------------------------------------------------------------
// Stalls: a peer that stops reading or answering.

TEST_F(FakeS3Test, StalledRequestsAreAbandonedAndTriedAgain) {
  // Short stall times; long enough that a slow build (sanitizers) still
  // completes 12 MiB without a pause that long.
  auto client_stalling_after = [&](std::chrono::seconds stall) {
    // Only the ordinary limit is shortened; completions keep their own, longer one.
    S3Options options = Options();
    options.stall_timeout = stall;
    std::shared_ptr<S3Client> client;
    EXPECT_TRUE(S3Client::New(options, &client).ok());
    return client;
  };
  auto uploader = std::make_shared<S3Uploader>(client_stalling_after(std::chrono::seconds(3)),
                                               S3UploaderOptions());

  // A part whose body stops being read half way, and a put that is never
  // answered: each is given up after the stall time and sent again.
  fake_.AddFault({"UploadPart", 2, 0, "", 1, FakeS3::FaultKind::kStall});
  // Armed together with the fault above; each waits for its own operation, so the first upload
  // meets only the stalled part and the second only the stalled put.
  fake_.AddFault({"PutObject", 0, 0, "", 1, FakeS3::FaultKind::kStall});
  std::string twelve = RandomBytes(12 * kMiB, 21);
  std::string small = RandomBytes(1000, 22);
  // A steady clock, so that an adjustment of the system time cannot spoil the measurement.
  auto start = std::chrono::steady_clock::now();
  base::LogCapture log;
  base::Error err = uploader->Upload({"bucket", "stalled-part", twelve});
  ASSERT_TRUE(err.ok()) << err.message();
  err = uploader->Upload({"bucket", "stalled-put", small});
  ASSERT_TRUE(err.ok()) << err.message();
  // Two stalls of about three seconds each; without the watch, forever.
  // (Under Wine the 12 MiB alone take some 25 s.)
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Three parts and one of them twice: only the stalled part is sent again, not the upload from
  // its beginning.
  EXPECT_EQ(fake_.Count("UploadPart"), 4);
  EXPECT_EQ(fake_.Count("PutObject"), 2);
  // Each abandon is logged, naming the request.
  using ::testing::ElementsAre;
  using testing_support::MatchesExtendedRegex;
  // Exactly these two lines, in this order, as the second upload starts after the first has ended.
  // A further line would mean that a request was abandoned which had not stalled.
  EXPECT_THAT(
      log.lines(),
      ElementsAre(MatchesExtendedRegex("INFO request send failed, PUT \".*/bucket/stalled-part\\?"
                                       "partNumber=2&uploadId=.*\": no data moved for 3s; trying "
                                       "it again"),
                  MatchesExtendedRegex("INFO request send failed, PUT \".*/bucket/stalled-put\": "
                                       "no data moved for 3s; trying it again")));
  std::string got;
  ASSERT_TRUE(fake_.Object("bucket", "stalled-part", &got));
  EXPECT_TRUE(got == twelve);
  ASSERT_TRUE(fake_.Object("bucket", "stalled-put", &got));
  EXPECT_TRUE(got == small);

  // A peer that stalls every try fails the request, saying why.
  fake_.AddFault({"PutObject", 0, 0, "", kS3MaxAttempts, FakeS3::FaultKind::kStall});
  // With as many stalls as there are tries none can succeed. The limit is down to 1 s, so the
  // three tries take about three seconds in all.
  err =
      client_stalling_after(std::chrono::seconds(1))->PutObject("bucket", "always-stalled", small);
  EXPECT_EQ(err.message(),
            fmt::format("operation error S3: PutObject, exceeded maximum number of attempts, 3, "
                        "request send failed, PUT \"{}/bucket/always-stalled\": no data moved "
                        "for 1s",
                        fake_.endpoint()));
}

// ---------------------------------------------------------------------------
// Over HTTPS: unsigned bodies with a CRC-32C that the store checks.

class TlsFakeS3Test : public ::testing::Test {
 protected:
  // The members are initialised in the order of their declaration, and that order matters: |ca_|
  // is read both by |trust_| and, through TlsFile, by |fake_|. SSL_CERT_FILE makes the stack's CA
  // the trusted one before any client is built.
  TlsFakeS3Test()
      : ca_(StackSetting("EGRESS_TEST_CA_FILE")),
        trust_("SSL_CERT_FILE", ca_),
        fake_(FakeS3::Options{TlsFile("gateway.pem"), TlsFile("gateway.key")}) {}

  // A file beside the stack's CA: its certificate for 127.0.0.1 and key.
  std::string TlsFile(const std::string& name) const {
    // Keeps the directory with its slash: "tls/ca.pem" gives "tls/" and so "tls/gateway.pem".
    // Without a slash rfind returns npos, npos + 1 wraps to 0 and the name is used alone.
    return ca_.substr(0, ca_.rfind('/') + 1) + name;
  }
  std::shared_ptr<S3Client> Client() {
    std::shared_ptr<S3Client> client;
    EXPECT_TRUE(S3Client::New(FakeOptions(fake_), &client).ok());
    return client;
  }

  SleepRecordingEnv env_;
  std::string ca_;
  ScopedEnv trust_;
  FakeS3 fake_;
};

TEST_F(TlsFakeS3Test, BodiesGoUnsignedWithTheirCRC32C) {
  auto uploader = std::make_shared<S3Uploader>(Client(), S3UploaderOptions());
  std::string twelve = RandomBytes(12 * kMiB, 32);
  ASSERT_TRUE(uploader->Upload({"bucket", "digits", "123456789"}).ok());
  base::Error err = uploader->Upload({"bucket", "twelve", twelve});
  ASSERT_TRUE(err.ok()) << err.message();

  // The fake has checked every checksum, the parts' in the completion too.
  std::string got;
  ASSERT_TRUE(fake_.Object("bucket", "twelve", &got));
  EXPECT_TRUE(got == twelve);
  std::vector<FakeS3::Call> calls = fake_.calls();
  // The put, then create, three parts and complete.
  ASSERT_EQ(calls.size(), 6u);
  for (const FakeS3::Call& call : calls) {
    SCOPED_TRACE(fmt::format("{} {}", call.operation, call.part_number));
    EXPECT_EQ(call.status, 200);
    // Looks a header up without adding it to the map, and gives "(none)" for a missing one so that
    // it differs from a header sent empty.
    auto header = [&](const std::string& name) {
      auto it = call.headers.find(name);
      return it == call.headers.end() ? std::string("(none)") : it->second;
    };
    bool data = call.operation == "PutObject" || call.operation == "UploadPart";
    // Since the signature does not cover the body itself here, the checksum header has to be among
    // the signed ones: it is what ties the body to the signature.
    if (data) {
      EXPECT_EQ(header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
      EXPECT_THAT(header("authorization"), HasSubstr(";x-amz-checksum-crc32c;"));
    } else {
      EXPECT_EQ(header("x-amz-content-sha256").size(), 64u);  // small bodies stay signed
    }
    // Compares two truths, so it fails both when a data request lacks the checksum and when any
    // other request carries one.
    EXPECT_EQ(header("x-amz-checksum-crc32c") != "(none)", data);
    EXPECT_EQ(header("x-amz-checksum-algorithm"),
              call.operation == "CreateMultipartUpload" ? "CRC32C" : "(none)");
  }
  // The first call is the put of "123456789", the customary check input for CRCs. The header is
  // the base64 of the value's four bytes, highest first: E3 06 92 83 becomes "4waSgw==".
  EXPECT_EQ(calls[0].headers["x-amz-checksum-crc32c"], "4waSgw==");  // CRC-32C 0xE3069283
}

TEST_F(TlsFakeS3Test, DamagedBodiesAreRefused) {
  std::shared_ptr<S3Client> client = Client();
  std::string body = RandomBytes(1000, 33);
  // The fake damages the body on its side, so the checksum the client sent no longer fits what the
  // store sees.
  fake_.AddFault({"PutObject", 0, 0, "", 1, FakeS3::FaultKind::kCorrupt});
  base::Error err = client->PutObject("bucket", "damaged", body);
  EXPECT_THAT(err.message(), HasSubstr("api error BadDigest: The CRC32C you specified did not "
                                       "match the calculated checksum."));
  std::string got;
  EXPECT_FALSE(fake_.Object("bucket", "damaged", &got));

  // A damaged part is refused, and the upload completes once it arrives whole.
  std::string upload_id;
  // Drives the multipart calls by hand, because the uploader would abort the whole upload at the
  // first refused part.
  ASSERT_TRUE(client->CreateMultipartUpload("bucket", "parts", &upload_id).ok());
  std::string one = RandomBytes(5 * kMiB, 34), two = RandomBytes(100, 35);
  std::string etag1, etag2;
  ASSERT_TRUE(client->UploadPart("bucket", "parts", upload_id, 1, one, &etag1).ok());
  fake_.AddFault({"UploadPart", 2, 0, "", 1, FakeS3::FaultKind::kCorrupt});
  err = client->UploadPart("bucket", "parts", upload_id, 2, two, &etag2);
  EXPECT_THAT(err.message(), HasSubstr("api error BadDigest"));
  // The same part number again, as S3 lets a part be sent anew. The fault was armed for one
  // request, so this one arrives whole and fills |etag2| for the completion.
  ASSERT_TRUE(client->UploadPart("bucket", "parts", upload_id, 2, two, &etag2).ok());
  err = client->CompleteMultipartUpload("bucket", "parts", upload_id, {{1, etag1}, {2, etag2}});
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(fake_.Object("bucket", "parts", &got));
  EXPECT_TRUE(got == one + two);
  EXPECT_TRUE(env_.sleeps().empty());  // a refused checksum is not retried here
}

TEST_F(TlsFakeS3Test, StalledPartIsAbandonedAndSentAgain) {
  // Over TLS the records of a body leave in large writes; a peer that stops
  // reading must still be noticed after the stall time, and the part sent
  // again whole on a new connection.
  S3Options options = FakeOptions(fake_);
  options.stall_timeout = std::chrono::seconds(3);
  std::shared_ptr<S3Client> client;
  ASSERT_TRUE(S3Client::New(options, &client).ok());
  auto uploader = std::make_shared<S3Uploader>(client, S3UploaderOptions());
  // Only part 2 stalls; the other parts go on over connections of their own.
  fake_.AddFault({"UploadPart", 2, 0, "", 1, FakeS3::FaultKind::kStall});
  std::string twelve = RandomBytes(12 * kMiB, 36);
  auto start = std::chrono::steady_clock::now();
  base::LogCapture log;
  base::Error err = uploader->Upload({"bucket", "stalled-part", twelve});
  ASSERT_TRUE(err.ok()) << err.message();
  // One stall of about three seconds plus the transfer. Without the stall limit the upload would
  // never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // One line for the one abandoned try; the second try and the other parts must leave none.
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(testing_support::MatchesExtendedRegex(
                  "INFO request send failed, PUT \".*/bucket/stalled-part\\?"
                  "partNumber=2&uploadId=.*\": no data moved for 3s; trying it again")));
  std::string got;
  ASSERT_TRUE(fake_.Object("bucket", "stalled-part", &got));
  EXPECT_TRUE(got == twelve);
}

// ---------------------------------------------------------------------------
// Clock skew.

// Makes this machine's clock |offset| off for the life of the object.
class ScopedClockOffset {
 public:
  // Forgets any skew learnt before, which would otherwise be added to this offset. A negative
  // offset puts this machine behind the service.
  explicit ScopedClockOffset(std::chrono::seconds offset) {
    ResetClockSkewForTesting();
    SetLocalClockOffsetForTesting(offset);
  }
  // Undoes both settings, as they belong to the process: a skew left behind would make the
  // following tests sign with a wrong time.
  ~ScopedClockOffset() {
    SetLocalClockOffsetForTesting(std::chrono::seconds(0));
    ResetClockSkewForTesting();
  }
};

// Counts the lines that hold |part|, not its occurrences: a line with it twice counts once.
int Count(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

TEST(S3rverTest, TwentyMinutesOfClockSkewAreCorrected) {
  std::string bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
  // More than the 15 minutes S3 tolerates, so the first request is refused and the correction has
  // to be learnt from the reply.
  ScopedClockOffset skewed(-std::chrono::minutes(20));
  base::LogCapture log;
  std::shared_ptr<S3UploadAPI> uploader;
  ASSERT_TRUE(NewS3Uploader(S3rverOptions(), &uploader).ok());
  std::string key = UniqueKey("skewed.csv");
  std::string body = RandomBytes(6 * kMiB, 41);  // a multipart upload: several requests
  base::Error err = uploader->Upload({bucket, key, body});
  ASSERT_TRUE(err.ok()) << err.message();

  // The skew is what must be added to the local clock, so a machine 20 minutes behind gives plus
  // 20. A Date header has whole seconds only and the reply takes time to arrive, hence the 5 s
  // either way.
  EXPECT_GE(ClockSkew(), std::chrono::minutes(20) - std::chrono::seconds(5));
  EXPECT_LE(ClockSkew(), std::chrono::minutes(20) + std::chrono::seconds(5));
  std::vector<std::string> lines = log.lines();
  // A single line for an upload of several requests: once learnt, the skew is applied and not
  // reported again.
  ASSERT_EQ(lines.size(), 1u) << log.text();
  // Two spellings for one event, because the measured value may fall just short of 20 minutes and
  // then prints as 19m55s to 19m59s.
  EXPECT_THAT(lines[0], testing_support::MatchesExtendedRegex(
                            "INFO the storage service's clock is 20m[0-9]+s ahead of this "
                            "machine's: S3 requests are signed with the service's time from now "
                            "on|INFO the storage service's clock is 19m5[5-9]s ahead of .*"));
  std::string got;
  // A client built just now, with the local clock still wrong: its request is accepted only
  // because the skew is kept for the process and not per client.
  ASSERT_TRUE(testing_support::ReadObject(*S3rverClient(), bucket, key, &got).ok());
  EXPECT_TRUE(got == body);
}

TEST_F(FakeS3Test, ClockSkewIsLearntOnceForEveryone) {
  ScopedClockOffset skewed(std::chrono::minutes(25));  // this machine runs ahead
  base::LogCapture log;
  std::shared_ptr<S3UploadAPI> uploader = Uploader();
  std::vector<std::thread> threads;
  // One slot for each thread, sized in advance, so they can be written without a lock.
  std::vector<base::Error> errors(6);
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      errors[i] = uploader->Upload({"bucket", fmt::format("k{}", i), "body"});
    });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Error& err : errors) EXPECT_TRUE(err.ok()) << err.message();
  // A skewed request is not a busy server: with the right time it can succeed immediately, so no
  // back-off is due.
  EXPECT_TRUE(env_.sleeps().empty());  // signed again at once
  // Several threads may be refused at the same moment and each find the skew, yet only one may
  // announce it.
  EXPECT_EQ(Count(log.lines(), "INFO the storage service's clock is 25m"), 1) << log.text();
  EXPECT_EQ(Count(log.lines(), "behind this machine's"), 1) << log.text();
  int refused = 0;
  for (const FakeS3::Call& call : fake_.calls()) refused += call.status == 403;
  // How many are refused depends on timing: at least the first to arrive, at most all six, when
  // every thread had signed before the skew was known.
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 6);  // at most one refusal each

  // From now on requests are signed with the store's time.
  size_t calls = fake_.calls().size();
  ASSERT_TRUE(uploader->Upload({"bucket", "later", "body"}).ok());
  // Exactly one more call: signed with the corrected time from the start, not refused first and
  // sent again.
  EXPECT_EQ(fake_.calls().size(), calls + 1);
}

TEST_F(FakeS3Test, SkewErrorsWithoutSkewAreNotRetried) {
  base::LogCapture log;
  // A wrong secret gives SignatureDoesNotMatch, one of the skew codes; the
  // reply's Date agrees with this machine's clock, so it is final.
  fake_.AddFault({"PutObject", 0, 403, "SignatureDoesNotMatch", 1});
  // Queued behind the fault above: the first upload uses up that one, the second meets this.
  fake_.AddFault({"PutObject", 0, 403, "RequestTimeTooSkewed", 1});
  std::shared_ptr<S3UploadAPI> uploader = Uploader();
  EXPECT_THAT(uploader->Upload({"bucket", "a", "body"}).message(),
              HasSubstr("api error SignatureDoesNotMatch"));
  EXPECT_THAT(uploader->Upload({"bucket", "b", "body"}).message(),
              HasSubstr("api error RequestTimeTooSkewed"));
  // One call for each upload. Signing again is worth it only when the clocks differ, else the same
  // request would be refused a second time.
  EXPECT_EQ(fake_.Count("PutObject"), 2);
  // Nothing was learnt and nothing logged, so the codes alone do not count as proof of a skew.
  EXPECT_EQ(ClockSkew(), std::chrono::seconds(0));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(ClockSkewTest, ParseHttpDate) {
  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", &t));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 784111777);
  // The epoch itself is a valid date: its value 0 must not be mistaken for a failure, which is
  // told by the return value alone.
  ASSERT_TRUE(ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT", &t));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 0);
  // Each string breaks one thing: nothing there, a zone other than GMT, the older form with
  // dashes, an unknown month, a day of one digit, hour 25, and a letter in the year. A lenient
  // parser could turn any of them into a wrong skew.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 19x4 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad, &t)) << bad;
  }
}

}  // namespace
}  // namespace cloud
