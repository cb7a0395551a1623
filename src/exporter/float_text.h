// The text forms of floating-point values in the CSV fragments: the
// shortest digits that read back as the same binary value.
#ifndef EGRESS_EXPORTER_FLOAT_TEXT_H_
#define EGRESS_EXPORTER_FLOAT_TEXT_H_

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace exporter {

// Room for any text floatValueText writes (and any 64-bit integer).
inline constexpr size_t kFloatRoom = 32;

// Whether the whole of |text| reads as a T (std::from_chars: no '+', no
// white space).
template <typename T>
bool parseAll(std::string_view text, T* v) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The value of the floating-point text a server sent, taken as a 32-bit
// (|single|) or 64-bit binary float and written with the shortest digits that
// read back as the same value: positionally when the decimal exponent of the
// first significant digit lies in -4..5 ("0.0001", "123456.7"), otherwise as
// d[.ddd]e±XX ("1e+06", "1e-05", "1.2345675e+06"). Writes to |out|
// (kFloatRoom bytes) and returns the end; nullptr when |text| is not a
// finite number of that precision.
char* floatValueText(std::string_view text, bool single, char* out);

}  // namespace exporter

#endif  // EGRESS_EXPORTER_FLOAT_TEXT_H_
