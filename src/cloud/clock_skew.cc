/*
 * Keeps one process-wide correction, in seconds, that SigningTime adds to the local clock. A
 * caller signs with SigningTime and, when the request is refused, hands that same time to
 * CorrectClockSkew with the error code and the reply's date. If the two times are too far apart,
 * the correction is replaced and later signatures use it. Readers take no lock; only corrections
 * are serialised.
 */
#include "cloud/clock_skew.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/duration.h"
#include "base/log.h"
#include "cloud/s3_retry.h"

namespace cloud {
namespace {

// Positive when the store's clock is ahead. Relaxed order is enough, as no other data is published
// through it.
std::atomic<int64_t> skew_seconds{0};
std::atomic<int64_t> local_offset_seconds{0};  // tests only
std::mutex correction_mu;                      // one correction (and its log line) at a time

std::chrono::system_clock::time_point LocalNow() {
  return std::chrono::system_clock::now() +
         std::chrono::seconds(local_offset_seconds.load(std::memory_order_relaxed));
}

// Takes digits only, so a sign or a blank fails. Overflow is not checked: callers pass at most
// four digits.
bool ParseNumber(std::string_view text, int* out) {
  if (text.empty()) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::chrono::system_clock::time_point SigningTime() { return LocalNow() + ClockSkew(); }

std::chrono::seconds ClockSkew() {
  return std::chrono::seconds(skew_seconds.load(std::memory_order_relaxed));
}

bool ParseHttpDate(std::string_view text, std::chrono::system_clock::time_point* out) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which keeps the fixed positions below in range. The weekday's name
  // is not compared with the date.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return false;
  }
  std::tm tm{};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i;
  }
  // The tm is only a holder for the numbers: tm_year gets the full year, such as 1994, not the
  // years since 1900.
  if (month < 0 || !ParseNumber(text.substr(5, 2), &tm.tm_mday) ||
      !ParseNumber(text.substr(12, 4), &tm.tm_year) ||
      !ParseNumber(text.substr(17, 2), &tm.tm_hour) ||
      !ParseNumber(text.substr(20, 2), &tm.tm_min) ||
      !ParseNumber(text.substr(23, 2), &tm.tm_sec)) {
    return false;
  }
  // Second 60, a leap second, is accepted and becomes the first second of the next minute.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return false;
  }
  // A day past the month's end rolls over into the next month, as timegm
  // would have it.
  using namespace std::chrono;
  // Counting from the first of the month gives the roll-over: 31 Feb 2023 is 1 Feb plus 30 days,
  // so 3 March.
  const sys_days day = sys_days(year(tm.tm_year) / (month + 1) / 1) + days(tm.tm_mday - 1);
  *out =
      system_clock::time_point(day + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec));
  return true;
}

bool CorrectClockSkew(std::string_view code, std::string_view reply_date,
                      std::chrono::system_clock::time_point signed_at) {
  std::chrono::system_clock::time_point store_time;
  if (!ClockSkewErrorCode(code) || !ParseHttpDate(reply_date, &store_time)) return false;
  auto off = [](std::chrono::system_clock::duration d) {
    return d < -kClockSkewTolerance || d > kClockSkewTolerance;
  };
  // Exactly four minutes still counts as no skew.
  if (!off(store_time - signed_at)) return false;

  std::lock_guard<std::mutex> lock(correction_mu);
  // Measured against the uncorrected clock, so the result replaces the old skew instead of adding
  // to it. With a machine 10 minutes slow, the first refusal stores 600; a second thread refused
  // for the same reason also gets about 600, finds no difference and just returns true.
  auto skew = std::chrono::round<std::chrono::seconds>(store_time - LocalNow());
  // A refusal of a request signed before another thread's correction needs
  // no new one.
  if (off(skew - ClockSkew())) {
    skew_seconds.store(skew.count(), std::memory_order_relaxed);
    auto size = skew < std::chrono::seconds(0) ? -skew : skew;
    base::LogInfof(
        "the storage service's clock is {} {} this machine's: S3 requests are signed with the "
        "service's time from now on",
        base::FormatDuration(size), skew < std::chrono::seconds(0) ? "behind" : "ahead of");
  }
  return true;
}

void SetLocalClockOffsetForTesting(std::chrono::seconds offset) {
  local_offset_seconds.store(offset.count(), std::memory_order_relaxed);
}

// Leaves any offset set by SetLocalClockOffsetForTesting in place.
void ResetClockSkewForTesting() { skew_seconds.store(0, std::memory_order_relaxed); }

}  // namespace cloud
