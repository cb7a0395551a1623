// The HTTPS client that every call to the cloud migration gateway goes
// through: libcurl, TLS always verified, one deadline over the whole call.
//
// Two process-environment settings are read at every call:
//   EGRESS_GATEWAY_ADDRESS=host:port  connect there instead of the gateway
//       host's own address; the URL, the Host header and the name checked in
//       the server's certificate stay the gateway's (a local gateway, or a
//       test emulator, serving the real names).
//   SSL_CERT_FILE=path  the CA bundle to trust instead of the system's.
#ifndef EGRESS_CLOUD_GATEWAY_H_
#define EGRESS_CLOUD_GATEWAY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cloud {

// Covers connecting, sending, waiting for the answer and reading its body.
inline constexpr std::chrono::seconds kGatewayDeadline{30};

struct GatewayRequest {
  std::string method;     // "GET" sends no body; any other method sends |body|
  std::string host;       // the gateway host named in |url|
  std::string url;        // https only
  std::string key;        // sent as x-key; never logged or put in an error
  std::string_view body;  // not owned; may be empty
};

struct GatewayResponse {
  long status = 0;
  std::string body;  // always read to its end
};

// Performs one request. A transport failure (including the deadline) is an
// error naming the method and URL; any HTTP status is a response, not an
// error. Safe for concurrent callers: they share DNS and TLS session caches,
// and reuse each other's idle connections, never a busy one.
base::Error GatewayRoundTrip(const GatewayRequest& request, GatewayResponse* response);

// Replaces the deadline (zero restores kGatewayDeadline), so that a test can
// watch it expire without waiting half a minute. Call while no request runs.
void SetGatewayDeadlineForTesting(std::chrono::milliseconds deadline);

}  // namespace cloud

#endif  // EGRESS_CLOUD_GATEWAY_H_
