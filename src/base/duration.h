#ifndef EGRESS_BASE_DURATION_H_
#define EGRESS_BASE_DURATION_H_

#include <chrono>
#include <string>

namespace base {

// The human form of an elapsed time: "1h2m3.5s", "1h0m5s", "2m0.25s",
// "850.5ms", "12µs", "7ns", "0s". Seconds and sub-second units carry up to nine
// fractional digits, trailing zeros dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base

#endif  // EGRESS_BASE_DURATION_H_
