/*
 * Speaks the S3 REST protocol: each operation fills a Request, and Send checks it, works out its
 * address, signs it with Signature Version 4 and repeats it while the failure is worth another
 * try. New settles the endpoint and scheme beforehand, since the address, the payload hash and the
 * checksums depend on them. Multipart uploads also share a process-wide table of part checksums:
 * UploadPart fills it over HTTPS, CompleteMultipartUpload reads it back into the part list, and a
 * successful completion or an abort drops the upload's entries. Send's errors open with the
 * operation's name, and some wrap a sentinel that callers can test for.
 */
#include "cloud/s3_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/crc32c.h"
#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "cloud/clock_skew.h"
#include "cloud/http.h"
#include "cloud/s3_xml.h"
#include "cloud/sigv4.h"

namespace cloud {

// Wrapped by Send when a GET or HEAD of a key is answered with 404, so a caller can tell a missing
// object from other failures with Is.
const base::Error ErrS3NotFound = base::Error::New("S3 object not found");

namespace {

// Takes the place of the body's SHA-256 in the signature and in x-amz-content-sha256. Send uses it
// only over HTTPS, where a CRC-32C header covers the bytes.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Base64 of the big-endian CRC-32C, as x-amz-checksum-crc32c carries it.
std::string ChecksumCRC32C(std::string_view body) {
  // The bytes are shifted out one by one, so the order is big-endian on every host.
  uint32_t crc = base::Crc32c(body);
  const unsigned char raw[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  // Four bytes encode to eight characters, and EVP_EncodeBlock writes a NUL after them: nine in
  // the buffer, eight in the result.
  char out[9];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), raw, sizeof raw);
  return std::string(out, 8);
}

// The CRC-32C of every part sent over HTTPS, by upload id and part number,
// until its upload is completed or aborted.
class PartChecksums {
 public:
  // One table for the process rather than one per client, so an upload's parts and its completion
  // may go through different S3Client objects, as when the uploader is replaced between attempts.
  static PartChecksums& Shared() {
    static PartChecksums* checksums = new PartChecksums;  // lives as long as the process
    return *checksums;
  }
  // A part sent again under its number replaces the earlier checksum, just as S3 keeps the last
  // body sent for a part.
  void Record(const std::string& upload_id, int part_number, std::string checksum) {
    std::lock_guard<std::mutex> lock(mu_);
    by_upload_[upload_id][part_number] = std::move(checksum);
  }
  // Returns "" for a part that was never recorded; the completion then lists it without a checksum
  // element.
  std::string Find(const std::string& upload_id, int part_number) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto upload = by_upload_.find(upload_id);
    if (upload == by_upload_.end()) return "";
    auto part = upload->second.find(part_number);
    return part == upload->second.end() ? "" : part->second;
  }
  // An unknown id is no error, so this may be called for uploads that recorded nothing, such as
  // those over plain HTTP.
  void Forget(const std::string& upload_id) {
    std::lock_guard<std::mutex> lock(mu_);
    by_upload_.erase(upload_id);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<int, std::string>> by_upload_;  // guarded by mu_
};

// The region becomes part of the host name, hence the narrow character set. An empty region passes
// here, so CheckBeforeSending tests for that first. The casts matter because std::islower is
// undefined for a negative char.
bool ValidRegion(std::string_view region) {
  return std::all_of(region.begin(), region.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Whether |bucket| can be a host label under s3.REGION.amazonaws.com; names
// with dots can't be, or the certificate's wildcard would not match.
bool VirtualHostable(std::string_view bucket) {
  // Length and hyphen limits of a host label. A bucket that misses any of these rules is addressed
  // in the path instead.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  });
}

// The cast keeps UTF-8 bytes from 0x80 up from counting as control characters where char is
// signed.
bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// An unset variable reads as "", the same as one set to nothing.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// The endpoint in the options wins, then the S3 variable, then the general one; with none, Address
// builds the AWS host names. |out| is set only on success.
base::Error S3Client::New(const S3Options& options, std::shared_ptr<S3Client>* out) {
  std::shared_ptr<S3Client> client(new S3Client(options));
  std::string endpoint = options.endpoint;
  if (endpoint.empty()) endpoint = Getenv("AWS_ENDPOINT_URL_S3");
  if (endpoint.empty()) endpoint = Getenv("AWS_ENDPOINT_URL");
  if (!endpoint.empty()) {
    size_t scheme_end = endpoint.find("://");
    std::string scheme = base::AsciiLower(endpoint.substr(0, scheme_end));
    if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https") ||
        scheme_end + 3 >= endpoint.size() || endpoint.find_first_of("?#") != std::string::npos) {
      return base::Error::New(
          fmt::format("invalid S3 endpoint {}: want an http or https URL", base::Quote(endpoint)));
    }
    while (endpoint.ends_with('/')) endpoint.pop_back();
    // Decides how Send covers an object's bytes: by a checksum header over HTTPS, by the signed
    // SHA-256 over plain HTTP.
    client->https_ = scheme == "https";
  }
  client->endpoint_ = endpoint;
  *out = std::move(client);
  return base::Error();
}

void S3Client::Address(const std::string& bucket, const std::string& key, std::string* host,
                       std::string* base_url, std::string* path) const {
  // An empty key addresses the bucket itself, as a listing does.
  std::string object_path = key.empty() ? "" : "/" + URIEncode(key, true);
  if (!endpoint_.empty()) {
    // New accepts no endpoint without "://", so this find succeeds.
    size_t authority = endpoint_.find("://") + 3;
    size_t slash = endpoint_.find('/', authority);
    *host = endpoint_.substr(authority, slash == std::string::npos ? slash : slash - authority);
    *base_url = endpoint_.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : endpoint_.substr(slash);
    *path = prefix + "/" + URIEncode(bucket, false) + object_path;
    return;
  }
  // For example, "logs" goes into the host name, while "my.logs" goes into the path under
  // s3.REGION.amazonaws.com.
  if (VirtualHostable(bucket)) {
    *host = fmt::format("{}.s3.{}.amazonaws.com", bucket, options_.region);
    *path = object_path.empty() ? "/" : object_path;
  } else {
    *host = fmt::format("s3.{}.amazonaws.com", options_.region);
    *path = "/" + URIEncode(bucket, false) + object_path;
  }
  *base_url = "https://" + *host;
}

std::string S3Client::URL(const std::string& bucket, const std::string& key) const {
  std::string host, base_url, path;
  Address(bucket, key, &host, &base_url, &path);
  return base_url + path;
}

// Returns the reason for a refusal, or "" when the request may go out. Send asks once, before the
// first try, because nothing tested here changes between tries.
std::string S3Client::CheckBeforeSending(const Request& request) const {
  // The checks an S3 client makes before it resolves the endpoint.
  if (options_.region.empty()) {
    return "resolve auth scheme: resolve endpoint: endpoint rule error, A region must be set "
           "when sending requests to S3.";
  }
  if (!ValidRegion(options_.region)) {
    return "resolve auth scheme: resolve endpoint: endpoint rule error, Invalid region: region "
           "was not a valid DNS name.";
  }
  // They go into headers; a line break would smuggle in headers of its own.
  if (HasControl(options_.access_key_id) || HasControl(options_.session_token)) {
    return "invalid credentials: the access key id or session token holds a control character";
  }
  if (request.bucket.empty()) return "input validation error: missing required field Bucket";
  return "";
}

// Makes the request until it succeeds, fails in a way not worth repeating, or has used up
// kS3MaxAttempts tries. |response| is overwritten by each try, so after a failure it holds the
// last reply rather than being empty.
base::Error S3Client::Send(std::string_view operation, const Request& request, Response* response) {
  std::string prefix = fmt::format("operation error S3: {}, ", operation);
  if (std::string refusal = CheckBeforeSending(request); !refusal.empty()) {
    return base::Error::New(prefix + refusal);
  }

  std::string host, base_url, path;
  Address(request.bucket, request.key, &host, &base_url, &path);
  // The URL carries the canonical form of the query. The server computes the signature over that
  // form, so both sides work from the same text.
  std::string query = CanonicalQueryString(request.query);
  std::string url = base_url + path + (query.empty() ? "" : "?" + query);
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string payload_hash;
  // Spares hashing a large body with SHA-256. A checksum the caller has already computed is used
  // as it is, so UploadPart's body is not read twice for it.
  if (request.data_body && https_) {
    payload_hash = kUnsignedPayload;
    extra_headers.emplace_back("x-amz-checksum-crc32c", request.checksum.empty()
                                                            ? ChecksumCRC32C(request.body)
                                                            : request.checksum);
  } else {
    payload_hash = Sha256Hex(request.body);
  }
  SigV4Credentials credentials{options_.access_key_id, options_.secret_access_key, options_.region,
                               "s3"};

  std::string failure;  // the last try's failure, without the prefix
  // One correction for each call: a server that goes on refusing the time then falls through to
  // the ordinary error handling instead of looping.
  bool skew_corrected = false;
  for (int attempt = 1;; ++attempt) {
    // Signed afresh for every try, because the signature carries its time and would age during the
    // waits; this also picks up a corrected clock.
    std::chrono::system_clock::time_point signed_at = SigningTime();
    std::string amz_date = AmzDate(signed_at);
    SigV4Request to_sign;
    to_sign.method = request.method;
    to_sign.canonical_uri = path;
    to_sign.query = request.query;
    to_sign.payload_hash = payload_hash;
    to_sign.headers = {
        {"host", host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", amz_date}};
    if (!options_.session_token.empty()) {
      to_sign.headers.emplace_back("x-amz-security-token", options_.session_token);
    }
    // Both kinds of header must be in the list before SignV4 runs: the same list is what gets
    // sent, so each header that goes out with the signature is covered by it.
    for (const auto& header : extra_headers) to_sign.headers.push_back(header);
    for (const auto& header : request.headers) to_sign.headers.push_back(header);
    SigV4Signature signature = SignV4(to_sign, credentials, amz_date);

    HttpRequest http;
    http.method = request.method;
    http.url = url;
    http.body = request.body;
    // Zero means that the request sets no limit of its own and takes the client's.
    http.stall_timeout =
        request.stall_timeout.count() > 0 ? request.stall_timeout : options_.stall_timeout;
    for (const auto& [name, value] : to_sign.headers) {
      http.headers.push_back(fmt::format("{}: {}", name, value));
    }
    // Added after the signed headers, since the signature cannot cover itself.
    http.headers.push_back("Authorization: " + signature.authorization);

    HttpResponse reply;
    base::Error err = HttpRoundTrip(http, &reply);
    response->status = reply.status;
    response->headers = std::move(reply.headers);
    response->body = std::move(reply.body);

    bool retryable = false;
    // No usable reply came back, so the kind of transport error alone decides about another try.
    if (err) {
      failure = fmt::format("request send failed, {} {}: {}", request.method, base::Quote(url),
                            err.message());
      retryable = err.Is(ErrHttpTransient);
    } else {
      S3ErrorDocument api;
      // A 2xx status counts as success unless the request says that its reply may carry an error
      // document all the same.
      bool failed = response->status < 200 || response->status > 299;
      bool has_error = ParseS3ErrorDocument(response->body, &api);
      if (!failed && !(request.error_in_ok_body && has_error)) return base::Error();
      // A reply to HEAD has no body, so its error code can come only from the status.
      if (!has_error) {
        api.code = StatusCodeName(response->status);
        api.message = "";
      }
      if (!skew_corrected && CorrectClockSkew(api.code, response->headers["date"], signed_at)) {
        skew_corrected = true;  // signed again at once, not counted as a try
        // The loop's own ++attempt cancels this: a correction during try 1 sets attempt to 0, and
        // the next round is try 1 again.
        --attempt;
        continue;
      }
      // The error document's id is preferred; the header supplies one for replies without a
      // document.
      if (api.request_id.empty()) {
        auto it = response->headers.find("x-amz-request-id");
        if (it != response->headers.end()) api.request_id = it->second;
      }
      failure = fmt::format("https response error StatusCode: {}, RequestID: {}, api error {}: {}",
                            response->status, api.request_id, api.code,
                            api.message.empty() ? StatusCodeName(response->status) : api.message);
      retryable = RetryableS3Reply(response->status, api.code);
      // Decided before the retry test, so refused credentials return at once. The error is a chain
      // of full text, bare code and sentinel, so callers can match on the sentinel and still find
      // the code.
      if (CredentialsRefusedErrorCode(api.code)) {
        return base::Error::Wrap(prefix + failure,
                                 base::Error::Wrap(api.code, ErrS3CredentialsRefused));
      }
      // Limited to reads of a key. A 404 with another code, such as one for a missing bucket,
      // stays an ordinary error and is not mistaken for an absent object.
      if (response->status == 404 && (request.method == "GET" || request.method == "HEAD") &&
          !request.key.empty() && (api.code == "NoSuchKey" || api.code == "NotFound")) {
        return base::Error::Wrap(prefix + failure, ErrS3NotFound);
      }
    }
    if (!retryable) return base::Error::New(prefix + failure);
    // Comes before the wait, so the last try fails without a pause after it.
    if (attempt == kS3MaxAttempts) {
      return base::Error::New(fmt::format("{}exceeded maximum number of attempts, {}, {}", prefix,
                                          kS3MaxAttempts, failure));
    }
    // A stalled request is the one retry worth a line: its time-out is long
    // enough for an operator to wonder.
    if (err.Is(ErrHttpStalled)) base::LogInfof("{}; trying it again", failure);
    // With a stop source in scope the pause ends early on a stop, and the error returned is that
    // of the last try, not the stop's own reason.
    if (const base::StopSource* stop = S3WaitsStopScope::Current()) {
      base::GetEnv()->SleepUnlessStopped(S3RetryDelay(attempt), *stop);
      if (stop->stopped()) return base::Error::New(prefix + failure);
    } else {
      base::GetEnv()->Sleep(S3RetryDelay(attempt));
    }
  }
}

// ---------------------------------------------------------------------------

base::Error S3Client::PutObject(const std::string& bucket, const std::string& key,
                                std::string_view body) {
  Request request("PUT", bucket, key);
  request.body = body;
  // Marks the body as object bytes, which Send covers differently from the XML of a control
  // request.
  request.data_body = true;
  Response response;
  return Send("PutObject", request, &response);
}

base::Error S3Client::CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                            std::string* upload_id) {
  Request request("POST", bucket, key);
  request.query = {{"uploads", ""}};
  // The algorithm is declared at creation, so that the parts' checksums and those listed at
  // completion belong to what the upload announced. Over plain HTTP no part checksum is sent, so
  // none is declared.
  if (https_) request.headers.emplace_back("x-amz-checksum-algorithm", "CRC32C");
  Response response;
  if (base::Error err = Send("CreateMultipartUpload", request, &response)) return err;
  *upload_id = XmlText(response.body, "UploadId");
  // A success status is not enough: without the id no part could be sent, nor the upload aborted.
  if (upload_id->empty()) {
    return base::Error::New(
        "operation error S3: CreateMultipartUpload, the reply holds no UploadId");
  }
  return base::Error();
}

base::Error S3Client::UploadPart(const std::string& bucket, const std::string& key,
                                 const std::string& upload_id, int part_number,
                                 std::string_view body, std::string* etag) {
  Request request("PUT", bucket, key);
  request.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  request.body = body;
  request.data_body = true;
  if (https_) request.checksum = ChecksumCRC32C(body);  // sent, and recorded for the completion
  Response response;
  if (base::Error err = Send("UploadPart", request, &response)) return err;
  // The completion must list every part's ETag, so a reply without one is a failure even though
  // the bytes arrived.
  auto it = response.headers.find("etag");
  if (it == response.headers.end() || it->second.empty()) {
    return base::Error::New("operation error S3: UploadPart, the reply holds no ETag");
  }
  *etag = it->second;
  // Recorded only once the part has been accepted, so the table holds no checksum for a part that
  // failed on its first sending.
  if (https_) PartChecksums::Shared().Record(upload_id, part_number, request.checksum);
  return base::Error();
}

base::Error S3Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& upload_id,
                                              const std::vector<CompletedPart>& parts) {
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& part : parts) {
    // Looked up rather than passed in, since CompletedPart brings the number and ETag from the
    // caller.
    std::string checksum =
        https_ ? PartChecksums::Shared().Find(upload_id, part.part_number) : std::string();
    xml += fmt::format(
        "<Part><ETag>{}</ETag>{}<PartNumber>{}</PartNumber></Part>", XmlEscape(part.etag),
        checksum.empty() ? ""
                         : fmt::format("<ChecksumCRC32C>{}</ChecksumCRC32C>", XmlEscape(checksum)),
        part.part_number);
  }
  xml += "</CompleteMultipartUpload>";
  Request request("POST", bucket, key);
  request.query = {{"uploadId", upload_id}};
  request.body = xml;
  // S3 may send its 200 before the object is assembled and report a failure in the body
  // afterwards. Without this flag such a reply would pass as a finished object.
  request.error_in_ok_body = true;
  // Assembling many parts can keep the connection quiet for a long time, hence a limit separate
  // from that of other requests.
  request.stall_timeout = options_.complete_stall_timeout;
  Response response;
  base::Error err = Send("CompleteMultipartUpload", request, &response);
  // Kept after a failure, so that a further attempt to complete the same upload still finds its
  // checksums; an abort drops them otherwise.
  if (!err) PartChecksums::Shared().Forget(upload_id);
  return err;
}

base::Error S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id) {
  Request request("DELETE", bucket, key);
  request.query = {{"uploadId", upload_id}};
  Response response;
  // Done before the request, so the entries go even when the abort itself fails.
  PartChecksums::Shared().Forget(upload_id);
  return Send("AbortMultipartUpload", request, &response);
}

