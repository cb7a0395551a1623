// The S3 REST operations the export needs, over libcurl, each signed with
// SigV4 and tried under the standard retry policy.
#ifndef EGRESS_CLOUD_S3_CLIENT_H_
#define EGRESS_CLOUD_S3_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

struct S3Options {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region;
  // Empty: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else the virtual-hosted
  // https://BUCKET.s3.REGION.amazonaws.com. An explicit endpoint is addressed
  // path-style.
  std::string endpoint;
};

// Wrapped by the error of a GET or HEAD of an object that does not exist.
extern const base::Error ErrS3NotFound;

// Each request is tried at most kS3MaxAttempts times. A try is repeated after
// a 5xx or 429 reply, a RequestTimeout or throttling error code, a time-out or
// a connection failure; before try n+1 the client sleeps (through base::Env) a
// random time in [0, min(2^n, 20)) seconds.
inline constexpr int kS3MaxAttempts = 3;

class S3Client {
 public:
  // Resolves the endpoint once: |options.endpoint|, else AWS_ENDPOINT_URL_S3,
  // else AWS_ENDPOINT_URL (each addressed path-style), else the AWS endpoint of
  // the region (virtual-hosted where the bucket name allows it). Fails only
  // for an endpoint that is not an http or https URL. The region is checked
  // per request, as S3 clients do: an empty one fails every request.
  static base::Error New(const S3Options& options, std::shared_ptr<S3Client>* out);

  // The endpoint in use ("" when it is AWS's own, chosen per bucket).
  const std::string& endpoint() const { return endpoint_; }
  // Where the object lives ("" key: the bucket), as requests address it.
  std::string URL(const std::string& bucket, const std::string& key) const;

  // Safe for concurrent use: every request has its own libcurl state (handles
  // are cached per thread). Bodies are not owned and must outlive the call.
  // Each put's checksum is the SHA-256 of its body, which the signature
  // covers (x-amz-content-sha256) and the service checks against the body.
  base::Error PutObject(const std::string& bucket, const std::string& key, std::string_view body);

  base::Error CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                    std::string* upload_id);
  base::Error UploadPart(const std::string& bucket, const std::string& key,
                         const std::string& upload_id, int part_number, std::string_view body,
                         std::string* etag);
  struct CompletedPart {
    int part_number = 0;
    std::string etag;
  };
  // |parts| in ascending part number.
  base::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id,
                                      const std::vector<CompletedPart>& parts);
  base::Error AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id);

  struct ObjectInfo {
    std::string key;
    int64_t size = 0;
    std::string etag;  // as S3 gives it, quotes included
  };
  // A missing object gives an error wrapping ErrS3NotFound.
  base::Error HeadObject(const std::string& bucket, const std::string& key, ObjectInfo* info);
  base::Error GetObject(const std::string& bucket, const std::string& key, std::string* body);
  // Every object under |prefix|, following continuation tokens, in S3's order.
  base::Error ListObjectsV2(const std::string& bucket, const std::string& prefix,
                            std::vector<ObjectInfo>* objects);

  struct Request;   // defined in s3_rest.cc
  struct Response;  // defined in s3_rest.cc

 private:
  base::Error Send(std::string_view operation, const Request& request, Response* response);
  void Address(const std::string& bucket, const std::string& key, std::string* host,
               std::string* base_url, std::string* path) const;

  explicit S3Client(const S3Options& options) : options_(options) {}

  S3Options options_;
  std::string endpoint_;  // without trailing '/'; "" for AWS's own
};

}  // namespace client

#endif  // EGRESS_CLOUD_S3_CLIENT_H_
