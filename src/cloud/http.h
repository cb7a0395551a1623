// One HTTP round trip over libcurl: the only place that speaks HTTP, for the
// gateway calls and the S3 requests alike.
//
// SSL_CERT_FILE=path, read at every call, names the CA bundle to trust
// instead of the system's. TLS peers are always verified.
#ifndef EGRESS_CLOUD_HTTP_H_
#define EGRESS_CLOUD_HTTP_H_

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cloud {

// Wrapped by the error of a round trip that failed in a way another try may
// cure: no connection, a connection lost or reset, a deadline passed, a
// stall.
extern const base::Error ErrHttpTransient;
// Wrapped by the error of a round trip abandoned because no byte moved for
// its stall time-out; it wraps ErrHttpTransient.
extern const base::Error ErrHttpStalled;

struct HttpRequest {
  // GET and HEAD send no body; PUT sends |body| as a stream (rewound when
  // libcurl must send it again); POST and any other method send it whole.
  std::string method;
  std::string url;
  // Sent as given, "Name: value". No Content-Type or Expect header is added.
  std::vector<std::string> headers;
  std::string_view body;  // not owned; must outlive the call
  // "HOST:PORT:ADDRESS:PORT2": connect to ADDRESS:PORT2 for HOST:PORT; the URL,
  // the Host header and the name checked in the certificate stay HOST's.
  std::string connect_to;
  bool https_only = false;
  // Over the whole round trip, connecting included; zero for none.
  std::chrono::milliseconds deadline{0};
  // Abandons the round trip when no byte has been sent or received for this
  // long (a peer that stopped reading or answering); zero for never.
  std::chrono::milliseconds stall_timeout{0};
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; of the final reply
  std::string body;                            // read to its end
};

// Connecting may take at most this long, whatever the request's deadline.
inline constexpr std::chrono::seconds kHttpConnectTimeout{30};

// Performs one round trip. A transport failure is an error whose text is
// libcurl's explanation (or "no data moved for D" after a stall), without the
// method or URL, which the caller adds; any HTTP status is a response, not an
// error. Safe for concurrent callers: they share DNS answers and TLS
// sessions, and reuse each other's idle connections, never a busy one.
base::Error HttpRoundTrip(const HttpRequest& request, HttpResponse* response);

}  // namespace cloud

#endif  // EGRESS_CLOUD_HTTP_H_
