// For tests: routes this process's gateway calls to the test stack's gateway
// emulator (tools/gateway_emulator), and steers and inspects it through its
// control API. Header-only, so that any test binary can use it.
#ifndef EGRESS_TESTS_GATEWAY_TESTING_H_
#define EGRESS_TESTS_GATEWAY_TESTING_H_

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/uri.h"
#include "environment.h"
#include "testing.h"

namespace cloud::testing {

// Points EGRESS_GATEWAY_ADDRESS and SSL_CERT_FILE at the emulator and the
// test CA (from the stack's EGRESS_TEST_GATEWAY_ADDRESS and
// EGRESS_TEST_CA_FILE). Call before any thread makes a gateway call. False
// when the stack's settings are missing.
inline bool UseTestGateway() {
  // Copies: a change to the environment may free what std::getenv returned
  // (Windows' C runtime does).
  const std::string address = testing_support::Getenv("EGRESS_TEST_GATEWAY_ADDRESS");
  const std::string ca = testing_support::Getenv("EGRESS_TEST_CA_FILE");
  if (address.empty() || ca.empty()) return false;
  testing_support::SetVariable("EGRESS_GATEWAY_ADDRESS", address.c_str());
  testing_support::SetVariable("SSL_CERT_FILE", ca.c_str());
  return true;
}

// A site name no other test uses: |prefix| and random hex, valid as a host
// label. The emulator keeps its state per site.
inline std::string UniqueSite(std::string_view prefix) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{}{:012x}", prefix, rng() & 0xffffffffffffULL);
}

// The instance URL of |site| whose gateway host is one the emulator's
// certificate names: gateway.app.acme.com.
inline std::string InstanceURL(std::string_view site) {
  return fmt::format("https://{}.acme.com", site);
}

// An instance as a front end fills it: URL and key only.
inline URI NewURI(std::string url, std::string key = "") {
  URI uri;
  uri.URL = std::move(url);
  uri.Key = std::move(key);
  return uri;
}

// The emulator's default key.
inline constexpr std::string_view kTestKey = "test-key";

struct GatewayCall {
  std::string method;
  std::string host;
  std::string route;
  std::optional<std::string> key;
  std::optional<std::string> content_type;
  std::string body;
};

class GatewayEmulator {
 public:
  // Uses EGRESS_TEST_GATEWAY_CONTROL (http://host:port).
  GatewayEmulator() {
    const char* c = std::getenv("EGRESS_TEST_GATEWAY_CONTROL");
    control_ = c ? c : "";
  }
  bool available() const { return !control_.empty(); }

  base::Error SetKey(std::string_view site, std::string_view key) {
    return Post(fmt::format("/sites/{}/key", site), key);
  }
  // "absent", "null", or whole seconds from now.
  base::Error SetExpiry(std::string_view site, std::string_view expiry) {
    return Post(fmt::format("/sites/{}/expiry", site), expiry);
  }
  // Overrides the answer of |route|: |route_override| is JSON,
  // {"status": N, "body": "...", "delay_ms": N}, any subset.
  base::Error SetRoute(std::string_view site, std::string_view route,
                       std::string_view route_override) {
    return Post(fmt::format("/sites/{}/routes/{}", site, route), route_override);
  }
  // "per-call": every credentials reply holds a new session token; "fixed".
  base::Error SetToken(std::string_view site, std::string_view mode) {
    return Post(fmt::format("/sites/{}/token", site), mode);
  }
  base::Error Reset(std::string_view site) {
    return Post(fmt::format("/sites/{}/reset", site), "");
  }

  base::Error Calls(std::string_view site, std::vector<GatewayCall>* calls) {
    calls->clear();
    std::string body;
    if (base::Error err = Do("GET", fmt::format("/sites/{}/calls", site), "", &body)) return err;
    nlohmann::json list = nlohmann::json::parse(body, nullptr, false);
    if (!list.is_array()) return base::Error::New("emulator: calls are not a JSON array");
    for (const auto& c : list) {
      GatewayCall call;
      call.method = c.value("method", "");
      call.host = c.value("host", "");
      call.route = c.value("route", "");
      if (c.contains("key") && c["key"].is_string()) call.key = c["key"].get<std::string>();
      if (c.contains("content_type") && c["content_type"].is_string()) {
        call.content_type = c["content_type"].get<std::string>();
      }
      call.body = c.value("body", "");
      calls->push_back(std::move(call));
    }
    return base::Error();
  }

 private:
  base::Error Post(const std::string& path, std::string_view body) {
    std::string reply;
    return Do("POST", path, body, &reply);
  }

  base::Error Do(std::string_view method, const std::string& path, std::string_view body,
                 std::string* reply) {
    if (control_.empty()) return base::Error::New("EGRESS_TEST_GATEWAY_CONTROL is not set");
    CURL* h = curl_easy_init();
    std::string url = control_ + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
          static_cast<std::string*>(out)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      return base::Error::New(fmt::format("emulator {}: {}", url, curl_easy_strerror(rc)));
    }
    if (status < 200 || status > 299) {
      return base::Error::New(fmt::format("emulator {}: {}: {}", url, status, *reply));
    }
    return base::Error();
  }

  std::string control_;
};

}  // namespace cloud::testing

#endif  // EGRESS_TESTS_GATEWAY_TESTING_H_
