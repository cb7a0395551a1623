#include "export/csv.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace database {
namespace {

// Formatting runs over every byte of every batch: the scans below look at
// eight or sixteen bytes at a time, short copies make no call, and nothing
// allocates per value.

constexpr uint64_t kOnes = 0x0101010101010101ull;

inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint64_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// memcpy for the short texts of most fields, without a call.
inline char* copyBytes(char* dst, const char* src, size_t n) {
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n >= 16) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
  return dst + n;
}

// Sixteen bytes compared at once, in GCC's and Clang's generic vectors: SIMD
// instructions where the target has them, plain words elsewhere.
typedef uint8_t bytes16 __attribute__((vector_size(16)));
typedef uint64_t words2 __attribute__((vector_size(16)));

// Whether a byte of |v| is a comma, a double quote, CR or LF.
inline bool special16(bytes16 v) {
  const bytes16 hits = (v == ',') | (v == '"') | (v == '\r') | (v == '\n');
  const words2 w = reinterpret_cast<words2>(hits);
  return (w[0] | w[1]) != 0;
}

inline bytes16 load16(const char* p) {
  bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bytes16 pair(uint64_t lo, uint64_t hi) { return reinterpret_cast<bytes16>(words2{lo, hi}); }

// Whether |p|[0, n) holds a comma, a double quote, CR or LF. A text shorter
// than sixteen bytes is packed into one vector (two overlapping words, or one
// word padded with zero bytes, which are none of the four); a longer one ends
// with sixteen bytes that overlap what was already seen.
bool hasSpecialByte(const char* p, size_t n) {
  if (n >= 16) {
    const char* const last = p + n - 16;
    for (; p < last; p += 16) {
      if (special16(load16(p))) return true;
    }
    return special16(load16(last));
  }
  if (n >= 8) return special16(pair(load64(p), load64(p + n - 8)));
  if (n >= 4) return special16(pair(load32(p) | load32(p + n - 4) << 32, 0));
  if (n == 0) return false;
  const auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return special16(pair(b(0) | b(n / 2) << 8 | b(n - 1) << 16, 0));
}

bool startsWithWhiteSpace(std::string_view s) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
  if (c > ' ' && c < 0x80) return false;  // printable ASCII, the usual first byte
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return true;
    case 0xC2:  // U+0085, U+00A0
      return b(1) == 0x85 || b(1) == 0xA0;
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80;
    case 0xE2:
      if (b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        unsigned t = b(2);
        return (t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF;
      }
      return b(1) == 0x81 && b(2) == 0x9F;  // U+205F
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80;  // U+3000
    default:
      return false;
  }
}

template <typename T>
bool parseAll(std::string_view text, T* v) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Whether |p|[0, n), n >= 1, are all decimal digits. A byte is one when
// its high nibble is 3 and stays 3 when 6 is added (which cannot carry into
// the next byte once every high nibble is 3); short texts are padded with '0'.
bool allDigits(const char* p, size_t n) {
  auto digits = [](uint64_t w) {
    constexpr uint64_t kHigh = kOnes * 0xF0, kThree = kOnes * 0x30;
    return (w & kHigh) == kThree && ((w + kOnes * 6) & kHigh) == kThree;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!digits(load64(p + i))) return false;
    }
    return digits(load64(p + n - 8));
  }
  if (n >= 4) return digits(load32(p) | load32(p + n - 4) << 32);
  const auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return digits(b(0) | b(n / 2) << 8 | b(n - 1) << 16 | (kOnes * '0' & ~uint64_t{0xFFFFFF}));
}

// Room for any integer or float text below.
constexpr size_t kNumberRoom = 32;

// integerText for the texts that are not in their final form already:
// zero-filled, "-0", near the limits or no integer. from_chars takes no '+'
// and keeps leading zeros to itself.
char* reprintInteger(std::string_view text, bool is_unsigned, char* out) {
  std::to_chars_result r;
  if (is_unsigned) {
    uint64_t v;
    if (!parseAll(text, &v)) return nullptr;
    r = std::to_chars(out, out + kNumberRoom, v);
  } else {
    int64_t v;
    if (!parseAll(text, &v)) return nullptr;
    r = std::to_chars(out, out + kNumberRoom, v);
  }
  return r.ptr;
}

