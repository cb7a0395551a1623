// s3sink: a local S3 endpoint for benchmarks that accepts uploads and throws
// the bodies away, so that the uploader, not the store, is what gets measured.
//
// Serves plain HTTP/1.1 (keep-alive, Content-Length or chunked bodies,
// Expect: 100-continue), path-style (/BUCKET/KEY), any bucket, no signature
// check:
//   PUT    /B/K                          PutObject
//   POST   /B/K?uploads                  CreateMultipartUpload
//   PUT    /B/K?partNumber=N&uploadId=U  UploadPart
//   POST   /B/K?uploadId=U               CompleteMultipartUpload
//   DELETE /B/K?uploadId=U               AbortMultipartUpload
//   HEAD   /B/K                          HeadObject (size and ETag of a stored object)
//   GET    /B?list-type=2[&prefix=P]     ListObjectsV2, one page, no bodies
//   PUT    /B, HEAD /B                   bucket calls, always 200
//   GET    /_sink/stats                  JSON counters
// Only the size and ETag of each completed object are kept. The ETag is the
// hex of the request's Content-MD5 when it sent one (multipart: a counter
// with "-N"), else a counter: the sink never hashes a body, unless --md5
// asks it to give S3's ETags (the MD5 of a put's body; the MD5 of the parts'
// MD5s and "-N" for a multipart upload), for a run that compares its parts
// with the objects a first run left.
//
// With --log FILE, every completed object appends one line
//   UNIX_NANOSECONDS BYTES BUCKET/KEY
// at the moment its last byte arrived, so a benchmark can time the parts of a
// table as they land.
//
// --port 0 lets the system choose a free port; --port-file FILE then receives
// it (written once listening).
//
// With --tls-cert FILE --tls-key FILE it serves HTTPS instead (OpenSSL, TLS
// 1.2 or later), so that a client's cost per GB over TLS can be measured.
//
// One thread per connection, bodies read 1 MiB at a time: a small, cheap
// server (an HTTP library reading 4 KiB at a time cost the sink about 1.7
// CPU seconds per GB, a noticeable share of a 2-core machine).
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/listen.h"

namespace {

// What Find and List hand back. Complete replaces the whole value when a key is written again, so
// size and etag are from the same write.
struct Object {
  uint64_t size = 0;
  std::string etag;  // with the quotes
};

// An open multipart upload, from Create until Take removes it. AddPart grows the totals, and the
// entry stays out of Find and List until the handler passes it to Complete.
struct Upload {
  std::string bucket_key;
  uint64_t bytes = 0;
  int parts = 0;
  // Keyed by part number, so walking the map gives part order whatever order the parts arrived in.
  std::map<int, std::string> md5s;  // with --md5: each part's, binary
};

// The state shared by the connection threads. Methods that touch the maps or plain counters take
// mu_ themselves and return copies, so no caller holds a reference into a map after the lock is
// released.
class Sink {
 public:
  explicit Sink(FILE* log) : log_(log) {}

  // Records a finished object, from a plain put or a completed multipart upload. The clock is read
  // before the lock is taken, so time spent waiting for other threads does not shift the logged
  // moment.
  void Complete(const std::string& bucket_key, uint64_t size, std::string etag) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::lock_guard<std::mutex> lock(mu_);
    objects_[bucket_key] = Object{size, std::move(etag)};
    objects_completed_++;
    bytes_completed_ += size;
    if (log_) {
      std::fprintf(log_, "%lld %llu %s\n", ns, static_cast<unsigned long long>(size),
                   bucket_key.c_str());
      // Flushed under the lock, so a program following the log sees whole lines at once.
      std::fflush(log_);
    }
  }