base::Error S3Client::HeadObject(const std::string& bucket, const std::string& key,
                                 ObjectInfo* info) {
  Request request("HEAD", bucket, key);
  Response response;
  if (base::Error err = Send("HeadObject", request, &response)) return err;
  info->key = key;
  // A missing header reads as an empty string, which gives a size of 0. |info| is left untouched
  // when the request fails.
  info->size = std::strtoll(response.headers["content-length"].c_str(), nullptr, 10);
  info->etag = response.headers["etag"];
  return base::Error();
}

base::Error S3Client::ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                    std::vector<ObjectInfo>* objects) {
  // Earlier contents are discarded. When a later page fails, |objects| keeps the pages read before
  // it, so the list is complete only on success.
  objects->clear();
  std::string token;
  for (;;) {
    Request request("GET", bucket);
    request.query = {{"list-type", "2"}, {"prefix", prefix}};
    // Only the first page goes without a token. At S3's limit of 1000 keys a page, 2500 objects
    // take three requests, the second and third continuing where the one before ended.
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    Response response;
    if (base::Error err = Send("ListObjectsV2", request, &response)) return err;
    size_t pos = 0;
    std::string_view contents;
    // |pos| carries the search on from one entry to the next within the page.
    while (XmlElement(response.body, "Contents", &pos, &contents)) {
      ObjectInfo info;
      info.key = XmlText(contents, "Key");
      info.size = std::strtoll(XmlText(contents, "Size").c_str(), nullptr, 10);
      info.etag = XmlText(contents, "ETag");
      info.last_modified = XmlText(contents, "LastModified");
      objects->push_back(std::move(info));
    }
    if (XmlText(response.body, "IsTruncated") != "true") return base::Error();
    token = XmlText(response.body, "NextContinuationToken");
    // An empty token would make the next request ask for the first page again, and the loop would
    // never end.
    if (token.empty()) {
      return base::Error::New(
          "operation error S3: ListObjectsV2, a truncated listing without a continuation token");
    }
  }
}

}  // namespace cloud
