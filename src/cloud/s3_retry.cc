/*
 * Sorts failed S3 replies by status and error code, picks a random wait between tries, and keeps
 * for each thread the stop that can end such waits. The classifiers depend on their arguments
 * alone and match codes exactly, case included. The only changing state, the stop pointer and the
 * random generator, is per thread, so nothing here takes a lock.
 */
#include "cloud/s3_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace cloud {
namespace {

bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

thread_local const base::StopSource* scope_stop = nullptr;

}  // namespace

const base::Error ErrS3CredentialsRefused = base::Error::New("S3 refused the credentials");

// The scope borrows |stop|, which must outlive it. A null |stop| hides an outer scope's stop until
// this one ends.
S3WaitsStopScope::S3WaitsStopScope(const base::StopSource* stop) : previous_(scope_stop) {
  scope_stop = stop;
}

// Restoring the saved pointer is right only if scopes end in reverse order, on the thread that
// opened them.
S3WaitsStopScope::~S3WaitsStopScope() { scope_stop = previous_; }

const base::StopSource* S3WaitsStopScope::Current() { return scope_stop; }

bool CredentialsRefusedErrorCode(std::string_view code) {
  return OneOf(code,
               {"ExpiredToken", "InvalidToken", "TokenRefreshRequired", "InvalidAccessKeyId"});
}

std::string RefusedCredentialsCode(const base::Error& err) {
  // The client wraps the code itself around the marker: ... -> CODE -> marker.
  for (base::Error e = err; e; e = e.cause()) {
    base::Error cause = e.cause();
    // Requiring the cause to be the chain's last link finds the marker itself, not a wrapper that
    // leads to it. For "upload -> ExpiredToken -> marker" the first step passes on and the second
    // returns "ExpiredToken"; a bare marker gives "".
    if (cause && !cause.cause() && cause.Is(ErrS3CredentialsRefused)) return e.message();
  }
  return "";
}

bool RetryableS3Reply(long status, std::string_view code) {
  if (status >= 500 || status == 429) return true;
  // Codes S3 may send with a status outside 5xx/429 that mean "try again".
  return OneOf(code, {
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
                     });
}

bool ClockSkewErrorCode(std::string_view code) {
  // The list the AWS SDKs correct clock skew for.
  return OneOf(code, {
                         "RequestTimeTooSkewed",
                         "RequestExpired",
                         "RequestInTheFuture",
                         "InvalidSignatureException",
                         "SignatureDoesNotMatch",
                         "AuthFailure",
                     });
}

std::chrono::nanoseconds S3RetryDelay(int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Attempt 1 draws from [0, 2) seconds, attempt 2 from [0, 4), and from attempt 5 on 32 is cut to
  // 20. Bounding the exponent at 5 keeps the shift from overflowing; |attempt| must not be
  // negative.
  double cap = std::min(static_cast<double>(1 << std::min(attempt, 5)), 20.0);
  std::uniform_real_distribution<double> jitter(0.0, cap);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(jitter(rng)));
}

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

}  // namespace cloud
