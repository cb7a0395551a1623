/*
 * Encodes the rune as UTF-16, has Windows lower it, and decodes the result.
 */
#include <windows.h>

#include "base/case_map.h"

namespace base {

char32_t LowerRune(char32_t rune) {
  wchar_t in[2];
  int n = 1;
  if (rune >= 0x10000) {
    // U+10400 less 0x10000 is 0x400, which splits into 0xD801 and 0xDC00.
    in[0] = static_cast<wchar_t>(0xD800 + ((rune - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((rune - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(rune);
  }
  wchar_t out[4];
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  // A failed call returns 0, which matches neither case and leaves the rune unchanged.
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  }
  return rune;
}

}  // namespace base