// Writes |text| as a plain decimal 64-bit integer to |out| (kNumberRoom
// bytes); returns the end, or nullptr when |text| is no such integer.
inline char* integerText(std::string_view text, bool is_unsigned, char* out) {
  // Most values arrive in their final form already: an optional minus, then
  // at most 18 digits (so it fits either type) without a leading zero.
  const char* p = text.data();
  const size_t n = text.size();
  const size_t sign = !is_unsigned && n > 0 && p[0] == '-' ? 1 : 0;
  const size_t digits = n - sign;
  if (digits >= 1 && digits <= 18 && (p[sign] != '0' || (digits == 1 && sign == 0)) &&
      allDigits(p + sign, digits)) {
    return copyBytes(out, p, n);
  }
  return reprintInteger(text, is_unsigned, out);
}

// A finite number as significant digits (no leading zero, no trailing zero
// unless the number is zero, which is the one digit "0") and the decimal
// exponent of the first of them: -1250 is {true, "125", 3, 3}.
struct decimal {
  bool negative = false;
  char digits[24];
  int n = 0;
  int exp = 0;
};

// Writes |d| to |out| (kNumberRoom bytes) in the layout of appendFloat;
// returns the end.
char* layOut(const decimal& d, char* out) {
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
  decimal d;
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
bool plainDecimal(std::string_view text, int max_digits, decimal* d) {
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

// Parses |text| as a finite float of the given width and writes it as
// floatText does; nullptr when it is none.
char* floatValueText(std::string_view text, bool single, char* out) {
  decimal d;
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

constexpr std::string_view kZeroEpoch = "1970-01-01 00:00:00";

// The position of the first zero epoch in |s| at or after |from|, or npos.
size_t findZeroEpoch(std::string_view s, size_t from) {
  if (s.size() < kZeroEpoch.size()) return std::string_view::npos;
  const size_t last = s.size() - kZeroEpoch.size();
  for (size_t i = from; i <= last; ++i) {
    if (s[i] == '1' && s[i + 1] == '9' &&
        std::memcmp(s.data() + i, kZeroEpoch.data(), kZeroEpoch.size()) == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Fields longer than this go to the output string directly, not through the
// record being put together: copying them twice costs more than an append,
// and the record buffer keeps the size of the longest record it has held.
constexpr size_t kLargeField = 4096;

// Writes |text| in double quotes, each double quote in it doubled, to |dst|,
// which has room for 2 × size + 2 bytes; returns the end.
char* writeQuoted(char* dst, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  *dst++ = '"';
  while (const void* found = std::memchr(p, '"', static_cast<size_t>(end - p))) {
    const char* q = static_cast<const char*>(found) + 1;
    dst = copyBytes(dst, p, static_cast<size_t>(q - p));
    *dst++ = '"';
    p = q;
  }
  dst = copyBytes(dst, p, static_cast<size_t>(end - p));
  *dst++ = '"';
  return dst;
}

}  // namespace

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (hasSpecialByte(field.data(), field.size())) return true;
  if (field.size() == 2 && field[0] == '\\' && field[1] == '.') return true;
  return startsWithWhiteSpace(field);
}

void CSVWriter::Field(std::string_view text) {
  const bool quote = fieldNeedsQuotes(text);
  if (text.size() > kLargeField) {
    largeField(text, quote);
    return;
  }
  char* p = room(2 * text.size() + 3);
  if (!first_in_record_) *p++ = ',';
  first_in_record_ = false;
  p = quote ? writeQuoted(p, text) : copyBytes(p, text.data(), text.size());
  used_ = static_cast<size_t>(p - record_.data());
}

void CSVWriter::largeField(std::string_view text, bool quote) {
  out_->append(record_.data(), used_);
  used_ = 0;
  if (!first_in_record_) out_->push_back(',');
  first_in_record_ = false;
  if (!quote) {
    out_->append(text);
    return;
  }
  const size_t at = out_->size();
  out_->resize(at + 2 * text.size() + 2);
  char* end = writeQuoted(out_->data() + at, text);
  out_->resize(static_cast<size_t>(end - out_->data()));
}

void CSVWriter::grow(size_t n) {
  record_.resize(std::max({2 * record_.size(), used_ + n, size_t{256}}));
}

// Base64 text holds letters, digits, '+', '/' and '=' only, which never need
// quotes.
void CSVWriter::base64Field(std::string_view bytes) {
  const size_t n = (bytes.size() + 2) / 3 * 4;
  const size_t comma = first_in_record_ ? 0 : 1;
  first_in_record_ = false;
  // EVP_EncodeBlock ends its text with a NUL, hence one byte more, and takes
  // an int length: long values are encoded in slices of whole 3-byte groups.
  auto encode = [&bytes](char* p) {
    constexpr size_t kSlice = size_t{3} << 24;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t done = 0; done < bytes.size(); done += kSlice) {
      const size_t len = std::min(kSlice, bytes.size() - done);
      p += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p), in + done, static_cast<int>(len));
    }
  };
  if (n <= kLargeField) {
    char* p = room(comma + n + 1);
    if (comma) *p = ',';
    encode(p + comma);
    used_ += comma + n;
    return;
  }
  out_->append(record_.data(), used_);
  used_ = 0;
  const size_t at = out_->size();
  out_->resize(at + comma + n + 1);
  if (comma) (*out_)[at] = ',';
  encode(out_->data() + at + comma);
  out_->resize(at + comma + n);
}

bool CSVWriter::uuidField(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (bytes.size() != 16) return false;
  char* p = room(37);
  if (!first_in_record_) *p++ = ',';
  first_in_record_ = false;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    const auto c = static_cast<unsigned char>(bytes[i]);
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
  used_ = static_cast<size_t>(p - record_.data());
  return true;
}

bool CSVWriter::nonNull(columnForm form, std::string_view value) {
  if (form == columnForm::kBytes) {
    Field(value);
    return true;
  }
  if (form == columnForm::kBase64) {
    base64Field(value);
    return true;
  }
  if (form == columnForm::kUUID) return uuidField(value);
  if (form == columnForm::kTime) {
    size_t at = findZeroEpoch(value, 0);
    if (at == std::string_view::npos) {
      Field(value);
      return true;
    }
    // The first second differs from the zero epoch in its last digit only.
    scratch_.assign(value);
    while (at != std::string_view::npos) {
      scratch_[at + kZeroEpoch.size() - 1] = '1';
      at = findZeroEpoch(value, at + kZeroEpoch.size());
    }
    Field(scratch_);
    return true;
  }
  // A number is written as we print it: digits, '-', '.', 'e' and '+', which
  // never need quotes, so it skips the quoting scan.
  char* const begin = room(1 + kNumberRoom);
  char* const text = first_in_record_ ? begin : begin + 1;
  char* end;
  switch (form) {
    case columnForm::kSigned:
    case columnForm::kUnsigned:
      end = integerText(value, form == columnForm::kUnsigned, text);
      break;
    case columnForm::kFloat32:
    case columnForm::kFloat64:
      end = floatValueText(value, form == columnForm::kFloat32, text);
      break;
    default:
      return false;
  }
  if (end == nullptr) return false;
  if (!first_in_record_) *begin = ',';
  first_in_record_ = false;
  used_ = static_cast<size_t>(end - record_.data());
  return true;
}

void CSVWriter::EndRecord() {
  *room(1) = '\n';
  out_->append(record_.data(), used_ + 1);
  used_ = 0;
  first_in_record_ = true;
}

bool appendInteger(std::string_view text, bool is_unsigned, std::string* out) {
  char buf[kNumberRoom];
  char* end = integerText(text, is_unsigned, buf);
  if (end == nullptr) return false;
  out->append(buf, static_cast<size_t>(end - buf));
  return true;
}

bool appendFloat(std::string_view text, bool single, std::string* out) {
  char buf[kNumberRoom];
  char* end = floatValueText(text, single, buf);
  if (end == nullptr) return false;
  out->append(buf, static_cast<size_t>(end - buf));
  return true;
}

std::string formatFloat64(double v) {
  char buf[kNumberRoom];
  return std::string(buf, floatText(v, buf));
}

std::string formatFloat32(float v) {
  char buf[kNumberRoom];
  return std::string(buf, floatText(v, buf));
}

}  // namespace database
