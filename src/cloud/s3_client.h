// The S3 REST operations the export needs, each signed with SigV4 and tried
// under the retry policy of s3_retry.h.
//
// Bodies of puts and parts are protected as the AWS SDKs protect them. Over
// HTTPS, where TLS already guards the bytes on the way, they are sent
// unsigned (x-amz-content-sha256: UNSIGNED-PAYLOAD) with a CRC-32C that S3
// checks and keeps (x-amz-checksum-crc32c; a multipart upload is created
// with x-amz-checksum-algorithm: CRC32C and lists every part's CRC-32C when
// completed). Over plain HTTP the signature is the only integrity check, so
// it covers the SHA-256 of every body.
#ifndef EGRESS_CLOUD_S3_CLIENT_H_
#define EGRESS_CLOUD_S3_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cloud/s3_retry.h"

namespace cloud {

// How long a request may move no data before it is given up: a peer that
// stopped reading or answering keeps a connection open without an error, and
// TCP never times out a connection whose peer still acknowledges.
inline constexpr std::chrono::seconds kS3StallTimeout{30};
// The same for CompleteMultipartUpload, which S3 documents may take minutes on
// a large object: it answers 200 at once and keeps the connection alive with
// blank bytes before its XML (bytes received, so progress), and other stores
// may send nothing at all while they assemble the object.
inline constexpr std::chrono::minutes kS3CompleteStallTimeout{10};

struct S3Options {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region;
  // Empty: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else the virtual-hosted
  // https://BUCKET.s3.REGION.amazonaws.com. An explicit endpoint is addressed
  // path-style.
  std::string endpoint;
  // A request that moves no byte, either way, for this long is abandoned and
  // counts as a failed try (kS3StallTimeout unless a test shortens it).
  std::chrono::milliseconds stall_timeout = kS3StallTimeout;
  // The same for CompleteMultipartUpload (kS3CompleteStallTimeout unless a
  // test shortens it).
  std::chrono::milliseconds complete_stall_timeout = kS3CompleteStallTimeout;
};

// Wrapped by the error of a GET or HEAD of an object that does not exist.
extern const base::Error ErrS3NotFound;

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

  // Safe for concurrent use. Bodies are not owned and must outlive the call.
  base::Error PutObject(const std::string& bucket, const std::string& key, std::string_view body);

  base::Error CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                    std::string* upload_id);
  // Over HTTPS the part's CRC-32C is remembered, process-wide and by upload
  // id, for the completion: a client built after a credentials refresh
  // completes what another began.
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
    std::string last_modified;  // from listings only
  };
  // A missing object gives an error wrapping ErrS3NotFound.
  base::Error HeadObject(const std::string& bucket, const std::string& key, ObjectInfo* info);
  // Every object whose key begins with |prefix|, page after page (1,000 a
  // request), in key order.
  base::Error ListObjectsV2(const std::string& bucket, const std::string& prefix,
                            std::vector<ObjectInfo>* objects);

  struct Request {
    Request(std::string method, std::string bucket, std::string key = "")
        : method(std::move(method)), bucket(std::move(bucket)), key(std::move(key)) {}

    std::string method;  // GET HEAD PUT POST DELETE
    std::string bucket;
    std::string key;  // "" for the bucket itself
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;  // signed, besides the usual
    std::string_view body;
    // An object's data: over HTTPS sent unsigned with its CRC-32C.
    bool data_body = false;
    // The body's x-amz-checksum-crc32c when the caller has it already;
    // otherwise computed where needed.
    std::string checksum;
    // CompleteMultipartUpload may fail after its 200 status line.
    bool error_in_ok_body = false;
    // How long the request may move no byte; zero: the client's stall_timeout.
    std::chrono::milliseconds stall_timeout{0};
  };
  struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  // Signs and sends one request under the retry policy; |operation| names it
  // in errors ("operation error S3: OPERATION, ..."). The operations above are
  // made of it; tests read objects through it.
  base::Error Send(std::string_view operation, const Request& request, Response* response);

 private:
  void Address(const std::string& bucket, const std::string& key, std::string* host,
               std::string* base_url, std::string* path) const;
  // The refusals that end a request before it is sent, "" when none.
  std::string CheckBeforeSending(const Request& request) const;

  explicit S3Client(const S3Options& options) : options_(options) {}

  S3Options options_;
  std::string endpoint_;  // without trailing '/'; "" for AWS's own
  bool https_ = true;     // the endpoint's scheme
};

}  // namespace cloud

#endif  // EGRESS_CLOUD_S3_CLIENT_H_
