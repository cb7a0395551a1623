#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/trust_store.h"
#include "testing.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// A folder standing for "/" holding the given files (non-empty unless named
// with a trailing "!"), links ("path -> target") and folders (trailing "/").
class FakeRoot {
 public:
  explicit FakeRoot(const std::vector<std::string>& entries) {
    dir_ = fs::temp_directory_path() /
           ("egress-trust-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (std::string e : entries) {
      if (size_t arrow = e.find(" -> "); arrow != std::string::npos) {
        fs::path link = dir_.string() + e.substr(0, arrow);
        fs::create_directories(link.parent_path());
        fs::create_symlink(e.substr(arrow + 4), link);
      } else if (e.ends_with("/")) {
        fs::create_directories(dir_.string() + e);
      } else {
        bool empty = e.ends_with("!");
        if (empty) e.pop_back();
        fs::path file = dir_.string() + e;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << (empty ? "" : "-----BEGIN CERTIFICATE-----\n");
      }
    }
  }
  ~FakeRoot() { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

TEST(TrustStoreTest, SystemLayouts) {
  ScopedEnv no_file("SSL_CERT_FILE", nullptr);
  ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::string want_file, want_dir;  // relative to the root
  } cases[] = {
      {"Debian and Ubuntu",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/"},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"Fedora and RHEL",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      {"RHEL 7 and later, by the extracted bundle alone",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {"SUSE", {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs/"}, "/etc/ssl/ca-bundle.pem", ""},
      {"Alpine", {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem", ""},
      {"Debian's bundle before the others",
       {"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt"},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"a bundle reached through a link",
       {"/etc/ssl/cert.pem -> ../pki/bundle.pem", "/etc/pki/bundle.pem"},
       "/etc/ssl/cert.pem",
       ""},
      {"an empty bundle and a dangling link are passed over",
       {"/etc/ssl/certs/ca-certificates.crt!", "/etc/pki/tls/certs/ca-bundle.crt -> /nowhere",
        "/etc/ssl/ca-bundle.pem"},
       "/etc/ssl/ca-bundle.pem",
       ""},
      {"only a folder of certificates", {"/etc/pki/tls/certs/"}, "", "/etc/pki/tls/certs"},
      {"nothing at all", {}, "", ""},
  };
  for (const auto& c : cases) {
    FakeRoot root(c.entries);
    TrustStore store = FindTrustStore(root.path());
    EXPECT_EQ(store.file, c.want_file.empty() ? "" : root.path() + c.want_file) << c.name;
    EXPECT_EQ(store.dir, c.want_dir.empty() ? "" : root.path() + c.want_dir) << c.name;
  }
}

TEST(TrustStoreTest, EnvironmentOverridesTheSystem) {
  FakeRoot root({"/etc/ssl/certs/ca-certificates.crt"});
  {
    ScopedEnv file("SSL_CERT_FILE", "/opt/site/ca.pem");  // used as given, even if absent
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    TrustStore store = FindTrustStore(root.path());
    EXPECT_EQ(store.file, "/opt/site/ca.pem");
    EXPECT_EQ(store.dir, "");
    EXPECT_FALSE(store.native);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", "/opt/site/certs");
    TrustStore store = FindTrustStore(root.path());
    EXPECT_EQ(store.file, "");
    EXPECT_EQ(store.dir, "/opt/site/certs");
  }
}

}  // namespace
}  // namespace cloud
