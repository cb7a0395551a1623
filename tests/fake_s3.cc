/*
 * Runs an httplib server on a thread of its own and answers S3 requests from maps in memory. A
 * request goes through the constructor's lambdas, which take stalls and collect the body, to
 * Handle, which names the operation, applies the other kinds of fault, checks the headers and then
 * serves it. The server's threads and the test's thread share the maps, the faults and the call
 * log under mu_. That mutex isn't recursive, so a method that locks it must not be called with it
 * held. The destructor wakes whatever waits on stopped_ before it stops the server.
 */
#include "fake_s3.h"

#include <fmt/format.h>
// Bodies are read in pieces as large as egress' upload writes (httplib's own
// are 4 KiB). Under Wine every read is a few calls to the Wine server, and a
// loaded machine makes each call slow: reading 4 KiB at a time the server
// falls behind, the client's send buffer fills, and Wine 8.0 never signals
// FD_WRITE to libcurl's wait on Windows (WSAEventSelect) after a send that
// succeeded only in part, so each wait for room ends only at libcurl's 1 s
// poll limit: about 14 s for a 5 MiB part. Only this file includes httplib.h
// in the tests, so the size is the same everywhere it is used.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(256u << 10)
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/crc32c.h"
#include "base/strings.h"

namespace testing_support {
namespace {

// Returns the raw bytes of the digest, 16 for MD5 and 32 for SHA-256; callers pass them through
// Hex or Base64 for the form a header or ETag has.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// The loop variable is unsigned so that a byte from 0x80 up isn't formatted as a negative number.
std::string Hex(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string Base64(std::string_view raw) {
  // EVP_EncodeBlock ends its output with a NUL that its result doesn't count, hence the extra
  // byte. An MD5 of 16 bytes needs 4 * (18 / 3) = 24 characters: 25 are allocated and the resize
  // cuts back to 24.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Turns "a%20b" into "a b". A '%' with fewer than two characters after it is kept as it is, and so
// is '+', which stands for itself in a path.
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

// Undoes the two entities that matter in a quoted ETag. One pass from left to right decodes
// nothing twice: "&amp;quot;" becomes "&quot;", not a quotation mark.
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

// Quotation marks stay as they are, which XML allows in element text; the results are used only
// there, not in attributes.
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

// The checksum header carries the CRC's four bytes with the highest first, whatever the machine's
// byte order: 0x01020304 gives the bytes 01 02 03 04 and so "AQIDBA==".
std::string CRC32CBase64(std::string_view data) {
  uint32_t crc = base::Crc32c(data);
  std::string raw = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                     static_cast<char>(crc >> 8), static_cast<char>(crc)};
  return Base64(raw);
}

// Fills in a reply without logging it: Handle must still call answer() afterwards, which copies
// the status set here into the call log. An empty |message| is replaced by one that names |code|.
void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& message = "") {
  res.status = status;
  res.set_header("x-amz-request-id", "FAKE-REQUEST");
  res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code>"
                              "<Message>{}</Message><RequestId>FAKE-REQUEST</RequestId>"
                              "</Error>",
                              code, message.empty() ? fmt::format("fake {} reply", code) : message),
                  "application/xml");
}

// "20130524T000000Z", as x-amz-date has it.
bool ParseAmzDate(const std::string& text, std::chrono::system_clock::time_point* out) {
  int year, month, day, hour, minute, second;
  // The length is checked first because sscanf alone would accept shorter numbers and trailing
  // text. The widths split the unbroken digits: "20130524" gives 2013, 5 and 24.
  if (text.size() != 16 || std::sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &year, &month, &day,
                                       &hour, &minute, &second) != 6) {
    return false;
  }
  using namespace std::chrono;
  *out = sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                 std::chrono::day(day))) +
         hours(hour) + minutes(minute) + seconds(second);
  return true;
}

// Formats the time as HTTP's Date header has it, with English names in any locale: midnight on
// 2013-05-24 gives "Fri, 24 May 2013 00:00:00 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // The type is spelt in full because the variable being declared, also called days, already hides
  // it here.
  const sys_days days = floor<std::chrono::days>(time);
  const year_month_day date(days);
  const hh_mm_ss clock(floor<seconds>(time - days));
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // c_encoding() counts from Sunday as 0, which is the order of kDays; months count from 1, hence
  // the subtraction.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday(days).c_encoding()],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

}  // namespace

