// s3sink: a local S3 endpoint for benchmarks that accepts uploads and throws
// the bodies away, so that the uploader, not the store, is what gets measured.
//
// Serves plain HTTP, path-style (/BUCKET/KEY), any bucket, no signature check:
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
// hex of the request's Content-MD5 when it sent one (multipart: "-N" added),
// else a counter: the sink never hashes a body.
//
// With --log FILE, every completed object appends one line
//   UNIX_NANOSECONDS BYTES BUCKET/KEY
// at the moment its last byte arrived, so a benchmark can time the parts of a
// table as they land.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace {

struct Object {
  uint64_t size = 0;
  std::string etag;  // with the quotes
};

struct Upload {
  std::string bucket_key;
  uint64_t bytes = 0;
  int parts = 0;
};

class Sink {
 public:
  explicit Sink(FILE* log) : log_(log) {}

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
      std::fflush(log_);
    }
  }

  std::string Create(const std::string& bucket_key) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string id = "u" + std::to_string(++next_id_);
    uploads_[id] = Upload{bucket_key, 0, 0};
    return id;
  }

  bool AddPart(const std::string& id, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return false;
    it->second.bytes += bytes;
    it->second.parts++;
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

  std::map<std::string, Object> List(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, Object> out;
    for (auto it = objects_.lower_bound(prefix);
         it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      out.insert(*it);
    }
    return out;
  }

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

  std::string NextETag() { return "\"sink-" + std::to_string(++etag_counter_) + "\""; }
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

// The hex of a base64 Content-MD5 value; empty when it is not 16 bytes.
std::string MD5Hex(std::string_view b64) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    size_t v = alphabet.find(c);
    if (v == std::string::npos) return "";
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bytes.size() != 16) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void SendError(httplib::Response& res, int status, std::string_view code,
               std::string_view message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                      std::string(code) + "</Code><Message>" + XmlEscape(message) +
                      "</Message></Error>",
                  "application/xml");
}

// "/bucket/key..." split at the first slash after the bucket.
void SplitPath(const std::string& path, std::string* bucket, std::string* key) {
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t slash = p.find('/');
  *bucket = std::string(p.substr(0, slash));
  *key = slash == std::string_view::npos ? "" : std::string(p.substr(slash + 1));
}

