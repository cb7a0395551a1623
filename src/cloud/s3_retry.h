// Which failed S3 requests are tried again, and how long to wait first.
#ifndef EGRESS_CLOUD_S3_RETRY_H_
#define EGRESS_CLOUD_S3_RETRY_H_

#include <chrono>
#include <string>
#include <string_view>

namespace cloud {

// Each request is tried at most kS3MaxAttempts times. A try is repeated after
// a 5xx or 429 reply, a RequestTimeout or throttling error code, or a
// transport failure that another try may cure (ErrHttpTransient: no
// connection, a lost one, a stall); before try n+1 the client sleeps (through
// base::Env) a random time in [0, min(2^n, 20)) seconds. A refusal for clock
// skew is tried again at once with the corrected time (clock_skew.h), once per
// request and outside this count.
inline constexpr int kS3MaxAttempts = 3;

// Whether a reply with |status| and error |code| ("" when it carried no error
// document) is worth another try.
bool RetryableS3Reply(long status, std::string_view code);

// Error codes by which AWS services say that a request's time is too far from
// theirs (also given for other faults, SignatureDoesNotMatch for one: the
// reply's Date decides).
bool ClockSkewErrorCode(std::string_view code);

// The jittered wait before try |attempt| + 1.
std::chrono::nanoseconds S3RetryDelay(int attempt);

// What a reply without an error document (a HEAD's, a proxy's) is called:
// "NotFound" for 404, "StatusCode418" for a status without a name.
std::string StatusCodeName(long status);

}  // namespace cloud

#endif  // EGRESS_CLOUD_S3_RETRY_H_
