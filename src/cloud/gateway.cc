#include "cloud/gateway.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "cloud/trust_store.h"

namespace client {
namespace {

std::atomic<long> deadline_ms{0};  // zero: kGatewayDeadline

long DeadlineMillis() {
  long ms = deadline_ms.load(std::memory_order_relaxed);
  return ms > 0
             ? ms
             : static_cast<long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(kGatewayDeadline).count());
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Implementation details: libcurl forbids sharing one connection cache
// between threads, so each call borrows an easy handle (with the connections
// it keeps alive) from a free list and returns it afterwards; a handle is only
// ever used by one call at a time. DNS answers and TLS sessions are shared
// through a share object under one mutex per kind of data.
class HTTPSClient {
 public:
  static HTTPSClient& Shared() {
    static HTTPSClient* client = new HTTPSClient;  // lives as long as the process
    return *client;
  }

  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* h) {
    curl_easy_reset(h);  // keeps the live connections and caches
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  CURLSH* share() const { return share_; }

 private:
  static constexpr size_t kMaxIdle = 16;

  HTTPSClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HTTPSClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HTTPSClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HTTPSClient*>(self)->share_mu_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HTTPSClient*>(self)->share_mu_[data].unlock();
  }

  CURLSH* share_;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& item) { list = curl_slist_append(list, item.c_str()); }
};

}  // namespace

void SetGatewayDeadlineForTesting(std::chrono::milliseconds deadline) {
  deadline_ms.store(static_cast<long>(deadline.count()), std::memory_order_relaxed);
}

base::Error GatewayRoundTrip(const GatewayRequest& request, GatewayResponse* response) {
  response->status = 0;
  response->body.clear();

  HTTPSClient& client = HTTPSClient::Shared();
  CURL* h = client.Acquire();
  if (!h)
    return base::Error::New(
        fmt::format("{} \"{}\": cannot start a request", request.method, request.url));

  SList headers;
  // "Name;" is libcurl's spelling of a header with an empty value; "Name:"
  // alone would drop it.
  headers.Add(request.key.empty() ? "x-key;" : "x-key: " + request.key);
  headers.Add("Content-Type:");  // declare none, not curl's form type
  headers.Add("Expect:");        // send large bodies straight away
  SList connect_to;
  if (std::string address = Getenv("EGRESS_GATEWAY_ADDRESS"); !address.empty()) {
    connect_to.Add(request.host + ":443:" + address);
  }
  const TrustStore trust = FindTrustStore();
  char errbuf[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(h, CURLOPT_SHARE, client.share());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, DeadlineMillis());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  trust.Apply(h);
  if (connect_to.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "egress");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response->body);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response->status);
  client.Release(h);
  if (rc != CURLE_OK) {
    response->body.clear();
    return base::Error::New(fmt::format("{} \"{}\": {}", request.method, request.url,
                                        errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  return base::Error();
}

}  // namespace client
