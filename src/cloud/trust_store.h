// Where the HTTPS clients find the certificate authorities they trust.
//
// SSL_CERT_FILE names a CA bundle and SSL_CERT_DIR a folder of hashed
// certificates; either one set is used as given, on every system. Otherwise
// the system's own store (trust_store_posix.cc, trust_store_windows.cc):
//
// On Linux, the system's bundle, wherever the distribution keeps it, as
// other portable tools look for it (the release build has no compiled-in
// default that would fit every system):
//   /etc/ssl/certs/ca-certificates.crt                 Debian, Ubuntu, Alpine, Arch, Gentoo
//   /etc/pki/tls/certs/ca-bundle.crt                   Fedora, RHEL
//   /etc/ssl/ca-bundle.pem                             openSUSE, SLES
//   /etc/pki/tls/cacert.pem                            OpenELEC
//   /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem  CentOS, RHEL 7 and later
//   /etc/ssl/cert.pem                                  Alpine
// and, when none of them is there, the first folder of /etc/ssl/certs and
// /etc/pki/tls/certs that exists.
//
// On Windows, the Windows certificate store (libcurl's native CA option),
// where a customer's TLS-inspecting proxy has its root.
#ifndef EGRESS_CLOUD_TRUST_STORE_H_
#define EGRESS_CLOUD_TRUST_STORE_H_

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace cloud {

struct TrustStore {
  std::string file;     // a CA bundle, or empty
  std::string dir;      // a folder of hashed certificates, or empty
  bool native = false;  // the system's certificate store (Windows)

  // Sets them on |handle|; with none set the handle keeps libcurl's own
  // default.
  void Apply(CURL* handle) const;
};

// Looks the store up now (the environment first). |root| stands for "/" in
// the system paths, for tests.
TrustStore FindTrustStore(std::string_view root = "");

// The system's own store, when the environment names none. |root| as above.
TrustStore SystemTrustStore(std::string_view root);

}  // namespace cloud

#endif  // EGRESS_CLOUD_TRUST_STORE_H_
