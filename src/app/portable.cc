// Start-up of the release build (scripts/package.sh), which has every library
// linked in statically and must load nothing from the system it runs on: a
// shared object made for that system's C library or OpenSSL would not fit the
// copies linked in, and could crash egress or worse. So:
//  - name lookups use glibc's built-in "files" and "dns" services
//    (/etc/hosts, /etc/resolv.conf) whatever /etc/nsswitch.conf names, as any
//    other service is a shared object of the host's glibc;
//  - OpenSSL never reads the host's openssl.cnf, which may name providers or
//    engines to load;
//  - dlopen refuses (the link wraps it, see cmake/portable.cmake), so neither
//    the Connector/C (a server asking for a plugin that is not built in) nor
//    OpenSSL can reach for a shared object.
#include <openssl/crypto.h>

extern "C" {

// glibc's own override of nsswitch.conf for one database.
int __nss_configure_lookup(const char* db, const char* service_line);

void* __wrap_dlopen(const char*, int) { return nullptr; }

char* __wrap_dlerror() {
  static char message[] = "egress loads no shared objects (static build)";
  return message;
}

}  // extern "C"

namespace {

__attribute__((constructor)) void KeepToWhatIsLinkedIn() {
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
  __nss_configure_lookup("services", "files");
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace
