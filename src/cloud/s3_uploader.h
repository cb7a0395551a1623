// The upload manager behind S3UploadAPI: one PutObject for a small body, a
// multipart upload of parallel parts for a large one.
#ifndef EGRESS_CLOUD_S3_UPLOADER_H_
#define EGRESS_CLOUD_S3_UPLOADER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_pool.h"
#include "cloud/s3_client.h"
#include "cloud/s3_upload_api.h"

namespace cloud {

struct S3UploaderOptions {
  // Bodies up to this size go in one PutObject; larger ones in parts of it.
  uint64_t part_size = 5 * 1024 * 1024;
  // Parts in flight at once, per upload, when |lane| is given.
  size_t concurrency = 5;
  // Where the parts of a multipart upload are sent, besides the caller's
  // thread; without one the caller sends them one after the other.
  base::TaskLane* lane = nullptr;
  // Parts per object at most; larger bodies get larger parts.
  uint64_t max_parts = 10000;
};

// Builds the upload manager: PutObject up to 5 MiB, multipart above (5 MiB
// parts, at most 5 in flight, at most 10,000 parts, aborted on failure), a
// checksum on every put, and the standard retry policy (3 tries, jittered
// exponential back-off, on 5xx, 429, time-outs and connection errors).
base::Error NewS3Uploader(const S3Options& options, std::shared_ptr<S3UploadAPI>* out);

class S3Uploader : public S3UploadAPI {
 public:
  S3Uploader(std::shared_ptr<S3Client> client, S3UploaderOptions options);

  // Safe for concurrent use. A multipart upload (MultipartUpload) sends its
  // parts on the caller's thread and the options' lane, at most
  // |concurrency| at once; after a part fails no further part starts, and the
  // upload is aborted once the running ones end. Each request is retried by
  // the client's policy.
  base::Error Upload(const PutObjectInput& input) override;

  // One request each, under the client's retry policy.
  base::Error CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                    std::string* upload_id) override;
  base::Error UploadPart(const std::string& bucket, const std::string& key,
                         const std::string& upload_id, int part_number, std::string_view body,
                         std::string* etag) override;
  base::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id,
                                      const std::vector<UploadedPart>& parts) override;
  base::Error AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id) override;
  base::Error HeadObject(const std::string& bucket, const std::string& key, int64_t* size) override;
  base::Error ListObjects(const std::string& bucket, const std::string& prefix,
                          std::vector<Listed>* objects) override;

 private:
  base::Error UploadMultipart(const PutObjectInput& input);

  const std::shared_ptr<S3Client> client_;
  const S3UploaderOptions options_;
};

}  // namespace cloud

#endif  // EGRESS_CLOUD_S3_UPLOADER_H_
