#include <filesystem>
#include <string>
#include <system_error>

#include "cloud/trust_store.h"

namespace cloud {
namespace {

constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

constexpr const char* kFolders[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

}  // namespace

TrustStore SystemTrustStore(std::string_view root) {
  TrustStore store;
  std::error_code ec;
  for (const char* path : kBundles) {
    std::string candidate = std::string(root) + path;
    // A bundle that is a dangling link or empty is passed over.
    if (std::filesystem::is_regular_file(candidate, ec) &&
        std::filesystem::file_size(candidate, ec) > 0 && !ec) {
      store.file = candidate;
      return store;
    }
  }
  for (const char* path : kFolders) {
    std::string candidate = std::string(root) + path;
    if (std::filesystem::is_directory(candidate, ec)) {
      store.dir = candidate;
      return store;
    }
  }
  return store;
}

}  // namespace cloud
