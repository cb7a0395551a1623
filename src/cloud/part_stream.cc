#include "cloud/part_stream.h"

#include <utility>

#include "cloud/earlier_objects.h"

namespace cloud {
namespace {

// Every request under the upload policy, with the uploader in force at each
// attempt; the bucket is the one the create was made in. The abort is one
// request: it also runs after a stop.
class RetryingRequests : public MultipartRequests {
 public:
  RetryingRequests(const UploadContext& ctx, std::string key) : ctx_(ctx), key_(std::move(key)) {}

  base::Error Create(std::string* upload_id) override {
    if (base::Error bad = CheckKey(ctx_.target.Folder(), key_)) return bad;
    // Replaced now: a later read of the part compares with what is sent here.
    if (ctx_.earlier != nullptr) ctx_.earlier->Forget(key_);
    return Retrying(ctx_, key_, [&](const Loader& s3) {
      if (!s3.Uploader) return NoUploader();
      bucket_ = s3.Bucket;
      return s3.Uploader->CreateMultipartUpload(bucket_, key_, upload_id);
    });
  }
  base::Error UploadPart(const std::string& upload_id, int number, std::string_view body,
                         const std::atomic<bool>& cancelled, std::string* etag) override {
    return Retrying(
        ctx_, key_,
        [&](const Loader& s3) {
          if (!s3.Uploader) return NoUploader();
          return s3.Uploader->UploadPart(bucket_, key_, upload_id, number, body, etag);
        },
        &cancelled);
  }
  base::Error Complete(const std::string& upload_id,
                       const std::vector<UploadedPart>& parts) override {
    return Retrying(ctx_, key_, [&](const Loader& s3) {
      if (!s3.Uploader) return NoUploader();
      return s3.Uploader->CompleteMultipartUpload(bucket_, key_, upload_id, parts);
    });
  }
  base::Error Abort(const std::string& upload_id) override {
    Loader s3 = S3();
    if (!s3.Uploader) return NoUploader();
    return s3.Uploader->AbortMultipartUpload(bucket_, key_, upload_id);
  }

 private:
  const UploadContext& ctx_;
  const std::string key_;
  std::string bucket_;  // set by the create, before any other request
};

MultipartUpload::Options streamOptions(const UploadContext& ctx,
                                       std::function<void(int64_t)> released) {
  MultipartUpload::Options o;
  o.lane = ctx.lane;
  o.pieces_ahead = ctx.pieces_ahead;
  o.max_pieces = PartStream::kMaxPieces;
  o.stop = ctx.stop;
  o.released = std::move(released);
  return o;
}

}  // namespace

PartStream::PartStream(const UploadContext& ctx, std::string_view table, int64_t part_index,
                       std::function<void(int64_t)> released)
    : ctx_(ctx),
      table_(table),
      part_index_(part_index),
      key_(ctx.target.PartKey(table, part_index)),
      upload_(std::make_shared<RetryingRequests>(ctx, key_),
              streamOptions(ctx, std::move(released))) {}

PartStream::~PartStream() = default;

base::Error PartStream::Complete(std::string_view tail) {
  if (base::Error err = upload_.Complete(tail)) return err;
  if (ctx_.ledger != nullptr) ctx_.ledger->Record({table_, part_index_, upload_.bytes(), key_});
  return base::Error();
}

}  // namespace cloud