FakeS3::FakeS3(const Options& options) : options_(options) {
  if (options.cert_file.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ =
        std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
  }
  auto serve = [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
    // Counted before the body is read, so that uploads still arriving overlap in the count.
    int now = ++in_flight_;
    // Raises the maximum without a lock. A failed exchange reloads |seen|: if this request is the
    // third and another thread has just stored 4, |seen| becomes 4 and the loop ends with the
    // higher value kept.
    for (int seen = max_in_flight_.load(); now > seen;) {
      if (max_in_flight_.compare_exchange_weak(seen, now)) break;
    }
    std::string body = req.body;
    // Only puts come with a reader; for the other methods httplib has already read the body into
    // req.body.
    if (reader) {
      (*reader)([&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      });
    }
    Handle(req, std::move(body), res);
    --in_flight_;
  };
  auto plain = [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, nullptr);
  };
  // Puts read their bodies as they come, so that a stall can stop reading
  // part way.
  server_->Put(".*", [this, serve](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    // TakeFault looks only at the operation and the part number, so these are all that is filled
    // in. A stalled call is therefore logged without bucket, key or headers.
    Call probe;
    probe.operation = req.has_param("partNumber") ? "UploadPart" : "PutObject";
    if (req.has_param("partNumber")) {
      probe.part_number = std::atoi(req.get_param_value("partNumber").c_str());
    }
    Fault fault;
    if (TakeFault(probe, /*stall=*/true, &fault)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(probe);  // never answered: status 0
      }
      // Blocks inside the callback for the first piece, so nothing more is read from the
      // connection and the client's sending backs up. Returning false once the fake stops ends the
      // read.
      reader([&](const char*, size_t) {
        Stall();
        return false;
      });
      return;
    }
    serve(req, res, &reader);
  });
  // One request per connection: stop() would otherwise wait out idle
  // keep-alive connections.
  server_->set_keep_alive_max_count(1);
  // httplib passes HEAD requests to the Get handlers too, so this route also serves HeadObject.
  server_->Get(".*", plain);
  server_->Post(".*", plain);
  server_->Delete(".*", plain);
  // The server makes its worker threads only once it runs; the constructor
  // waits for them, so that tests counting the process's threads see them
  // all before they count.
  auto workers_made = std::make_shared<std::atomic<bool>>(false);
  server_->new_task_queue = [workers_made] {
    auto* pool = new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    *workers_made = true;
    return pool;
  };
  // Binding happens before the thread starts, so the port is known here and endpoint() is valid
  // once the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that has started its accept loop.
  while (!server_->is_running() || !*workers_made) std::this_thread::yield();
}

FakeS3::~FakeS3() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that a waiter can't check the flag, miss the notification and then sleep
    // on.
    stopping_ = true;
  }
  // Must come before stop() and join(): the server's loop waits for its worker threads to finish,
  // and a stalled one would never do so.
  stopped_.notify_all();
  server_->stop();
  thread_.join();
}

void FakeS3::Stall() {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait releases mu_, so other requests are served while this one hangs.
  stopped_.wait(lock, [this] { return stopping_; });
}

// Faults are tried in the order they were added and the first match is used up by one. With
// |part_number| 0 and |times| 2, a fault hits the next two parts, whatever their numbers. Spent
// faults stay in the list with |times| 0 and no longer match.
bool FakeS3::TakeFault(const Call& call, bool stall, Fault* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Fault& fault : faults_) {
    if (fault.times > 0 && (fault.kind == FaultKind::kStall) == stall &&
        fault.operation == call.operation &&
        (fault.part_number == 0 || fault.part_number == call.part_number)) {
      --fault.times;
      *out = fault;
      return true;
    }
  }
  return false;
}

std::string FakeS3::endpoint() const {
  return fmt::format("{}://127.0.0.1:{}", options_.cert_file.empty() ? "http" : "https", port_);
}

