// Uploads of the export's objects, and the ledger of the CSV parts uploaded by
// the current run (from which the manifest lists the members).
//
// Threading: every function here is safe to call from any number of threads.
// manifestMu (internal) guards the ledger and the schema name; it is never held
// during an upload, a wait or a credentials refresh.
#ifndef EGRESS_CLOUD_UPLOAD_H_
#define EGRESS_CLOUD_UPLOAD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

// One CSV part uploaded in this run.
struct manifestUploadRecord {
  std::string table;
  int64_t partIndex = 0;
  int64_t byteSize = 0;

  bool operator==(const manifestUploadRecord&) const = default;
};

// What the manifest is built from, copied as one under manifestMu.
struct manifestState {
  std::string exportMySQLSchema;
  std::vector<manifestUploadRecord> manifestUploads;  // in completion order
};

// Empties the ledger and clears the schema name: the start of an export run.
void ResetManifestState();
// The source schema of this run; set before the first Upload.
void SetExportMySQLSchema(std::string_view schema);
// Appends one record; nothing is merged or de-duplicated.
void recordManifestCSVUpload(std::string_view table, int64_t part_index, int64_t byte_size);
manifestState copyManifestState();

// SITE/SCHEMA/TABLE_N.csv for Customer's site and the run's schema.
std::string csvUploadKey(std::string_view table, int64_t part_index);

// Uploads CSV part |part_index| of |table| and records it in the ledger. At
// most six attempts, 5 seconds apart (on the Env's sleep); the credentials'
// refresh check runs before the first and after every wait, and each attempt
// uses the uploader installed at that moment. Returns the last attempt's
// error unchanged; a failed part is not recorded.
base::Error Upload(std::string_view table, int64_t part_index, std::string_view body);

// Uploads |data| under |key| with the same retries; records nothing.
base::Error uploadBytesKey(std::string_view key, std::string_view data);

// CSV part |part_index| of |table| sent while it is still being written: a
// multipart upload of csvUploadKey(table, part_index) whose pieces (the parts
// of the multipart upload) the writer hands over as they fill. They leave in
// the background, each under the policy of Upload: six attempts 5 seconds
// apart, the refresh check before the first and after every wait, the uploader
// in force at each attempt. The bucket and key are those of the create. The
// object exists, and the ledger records it with its full byte size, only once
// Complete has succeeded; a stream that fails, or is dropped unfinished,
// aborts its upload.
//
// Threading: one thread writes. The pieces are sent by a process-wide set of
// sender threads, at most kPiecesAhead pieces of one stream at a time.
class PartStream {
 public:
  static constexpr int kPiecesAhead = 3;
  // What S3 allows for one object.
  static constexpr int kMaxPieces = 10000;

  // |released| is called, on any thread and exactly once per piece handed to
  // Add, with the piece's size once its memory is freed (sent or given up).
  // It must not block.
  PartStream(std::string_view table, int64_t part_index, std::function<void(int64_t)> released);
  // Aborts an upload that was neither completed nor aborted.
  ~PartStream();
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;

  // Hands over the next piece; every piece but the last must hold at least
  // 5 MiB. The first creates the multipart upload. Blocks while kPiecesAhead
  // pieces of this stream wait or are being sent. Fails when the create or an
  // earlier piece failed for good (the upload is then aborted), and keeps
  // failing alike.
  base::Error Add(std::string piece);
  // Sends |tail| (nothing when empty) as the last piece, waits for the others,
  // completes the object and records it in the ledger. On failure the upload
  // is aborted: "upload multipart failed, upload id: ID, cause: CAUSE".
  base::Error Complete(std::string_view tail);
  // Gives up: pieces not yet sent are dropped, a piece being retried stops at
  // its next attempt, and once none is running the upload is aborted.
  void Abort();

  struct State;  // defined in upload.cc

 private:
  std::shared_ptr<State> state_;
};

// Replaces the refresh check (Creds().refresh()) for tests; an empty function
// restores it. Call while no upload runs.
void SetRefreshCheckForTesting(std::function<void()> check);

}  // namespace client

#endif  // EGRESS_CLOUD_UPLOAD_H_
