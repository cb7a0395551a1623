// A CSV part sent while it is still being written: a multipart upload of
// ctx.target.PartKey(table, part_index) whose pieces the writer hands over as
// they fill. They leave on the run's upload lane, each under the upload
// policy (the refresh check, six attempts 5 seconds apart, the uploader in
// force at each attempt); the bucket and key are those of the create. The
// object exists, and the ledger records it with its key and full byte size,
// only once Complete has succeeded; a stream that fails, is stopped, or is
// dropped unfinished aborts its upload.
//
// Threading: one thread writes.
#ifndef EGRESS_CLOUD_PART_STREAM_H_
#define EGRESS_CLOUD_PART_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/multipart_upload.h"
#include "cloud/upload_policy.h"

namespace cloud {

class PartStream {
 public:
  // What S3 allows for one object.
  static constexpr int kMaxPieces = 10000;

  // |ctx| must outlive the stream. |released| is called, on any thread and
  // exactly once per piece handed to Add, with the capacity of the piece's
  // string once its memory is freed (sent or given up). It must not block.
  PartStream(const UploadContext& ctx, std::string_view table, int64_t part_index,
             std::function<void(int64_t)> released);
  // Aborts an upload that was neither completed nor aborted.
  ~PartStream();
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;

  // Hands over the next piece (see MultipartUpload::Add); every piece but the
  // last must hold at least 5 MiB.
  base::Error Add(std::string piece) { return upload_.Add(std::move(piece)); }
  // Sends |tail| as the last piece, completes the object and records it in
  // the ledger. On failure the upload is aborted: "upload multipart failed,
  // upload id: ID, cause: CAUSE".
  base::Error Complete(std::string_view tail);
  void Abort() { upload_.Abort(); }

 private:
  const UploadContext& ctx_;
  const std::string table_;
  const int64_t part_index_;
  const std::string key_;
  MultipartUpload upload_;
};

}  // namespace cloud

#endif  // EGRESS_CLOUD_PART_STREAM_H_
