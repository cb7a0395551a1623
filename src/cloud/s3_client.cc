#include "cloud/s3_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

#include "base/env.h"
#include "cloud/sigv4.h"
#include "cloud/trust_store.h"

namespace client {

const base::Error ErrS3NotFound = base::Error::New("S3 object not found");

namespace {

constexpr long kUploadBufferSize = 1L << 20;

// ---------------------------------------------------------------------------
// libcurl plumbing. One easy handle per thread, reset before every request, so
// concurrent callers never share one and a thread keeps its connections.

void GlobalInitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class ThreadCurl {
 public:
  ~ThreadCurl() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CURL* Get() {
    if (handle_) {
      curl_easy_reset(handle_);
    } else {
      handle_ = curl_easy_init();
    }
    return handle_;
  }

 private:
  CURL* handle_ = nullptr;
};

thread_local ThreadCurl thread_curl;

struct ReadState {
  std::string_view data;
  size_t pos = 0;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<ReadState*>(user);
  size_t n = std::min(size * count, state->data.size() - state->pos);
  std::copy_n(state->data.data() + state->pos, n, buffer);
  state->pos += n;
  return n;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<ReadState*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > state->data.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  state->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
    (*headers)[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Failures of the transport that another try may cure.
bool RetryableCurlCode(CURLcode code) {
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

// Error codes S3 may send with a status outside 5xx/429 that mean "try again".
bool RetryableErrorCode(std::string_view code) {
  static const char* const kCodes[] = {
      "RequestTimeout",
      "RequestTimeoutException",
      "SlowDown",
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottled",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "TooManyRequestsException",
      "PriorRequestNotComplete",
      "InternalError",
  };
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Just enough XML for S3's replies: the text of the first <tag>...</tag> at or
// after |*pos| (which is moved past it), entities decoded.

void AppendUTF8(char32_t rune, std::string* out) {
  if (rune < 0x80) {
    out->push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

std::string XmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() > 1 && entity[0] == '#') {
      bool hex = entity[1] == 'x' || entity[1] == 'X';
      std::string digits(entity.substr(hex ? 2 : 1));
      AppendUTF8(static_cast<char32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)), &out);
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    i = semi + 1;
  }
  return out;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool XmlElement(std::string_view xml, std::string_view tag, size_t* pos, std::string_view* raw) {
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  size_t begin = xml.find(open, *pos);
  if (begin == std::string_view::npos) return false;
  begin += open.size();
  size_t end = xml.find(close, begin);
  if (end == std::string_view::npos) return false;
  *raw = xml.substr(begin, end - begin);
  *pos = end + close.size();
  return true;
}

std::string XmlText(std::string_view xml, std::string_view tag) {
  size_t pos = 0;
  std::string_view raw;
  return XmlElement(xml, tag, &pos, &raw) ? XmlUnescape(raw) : std::string();
}

// The Code and Message of an S3 <Error> document.
struct ApiError {
  std::string code;
  std::string message;
  std::string request_id;
};

bool ParseApiError(std::string_view body, ApiError* out) {
  size_t start = body.find('<');
  if (start != std::string_view::npos && body.compare(start, 5, "<?xml") == 0) {
    start = body.find('<', start + 1);
  }
  if (start == std::string_view::npos || body.compare(start, 7, "<Error>") != 0) return false;
  out->code = XmlText(body, "Code");
  out->message = XmlText(body, "Message");
  out->request_id = XmlText(body, "RequestId");
  return true;
}

// What a reply without an error document (a HEAD's, a proxy's) is called.
std::string StatusCodeName(long status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalServerError";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return fmt::format("StatusCode{}", status);
  }
}

bool ValidRegion(std::string_view region) {
  return std::all_of(region.begin(), region.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Whether |bucket| can be a host label under s3.REGION.amazonaws.com; names
// with dots can't be, or the certificate's wildcard would not match.
bool VirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  });
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::chrono::nanoseconds RetryDelay(int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double cap = std::min(static_cast<double>(1 << std::min(attempt, 5)), 20.0);
  std::uniform_real_distribution<double> jitter(0.0, cap);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(jitter(rng)));
}

}  // namespace

// ---------------------------------------------------------------------------

struct S3Client::Request {
  Request(std::string method, std::string bucket, std::string key = "")
      : method(std::move(method)), bucket(std::move(bucket)), key(std::move(key)) {}

  std::string method;  // GET HEAD PUT POST DELETE
  std::string bucket;
  std::string key;  // "" for the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // signed, besides the usual
  std::string_view body;
  // CompleteMultipartUpload may fail after its 200 status line.
  bool error_in_ok_body = false;
};

struct S3Client::Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

base::Error S3Client::New(const S3Options& options, std::shared_ptr<S3Client>* out) {
  GlobalInitCurl();
  std::shared_ptr<S3Client> client(new S3Client(options));
  std::string endpoint = options.endpoint;
  if (endpoint.empty()) endpoint = Getenv("AWS_ENDPOINT_URL_S3");
  if (endpoint.empty()) endpoint = Getenv("AWS_ENDPOINT_URL");
  if (!endpoint.empty()) {
    size_t scheme_end = endpoint.find("://");
    std::string scheme = Lower(endpoint.substr(0, scheme_end));
    if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https") ||
        scheme_end + 3 >= endpoint.size() || endpoint.find_first_of("?#") != std::string::npos) {
      return base::Error::New(
          fmt::format("invalid S3 endpoint {}: want an http or https URL", base::Quote(endpoint)));
    }
    while (endpoint.ends_with('/')) endpoint.pop_back();
  }
  client->endpoint_ = endpoint;
  *out = std::move(client);
  return base::Error();
}

void S3Client::Address(const std::string& bucket, const std::string& key, std::string* host,
                       std::string* base_url, std::string* path) const {
  std::string object_path = key.empty() ? "" : "/" + URIEncode(key, true);
  if (!endpoint_.empty()) {
    size_t authority = endpoint_.find("://") + 3;
    size_t slash = endpoint_.find('/', authority);
    *host = endpoint_.substr(authority, slash == std::string::npos ? slash : slash - authority);
    *base_url = endpoint_.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : endpoint_.substr(slash);
    *path = prefix + "/" + URIEncode(bucket, false) + object_path;
    return;
  }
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

base::Error S3Client::Send(std::string_view operation, const Request& request, Response* response) {
  std::string prefix = fmt::format("operation error S3: {}, ", operation);
  // The checks an S3 client makes before it resolves the endpoint.
  if (options_.region.empty()) {
    return base::Error::New(
        prefix +
        "resolve auth scheme: resolve endpoint: endpoint rule error, A region must be "
        "set when sending requests to S3.");
  }
  if (!ValidRegion(options_.region)) {
    return base::Error::New(prefix +
                            "resolve auth scheme: resolve endpoint: endpoint rule error, Invalid "
                            "region: region was not a valid DNS name.");
  }
  auto has_control = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  // They go into headers; a line break would smuggle in headers of its own.
  if (has_control(options_.access_key_id) || has_control(options_.session_token)) {
    return base::Error::New(prefix +
                            "invalid credentials: the access key id or session token holds a "
                            "control character");
  }
  if (request.bucket.empty()) {
    return base::Error::New(prefix + "input validation error: missing required field Bucket");
  }

  std::string host, base_url, path;
  Address(request.bucket, request.key, &host, &base_url, &path);
  std::string query = CanonicalQueryString(request.query);
  std::string url = base_url + path + (query.empty() ? "" : "?" + query);
  std::string payload_hash = Sha256Hex(request.body);
  SigV4Credentials credentials{options_.access_key_id, options_.secret_access_key, options_.region,
                               "s3"};
  const TrustStore trust = FindTrustStore();

  std::string failure;  // the last try's failure, without the prefix
  for (int attempt = 1;; ++attempt) {
    // The real wall clock, not the Env's: a server refuses a request dated
    // more than 15 minutes away from its own time, so a test's fake clock
    // must not reach the signature.
    std::string amz_date = AmzDate(std::chrono::system_clock::now());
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
    for (const auto& header : request.headers) to_sign.headers.push_back(header);
    SigV4Signature signature = SignV4(to_sign, credentials, amz_date);

    struct curl_slist* headers = nullptr;
    for (const auto& [name, value] : to_sign.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    }
    headers = curl_slist_append(headers, ("Authorization: " + signature.authorization).c_str());
    // No 100-continue round trip, and no form content type on a POST.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Content-Type:");

    *response = Response();
    ReadState read_state{request.body, 0};
    char error_buffer[CURL_ERROR_SIZE] = "";
    CURL* curl = thread_curl.Get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "../"
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // No deadline over a whole request (a part takes as long as it takes),
    // but a connection that stalls for two minutes counts as timed out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    trust.Apply(curl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response->body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response->headers);
    if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      // Bodies of megabytes: a larger buffer means far fewer reads and sends.
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(curl, CURLOPT_READDATA, &read_state);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, SeekBody);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &read_state);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    bool retryable = false;
    if (code != CURLE_OK) {
      failure = fmt::format("request send failed, {} {}: {}", request.method, base::Quote(url),
                            error_buffer[0] ? error_buffer : curl_easy_strerror(code));
      retryable = RetryableCurlCode(code);
    } else {
      ApiError api;
      bool failed = response->status < 200 || response->status > 299;
      bool has_error = ParseApiError(response->body, &api);
      if (!failed && !(request.error_in_ok_body && has_error)) return base::Error();
      if (!has_error) {
        api.code = StatusCodeName(response->status);
        api.message = "";
      }
      if (api.request_id.empty()) {
        auto it = response->headers.find("x-amz-request-id");
        if (it != response->headers.end()) api.request_id = it->second;
      }
      failure = fmt::format("https response error StatusCode: {}, RequestID: {}, api error {}: {}",
                            response->status, api.request_id, api.code,
                            api.message.empty() ? StatusCodeName(response->status) : api.message);
      retryable =
          response->status >= 500 || response->status == 429 || RetryableErrorCode(api.code);
      if (response->status == 404 && (request.method == "GET" || request.method == "HEAD") &&
          !request.key.empty() && (api.code == "NoSuchKey" || api.code == "NotFound")) {
        return base::Error::Wrap(prefix + failure, ErrS3NotFound);
      }
    }
    if (!retryable) return base::Error::New(prefix + failure);
    if (attempt == kS3MaxAttempts) {
      return base::Error::New(fmt::format("{}exceeded maximum number of attempts, {}, {}", prefix,
                                          kS3MaxAttempts, failure));
    }
    base::GetEnv()->Sleep(RetryDelay(attempt));
  }
}

// ---------------------------------------------------------------------------

base::Error S3Client::PutObject(const std::string& bucket, const std::string& key,
                                std::string_view body) {
  Request request("PUT", bucket, key);
  request.body = body;
  Response response;
  return Send("PutObject", request, &response);
}

base::Error S3Client::CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                            std::string* upload_id) {
  Request request("POST", bucket, key);
  request.query = {{"uploads", ""}};
  Response response;
  if (base::Error err = Send("CreateMultipartUpload", request, &response)) return err;
  *upload_id = XmlText(response.body, "UploadId");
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
  Response response;
  if (base::Error err = Send("UploadPart", request, &response)) return err;
  auto it = response.headers.find("etag");
  if (it == response.headers.end() || it->second.empty()) {
    return base::Error::New("operation error S3: UploadPart, the reply holds no ETag");
  }
  *etag = it->second;
  return base::Error();
}

base::Error S3Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& upload_id,
                                              const std::vector<CompletedPart>& parts) {
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& part : parts) {
    xml += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>",
                       XmlEscape(part.etag), part.part_number);
  }
  xml += "</CompleteMultipartUpload>";
  Request request("POST", bucket, key);
  request.query = {{"uploadId", upload_id}};
  request.body = xml;
  request.error_in_ok_body = true;
  Response response;
  return Send("CompleteMultipartUpload", request, &response);
}

base::Error S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id) {
  Request request("DELETE", bucket, key);
  request.query = {{"uploadId", upload_id}};
  Response response;
  return Send("AbortMultipartUpload", request, &response);
}

base::Error S3Client::HeadObject(const std::string& bucket, const std::string& key,
                                 ObjectInfo* info) {
  Request request("HEAD", bucket, key);
  Response response;
  if (base::Error err = Send("HeadObject", request, &response)) return err;
  info->key = key;
  info->size = std::strtoll(response.headers["content-length"].c_str(), nullptr, 10);
  info->etag = response.headers["etag"];
  return base::Error();
}

base::Error S3Client::GetObject(const std::string& bucket, const std::string& key,
                                std::string* body) {
  Request request("GET", bucket, key);
  Response response;
  if (base::Error err = Send("GetObject", request, &response)) return err;
  *body = std::move(response.body);
  return base::Error();
}

base::Error S3Client::ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                    std::vector<ObjectInfo>* objects) {
  objects->clear();
  std::string token;
  for (;;) {
    Request request("GET", bucket);
    request.query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    Response response;
    if (base::Error err = Send("ListObjectsV2", request, &response)) return err;
    size_t pos = 0;
    std::string_view contents;
    while (XmlElement(response.body, "Contents", &pos, &contents)) {
      ObjectInfo info;
      info.key = XmlText(contents, "Key");
      info.size = std::strtoll(XmlText(contents, "Size").c_str(), nullptr, 10);
      info.etag = XmlText(contents, "ETag");
      objects->push_back(std::move(info));
    }
    if (XmlText(response.body, "IsTruncated") != "true") return base::Error();
    token = XmlText(response.body, "NextContinuationToken");
    if (token.empty()) {
      return base::Error::New(
          "operation error S3: ListObjectsV2, a truncated listing without a continuation token");
    }
  }
}

}  // namespace client