void FakeS3::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(fault);
}

void FakeS3::RefuseTokensSeen(const std::string& code) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [token, refusal] : tokens_) {
    // A token that is already refused keeps its first code.
    if (refusal.empty()) refusal = code;
  }
}

std::vector<FakeS3::Call> FakeS3::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Counts logged calls whatever their outcome, so refused and stalled ones are included. A call is
// logged when its answer is made, not when it arrives.
int FakeS3::Count(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Call& call : calls_) n += call.operation == operation;
  return n;
}

// Leaves |body| untouched when there is no such object.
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

void FakeS3::Handle(const httplib::Request& req, std::string body, httplib::Response& res) {
  std::string target = req.target;
  // The query is cut off before decoding, so that an encoded '?' (%3F) stays part of the key.
  std::string path = PercentDecode(target.substr(0, target.find('?')));
  size_t slash = path.find('/', 1);
  Call call;
  // "/bucket/a/b" has its second slash at 7, which gives the bucket "bucket" and the key "a/b".
  // Without a second slash the rest is the bucket and the key is empty.
  call.bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  call.key = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (req.has_param("partNumber"))
    call.part_number = std::atoi(req.get_param_value("partNumber").c_str());
  // Header names are put in lower case because the lookups below, and those of tests, compare them
  // exactly.
  for (const auto& [name, value] : req.headers) call.headers[base::AsciiLower(name)] = value;
  auto header = [&call](const std::string& name) {
    auto it = call.headers.find(name);
    return it == call.headers.end() ? std::string() : it->second;
  };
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

  // Read once, before any delay below, so that the Date sent and the check of the request's time
  // use the same moment and a kSilent wait doesn't count as clock skew.
  auto server_time = std::chrono::system_clock::now() + options_.clock_offset;
  res.set_header("Date", HttpDate(server_time));
  // The answer that follows a fault's blanks meets no fault of its own.
  static thread_local bool behind_blanks = false;
  Fault fault;
  // Stalls are excluded here; the put handler takes them before the body is read. TakeFault locks
  // mu_ itself, so this must come before the lock further down.
  bool faulty = !behind_blanks && TakeFault(call, /*stall=*/false, &fault);
  // Flips one bit of the middle byte before the digests are checked, so a body sent with its hash
  // fails the check as one damaged on the way would.
  if (faulty && fault.kind == FaultKind::kCorrupt && !body.empty()) body[body.size() / 2] ^= 1;
  if (faulty && fault.kind == FaultKind::kSilent) {
    // Waits on stopped_ rather than sleeping, so that destroying the fake cuts the delay short.
    std::unique_lock<std::mutex> lock(mu_);
    stopped_.wait_for(lock, fault.delay, [this] { return stopping_; });
  }
  if (faulty && fault.kind == FaultKind::kBlanks) {
    // Whatever the answer, it follows the blanks.
    auto ticks = std::make_shared<int64_t>(fault.delay.count() / 100);
    auto answered = std::make_shared<httplib::Response>();
    behind_blanks = true;
    // Works out the real answer on the same thread, which is why a thread_local flag suffices.
    // Without the flag, a blanks fault with times left would be taken again here. The inner call
    // logs the request, so this one returns without logging it.
    Handle(req, std::move(body), *answered);
    behind_blanks = false;
    res.status = answered->status;
    res.set_chunked_content_provider(
        "application/xml", [this, ticks, answered](size_t, httplib::DataSink& sink) {
          if (*ticks > 0) {
            --*ticks;
            std::unique_lock<std::mutex> lock(mu_);
            if (!stopped_.wait_for(lock, std::chrono::milliseconds(100),
                                   [this] { return stopping_; })) {
              // Unlocked before writing, so that a client slow to read doesn't hold up other
              // requests.
              lock.unlock();
              return sink.write(" ", 1);
            }
            // The fake is being destroyed: returning false gives up the reply.
            return false;
          }
          sink.write(answered->body.data(), answered->body.size());
          sink.done();
          return true;
        });
    return;
  }

  // Held to the end of the function, so from here on requests are checked, served and logged one
  // at a time.
  std::lock_guard<std::mutex> lock(mu_);
  auto answer = [&] {
    call.status = res.status;
    call.at = std::chrono::steady_clock::now();
    calls_.push_back(call);
  };
  // Comes before the checks, so a scripted error is sent even for a request that would be refused,
  // and a token carried by such a request isn't noted as seen.
  if (faulty && fault.kind == FaultKind::kError) {
    SendError(res, fault.status, fault.code);
    return answer();
  }
  if (auto token = call.headers.find("x-amz-security-token"); token != call.headers.end()) {
    // The lookup also records: operator[] adds an unknown token with an empty code, meaning seen
    // and served, and RefuseTokensSeen later fills in those empty codes.
    const std::string& refusal = tokens_[token->second];
    if (!refusal.empty()) {
      SendError(res, 400, refusal);
      return answer();
    }
  }

  // What a signing client must send right.
  if (!header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=")) {
    SendError(res, 403, "AccessDenied");
    return answer();
  }
  std::chrono::system_clock::time_point request_time;
  if (!ParseAmzDate(header("x-amz-date"), &request_time)) {
    SendError(res, 403, "AccessDenied",
              "AWS authentication requires a valid Date or x-amz-date header");
    return answer();
  }
  // Both directions are tested, and a difference of exactly 15 minutes still passes. With a
  // clock_offset of 20 minutes, a client that signs with the real time is refused here.
  if (request_time - server_time > std::chrono::minutes(15) ||
      server_time - request_time > std::chrono::minutes(15)) {
    SendError(res, 403, "RequestTimeTooSkewed",
              "The difference between the request time and the current time is too large.");
    return answer();
  }
  const std::string payload_hash = header("x-amz-content-sha256");
  // Over plain HTTP the literal text is compared with the body's hash like any other value, and so
  // is refused.
  bool unsigned_payload = payload_hash == "UNSIGNED-PAYLOAD" && !options_.cert_file.empty();
  if (!unsigned_payload && payload_hash != Hex(Digest(EVP_sha256(), body))) {
    SendError(res, 400, "XAmzContentSHA256Mismatch");
    return answer();
  }
  // Checked only when sent; the header holds the Base64 of the 16 raw bytes, not of their
  // hexadecimal form.
  if (call.headers.count("content-md5") &&
      header("content-md5") != Base64(Digest(EVP_md5(), body))) {
    SendError(res, 400, "BadDigest");
    return answer();
  }
  if (call.headers.count("x-amz-checksum-crc32c") &&
      header("x-amz-checksum-crc32c") != CRC32CBase64(body)) {
    SendError(res, 400, "BadDigest",
              "The CRC32C you specified did not match the calculated checksum.");
    return answer();
  }

  std::string object_name = call.bucket + "/" + call.key;
  // The quotation marks are part of an ETag's value, so they are stored and compared along with
  // it.
  std::string etag = "\"" + Hex(Digest(EVP_md5(), body)) + "\"";
  if (call.operation == "PutObject") {
    objects_[object_name] = body;
    // Hashing "kms" along with the body gives an ETag that looks like an MD5 but doesn't match the
    // bytes.
    etags_[object_name] =
        opaque_etags_ ? "\"" + Hex(Digest(EVP_md5(), "kms" + body)) + "\"" : etag;
    res.set_header("ETag", etag);
    res.status = 200;
  } else if (call.operation == "CreateMultipartUpload") {
    std::string id = fmt::format("fake-upload-{}", next_upload_++);
    // Remembers whether CRC32C was asked for; each part and the completion are then held to it.
    uploads_[id] =
        Upload{call.bucket, call.key, {}, header("x-amz-checksum-algorithm") == "CRC32C"};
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
    } else if (it->second.crc32c && !call.headers.count("x-amz-checksum-crc32c")) {
      SendError(res, 400, "InvalidRequest",
                "The upload was created using a crc32c checksum. The part must carry one.");
    } else {
      // A part sent again under the same number replaces the earlier one, so a retry does no harm.
      it->second.parts[call.part_number] = body;
      res.set_header("ETag", etag);
      res.status = 200;
    }
  } else if (call.operation == "CompleteMultipartUpload") {
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end()) {
      SendError(res, 404, "NoSuchUpload");
      return answer();
    }
    std::string object;
    int last = 0, count = 0;
    std::string md5s;  // the parts' MD5s, binary, in order
    size_t pos = 0;
    const std::string& xml = body;
    // The search includes the '>', so "<PartNumber>" isn't taken for the start of a part. Without
    // a closing tag |end| is npos, the rest of the text is the part, and the loop then ends.
    while ((pos = xml.find("<Part>", pos)) != std::string::npos) {
      size_t end = xml.find("</Part>", pos);
      std::string part = xml.substr(pos, end - pos);
      pos = end;
      auto text = [&](const std::string& tag) {
        size_t b = part.find("<" + tag + ">");
        size_t e = part.find("</" + tag + ">");
        if (b == std::string::npos || e == std::string::npos) return std::string();
        // Skips the tag's name and its two angle brackets: in "<ETag>x</ETag>" the value starts at
        // 4 + 2 = 6.
        b += tag.size() + 2;
        return part.substr(b, e - b);
      };
      int number = std::atoi(text("PartNumber").c_str());
      auto stored = it->second.parts.find(number);
      // Numbers must rise but may have gaps: 1, 3 passes, while 2, 2 doesn't. A missing number
      // reads as 0 and is refused here too, as |last| starts at 0.
      if (number <= last) {
        SendError(res, 400, "InvalidPartOrder");
        return answer();
      }
      // The test for a missing part must come first, since the others read through |stored|. A
      // refusal leaves the upload in place, so it can still be completed or aborted.
      if (stored == it->second.parts.end() ||
          XmlUnquote(text("ETag")) != "\"" + Hex(Digest(EVP_md5(), stored->second)) + "\"" ||
          (it->second.crc32c && text("ChecksumCRC32C") != CRC32CBase64(stored->second))) {
        SendError(res, 400, "InvalidPart");
        return answer();
      }
      object += stored->second;
      md5s += Digest(EVP_md5(), stored->second);
      ++count;
      last = number;
    }
    objects_[object_name] = object;
    if (opaque_etags_) md5s += "kms";
    // The hash is taken over the raw digests, not their hexadecimal form: two parts give 32 bytes
    // to hash and an ETag that ends in "-2".
    etags_[object_name] = fmt::format("\"{}-{}\"", Hex(Digest(EVP_md5(), md5s)), count);
    // Erased only after success, and last, because |it| is invalid from here on. A second
    // completion of the same id gets NoSuchUpload.
    uploads_.erase(it);
    res.status = 200;
    res.set_content("<CompleteMultipartUploadResult><ETag>" + XmlEscape(etags_[object_name]) +
                        "</ETag></CompleteMultipartUploadResult>",
                    "application/xml");
  } else if (call.operation == "AbortMultipartUpload") {
    // erase returns how many entries it removed, so 0 means the id is unknown, or already
    // completed or aborted.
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
      res.set_header("ETag", etags_[object_name]);
      // Set for HEAD as well: httplib then sends the length but not the body.
      res.set_content(it->second, "binary/octet-stream");
    }
  } else if (call.operation == "ListObjectsV2") {
    // The slash keeps the bucket "a" from listing the objects of "ab". Without a prefix parameter
    // the whole bucket matches.
    std::string prefix = call.bucket + "/" + req.get_param_value("prefix");
    std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    // The map is sorted, so keys are listed in ascending byte order, and all of them go in one
    // reply, which is why IsTruncated is false.
    for (const auto& [name, body] : objects_) {
      if (!name.starts_with(prefix)) continue;
      xml += fmt::format("<Contents><Key>{}</Key><Size>{}</Size><ETag>{}</ETag></Contents>",
                         XmlEscape(name.substr(call.bucket.size() + 1)), body.size(),
                         XmlEscape(etags_[name]));
    }
    res.status = 200;
    res.set_content(xml + "</ListBucketResult>", "application/xml");
  } else {
    // Of the operations named above, DeleteObject is the one that ends up here; the object stays
    // stored.
    SendError(res, 501, "NotImplemented");
  }
  answer();
}

}  // namespace testing_support