uint64_t Drain(const httplib::ContentReader& reader, Sink& sink) {
  uint64_t n = 0;
  reader([&](const char*, size_t len) {
    n += len;
    return true;
  });
  sink.CountReceived(n);
  return n;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: s3sink --port N [--host ADDR] [--log FILE] [--threads N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 128;
  std::string log_path;
  for (int i = 1; i < argc; i++) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage();
    std::string value = argv[++i];
    if (flag == "--port") {
      port = std::atoi(value.c_str());
    } else if (flag == "--host") {
      host = value;
    } else if (flag == "--log") {
      log_path = value;
    } else if (flag == "--threads") {
      threads = std::atoi(value.c_str());
    } else {
      Usage();
    }
  }
  if (port <= 0 || threads <= 0) Usage();
  std::signal(SIGPIPE, SIG_IGN);

  FILE* log = nullptr;
  if (!log_path.empty()) {
    log = std::fopen(log_path.c_str(), "a");
    if (!log) {
      std::perror(log_path.c_str());
      return 1;
    }
  }
  Sink sink(log);

  httplib::Server server;
  // Every keep-alive connection holds a pool thread, and an export keeps many.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(30);
  server.set_read_timeout(120);
  server.set_write_timeout(120);

  server.Get("/_sink/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(sink.Stats(), "application/json");
  });

  server.Put(".*", [&](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
    std::string bucket, key;
    SplitPath(req.path, &bucket, &key);
    uint64_t n = Drain(reader, sink);
    if (key.empty()) {  // CreateBucket
      res.status = 200;
      return;
    }
    if (req.has_header("x-amz-copy-source")) {
      SendError(res, 501, "NotImplemented", "copy is not supported");
      return;
    }
    std::string md5 = MD5Hex(req.get_header_value("Content-MD5"));
    if (req.has_param("uploadId")) {
      if (!sink.AddPart(req.get_param_value("uploadId"), n)) {
        SendError(res, 404, "NoSuchUpload", "The specified upload does not exist.");
        return;
      }
      res.set_header("ETag", md5.empty() ? sink.NextETag() : "\"" + md5 + "\"");
      res.status = 200;
      return;
    }
    std::string etag = md5.empty() ? sink.NextETag() : "\"" + md5 + "\"";
    sink.Complete(bucket + "/" + key, n, etag);
    res.set_header("ETag", etag);
    res.status = 200;
  });

  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    std::string bucket, key;
    SplitPath(req.path, &bucket, &key);
    Drain(reader, sink);
    if (req.has_param("uploads")) {
      std::string id = sink.Create(bucket + "/" + key);
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<InitiateMultipartUploadResult><Bucket>" +
                          XmlEscape(bucket) + "</Bucket><Key>" + XmlEscape(key) +
                          "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
      return;
    }
    if (req.has_param("uploadId")) {
      Upload upload;
      if (!sink.Take(req.get_param_value("uploadId"), &upload)) {
        SendError(res, 404, "NoSuchUpload", "The specified upload does not exist.");
        return;
      }
      std::string etag = sink.NextETag();
      etag.insert(etag.size() - 1, "-" + std::to_string(upload.parts));
      sink.Complete(upload.bucket_key, upload.bytes, etag);
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<CompleteMultipartUploadResult><Bucket>" +
                          XmlEscape(bucket) + "</Bucket><Key>" + XmlEscape(key) +
                          "</Key><ETag>" + XmlEscape(etag) +
                          "</ETag></CompleteMultipartUploadResult>",
                      "application/xml");
      return;
    }
    SendError(res, 501, "NotImplemented", "only multipart POSTs are supported");
  });

  server.Delete(".*", [&](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    Drain(reader, sink);
    if (req.has_param("uploadId")) sink.Take(req.get_param_value("uploadId"), nullptr);
    res.status = 204;
  });

  // GET handlers also answer HEAD.
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::string bucket, key;
    SplitPath(req.path, &bucket, &key);
    if (key.empty()) {
      if (req.method == "HEAD") {
        res.status = 200;
        return;
      }
      std::string prefix = req.get_param_value("prefix");
      std::string xml =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>" +
          XmlEscape(bucket) + "</Name><Prefix>" + XmlEscape(prefix) +
          "</Prefix><IsTruncated>false</IsTruncated>";
      auto objects = sink.List(bucket + "/" + prefix);
      xml += "<KeyCount>" + std::to_string(objects.size()) + "</KeyCount>";
      for (const auto& [bucket_key, object] : objects) {
        xml += "<Contents><Key>" + XmlEscape(bucket_key.substr(bucket.size() + 1)) +
               "</Key><ETag>" + XmlEscape(object.etag) + "</ETag><Size>" +
               std::to_string(object.size) + "</Size></Contents>";
      }
      xml += "</ListBucketResult>";
      res.set_content(xml, "application/xml");
      return;
    }
    Object object;
    if (!sink.Find(bucket + "/" + key, &object)) {
      if (req.method == "HEAD") {
        res.status = 404;
        return;
      }
      SendError(res, 404, "NoSuchKey", "The specified key does not exist.");
      return;
    }
    if (req.method != "HEAD") {
      SendError(res, 501, "NotImplemented", "the sink keeps no bodies");
      return;
    }
    res.status = 200;
    res.set_header("ETag", object.etag);
    res.set_header("Content-Length", std::to_string(object.size));
  });

  std::fprintf(stderr, "s3sink: listening on %s:%d\n", host.c_str(), port);
  if (!server.listen(host.c_str(), port)) {
    std::fprintf(stderr, "s3sink: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  return 0;
}
