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

namespace cloud {

// One CSV part of the export.
struct ManifestUploadRecord {
  std::string table;
  int64_t partIndex = 0;
  int64_t byteSize = 0;  // 0: unknown
  std::string key;

  bool operator==(const ManifestUploadRecord&) const = default;
};

class Ledger {
 public:
  // Appends one record; nothing is merged or de-duplicated.
  void Record(ManifestUploadRecord record);
  // A copy of every record, in the order they were appended.
  std::vector<ManifestUploadRecord> Records() const;

 private:
  mutable std::mutex manifestMu;
  std::vector<ManifestUploadRecord> manifestUploads;  // GUARDED_BY(manifestMu)
};

}  // namespace cloud

#endif  // EGRESS_CLOUD_LEDGER_H_
