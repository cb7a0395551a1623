#include "cloud/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cloud {
namespace {

const char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The S3 examples AWS publishes for Signature Version 4 (examplebucket,
// 2013-05-24, us-east-1).
SigV4Credentials S3ExampleCredentials() {
  return {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
}

TEST(SigV4Test, S3GetObjectExample) {
  SigV4Request request;
  request.method = "GET";
  request.canonical_uri = "/test.txt";
  request.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Range", "bytes=0-9"},
                     {"x-amz-content-sha256", kEmptyHash},
                     {"x-amz-date", "20130524T000000Z"}};
  request.payload_hash = kEmptyHash;
  SigV4Signature s = SignV4(request, S3ExampleCredentials(), "20130524T000000Z");
  EXPECT_EQ(
      s.canonical_request,
      "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, S3PutObjectExample) {
  const std::string body = "Welcome to Amazon S3.";
  std::string hash = Sha256Hex(body);
  EXPECT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SigV4Request request;
  request.method = "PUT";
  request.canonical_uri = "/" + URIEncode("test$file.text", true);
  request.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                     {"x-amz-date", "20130524T000000Z"},
                     {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                     {"x-amz-content-sha256", hash}};
  request.payload_hash = hash;
  SigV4Signature s = SignV4(request, S3ExampleCredentials(), "20130524T000000Z");
  EXPECT_EQ(request.canonical_uri, "/test%24file.text");
  EXPECT_EQ(s.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4Test, S3BucketExamplesWithQueries) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    const char* signature;
  } cases[] = {
      {{{"lifecycle", ""}}, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      // Out of order on purpose: the canonical query sorts them.
      {{{"prefix", "J"}, {"max-keys", "2"}},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SigV4Request request;
    request.method = "GET";
    request.canonical_uri = "/";
    request.query = c.query;
    request.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                       {"x-amz-content-sha256", kEmptyHash},
                       {"x-amz-date", "20130524T000000Z"}};
    request.payload_hash = kEmptyHash;
    EXPECT_EQ(SignV4(request, S3ExampleCredentials(), "20130524T000000Z").signature, c.signature)
        << c.query[0].first;
  }
}

// Cases of the generic AWS Signature Version 4 test suite (service "service").
TEST(SigV4Test, TestSuite) {
  SigV4Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                               "us-east-1", "service"};
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* signature;
  } cases[] = {
      {"get-vanilla",
       "GET",
       {},
       {},
       "",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       {},
       "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-header-value-trim",
       "GET",
       {},
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded",
       "POST",
       {},
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const Case& c : cases) {
    SigV4Request request;
    request.method = c.method;
    request.canonical_uri = "/";
    request.query = c.query;
    request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    for (const auto& h : c.headers) request.headers.push_back(h);
    request.payload_hash = Sha256Hex(c.body);
    EXPECT_EQ(SignV4(request, credentials, "20150830T123600Z").signature, c.signature) << c.name;
  }
}

TEST(SigV4Test, Encodings) {
  EXPECT_EQ(URIEncode("a-z_A.Z~09/x y+é", true), "a-z_A.Z~09/x%20y%2B%C3%A9");
  EXPECT_EQ(URIEncode("a/b=c&d", false), "a%2Fb%3Dc%26d");
  EXPECT_EQ(CanonicalQueryString({{"uploadId", "x/y="}, {"partNumber", "10"}, {"uploads", ""}}),
            "partNumber=10&uploadId=x%2Fy%3D&uploads=");
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1369353600)), "20130524T000000Z");
}

}  // namespace
}  // namespace cloud
