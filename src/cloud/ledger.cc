/*
 * Readers get a snapshot copied under the lock, so they can iterate it while other threads append.
 */
#include "cloud/ledger.h"

#include <utility>

namespace cloud {

void Ledger::Record(ManifestUploadRecord record) {
  std::lock_guard lock(manifestMu);
  manifestUploads.push_back(std::move(record));
}

std::vector<ManifestUploadRecord> Ledger::Records() const {
  std::lock_guard lock(manifestMu);
  return manifestUploads;
}

}  // namespace cloud
