/*
 * Turns numbers into short display text: digits grouped in threes, sizes scaled by 1024, and
 * durations cut to whole seconds.
 */
#include "base/units.h"

#include <fmt/format.h>

namespace base {

std::string FormatCount(int64_t n) {
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  std::string digits = std::to_string(n < 0 ? -static_cast<uint64_t>(n) : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: in 6412345, before index 1 (six
    // left) and index 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string FormatBytes(int64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.96 KiB would print as "1024.0 KiB": move up before rounding does.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string FormatShortDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t s = duration_cast<seconds>(d).count();
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  // 3900 seconds give 1 hour and 300 / 60 = 5 minutes: "1h05m".
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

}  // namespace base
