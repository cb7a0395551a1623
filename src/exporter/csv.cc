#include "exporter/csv.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/base64.h"
#include "exporter/float_text.h"

namespace exporter {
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
constexpr size_t kNumberRoom = kFloatRoom;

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

// Writes |text| with each double quote in it doubled to |dst|, which has
// room for 2 × size bytes; returns the end.
char* writeDoubled(char* dst, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (const void* found = std::memchr(p, '"', static_cast<size_t>(end - p))) {
    const char* q = static_cast<const char*>(found) + 1;
    dst = copyBytes(dst, p, static_cast<size_t>(q - p));
    *dst++ = '"';
    p = q;
  }
  return copyBytes(dst, p, static_cast<size_t>(end - p));
}

// |text| in double quotes, doubled inside (2 × size + 2 bytes of room).
char* writeQuoted(char* dst, std::string_view text) {
  *dst++ = '"';
  dst = writeDoubled(dst, text);
  *dst++ = '"';
  return dst;
}

// A long field reaches the string in slices of at most this many bytes, and
// the string's owner is asked for room before each: a single value larger
// than the memory a fragment may hold is sent on in pieces while it is
// written.
constexpr size_t kSlice = 1 << 20;

// A record put together longer than this goes to the string before it grows
// further, so that the writer's own buffer stays small.
constexpr size_t kRecordFlush = 64 << 10;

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

void CSVWriter::outRoom(size_t n) {
  if (out_->capacity() - out_->size() >= n) return;
  if (owner_ != nullptr) {
    owner_->Reserve(out_, n);
  } else {
    out_->reserve(out_->size() + n);
  }
}

void CSVWriter::flushRecord(size_t n) {
  outRoom(n);
  out_->append(record_.data(), n);
  used_ = 0;
}

void CSVWriter::largeField(std::string_view text, bool quote) {
  char* p = room(2);
  if (!first_in_record_) *p++ = ',';
  first_in_record_ = false;
  if (quote) *p++ = '"';
  flushRecord(static_cast<size_t>(p - record_.data()));
  const size_t slice = quote ? kSlice / 2 : kSlice;
  for (size_t done = 0; done < text.size(); done += slice) {
    const std::string_view part = text.substr(done, slice);
    if (!quote) {
      outRoom(part.size());
      out_->append(part);
      continue;
    }
    outRoom(2 * part.size());
    const size_t at = out_->size();
    out_->resize(at + 2 * part.size());
    char* end = writeDoubled(out_->data() + at, part);
    out_->resize(static_cast<size_t>(end - out_->data()));
  }
  if (quote) {
    *room(1) = '"';
    ++used_;
  }
}

void CSVWriter::grow(size_t n) {
  if (used_ > 0 && used_ + n > kRecordFlush) {
    flushRecord(used_);
    if (record_.size() >= n) return;
  }
  record_.resize(std::max({2 * record_.size(), used_ + n, size_t{256}}));
}

// Base64 text holds letters, digits, '+', '/' and '=' only, which never need
// quotes.
void CSVWriter::base64Field(std::string_view bytes) {
  const size_t n = base::Base64Size(bytes.size());
  const size_t comma = first_in_record_ ? 0 : 1;
  first_in_record_ = false;
  if (n <= kLargeField) {
    char* p = room(comma + n);
    if (comma) *p = ',';
    base::EncodeBase64(bytes, p + comma);
    used_ += comma + n;
    return;
  }
  if (comma) *room(1) = ',';
  used_ += comma;
  flushRecord(used_);
  // Whole 3-byte groups encode alone, so slices of them join up.
  constexpr size_t kGroups = kSlice / 4 * 3;
  for (size_t done = 0; done < bytes.size(); done += kGroups) {
    const std::string_view part = bytes.substr(done, kGroups);
    const size_t text = base::Base64Size(part.size());
    outRoom(text);
    const size_t at = out_->size();
    out_->resize(at + text);
    base::EncodeBase64(part, out_->data() + at);
  }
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

bool CSVWriter::nonNull(ValueForm form, std::string_view value) {
  if (form == ValueForm::kBytes) {
    Field(value);
    return true;
  }
  if (form == ValueForm::kBase64) {
    base64Field(value);
    return true;
  }
  if (form == ValueForm::kUUID) return uuidField(value);
  if (form == ValueForm::kTime) {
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
    case ValueForm::kSigned:
    case ValueForm::kUnsigned:
      end = integerText(value, form == ValueForm::kUnsigned, text);
      break;
    case ValueForm::kFloat32:
    case ValueForm::kFloat64:
      end = floatValueText(value, form == ValueForm::kFloat32, text);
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
  flushRecord(used_ + 1);
  first_in_record_ = true;
}

}  // namespace exporter
