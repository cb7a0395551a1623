// AWS Signature Version 4 for requests signed in the Authorization header,
// and the digests and encodings the S3 requests need.
#ifndef EGRESS_CLOUD_SIGV4_H_
#define EGRESS_CLOUD_SIGV4_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud {

// Lower-case hex of SHA-256(data): the x-amz-content-sha256 value of a body.
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256(key, data).
std::string HmacSha256(std::string_view key, std::string_view data);

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case
// hex), the way SigV4 wants names, values and path segments; '/' is kept when
// |keep_slash|, for object keys in a path.
std::string URIEncode(std::string_view text, bool keep_slash);

// "20130524T000000Z" for |time| in UTC.
std::string AmzDate(std::chrono::system_clock::time_point time);

struct SigV4Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string service;  // "s3"
};

// What a signature covers. Every header given is signed, so the caller passes
// exactly the headers it sends that must not be altered on the way (host and
// the x-amz-* ones at least, x-amz-date included); names may be in any case.
struct SigV4Request {
  std::string method;
  // The path as it goes on the wire, already URI-encoded ("/" for none).
  std::string canonical_uri;
  // Query parameters, not encoded; a parameter without value has "".
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the body (or UNSIGNED-PAYLOAD).
  std::string payload_hash;
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header value
};

// Signs |request| made at |amz_date| ("YYYYMMDDTHHMMSSZ"; it must equal the
// request's x-amz-date header).
SigV4Signature SignV4(const SigV4Request& request, const SigV4Credentials& credentials,
                      std::string_view amz_date);

// The query string as it goes on the wire and into the canonical request:
// names and values encoded, sorted by name then value, joined by '&'.
std::string CanonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace cloud

#endif  // EGRESS_CLOUD_SIGV4_H_
