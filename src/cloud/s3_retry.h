// Which failed S3 requests are tried again, and how long to wait first.
#ifndef EGRESS_CLOUD_S3_RETRY_H_
#define EGRESS_CLOUD_S3_RETRY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"

namespace cloud {

// Each request is tried at most kS3MaxAttempts times. A try is repeated after
// a 5xx or 429 reply, a RequestTimeout or throttling error code, or a
// transport failure that another try may cure (ErrHttpTransient: no
// connection, a lost one, a stall); before try n+1 the client sleeps (through
// base::Env) a random time in [0, min(2^n, 20)) seconds: exponential back-off
// with full jitter, capped, as the AWS SDKs' standard retry mode waits. The
// wait ends, and the request fails with its last try's error, once the stop
// of the thread's S3WaitsStopScope stops. A refusal for clock skew is tried
// again at once with the corrected time (clock_skew.h), once per request and
// outside this count.
inline constexpr int kS3MaxAttempts = 3;

// The stop that ends the S3 client's waits between the tries of the requests
// this thread makes while the scope lives (none: the waits run their
// course). The client's interface carries no stop, and every request is made
// on the thread that asks for it, so the stop of the work in hand travels
// with the thread. Scopes nest; the innermost holds.
class S3WaitsStopScope {
 public:
  explicit S3WaitsStopScope(const base::StopSource* stop);
  ~S3WaitsStopScope();
  S3WaitsStopScope(const S3WaitsStopScope&) = delete;
  S3WaitsStopScope& operator=(const S3WaitsStopScope&) = delete;

  // The stop of this thread's innermost scope, or null.
  static const base::StopSource* Current();

 private:
  const base::StopSource* previous_;
};

// Wrapped by the error of a request that S3 refused because the credentials
// it was signed with no longer work, although they may not have reached
// their expiry: the codes ExpiredToken, InvalidToken, TokenRefreshRequired and
// InvalidAccessKeyId. Renewing them, not waiting, is the cure.
extern const base::Error ErrS3CredentialsRefused;
bool CredentialsRefusedErrorCode(std::string_view code);
// The code S3 gave for the refused credentials in |err|'s chain, or "".
std::string RefusedCredentialsCode(const base::Error& err);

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
