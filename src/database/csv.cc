#include "database/csv.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace database {
namespace {

bool startsWithWhiteSpace(std::string_view s) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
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

// Lays out the shortest scientific digits that std::to_chars gives
// ("-1.2345e+06") in the positional or exponent form.
std::string layOut(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < -4 || exp > 5) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

template <typename T>
std::string formatFloat(T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layOut(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

template <typename T>
bool parseAll(std::string_view text, T* v) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return startsWithWhiteSpace(field);
}

void CSVWriter::Field(std::string_view text) {
  if (!first_in_record_) *out_ += ',';
  first_in_record_ = false;
  if (!fieldNeedsQuotes(text)) {
    out_->append(text);
    return;
  }
  *out_ += '"';
  for (;;) {
    size_t q = text.find('"');
    if (q == std::string_view::npos) break;
    out_->append(text.substr(0, q + 1));
    *out_ += '"';
    text.remove_prefix(q + 1);
  }
  out_->append(text);
  *out_ += '"';
}

void CSVWriter::EndRecord() {
  *out_ += '\n';
  first_in_record_ = true;
}

bool appendInteger(std::string_view text, bool is_unsigned, std::string* out) {
  // from_chars takes no '+' and keeps leading zeros to itself.
  char buf[24];
  std::to_chars_result r;
  if (is_unsigned) {
    uint64_t v;
    if (!parseAll(text, &v)) return false;
    r = std::to_chars(buf, buf + sizeof buf, v);
  } else {
    int64_t v;
    if (!parseAll(text, &v)) return false;
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  out->append(buf, r.ptr);
  return true;
}

bool appendFloat(std::string_view text, bool single, std::string* out) {
  if (single) {
    float v;
    if (!parseAll(text, &v) || !std::isfinite(v)) return false;
    *out += formatFloat32(v);
  } else {
    double v;
    if (!parseAll(text, &v) || !std::isfinite(v)) return false;
    *out += formatFloat64(v);
  }
  return true;
}

std::string formatFloat64(double v) { return formatFloat(v); }
std::string formatFloat32(float v) { return formatFloat(v); }

}  // namespace database