  // Ids are "u1", "u2" and so on. The counter is only touched under mu_, so two uploads cannot
  // share one, even for the same key.
  std::string Create(const std::string& bucket_key) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string id = "u" + std::to_string(++next_id_);
    uploads_[id] = Upload{bucket_key, 0, 0};
    return id;
  }

  // Adds a part's size to the running total. md5 is empty unless bodies are hashed, and then md5s
  // stays empty while parts grows, which is how the completing handler tells the two modes apart.
  bool AddPart(const std::string& id, uint64_t bytes, int number, std::string md5) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return false;
    it->second.bytes += bytes;
    it->second.parts++;
    if (!md5.empty()) it->second.md5s[number] = std::move(md5);
    return true;
  }

  // Removes the upload; false when there is none under |id|.
  bool Take(const std::string& id, Upload* out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return false;
    if (out) *out = it->second;
    uploads_.erase(it);
    return true;
  }

  bool Find(const std::string& bucket_key, Object* out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(bucket_key);
    if (it == objects_.end()) return false;
    *out = it->second;
    return true;
  }

  // Map keys are sorted, so those sharing a prefix are adjacent: the scan starts at the first key
  // not below the prefix and stops at the first that does not begin with it. The caller builds its
  // XML from the copy without holding the lock.
  std::map<std::string, Object> List(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, Object> out;
    for (auto it = objects_.lower_bound(prefix);
         it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      out.insert(*it);
    }
    return out;
  }

  // The objects figure counts completions, so writing one key twice adds two, while open_uploads
  // is the current size of the map. The buffer holds four 20-digit numbers and the text with room
  // to spare.
  std::string Stats() {
    std::lock_guard<std::mutex> lock(mu_);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"objects\": %llu, \"bytes\": %llu, \"received_bytes\": %llu, "
                  "\"open_uploads\": %zu}\n",
                  static_cast<unsigned long long>(objects_completed_),
                  static_cast<unsigned long long>(bytes_completed_),
                  static_cast<unsigned long long>(received_.load()), uploads_.size());
    return buf;
  }

  // The quotes are part of the value, as in "sink-1". The atomic increment gives each call its own
  // number without taking mu_.
  std::string NextETag() { return "\"sink-" + std::to_string(++etag_counter_) + "\""; }

  bool md5 = false;  // hash bodies for S3's ETags; set before serving
  // Called for each body read to its end, so received_bytes includes parts whose upload is still
  // open, unlike the bytes figure.
  void CountReceived(uint64_t n) { received_ += n; }

 private:
  FILE* log_;
  std::mutex mu_;  // guards everything below but the atomics
  std::map<std::string, Object> objects_;
  std::map<std::string, Upload> uploads_;
  uint64_t next_id_ = 0;
  uint64_t objects_completed_ = 0;
  uint64_t bytes_completed_ = 0;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> etag_counter_{0};
};

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Bytes are taken as unsigned so that the shift gives an index from 0 to 15; a signed 0xAF would
// be negative. 0xAF becomes "af".
std::string Hex(std::string_view binary) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : binary) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The hex of a base64 Content-MD5 value; empty when it is not 16 bytes.
std::string MD5Hex(std::string_view b64) {
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // A bit queue: each character pushes 6 bits in at the bottom, and whenever 8 or more are waiting
  // the oldest 8 leave as a byte. For "QUI" the values are 16, 20 and 8: after U, 12 bits wait and
  // 1044 >> 4 gives 65; after I, 10 wait and 66824 >> 2, masked, gives 66. Older bits that shift
  // off the top of acc have already been used.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return "";
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A 16-byte digest is 22 characters and two '='; the 4 bits left over are dropped. An empty
  // result makes the caller fall back to a counter ETag.
  if (bytes.size() != 16) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Returns -1 for anything but a hex digit, which PercentDecode uses to test for a valid escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands. '+' means a space in a query but
// is an ordinary character in a path: "a%2Fb+c" gives "a/b c" with plus_is_space and "a/b+c"
// without.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
        HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// One parsed request head, filled by ReadHead. A path without a second slash leaves key empty,
// which marks a bucket call.
struct Request {
  std::string method;
  std::string bucket;
  std::string key;
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  bool keep_alive = true;

  // Tells a bare parameter such as "?uploads", stored with an empty value, from one that is
  // absent; Param returns "" for both.
  bool Has(const std::string& param) const { return query.count(param) != 0; }
  std::string Param(const std::string& param) const {
    auto it = query.find(param);
    return it == query.end() ? "" : it->second;
  }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Filled by Handle and sent by WriteResponse. As constructed it is a 200 with an empty body, so a
// handler branch that simply returns has answered with success.
struct Response {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  bool head = false;  // a reply to HEAD: Content-Length as set, no body

  // The text goes in as markup, so callers must escape any names or values they put into it.
  void Xml(std::string text) {
    headers["Content-Type"] = "application/xml";
    body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::move(text);
  }
  // Escapes message but not s3_code, so the code has to be plain text without markup characters.
  void Error(int code, std::string_view s3_code, std::string_view message) {
    status = code;
    Xml("<Error><Code>" + std::string(s3_code) + "</Code><Message>" + XmlEscape(message) +
        "</Message></Error>");
  }
};

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

// One client connection: reads requests, discards bodies, answers. With
// |tls| (a server context) it speaks TLS on the socket.
class Connection {
 public:
  // Takes over fd and closes it in the destructor. The TLS context is shared by all connections,
  // while each gets its own SSL object from it.
  Connection(int fd, Sink* sink, SSL_CTX* tls)
      : fd_(fd), sink_(sink), buf_(new char[kBufSize]), ssl_(tls ? SSL_new(tls) : nullptr) {}
  ~Connection() {
    if (ssl_) {
      // Must come before close, since the TLS closing message still goes out over the socket.
      // SSL_free leaves the descriptor open because it was attached with SSL_set_fd.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }

  // Runs requests one after another until the client closes, a read or write fails, or keep-alive
  // is off. The body is read to its end before the answer is chosen, even for a request that gets
  // an error, because the next request head starts right after it in the stream.
  void Serve() {
    if (ssl_) {
      SSL_set_fd(ssl_, fd_);
      if (SSL_accept(ssl_) != 1) {
        ERR_clear_error();
        return;
      }
    }
    for (;;) {
      Request req;
      if (!ReadHead(&req)) return;
      Response res;
      uint64_t body_bytes = 0;
      // Must be sent before ReadBody: a client that asked for it may hold back the body until it
      // arrives.
      if (req.Header("expect") == "100-continue" &&
          !WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(nullptr, EVP_MD_CTX_free);
      if (sink_->md5 && req.method == "PUT") {
        hash.reset(EVP_MD_CTX_new());
        EVP_DigestInit_ex(hash.get(), EVP_md5(), nullptr);
      }
      // Skip feeds body bytes to this borrowed pointer. It is cleared after the body, since the
      // context it points to is freed at the end of this round of the loop.
      hash_ = hash.get();
      if (!ReadBody(req, &body_bytes)) return;
      hash_ = nullptr;
      // Cleared for each request, so that a digest from an earlier put on the same connection
      // cannot end up in this one's ETag.
      body_md5_.clear();
      if (hash) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(hash.get(), out, &n);
        body_md5_.assign(reinterpret_cast<const char*>(out), n);
      }
      sink_->CountReceived(body_bytes);
      Handle(req, body_bytes, &res);
      if (!WriteResponse(req, res)) return;
      if (!req.keep_alive) return;
    }
  }

 private:
  static constexpr size_t kBufSize = 1 << 20;

  // Bytes in buf_[begin_, end_) are read but not yet used.
  bool Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == kBufSize) {
      if (begin_ == 0) return false;  // a head larger than the buffer
      // Reached only when there is no room at the end. With begin_ at 900000 and end_ at 1048576,
      // the 148576 unused bytes move to the front and 900000 become free.
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      ssize_t n = Receive(buf_.get() + end_, kBufSize - end_);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Reads one line ending in CRLF (or LF), without it.
  bool ReadLine(std::string* line) {
    for (;;) {
      // The view is rebuilt after each Fill, because Fill may move the bytes and change both
      // offsets.
      std::string_view have(buf_.get() + begin_, end_ - begin_);
      size_t nl = have.find('\n');
      if (nl != std::string_view::npos) {
        std::string_view l = have.substr(0, nl);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line->assign(l);
        begin_ += nl + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Parses the request line and headers, leaving begin_ at the first body byte. False ends the
  // connection without an answer.
  bool ReadHead(Request* req) {
    std::string line;
    do {
      if (!ReadLine(&line)) return false;
    } while (line.empty());  // stray CRLF between requests
    // The target lies between the first and last space. In "PUT /b/k HTTP/1.1" these are at 3 and
    // 8, so the target is the 4 characters from 4: "/b/k".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req->method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    req->keep_alive = version != "HTTP/1.0";
    // The target is split at '?', '&' and '=' before decoding, so an escaped one, such as %26 in a
    // prefix, stays part of its value.
    size_t q = target.find('?');
    std::string path = PercentDecode(std::string_view(target).substr(0, q), false);
    if (q != std::string::npos) {
      std::string_view query = std::string_view(target).substr(q + 1);
      while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        std::string name = PercentDecode(pair.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
        // A repeated parameter keeps its last value, and so does a repeated header below.
        req->query[name] = value;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    std::string_view p = path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // Only the first slash separates bucket from key: "/b/a/c" gives bucket "b" and key "a/c".
    size_t slash = p.find('/');
    req->bucket = std::string(p.substr(0, slash));
    req->key = slash == std::string_view::npos ? "" : std::string(p.substr(slash + 1));
    for (;;) {
      if (!ReadLine(&line)) return false;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      req->headers[Lower(Trim(std::string_view(line).substr(0, colon)))] =
          std::string(Trim(std::string_view(line).substr(colon + 1)));
    }
    // Overrides the default set from the version: HTTP/1.0 closes unless the client asks to keep
    // the connection, later versions keep it unless told to close.
    if (Lower(req->Header("connection")) == "close") req->keep_alive = false;
    if (Lower(req->Header("connection")) == "keep-alive") req->keep_alive = true;
    return true;
  }

  // Skips |n| body bytes.
  bool Skip(uint64_t n) {
    while (n > 0) {
      if (begin_ == end_ && !Fill()) return false;
      uint64_t take = std::min<uint64_t>(n, end_ - begin_);
      if (hash_ != nullptr) EVP_DigestUpdate(hash_, buf_.get() + begin_, take);
      begin_ += take;
      n -= take;
    }
    return true;
  }

  // Chunked encoding is checked first, so a Content-Length sent with it is not used. The caller
  // sets *bytes to 0 beforehand, as the chunked path adds to it.
  bool ReadBody(const Request& req, uint64_t* bytes) {
    if (Lower(req.Header("transfer-encoding")).find("chunked") != std::string::npos) {
      std::string line;
      for (;;) {
        if (!ReadLine(&line)) return false;
        // Parsing stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=y" is 26 bytes.
        uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          do {  // trailers up to the empty line
            if (!ReadLine(&line)) return false;
          } while (!line.empty());
          return true;
        }
        // The ReadLine takes the line end that follows each chunk's data. Chunk framing goes
        // through ReadLine and data through Skip, so only data reaches the hash.
        if (!Skip(size) || !ReadLine(&line)) return false;
        *bytes += size;
      }
    }
    std::string length = req.Header("content-length");
    // With neither header the request has no body, and the next bytes belong to the next request.
    if (length.empty()) return true;
    uint64_t n = std::strtoull(length.c_str(), nullptr, 10);
    *bytes = n;
    return Skip(n);
  }

  ssize_t Receive(char* into, size_t size) {
    if (!ssl_) return recv(fd_, into, size, 0);
    // SSL_read takes an int length, hence the clamp.
    int n = SSL_read(ssl_, into, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (n <= 0) {
      ERR_clear_error();
      // Returning 0 rather than a negative value also keeps Fill from consulting errno, which need
      // not belong to this call.
      return 0;  // closed or failed: the connection ends either way
    }
    return n;
  }

  ssize_t Send(std::string_view data) {
    // A client that has gone away makes this return an error instead of raising SIGPIPE.
    if (!ssl_) return send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
    if (n <= 0) {
      ERR_clear_error();
      return 0;
    }
    return n;
  }

  // Send may accept only part of the data, so the loop drops what was taken and sends the rest.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = Send(data);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Headers and body go out as one string, so a small reply needs one send.
  bool WriteResponse(const Request& req, const Response& res) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    // A HEAD reply carries the length its handler set, the stored object's size, which a second
    // header of 0 would contradict. A 204 must not have a Content-Length at all.
    if (!res.head && res.status != 204) {
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    out += req.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!res.head) out += res.body;
    return WriteAll(out);
  }

  // Picks the operation from method, key and query; the first match wins. The stats path is tested
  // first because it has the same shape as a GET of an object.
  void Handle(const Request& req, uint64_t body_bytes, Response* res) {
    const std::string bucket_key = req.bucket + "/" + req.key;
    if (req.method == "GET" && req.bucket == "_sink" && req.key == "stats") {
      res->headers["Content-Type"] = "application/json";
      res->body = sink_->Stats();
      return;
    }
    if (req.method == "PUT") {
      if (req.key.empty()) return;  // CreateBucket
      if (!req.Header("x-amz-copy-source").empty()) {
        res->Error(501, "NotImplemented", "copy is not supported");
        return;
      }
      // With hashing on, the digest of a put is never empty, even for an empty body, so
      // Content-MD5 is consulted only when hashing is off.
      std::string md5 = body_md5_.empty() ? MD5Hex(req.Header("content-md5")) : Hex(body_md5_);
      std::string etag = md5.empty() ? sink_->NextETag() : "\"" + md5 + "\"";
      // An uploadId makes the put a part, which only adds to its upload; otherwise the object is
      // complete now and is logged.
      if (req.Has("uploadId")) {
        if (!sink_->AddPart(req.Param("uploadId"), body_bytes,
                            std::atoi(req.Param("partNumber").c_str()), body_md5_)) {
          res->Error(404, "NoSuchUpload", "The specified upload does not exist.");
          return;
        }
      } else {
        sink_->Complete(bucket_key, body_bytes, etag);
      }
      res->headers["ETag"] = etag;
      return;
    }
    if (req.method == "POST" && req.Has("uploads")) {
      std::string id = sink_->Create(bucket_key);
      res->Xml("<InitiateMultipartUploadResult><Bucket>" + XmlEscape(req.bucket) +
               "</Bucket><Key>" + XmlEscape(req.key) + "</Key><UploadId>" + id +
               "</UploadId></InitiateMultipartUploadResult>");
      return;
    }
    if (req.method == "POST" && req.Has("uploadId")) {
      Upload upload;
      // Taking the upload first means a repeated completion of the same id gets the 404 and cannot
      // record the object twice.
      if (!sink_->Take(req.Param("uploadId"), &upload)) {
        res->Error(404, "NoSuchUpload", "The specified upload does not exist.");
        return;
      }
      std::string etag = sink_->NextETag();
      // Equal counts mean that each part brought a digest under its own number. Without hashing
      // md5s is empty, so an upload with parts keeps the counter ETag.
      if (static_cast<int>(upload.md5s.size()) == upload.parts) {
        std::string all;
        // Joins the binary digests, not their hex, in part number order: three parts give 48 bytes
        // to hash.
        for (const auto& [number, md5] : upload.md5s) all += md5;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(all.data(), all.size(), out, &n, EVP_md5(), nullptr);
        etag = "\"" + Hex(std::string(reinterpret_cast<const char*>(out), n)) + "\"";
      }
      // Inserts before the closing quote: "sink-7" with 3 parts becomes "sink-7-3", still quoted.
      etag.insert(etag.size() - 1, "-" + std::to_string(upload.parts));
      sink_->Complete(upload.bucket_key, upload.bytes, etag);
      res->Xml("<CompleteMultipartUploadResult><Bucket>" + XmlEscape(req.bucket) +
               "</Bucket><Key>" + XmlEscape(req.key) + "</Key><ETag>" + XmlEscape(etag) +
               "</ETag></CompleteMultipartUploadResult>");
      return;
    }
    if (req.method == "DELETE") {
      // The result is ignored, so aborting an unknown or finished upload also gets the 204.
      if (req.Has("uploadId")) sink_->Take(req.Param("uploadId"), nullptr);
      res->status = 204;
      return;
    }
    if (req.method == "HEAD") {
      res->head = true;
      if (req.key.empty()) return;  // HeadBucket
      Object object;
      if (!sink_->Find(bucket_key, &object)) {
        res->status = 404;
        // WriteResponse adds no length to HEAD replies, so it is set here.
        res->headers["Content-Length"] = "0";
        return;
      }
      res->headers["ETag"] = object.etag;
      res->headers["Content-Length"] = std::to_string(object.size);
      return;
    }
    if (req.method == "GET" && req.key.empty()) {
      std::string prefix = req.Param("prefix");
      // The slash ends the bucket name, so listing "b" does not match keys of a bucket "bc".
      auto objects = sink_->List(req.bucket + "/" + prefix);
      std::string xml = "<ListBucketResult><Name>" + XmlEscape(req.bucket) + "</Name><Prefix>" +
                        XmlEscape(prefix) + "</Prefix><IsTruncated>false</IsTruncated>" +
                        "<KeyCount>" + std::to_string(objects.size()) + "</KeyCount>";
      for (const auto& [name, object] : objects) {
        // Drops the bucket and its slash: for bucket "b", "b/x" is listed as "x".
        xml += "<Contents><Key>" + XmlEscape(name.substr(req.bucket.size() + 1)) +
               "</Key><ETag>" + XmlEscape(object.etag) + "</ETag><Size>" +
               std::to_string(object.size) + "</Size></Contents>";
      }
      res->Xml(xml + "</ListBucketResult>");
      return;
    }
    if (req.method == "GET") {
      Object object;
      // An unknown key gets the usual S3 error, while a known one gets a 501, so a client can tell
      // the two apart.
      if (!sink_->Find(bucket_key, &object)) {
        res->Error(404, "NoSuchKey", "The specified key does not exist.");
      } else {
        res->Error(501, "NotImplemented", "the sink keeps no bodies");
      }
      return;
    }
    res->Error(501, "NotImplemented", "operation not supported by the sink");
  }

  int fd_;
  Sink* sink_;
  std::unique_ptr<char[]> buf_;
  SSL* ssl_;
  // Start and end of the unused bytes in buf_. They carry over between requests, so bytes read
  // past one request are the start of the next.
  size_t begin_ = 0, end_ = 0;
  EVP_MD_CTX* hash_ = nullptr;  // the body being read goes into it too
  std::string body_md5_;        // of the last body read, with --md5
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: s3sink --port N [--host ADDR] [--log FILE] [--port-file FILE]\n"
               "              [--tls-cert FILE --tls-key FILE] [--md5 1]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  // Stays -1 when --port is missing, which the range check below rejects; 0 is valid and asks for
  // a free port.
  int port = -1;
  std::string log_path, port_file, tls_cert, tls_key;
  bool md5 = false;
  for (int i = 1; i < argc; i++) {
    std::string flag = argv[i];
    // Every flag takes a value, which is why --md5 is followed by 1.
    if (i + 1 >= argc) Usage();
    std::string value = argv[++i];
    if (flag == "--port") {
      port = std::atoi(value.c_str());
    } else if (flag == "--host") {
      host = value;
    } else if (flag == "--log") {
      log_path = value;
    } else if (flag == "--port-file") {
      port_file = value;
    } else if (flag == "--tls-cert") {
      tls_cert = value;
    } else if (flag == "--tls-key") {
      tls_key = value;
    } else if (flag == "--md5") {
      md5 = value == "1";
    } else {
      Usage();
    }
  }
  // The two TLS options must be given together or not at all.
  if (port < 0 || port > 65535 || tls_cert.empty() != tls_key.empty()) Usage();
  // Needed for TLS, where OpenSSL writes to the socket itself without MSG_NOSIGNAL; a client
  // closing early would otherwise end the process.
  std::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* tls = nullptr;
  if (!tls_cert.empty()) {
    tls = SSL_CTX_new(TLS_server_method());
    if (!tls || SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls, tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "s3sink: cannot use the certificate %s and key %s\n",
                   tls_cert.c_str(), tls_key.c_str());
      return 1;
    }
  }

  FILE* log = nullptr;
  if (!log_path.empty()) {
    // Opened for appending, so lines from earlier runs stay in the file.
    log = std::fopen(log_path.c_str(), "a");
    if (!log) {
      std::perror(log_path.c_str());
      return 1;
    }
  }
  // Static because the detached connection threads use it without any join; it also lets the
  // thread's lambda name it without a capture.
  static Sink sink(log);
  // Set before any thread starts and not changed afterwards, so the threads read it without a
  // lock.
  sink.md5 = md5;

  int listener = bench::Listen("s3sink", host, port, port_file);
  if (listener < 0) return 1;
  std::fprintf(stderr, "s3sink: serving %s\n", tls ? "HTTPS" : "HTTP");
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      // These failures concern one connection or a passing shortage, so the server goes on. When
      // descriptors have run out, the pause gives connections time to close instead of spinning on
      // accept.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::perror("s3sink: accept");
      return 1;
    }
    int one = 1;
    // Replies are small, and without this the system could hold one back while waiting for an
    // acknowledgement, which would show up in the client's timings.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // fd is copied into the lambda because the loop variable is gone by the time the thread runs.
    // The temporary Connection is destroyed when Serve returns, which closes the socket.
    std::thread([fd, tls] { Connection(fd, &sink, tls).Serve(); }).detach();
  }
}
