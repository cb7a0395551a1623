/*
 * Sends an object as one PutObject or as a multipart upload, depending on its size, and passes the
 * single S3 requests on to the shared client. For a large body, UploadMultipart cuts the pieces
 * and hands them to a MultipartUpload, which calls back through DirectRequests into this
 * uploader's own request methods. Those translate between the interface's types and the client's.
 * The uploader's fields are const after construction, so calls share no changing state of its own.
 */
#include "cloud/s3_uploader.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "cloud/multipart_upload.h"
#include "cloud/s3_client.h"

namespace cloud {

// The uploader shares ownership of the client, but the lane in |options| is a plain pointer and
// must outlive the uploads that use it.
S3Uploader::S3Uploader(std::shared_ptr<S3Client> client, S3UploaderOptions options)
    : client_(std::move(client)), options_(options) {}

base::Error S3Uploader::Upload(const PutObjectInput& input) {
  // The limit is inclusive: with the default, exactly 5 MiB goes in one request and one byte more
  // makes two parts. An empty body also goes this way, so UploadMultipart always has at least one
  // piece to add.
  if (input.body.size() <= options_.part_size) {
    return client_->PutObject(input.bucket, input.key, input.body);
  }
  return UploadMultipart(input);
}

namespace {

// Each request of a whole-object multipart upload once, under the client's
// own retry policy.
class DirectRequests : public MultipartRequests {
 public:
  // Bucket and key are copied, while the uploader is only borrowed and must outlive this object.
  // The body is not kept; its pieces arrive with each UploadPart call.
  DirectRequests(S3Uploader* uploader, const PutObjectInput& input)
      : uploader_(uploader), bucket_(input.bucket), key_(input.key) {}

  base::Error Create(std::string* upload_id) override {
    return uploader_->CreateMultipartUpload(bucket_, key_, upload_id);
  }
  // The flag is left unnamed and unread, so a change to it does not cut short a part already
  // handed to the client.
  base::Error UploadPart(const std::string& upload_id, int number, std::string_view body,
                         const std::atomic<bool>&, std::string* etag) override {
    return uploader_->UploadPart(bucket_, key_, upload_id, number, body, etag);
  }
  base::Error Complete(const std::string& upload_id,
                       const std::vector<UploadedPart>& parts) override {
    return uploader_->CompleteMultipartUpload(bucket_, key_, upload_id, parts);
  }
  base::Error Abort(const std::string& upload_id) override {
    return uploader_->AbortMultipartUpload(bucket_, key_, upload_id);
  }

 private:
  S3Uploader* const uploader_;
  const std::string bucket_, key_;
};

}  // namespace

base::Error S3Uploader::UploadMultipart(const PutObjectInput& input) {
  // Grow the parts when the body would need more than max_parts of them.
  uint64_t size = input.body.size();
  uint64_t part_size = options_.part_size;
  // Rounding up keeps the count within max_parts. With the defaults, a body of 52,428,800,000
  // bytes gives a quotient of 10,000, so parts grow from 5,242,880 to 5,242,881 bytes and 10,000
  // of them suffice. A quotient of 9,999 with a remainder also makes 10,000 parts and needs no
  // growth. Both options are divisors and must not be zero.
  if (size / part_size >= options_.max_parts) part_size = size / options_.max_parts + 1;

  MultipartUpload::Options options;
  options.lane = options_.lane;
  options.pieces_ahead = static_cast<int>(options_.concurrency);
  options.max_pieces = static_cast<int>(options_.max_parts) + 1;
  MultipartUpload upload(std::make_shared<DirectRequests>(this, input), options);
  for (uint64_t at = 0; at < size; at += part_size) {
    // Each piece is a view into the caller's body, not a copy, so the body must stay alive and
    // unchanged throughout. substr shortens the last piece to what is left. An error ends the loop
    // before Complete is reached.
    if (base::Error err = upload.AddView(input.body.substr(at, part_size))) return err;
  }
  return upload.Complete({});
}

base::Error S3Uploader::CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                              std::string* upload_id) {
  return client_->CreateMultipartUpload(bucket, key, upload_id);
}

base::Error S3Uploader::UploadPart(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id, int part_number,
                                   std::string_view body, std::string* etag) {
  return client_->UploadPart(bucket, key, upload_id, part_number, body, etag);
}

base::Error S3Uploader::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                                const std::string& upload_id,
                                                const std::vector<UploadedPart>& parts) {
  std::vector<S3Client::CompletedPart> completed;
  completed.reserve(parts.size());
  // The parts keep the caller's order, which has to be ascending already; nothing sorts them here.
  for (const UploadedPart& part : parts) completed.push_back({part.part_number, part.etag});
  return client_->CompleteMultipartUpload(bucket, key, upload_id, completed);
}

base::Error S3Uploader::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id) {
  return client_->AbortMultipartUpload(bucket, key, upload_id);
}

base::Error S3Uploader::HeadObject(const std::string& bucket, const std::string& key,
                                   int64_t* size) {
  S3Client::ObjectInfo info;
  base::Error err = client_->HeadObject(bucket, key, &info);
  *size = info.size;
  return err;
}

base::Error S3Uploader::ListObjects(const std::string& bucket, const std::string& prefix,
                                    std::vector<Listed>* objects) {
  std::vector<S3Client::ObjectInfo> infos;
  base::Error err = client_->ListObjectsV2(bucket, prefix, &infos);
  // The caller's old entries are dropped even when the listing failed, and whatever the client had
  // put in |infos| is still handed over, so check the error before using |objects|.
  objects->clear();
  for (S3Client::ObjectInfo& info : infos) {
    objects->push_back({std::move(info.key), info.size, std::move(info.etag)});
  }
  return err;
}

base::Error NewS3Uploader(const S3Options& options, std::shared_ptr<S3UploadAPI>* out) {
  std::shared_ptr<S3Client> client;
  // When the client cannot be built, its error is returned and |out| stays untouched.
  if (base::Error err = S3Client::New(options, &client)) return err;
  *out = std::make_shared<S3Uploader>(std::move(client), S3UploaderOptions());
  return base::Error();
}

}  // namespace cloud
