#include "cloud/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/duration.h"
#include "base/strings.h"
#include "cloud/tls_gather.h"
#include "cloud/trust_store.h"

namespace cloud {

const base::Error ErrHttpTransient = base::Error::New("transient HTTP failure");
const base::Error ErrHttpStalled = base::Error::Wrap("stalled", ErrHttpTransient);

namespace {

// Bodies of megabytes: a larger buffer than curl's 64 KiB means fewer reads
// and sends. Every upload thread keeps one, so 1 MiB (32 MiB in all) bought
// no CPU that could be measured.
constexpr long kUploadBufferSize = 256L << 10;

// Implementation details: libcurl forbids sharing one connection cache
// between threads, so each round trip borrows an easy handle (with the
// connections it keeps alive) from a free list and returns it afterwards; a
// handle is only ever used by one call at a time. DNS answers and TLS
// sessions are shared through a share object under one mutex per kind of
// data.
class HandlePool {
 public:
  static HandlePool& Shared() {
    static HandlePool* pool = new HandlePool;  // lives as long as the process
    return *pool;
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
  // Enough for every upload in flight to find its connection again.
  static constexpr size_t kMaxIdle = 64;

  HandlePool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HandlePool*>(self)->share_mu_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HandlePool*>(self)->share_mu_[data].unlock();
  }

  CURLSH* share_;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& item) { list = curl_slist_append(list, item.c_str()); }
};

// Over TLS the body's records are gathered into large writes, all but the
// last ones: at most this much goes in a final pass of its own, disarmed, so
// that nothing is held when libcurl turns to wait for the answer.
constexpr size_t kUngatheredTail = 16 << 10;

struct BodyReader {
  std::string_view data;
  size_t pos = 0;
  CURL* handle = nullptr;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  size_t left = reader->data.size() - reader->pos;
  size_t n = std::min(size * count, left);
  if (TlsGather* gather = GatherUnder(reader->handle)) {
    bool last = left <= kUngatheredTail;
    if (!last) n = std::min(n, left - kUngatheredTail);
    ArmGather(gather, !last);
  }
  std::copy_n(reader->data.data() + reader->pos, n, buffer);
  reader->pos += n;
  return n;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<BodyReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > reader->data.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  reader->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a 100 Continue, say)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    (*headers)[base::AsciiLower(Trim(line.substr(0, colon)))] =
        std::string(Trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Watches that bytes keep moving: libcurl reports progress at least once a
// second, also while nothing moves.
struct StallWatch {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last_move;
  curl_off_t moved = -1;
  bool stalled = false;
};

int WatchProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<StallWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  if (down + up != watch->moved) {
    watch->moved = down + up;
    watch->last_move = now;
    return 0;
  }
  if (now - watch->last_move < watch->limit) return 0;
  watch->stalled = true;
  return 1;  // aborts the transfer
}

// Failures of the transport that another try may cure.
bool Transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Error HttpRoundTrip(const HttpRequest& request, HttpResponse* response) {
  *response = HttpResponse();
  HandlePool& pool = HandlePool::Shared();
  CURL* h = pool.Acquire();
  if (!h) return base::Error::New("cannot start a request");

  SList headers;
  for (const std::string& header : request.headers) headers.Add(header);
  headers.Add("Expect:");        // send bodies straight away, no 100-continue round trip
  headers.Add("Content-Type:");  // declare none, not curl's form type
  SList connect_to;
  if (!request.connect_to.empty()) connect_to.Add(request.connect_to);
  const TrustStore trust = FindTrustStore();
  char errbuf[CURL_ERROR_SIZE] = "";
  BodyReader reader{request.body, 0, h};
  StallWatch watch{request.stall_timeout, std::chrono::steady_clock::now()};

  curl_easy_setopt(h, CURLOPT_SHARE, pool.share());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // object keys may hold "../"
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kHttpConnectTimeout.count()));
  if (request.deadline.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  }
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &WatchProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  trust.Apply(h);
  if (connect_to.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response->body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response->headers);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &reader);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &reader);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A DELETE without a body sends none; any other method sends its body.
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response->status);
  pool.Release(h);
  if (rc == CURLE_OK) return base::Error();

  response->status = 0;
  response->body.clear();
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
    return base::Error::Wrap(
        fmt::format("no data moved for {}", base::FormatDuration(request.stall_timeout)),
        ErrHttpStalled);
  }
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (Transient(rc)) return base::Error::Wrap(std::move(text), ErrHttpTransient);
  return base::Error::New(std::move(text));
}

}  // namespace cloud
