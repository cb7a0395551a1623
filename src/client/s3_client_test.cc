/*
 * Puts one small object through the uploader into the bucket that StackSetting names, then reads
 * it back with a separately built S3Client and expects the same bytes.
 */
#include "client/s3_client.h"

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/s3_rest.h"
#include "testing.h"

namespace client {
namespace {

using testing_support::StackSetting;

// The random number keeps runs that share a bucket from reading each other's objects.
std::string UniqueKey(const std::string& name) {
  static std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("s3-client-test/{:016x}/{}", rng(), name);
}

// A fixed seed gives the same bytes on each run; they can include zeros, so handling the body as a
// C string would cut it short.
std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

S3Options S3rverOptions() {
  S3Options options;
  options.access_key_id = "S3RVER";
  options.secret_access_key = "S3RVER";
  options.region = "us-east-1";
  options.endpoint = StackSetting("EGRESS_TEST_S3_ENDPOINT");
  return options;
}

TEST(S3rverTest, PutObjectReadsBack) {
  std::shared_ptr<S3UploadAPI> uploader;
  ASSERT_TRUE(NewS3Uploader(S3rverOptions(), &uploader).ok());
  std::string bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
  // The space has to be percent-encoded in the request's URL.
  std::string key = UniqueKey("small part.csv");
  std::string body = RandomBytes(1000, 1);
  base::Error err = uploader->Upload({bucket, key, body});
  ASSERT_TRUE(err.ok()) << err.message();

  std::shared_ptr<S3Client> client;
  ASSERT_TRUE(S3Client::New(S3rverOptions(), &client).ok());
  std::string got;
  err = client->GetObject(bucket, key, &got);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, body);
}

}  // namespace
}  // namespace client
