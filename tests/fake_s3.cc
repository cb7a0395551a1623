#include "fake_s3.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>

namespace testing_support {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Hex(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(
          static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string XmlUnquote(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 6, "&quot;") == 0) {
      out.push_back('"');
      i += 5;
    } else if (text.compare(i, 5, "&amp;") == 0) {
      out.push_back('&');
      i += 4;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void SendError(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_header("x-amz-request-id", "FAKE-REQUEST");
  res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code>"
                              "<Message>fake {} reply</Message><RequestId>FAKE-REQUEST</RequestId>"
                              "</Error>",
                              code, code),
                  "application/xml");
}

}  // namespace

FakeS3::FakeS3() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    int now = ++in_flight_;
    for (int seen = max_in_flight_.load(); now > seen;) {
      if (max_in_flight_.compare_exchange_weak(seen, now)) break;
    }
    Handle(req, res);
    --in_flight_;
  };
  // One request per connection: stop() would otherwise wait out idle
  // keep-alive connections.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that has started its accept loop.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeS3::~FakeS3() {
  server_->stop();
  thread_.join();
}

std::string FakeS3::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeS3::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(fault);
}

std::vector<FakeS3::Call> FakeS3::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeS3::Count(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Call& call : calls_) n += call.operation == operation;
  return n;
}

bool FakeS3::Object(const std::string& bucket, const std::string& key, std::string* body) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(bucket + "/" + key);
  if (it == objects_.end()) return false;
  *body = it->second;
  return true;
}

int FakeS3::OpenUploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(uploads_.size());
}

void FakeS3::Handle(const httplib::Request& req, httplib::Response& res) {
  std::string target = req.target;
  std::string path = PercentDecode(target.substr(0, target.find('?')));
  size_t slash = path.find('/', 1);
  Call call;
  call.bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  call.key = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (req.has_param("partNumber"))
    call.part_number = std::atoi(req.get_param_value("partNumber").c_str());
  for (const auto& [name, value] : req.headers) call.headers[Lower(name)] = value;
  std::string upload_id = req.get_param_value("uploadId");

  if (req.method == "PUT") {
    call.operation = req.has_param("partNumber") ? "UploadPart" : "PutObject";
  } else if (req.method == "POST") {
    call.operation = req.has_param("uploads") ? "CreateMultipartUpload" : "CompleteMultipartUpload";
  } else if (req.method == "DELETE") {
    call.operation = req.has_param("uploadId") ? "AbortMultipartUpload" : "DeleteObject";
  } else if (req.method == "HEAD") {
    call.operation = "HeadObject";
  } else {
    call.operation = req.has_param("list-type") ? "ListObjectsV2" : "GetObject";
  }

  std::lock_guard<std::mutex> lock(mu_);
  auto answer = [&] {
    call.status = res.status;
    calls_.push_back(call);
  };

  for (Fault& fault : faults_) {
    if (fault.times > 0 && fault.operation == call.operation &&
        (fault.part_number == 0 || fault.part_number == call.part_number)) {
      --fault.times;
      SendError(res, fault.status, fault.code);
      return answer();
    }
  }

  // What a signing client must send right.
  if (!call.headers["authorization"].starts_with("AWS4-HMAC-SHA256 Credential=")) {
    SendError(res, 403, "AccessDenied");
    return answer();
  }
  if (call.headers["x-amz-content-sha256"] != Hex(Digest(EVP_sha256(), req.body))) {
    SendError(res, 400, "XAmzContentSHA256Mismatch");
    return answer();
  }
  if (call.headers.count("content-md5") &&
      call.headers["content-md5"] != Base64(Digest(EVP_md5(), req.body))) {
    SendError(res, 400, "BadDigest");
    return answer();
  }

  std::string object_name = call.bucket + "/" + call.key;
  std::string etag = "\"" + Hex(Digest(EVP_md5(), req.body)) + "\"";
  if (call.operation == "PutObject") {
    objects_[object_name] = req.body;
    res.set_header("ETag", etag);
    res.status = 200;
  } else if (call.operation == "CreateMultipartUpload") {
    std::string id = fmt::format("fake-upload-{}", next_upload_++);
    uploads_[id] = Upload{call.bucket, call.key, {}};
    res.status = 200;
    res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<InitiateMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key>"
                                "<UploadId>{}</UploadId></InitiateMultipartUploadResult>",
                                call.bucket, call.key, id),
                    "application/xml");
  } else if (call.operation == "UploadPart") {
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end()) {
      SendError(res, 404, "NoSuchUpload");
    } else {
      it->second.parts[call.part_number] = req.body;
      res.set_header("ETag", etag);
      res.status = 200;
    }
  } else if (call.operation == "CompleteMultipartUpload") {
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end()) {
      SendError(res, 404, "NoSuchUpload");
      return answer();
    }
    std::string body;
    int last = 0;
    size_t pos = 0;
    const std::string& xml = req.body;
    while ((pos = xml.find("<Part>", pos)) != std::string::npos) {
      size_t end = xml.find("</Part>", pos);
      std::string part = xml.substr(pos, end - pos);
      pos = end;
      auto text = [&](const std::string& tag) {
        size_t b = part.find("<" + tag + ">") + tag.size() + 2;
        return part.substr(b, part.find("</" + tag + ">") - b);
      };
      int number = std::atoi(text("PartNumber").c_str());
      auto stored = it->second.parts.find(number);
      if (number <= last) {
        SendError(res, 400, "InvalidPartOrder");
        return answer();
      }
      if (stored == it->second.parts.end() ||
          XmlUnquote(text("ETag")) != "\"" + Hex(Digest(EVP_md5(), stored->second)) + "\"") {
        SendError(res, 400, "InvalidPart");
        return answer();
      }
      body += stored->second;
      last = number;
    }
    objects_[object_name] = body;
    uploads_.erase(it);
    res.status = 200;
    res.set_content(
        "<CompleteMultipartUploadResult><ETag>&quot;fake&quot;</ETag>"
        "</CompleteMultipartUploadResult>",
        "application/xml");
  } else if (call.operation == "AbortMultipartUpload") {
    if (uploads_.erase(upload_id) == 0) {
      SendError(res, 404, "NoSuchUpload");
    } else {
      res.status = 204;
    }
  } else if (call.operation == "GetObject" || call.operation == "HeadObject") {
    auto it = objects_.find(object_name);
    if (it == objects_.end()) {
      SendError(res, 404, "NoSuchKey");
    } else {
      res.status = 200;
      res.set_header("ETag", "\"" + Hex(Digest(EVP_md5(), it->second)) + "\"");
      res.set_content(it->second, "binary/octet-stream");
    }
  } else if (call.operation == "ListObjectsV2") {
    std::string prefix = call.bucket + "/" + req.get_param_value("prefix");
    std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    for (const auto& [name, body] : objects_) {
      if (!name.starts_with(prefix)) continue;
      xml += fmt::format("<Contents><Key>{}</Key><Size>{}</Size></Contents>",
                         XmlEscape(name.substr(call.bucket.size() + 1)), body.size());
    }
    res.status = 200;
    res.set_content(xml + "</ListBucketResult>", "application/xml");
  } else {
    SendError(res, 501, "NotImplemented");
  }
  answer();
}

}  // namespace testing_support
