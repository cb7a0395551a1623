#include "cloud/ledger.h"

#include <utility>

namespace client {

void Ledger::Record(manifestUploadRecord record) {
  std::lock_guard lock(manifestMu);
  manifestUploads.push_back(std::move(record));
}

std::vector<manifestUploadRecord> Ledger::Records() const {
  std::lock_guard lock(manifestMu);
  return manifestUploads;
}

}  // namespace client
