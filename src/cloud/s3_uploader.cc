#include "cloud/s3_uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/s3_client.h"

namespace client {

S3Uploader::S3Uploader(std::shared_ptr<S3Client> client, S3UploaderOptions options)
    : client_(std::move(client)), options_(options) {}

base::Error S3Uploader::Upload(const PutObjectInput& input) {
  if (input.body.size() <= options_.part_size) {
    return client_->PutObject(input.bucket, input.key, input.body);
  }
  return UploadMultipart(input);
}

base::Error S3Uploader::UploadMultipart(const PutObjectInput& input) {
  // Grow the parts when the body would need more than max_parts of them.
  uint64_t size = input.body.size();
  uint64_t part_size = options_.part_size;
  if (size / part_size >= options_.max_parts) part_size = size / options_.max_parts + 1;
  size_t part_count = static_cast<size_t>((size + part_size - 1) / part_size);

  std::string upload_id;
  if (base::Error err = client_->CreateMultipartUpload(input.bucket, input.key, &upload_id)) {
    return err;
  }

  std::vector<S3Client::CompletedPart> parts(part_count);
  std::atomic<size_t> next{0};
  std::mutex mu;
  base::Error first_error;  // GUARDED_BY(mu)
  std::atomic<bool> failed{false};

  auto worker = [&] {
    for (;;) {
      if (failed.load()) return;  // a failed part ends the upload: start no more
      size_t i = next.fetch_add(1);
      if (i >= part_count) return;
      std::string_view body = input.body.substr(i * part_size, part_size);
      int number = static_cast<int>(i) + 1;
      std::string etag;
      base::Error err =
          client_->UploadPart(input.bucket, input.key, upload_id, number, body, &etag);
      if (err) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first_error) first_error = err;
        failed.store(true);
        return;
      }
      parts[i] = {number, std::move(etag)};
    }
  };
  size_t thread_count = std::min<size_t>(options_.concurrency, part_count);
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (size_t t = 1; t < thread_count; ++t) threads.emplace_back(worker);
  worker();  // the caller's thread takes its share too
  for (std::thread& t : threads) t.join();

  base::Error err = first_error;
  if (!err) {
    err = client_->CompleteMultipartUpload(input.bucket, input.key, upload_id, parts);
  }
  if (!err) return base::Error();

  // Parts of a failed upload are not kept (S3 bills for them until then). The
  // abort's own failure matters less than the cause, which is returned.
  base::Error abort_err = client_->AbortMultipartUpload(input.bucket, input.key, upload_id);
  std::string text =
      fmt::format("upload multipart failed, upload id: {}, cause: {}", upload_id, err.message());
  if (abort_err) text += fmt::format(" (abort failed too: {})", abort_err.message());
  return base::Error::Wrap(std::move(text), err);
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
  for (const UploadedPart& part : parts) completed.push_back({part.part_number, part.etag});
  return client_->CompleteMultipartUpload(bucket, key, upload_id, completed);
}

base::Error S3Uploader::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id) {
  return client_->AbortMultipartUpload(bucket, key, upload_id);
}

base::Error NewS3Uploader(const S3Options& options, std::shared_ptr<S3UploadAPI>* out) {
  std::shared_ptr<S3Client> client;
  if (base::Error err = S3Client::New(options, &client)) return err;
  *out = std::make_shared<S3Uploader>(std::move(client), S3UploaderOptions());
  return base::Error();
}

}  // namespace client
