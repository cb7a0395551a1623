#include "cloud/trust_store.h"

namespace cloud {

// The certificates of the Windows store are handed to OpenSSL by libcurl
// (CURLSSLOPT_NATIVE_CA): the roots Windows trusts, a company's own among
// them, with no bundle file to keep up to date.
TrustStore SystemTrustStore(std::string_view) {
  TrustStore store;
  store.native = true;
  return store;
}

}  // namespace cloud
