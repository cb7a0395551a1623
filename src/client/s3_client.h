// The S3 uploader: a small S3 client over libcurl with its own SigV4 signing.
#ifndef EGRESS_CLIENT_S3_CLIENT_H_
#define EGRESS_CLIENT_S3_CLIENT_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "client/s3_upload_api.h"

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

// Builds the upload manager: PutObject up to 5 MiB, multipart above (5 MiB
// parts, at most 5 in flight, at most 10,000 parts, aborted on failure), a
// checksum on every put, and the standard retry policy (3 tries, jittered
// exponential back-off, on 5xx, 429, time-outs and connection errors).
base::Error NewS3Uploader(const S3Options& options, std::shared_ptr<S3UploadAPI>* out);

}  // namespace client

#endif  // EGRESS_CLIENT_S3_CLIENT_H_
