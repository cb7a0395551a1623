/*
 * Lower-cases with one C.UTF-8 locale, made on the first call and kept; without it runes come back
 * unchanged.
 */
#include <locale.h>
#include <wctype.h>

#include "base/case_map.h"

namespace base {

char32_t LowerRune(char32_t rune) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return rune;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), loc));
}

}  // namespace base
