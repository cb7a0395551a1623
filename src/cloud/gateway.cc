#include "cloud/gateway.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "cloud/http.h"

namespace cloud {
namespace {

std::atomic<long> deadline_ms{0};  // zero: kGatewayDeadline

std::chrono::milliseconds Deadline() {
  long ms = deadline_ms.load(std::memory_order_relaxed);
  return ms > 0 ? std::chrono::milliseconds(ms)
                : std::chrono::duration_cast<std::chrono::milliseconds>(kGatewayDeadline);
}

}  // namespace

void SetGatewayDeadlineForTesting(std::chrono::milliseconds deadline) {
  deadline_ms.store(static_cast<long>(deadline.count()), std::memory_order_relaxed);
}

base::Error GatewayRoundTrip(const GatewayRequest& request, GatewayResponse* response) {
  response->status = 0;
  response->body.clear();

  HttpRequest http;
  // Every method but GET sends the body; the gateway's routes take POST.
  http.method = request.method;
  http.url = request.url;
  http.https_only = true;
  http.deadline = Deadline();
  // "Name;" is libcurl's spelling of a header with an empty value; "Name:"
  // alone would drop it.
  http.headers = {request.key.empty() ? "x-key;" : "x-key: " + request.key, "User-Agent: egress"};
  if (const char* address = std::getenv("EGRESS_GATEWAY_ADDRESS"); address && *address) {
    http.connect_to = request.host + ":443:" + address;
  }
  http.body = request.method == "GET" ? std::string_view() : request.body;

  HttpResponse reply;
  if (base::Error err = HttpRoundTrip(http, &reply)) {
    return base::Error::New(
        fmt::format("{} \"{}\": {}", request.method, request.url, err.message()));
  }
  response->status = reply.status;
  response->body = std::move(reply.body);
  return base::Error();
}

}  // namespace cloud
