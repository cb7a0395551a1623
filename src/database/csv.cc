#include "database/csv.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace database {
namespace {

// Formatting runs over every byte of every batch, so the scans below look at a
// word of eight bytes at a time and nothing here allocates per value.

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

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

// Nonzero exactly when a byte of |w| is a comma, a double quote, CR or LF.
// (x - 1) & ~x sets the high bit of each zero byte of x (and perhaps of bytes
// above a zero byte, which cannot make a word without one nonzero).
inline uint64_t specialBytes(uint64_t w) {
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x; };
  return (zero(w ^ (kOnes * ',')) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\r')) |
          zero(w ^ (kOnes * '\n'))) &
         kHighs;
}

// Whether |p|[0, n) holds a comma, a double quote, CR or LF. Short texts are
// packed into one word, padded with zero bytes, which are none of the four.
bool hasSpecialByte(const char* p, size_t n) {
  if (n >= 8) {
    const char* end = p + n;
    for (; end - p >= 16; p += 16) {
      if (specialBytes(load64(p)) | specialBytes(load64(p + 8))) return true;
    }
    if (end - p >= 8) {
      if (specialBytes(load64(p))) return true;
      p += 8;
    }
    // The last eight bytes, overlapping bytes already seen.
    return p != end && specialBytes(load64(end - 8)) != 0;
  }
  if (n >= 4) return specialBytes(load32(p) | load32(p + n - 4) << 32) != 0;
  if (n == 0) return false;
  const auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return specialBytes(b(0) | b(n / 2) << 8 | b(n - 1) << 16) != 0;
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

// Room for any integer or float text below.
constexpr size_t kNumberRoom = 32;

// Writes |text| as a plain decimal 64-bit integer to |out| (kNumberRoom
// bytes); returns the end, or nullptr when |text| is no such integer.
char* integerText(std::string_view text, bool is_unsigned, char* out) {
  // Most values arrive in their final form already: an optional minus, then
  // at most 18 digits (so it fits either type) without a leading zero.
  const char* p = text.data();
  const size_t n = text.size();
  const size_t sign = !is_unsigned && n > 0 && p[0] == '-' ? 1 : 0;
  const size_t digits = n - sign;
  if (digits >= 1 && digits <= 18 && (p[sign] != '0' || (digits == 1 && sign == 0))) {
    bool all = true;
    for (size_t i = sign; i < n; ++i) all &= static_cast<unsigned char>(p[i] - '0') < 10;
    if (all) {
      std::memcpy(out, p, n);
      return out + n;
    }
  }
  // Zero-filled, "-0", near the limits or no integer: from_chars takes no '+'
  // and keeps leading zeros to itself.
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

// Writes |v| to |out| (kNumberRoom bytes) in the layout of appendFloat;
// returns the end. Starts from the shortest scientific digits that
// std::to_chars gives ("-1.2345e+06": at most 17 digits, a sign and at least
// two digits in the exponent).
template <typename T>
char* floatText(T v, char* out) {
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  }
  // *p is 'e', then the sign and the exponent's digits.
  const bool negative = p[1] == '-';
  int exp = 0;
  for (p += 2; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (negative) exp = -exp;

  if (exp < -4 || exp > 5) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<size_t>(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) *out++ = '0';
    return std::to_chars(out, out + 4, a).ptr;
  }
  if (exp < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = exp + 1; i < 0; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<size_t>(n));
    return out + n;
  }
  if (n <= exp + 1) {
    std::memcpy(out, digits, static_cast<size_t>(n));
    out += n;
    for (int i = n; i < exp + 1; ++i) *out++ = '0';
    return out;
  }
  std::memcpy(out, digits, static_cast<size_t>(exp + 1));
  out += exp + 1;
  *out++ = '.';
  std::memcpy(out, digits + exp + 1, static_cast<size_t>(n - exp - 1));
  return out + (n - exp - 1);
}

// Parses |text| as a finite float of the given width and writes it as
// floatText does; nullptr when it is none.
char* floatValueText(std::string_view text, bool single, char* out) {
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

}  // namespace

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (hasSpecialByte(field.data(), field.size())) return true;
  if (field.size() == 2 && field[0] == '\\' && field[1] == '.') return true;
  return startsWithWhiteSpace(field);
}

void CSVWriter::Field(std::string_view text) {
  separate();
  if (!fieldNeedsQuotes(text)) {
    out_->append(text);
    return;
  }
  out_->push_back('"');
  for (;;) {
    size_t q = text.find('"');
    if (q == std::string_view::npos) break;
    out_->append(text.data(), q + 1);
    out_->push_back('"');
    text.remove_prefix(q + 1);
  }
  out_->append(text);
  out_->push_back('"');
}

bool CSVWriter::nonNull(columnForm form, std::string_view value) {
  // A number is written as we print it: digits, '-', '.', 'e' and '+', which
  // never need quotes, so it skips the quoting scan.
  char buf[1 + kNumberRoom];
  char* const text = buf + 1;
  char* end;
  switch (form) {
    case columnForm::kBytes:
      Field(value);
      return true;
    case columnForm::kTime: {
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
  char* begin = text;
  if (!first_in_record_) *--begin = ',';
  first_in_record_ = false;
  out_->append(begin, static_cast<size_t>(end - begin));
  return true;
}

void CSVWriter::EndRecord() {
  out_->push_back('\n');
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
