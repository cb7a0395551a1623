// Uploads of the export's objects, and the ledger of the CSV parts uploaded by
// the current run (from which the manifest lists the members).
//
// Threading: every function here is safe to call from any number of threads.
// manifestMu (internal) guards the ledger and the schema name; it is never held
// during an upload, a wait or a credentials refresh.
#ifndef EGRESS_CLIENT_UPLOAD_H_
#define EGRESS_CLIENT_UPLOAD_H_

#include <cstdint>
#include <functional>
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

// Replaces the refresh check (Creds().refresh()) for tests; an empty function
// restores it. Call while no upload runs.
void SetRefreshCheckForTesting(std::function<void()> check);

}  // namespace client

#endif  // EGRESS_CLIENT_UPLOAD_H_
