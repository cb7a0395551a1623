/*
 * Decodes and encodes UTF-8 by hand and builds lower-casing on top. ToLower maps ASCII directly
 * and sends other characters through DecodeUTF8, LowerRune and AppendUTF8, while AsciiLower and
 * LowerHex work byte by byte.
 */
#include "base/strings.h"

#include "base/case_map.h"

namespace base {

// |i| must be below text.size(): the first byte is read before any length check. |*rune| is set
// only on success.
size_t DecodeUTF8(std::string_view text, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  char32_t r;
  // The lead byte gives the length and the top bits; each later byte adds six. For "€" (E2 82 AC),
  // r goes 0x2, 0x82, 0x20AC.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // The smallest character that needs each length, indexed by |len|. C0 80 decodes to 0, below
  // 0x80, so it is refused as overlong.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

void AppendUTF8(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      i++;
      continue;
    }
    char32_t r;
    size_t n = DecodeUTF8(text, i, &r);
    if (n == 0) {
      // Skips one byte only, so that a valid character right after the bad byte is still decoded.
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    AppendUTF8(LowerRune(r), &out);
    i += n;
  }
  return out;
}

std::string LowerHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up shifts to an index of 8 to 15, not a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

}  // namespace base
