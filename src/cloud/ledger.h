// The ledger of the CSV parts of one export run, from which the manifest
// lists its members: the parts this run uploaded, in the order their uploads
// completed, and the parts of earlier runs that the manifest step found in
// the bucket. Each record keeps the object key the part was stored under, so
// that the manifest lists the keys that were really used.
//
// Threading: safe for concurrent use. Its lock (manifestMu) is held only to
// append or to copy, never during an upload.
#ifndef EGRESS_CLOUD_LEDGER_H_
#define EGRESS_CLOUD_LEDGER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace client {

// One CSV part of the export.
struct manifestUploadRecord {
  std::string table;
  int64_t partIndex = 0;
  int64_t byteSize = 0;  // 0: unknown
  std::string key;

  bool operator==(const manifestUploadRecord&) const = default;
};

class Ledger {
 public:
  // Appends one record; nothing is merged or de-duplicated.
  void Record(manifestUploadRecord record);
  // A copy of every record, in the order they were appended.
  std::vector<manifestUploadRecord> Records() const;

 private:
  mutable std::mutex manifestMu;
  std::vector<manifestUploadRecord> manifestUploads;  // GUARDED_BY(manifestMu)
};

}  // namespace client

#endif  // EGRESS_CLOUD_LEDGER_H_
