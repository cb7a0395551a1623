#include "app/version.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <mariadb_version.h>
#include <mysql.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "app/process.h"
#include "egress_version.h"  // generated at build time

#ifndef EGRESS_RE2_VERSION
#define EGRESS_RE2_VERSION "unknown"  // RE2 has no version of its own to ask
#endif

namespace app {

std::string VersionReport() {
  std::string out = "egress " EGRESS_VERSION;
#if defined(EGRESS_PORTABLE)
  out += " (static)";
#endif
  out += "\n";
  auto line = [&out](std::string_view name, std::string_view version) {
    out += fmt::format("  {} {}\n", name, version);
  };
  line("libcurl", curl_version_info(CURLVERSION_NOW)->version);
  line("OpenSSL", OpenSSL_version(OPENSSL_FULL_VERSION_STRING));
  // The client library's own release; mysql_get_client_info() names the
  // server release it ships with.
  line("MariaDB Connector/C", MARIADB_PACKAGE_VERSION);
  line("RE2", EGRESS_RE2_VERSION);
  line("fmt",
       fmt::format("{}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100));
  line("nlohmann/json", fmt::format("{}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR,
                                    NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH));
  line("zlib", zlibVersion());
  const auto [runtime, runtime_version] = CRuntimeVersion();
  line(runtime, runtime_version);
  return out;
}

}  // namespace app
