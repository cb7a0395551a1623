#include "exporter/float_text.h"

#include <cmath>

namespace exporter {
namespace {

// A finite number as significant digits (no leading zero, no trailing zero
// unless the number is zero, which is the one digit "0") and the decimal
// exponent of the first of them: -1250 is {true, "125", 3, 3}.
struct Decimal {
  bool negative = false;
  char digits[24];
  int n = 0;
  int exp = 0;
};

// Writes |d| to |out| (kFloatRoom bytes) in the layout of floatValueText;
// returns the end.
char* layOut(const Decimal& d, char* out) {
  const int n = d.n, exp = d.exp;
  // d.digits[from, to) to |out|.
  auto digits = [&d, &out](int from, int to) {
    for (int i = from; i < to; ++i) *out++ = d.digits[i];
  };
  if (d.negative) *out++ = '-';
  if (exp < -4 || exp > 5) {
    *out++ = d.digits[0];
    if (n > 1) {
      *out++ = '.';
      digits(1, n);
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) *out++ = '0';
    return std::to_chars(out, out + 4, a).ptr;
  }
  if (exp < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = exp + 1; i < 0; ++i) *out++ = '0';
    digits(0, n);
  } else if (n <= exp + 1) {
    digits(0, n);
    for (int i = n; i < exp + 1; ++i) *out++ = '0';
  } else {
    digits(0, exp + 1);
    *out++ = '.';
    digits(exp + 1, n);
  }
  return out;
}

// The shortest digits that read back as |v|, from std::to_chars's scientific
// form ("-1.2345e+06": at most 17 digits, a sign and at least two digits in
// the exponent), laid out.
template <typename T>
char* floatText(T v, char* out) {
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  Decimal d;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  d.digits[d.n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) d.digits[d.n++] = *p;
  }
  // *p is 'e', then the sign and the exponent's digits.
  const bool negative = p[1] == '-';
  for (p += 2; p < end; ++p) d.exp = d.exp * 10 + (*p - '0');
  if (negative) d.exp = -d.exp;
  return layOut(d, out);
}

// |text| as a decimal when it is a plain decimal ("-12.50", "0.001", "7": an
// optional minus, digits, optionally a point and more digits) with at most
// |max_digits| significant digits, the first of them within 10^±30.
//
// Such a text needs no conversion. A decimal of at most 6 significant digits
// (FLT_DIG) reads as a float that prints back to the same digits, one of at
// most 15 (DBL_DIG) as a double, in the normal range; so no other decimal of
// as many digits or fewer reads as the same value, and the text's own digits
// are the shortest that read back as it.
bool plainDecimal(std::string_view text, int max_digits, Decimal* d) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p < end && *p == '-') {
    d->negative = true;
    ++p;
  }
  const char* const int_begin = p;
  while (p < end && static_cast<unsigned char>(*p - '0') < 10) ++p;
  const char* const int_end = p;
  if (int_begin == int_end) return false;
  if (p < end) {
    if (*p != '.') return false;
    const char* const frac_begin = ++p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) ++p;
    if (p != end || p == frac_begin) return false;
  }
  // The significant digits, the point skipped; trailing zeros are dropped.
  int exp = static_cast<int>(int_end - int_begin) - 1;
  int kept = 0;
  for (const char* q = int_begin; q < end; ++q) {
    if (q == int_end) continue;  // the point
    if (d->n == 0 && *q == '0') {
      --exp;
      continue;
    }
    if (d->n == max_digits) {
      if (*q != '0') return false;
      continue;
    }
    d->digits[d->n++] = *q;
    if (*q != '0') kept = d->n;
  }
  if (d->n == 0) {  // zero, signed as written
    d->digits[d->n++] = '0';
    return true;
  }
  d->n = kept;
  d->exp = exp;
  return exp >= -30 && exp <= 30;
}

}  // namespace

char* floatValueText(std::string_view text, bool single, char* out) {
  Decimal d;
  if (plainDecimal(text, single ? 6 : 15, &d)) return layOut(d, out);
  if (single) {
    float v;
    if (!parseAll(text, &v) || !std::isfinite(v)) return nullptr;
    return floatText(v, out);
  }
  double v;
  if (!parseAll(text, &v) || !std::isfinite(v)) return nullptr;
  return floatText(v, out);
}

}  // namespace exporter
