// The cloud instance URL as the operator pastes it: any text is split into
// site, domain and stack or refused, without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "cloud/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::LogCapture quiet;  // refusals are logged
  cloud::URI uri;
  uri.URL.assign(reinterpret_cast<const char*>(data), size);
  if (uri.parseURL() && (uri.Site.empty() || uri.Domain.empty() || uri.Stack.empty())) {
    std::abort();
  }
  return 0;
}
