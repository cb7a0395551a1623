// The clock that S3 requests are signed with. S3 refuses a request dated more
// than 15 minutes away from its own time (RequestTimeTooSkewed), so when a
// refusal shows that this machine's clock is off, the store's time, taken
// from the reply's Date header, is used from then on, as the AWS SDKs do.
#ifndef EGRESS_CLOUD_CLOCK_SKEW_H_
#define EGRESS_CLOUD_CLOCK_SKEW_H_

#include <chrono>
#include <string_view>

namespace cloud {

// A difference up to this is no clock skew: S3 accepts it, a Date header has
// whole seconds and a reply takes time to arrive.
inline constexpr std::chrono::minutes kClockSkewTolerance{4};

// This machine's wall clock corrected by the skew learnt so far. The real
// clock, never base::Env's: a test's fake clock must not reach a signature.
std::chrono::system_clock::time_point SigningTime();

// The correction in force: the store's time minus this machine's.
std::chrono::seconds ClockSkew();

// For a request signed at |signed_at| (a SigningTime) and refused with error
// |code| and the HTTP date |reply_date|: when the code is one AWS gives for
// clock skew (ClockSkewErrorCode) and the reply's date lies more than
// kClockSkewTolerance from |signed_at|, learns the store's time (process-wide;
// logged once at INFO when the correction changes) and returns true: signed
// again, the request may succeed. False otherwise, a refusal for a wrong
// secret among them. Safe for concurrent callers.
bool CorrectClockSkew(std::string_view code, std::string_view reply_date,
                      std::chrono::system_clock::time_point signed_at);

// Parses an HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
bool ParseHttpDate(std::string_view text, std::chrono::system_clock::time_point* out);

// Makes this machine's clock seem |offset| off, as a test's skewed machine.
void SetLocalClockOffsetForTesting(std::chrono::seconds offset);
// Forgets the correction learnt.
void ResetClockSkewForTesting();

}  // namespace cloud

#endif  // EGRESS_CLOUD_CLOCK_SKEW_H_
