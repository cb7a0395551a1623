#include "cloud/trust_store.h"

#include "base/environment.h"

namespace cloud {
namespace {

std::string Getenv(const char* name) { return base::GetEnvironment(name).value_or(""); }

}  // namespace

void TrustStore::Apply(CURL* handle) const {
  if (!file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, file.c_str());
  if (!dir.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, dir.c_str());
  if (native) {
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
}

TrustStore FindTrustStore(std::string_view root) {
  TrustStore store;
  store.file = Getenv("SSL_CERT_FILE");
  store.dir = Getenv("SSL_CERT_DIR");
  if (!store.file.empty() || !store.dir.empty()) return store;
  return SystemTrustStore(root);
}

}  // namespace cloud
