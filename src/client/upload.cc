/*
 * Puts the export's objects into S3 and remembers which CSV parts got through. Both kinds of
 * upload run through putWithRetries, which checks the key, sends the data and waits between
 * failures; Upload then adds a ledger record, uploadBytesKey does not. The schema name is part of
 * each CSV key, so it has to be set before the first part and left alone while parts are in
 * flight.
 */
#include "client/upload.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/env.h"
#include "client/credentials.h"
#include "client/manifest_keys.h"
#include "client/uri.h"

namespace client {
namespace {

// Six attempts have five waits between them, so a failing upload sleeps 25 seconds in all.
constexpr int kAttempts = 6;
constexpr std::chrono::seconds kRetryWait{5};

std::mutex manifestMu;
std::string exportMySQLSchema;                      // GUARDED_BY(manifestMu)
std::vector<manifestUploadRecord> manifestUploads;  // GUARDED_BY(manifestMu)

// Built on first use, so it does not depend on the order in which static objects are initialised.
// No lock guards it.
std::function<void()>& refreshCheckOverride() {
  static std::function<void()> check;
  return check;
}

void refreshCheck() {
  if (auto& check = refreshCheckOverride()) {
    check();
    return;
  }
  Creds().refresh();
}

// Names from the source database make up the keys; none may lead outside its
// folder of the bucket. Such a key is refused at once: retrying cannot help.
base::Error checkKey(std::string_view folder, std::string_view key) {
  if (keyWithin(folder, key)) return base::Error();
  return base::Error::New(fmt::format("object key {} lies outside the folder {}", base::Quote(key),
                                      base::Quote(folder)));
}

// The retry loop of both uploads; |key_for_attempt| is asked afresh at each
// attempt.
template <typename KeyFn>
base::Error putWithRetries(std::string_view folder, KeyFn key_for_attempt, std::string_view data) {
  refreshCheck();
  base::Error err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string key = key_for_attempt();
    // Checked inside the loop because csvUploadKey reads the schema name again for each attempt,
    // while the folder was fixed before the first.
    if (base::Error bad = checkKey(folder, key)) return bad;
    err = S3().Upload(key, data);
    if (!err) return err;
    // No wait follows the last failure, since nothing would be tried after it.
    if (attempt == kAttempts - 1) break;
    base::GetEnv()->Sleep(kRetryWait);
    refreshCheck();
  }
  return err;
}

std::string currentSchema() {
  std::lock_guard lock(manifestMu);
  return exportMySQLSchema;
}

}  // namespace

void ResetManifestState() {
  std::lock_guard lock(manifestMu);
  manifestUploads.clear();
  exportMySQLSchema.clear();
}

void SetExportMySQLSchema(std::string_view schema) {
  std::lock_guard lock(manifestMu);
  exportMySQLSchema = schema;
}

void recordManifestCSVUpload(std::string_view table, int64_t part_index, int64_t byte_size) {
  std::lock_guard lock(manifestMu);
  manifestUploads.push_back({std::string(table), part_index, byte_size});
}

// One lock covers both copies, so the schema and the records belong to the same moment.
manifestState copyManifestState() {
  std::lock_guard lock(manifestMu);
  return {exportMySQLSchema, manifestUploads};
}

std::string csvUploadKey(std::string_view table, int64_t part_index) {
  return csvObjectKey(Customer().Site, currentSchema(), table, part_index);
}

base::Error Upload(std::string_view table, int64_t part_index, std::string_view body) {
  std::string folder = joinKey({Customer().Site, currentSchema()});
  base::Error err = putWithRetries(
      folder, [&] { return csvUploadKey(table, part_index); }, body);
  if (err) return err;
  recordManifestCSVUpload(table, part_index, static_cast<int64_t>(body.size()));
  return base::Error();
}

// The folder here is the whole site, so the key may lie outside the run's schema.
base::Error uploadBytesKey(std::string_view key, std::string_view data) {
  return putWithRetries(
      Customer().Site, [&] { return std::string(key); }, data);
}

void SetRefreshCheckForTesting(std::function<void()> check) {
  refreshCheckOverride() = std::move(check);
}

}  // namespace client
