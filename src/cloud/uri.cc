#include "cloud/uri.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "cloud/gateway.h"

namespace cloud {
namespace {

// The gateway host is kGatewayLabel "." Stack "." Domain "." kGatewayTopLabel;
// instances in the lab domain reach their own stack of the gateway.
constexpr std::string_view kGatewayLabel = "gateway";
constexpr std::string_view kGatewayTopLabel = "com";
constexpr std::string_view kLabDomain = "tolvanelab";

URI customer;  // written by Verify before any worker exists

// Splits an instance URL the way the address rules expect: a URL without a
// scheme, or without "//" after it, has no host part (host stays empty);
// otherwise the host part is the authority without user information and
// with its port, exactly as written. libcurl checks the authority, so a bad
// host or port is a parse error.
base::Error SplitURL(std::string_view url, std::string* scheme, std::string* host) {
  scheme->clear();
  host->clear();
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error::New("invalid control character in URL");
    }
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", ended
  // by ":"; anything else before the first ":" means there is none.
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < url.size(); i++) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) {
    std::string_view first = url.substr(0, url.find_first_of("/?#"));
    if (first.find(':') != std::string_view::npos) {
      return base::Error::New("first path segment in URL cannot contain colon");
    }
    return base::Error();
  }
  *scheme += base::AsciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) != "//") return base::Error();
  std::string_view authority = rest.substr(2, rest.find('/', 2) - 2);
  std::string_view host_part = authority;
  if (size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    host_part.remove_prefix(at + 1);
  }
  if (host_part.empty()) return base::Error();

  // Only the authority matters here, so only the authority is checked.
  std::string check = fmt::format("{}://{}/", *scheme, authority);
  CURLU* u = curl_url();
  if (!u) return base::Error::New("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, check.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Error::New(curl_url_strerror(rc));
  *host = host_part;
  return base::Error();
}

std::vector<std::string> SplitLabels(const std::string& host) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) return labels;
    start = dot + 1;
  }
}

}  // namespace

bool URI::Verify() {
  if (!parseURL()) return false;
  URI copy = *this;
  if (!copy.credentials()) return false;
  customer = *this;
  return true;
}

bool URI::parseURL() {
  std::string scheme, host;
  if (base::Error err = SplitURL(URL, &scheme, &host)) {
    base::LogErrorf("invalid cloud URL: {}", err.message());
    return false;
  }
  std::vector<std::string> labels = SplitLabels(host);
  if (labels.size() < 3 || std::find(labels.begin(), labels.end(), std::string()) != labels.end()) {
    base::LogInfo("Cloud URL not formatted correctly");
    return false;
  }
  if (scheme == "http") base::LogInfo("incorrect http scheme found, using https instead");
  Site = labels.front();
  Domain = labels[labels.size() - 2];
  Stack = "app";
  if (Domain == kLabDomain) Stack = labels[1] + ".service";
  Scheme = scheme;
  return true;
}

base::Error URI::call(std::string_view method, std::string_view route, std::string_view body,
                      std::string* response) const {
  response->clear();
  GatewayRequest request;
  request.method = method;
  request.host = fmt::format("{}.{}.{}.{}", kGatewayLabel, Stack, Domain, kGatewayTopLabel);
  request.url = fmt::format("https://{}/{}/tmi/v1/{}", request.host, Site, route);
  request.key = Key;
  request.body = body;

  CURLU* u = curl_url();
  if (!u) return base::Error::New("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Error::New(
        fmt::format("invalid gateway URL \"{}\": {}", request.url, curl_url_strerror(rc)));
  }
  // A line break in the key would start a header of its own.
  for (char c : Key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error::New("the cloud migration key contains a control character");
    }
  }

  GatewayResponse reply;
  if (base::Error err = GatewayRoundTrip(request, &reply)) return err;
  if (reply.status < 200 || reply.status > 299) {
    return base::Error::New(
        fmt::format("cloud service returned: {}: {}", reply.status, reply.body));
  }
  *response = std::move(reply.body);
  return base::Error();
}

const URI& Customer() { return customer; }

void SetCustomerForTesting(const URI& uri) { customer = uri; }

base::Error Start() {
  std::string reply;
  if (Customer().call("POST", "start", "", &reply)) {
    return base::Error::New("cloud failed to respond for start notice, please retry");
  }
  return base::Error();
}

base::Error Finish(std::string_view schema_script) {
  std::string reply;
  if (base::Error err = Customer().call("POST", "finish", schema_script, &reply)) {
    return base::Error::New(
        "cloud failed to respond for finish notice, please retry or contact support " +
        err.message());
  }
  return base::Error();
}

void Fail(std::string_view reason) {
  std::string reply;
  (void)Customer().call("POST", "fail", reason, &reply);
}

}  // namespace cloud
