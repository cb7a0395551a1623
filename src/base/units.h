// Counts, sizes and times as an operator reads them.
#ifndef EGRESS_BASE_UNITS_H_
#define EGRESS_BASE_UNITS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

// 6412345 -> "6,412,345".
std::string FormatCount(int64_t n);
// In binary units with one decimal: 512 -> "512 B", 1536 -> "1.5 KiB",
// 2254857830 -> "2.1 GiB".
std::string FormatBytes(int64_t bytes);
// A time to the second for a status line: "45s", "4m10s", "1h05m" (from an
// hour on, minutes only).
std::string FormatShortDuration(std::chrono::nanoseconds d);

}  // namespace base

#endif  // EGRESS_BASE_UNITS_H_
