// The one multipart upload engine: an object sent as numbered pieces, several
// at a time, completed once every piece is in, aborted when anything fails
// or the owner gives up. The uploader's whole-object puts of large bodies
// and the CSV parts streamed while they are being read both use it; only
// the way each request is made differs (MultipartRequests).
//
// Threading: one thread (the owner) calls Add, Complete and Abort. Pieces are
// sent on the lane given. Add only waits for them, so the owner must not be a
// thread of that lane while it adds; Complete sends the pieces still queued
// itself, so that an owner completing on that very lane never waits for a
// piece that no thread is free to send.
#ifndef EGRESS_CLOUD_MULTIPART_UPLOAD_H_
#define EGRESS_CLOUD_MULTIPART_UPLOAD_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "base/thread_pool.h"
#include "cloud/s3_upload_api.h"

namespace cloud {

// The requests of one multipart upload, made the way its owner wants them:
// once each, or under the upload policy. Called from several threads at once.
class MultipartRequests {
 public:
  virtual ~MultipartRequests() = default;
  virtual base::Error Create(std::string* upload_id) = 0;
  // Gives up before a further try once |cancelled| is set.
  virtual base::Error UploadPart(const std::string& upload_id, int number, std::string_view body,
                                 const std::atomic<bool>& cancelled, std::string* etag) = 0;
  // |parts| in ascending part number.
  virtual base::Error Complete(const std::string& upload_id,
                               const std::vector<UploadedPart>& parts) = 0;
  // One request: an upload is given up once.
  virtual base::Error Abort(const std::string& upload_id) = 0;
};

class MultipartUpload {
 public:
  struct Options {
    base::TaskLane* lane = nullptr;  // none: every piece on the owner's thread
    int pieces_ahead = 1;            // pieces queued or being sent, at most
    int max_pieces = 10000;          // what S3 allows for one object
    // Once it stops, no further piece or attempt starts and the upload fails
    // with its reason.
    const base::StopSource* stop = nullptr;
    // Called exactly once per piece handed to Add(std::string), on any
    // thread, with the capacity of the piece's string once its memory is
    // freed (sent or given up). Must not block.
    std::function<void(int64_t)> released;
  };

  MultipartUpload(std::shared_ptr<MultipartRequests> requests, Options options);
  // Aborts an upload that was neither completed nor aborted.
  ~MultipartUpload();
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  // Hands over the next piece; every piece but the last must hold at least
  // 5 MiB. The first creates the upload. Blocks while pieces_ahead pieces are
  // queued or being sent. Fails when the
  // create or an earlier piece failed for good, or on a stop (the upload is
  // then aborted), and keeps failing alike.
  base::Error Add(std::string piece);
  // The same for bytes the upload does not own: they must stay valid until
  // Complete or Abort returns.
  base::Error AddView(std::string_view piece);
  // Sends |tail| (nothing when empty) as the last piece on this thread, waits
  // for the others and completes the object. On failure the upload is
  // aborted: "upload multipart failed, upload id: ID, cause: CAUSE".
  base::Error Complete(std::string_view tail);
  // Gives up: pieces not yet sent are dropped, a piece being retried stops at
  // its next attempt, and once none is being sent the upload is aborted.
  void Abort();

  // Bytes handed over so far, the tail included.
  int64_t bytes() const { return bytes_; }

  struct State;  // shared with the lane's tasks; defined in the .cc

 private:
  base::Error add(std::string owned, std::string_view borrowed, bool owns);
  // Creates the upload unless it exists; an error ends it.
  base::Error create();
  // Ends the upload after |cause|: no piece being sent, the upload aborted.
  base::Error fail(const base::Error& cause);

  std::shared_ptr<State> state_;
  const Options options_;
  std::unique_ptr<base::StopCallback> on_stop_;
  // The owner's own.
  int next_number_ = 1;
  int64_t bytes_ = 0;
  bool ended_ = false;   // completed or aborted
  base::Error refused_;  // what Add and Complete return once the upload failed
};

}  // namespace cloud

#endif  // EGRESS_CLOUD_MULTIPART_UPLOAD_H_
