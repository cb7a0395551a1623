// Text helpers that know UTF-8.
#ifndef EGRESS_BASE_STRINGS_H_
#define EGRESS_BASE_STRINGS_H_

#include <string>
#include <string_view>

namespace base {

// |text| with every letter mapped to its Unicode lower case (simple, one
// character to one character: "ÄB" gives "äb", "İ" gives "i"). Bytes that are
// not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

// |text| with the ASCII letters A to Z mapped to a to z; every other byte
// unchanged. For the names of SQL types and the like, which are ASCII.
std::string AsciiLower(std::string_view text);

// |bytes| as lower-case hex, two digits a byte (digests as S3 writes them).
std::string LowerHex(std::string_view bytes);

// Decodes the UTF-8 sequence at text[i]: its length, and the character in
// |*rune|; 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and truncated sequences included).
size_t DecodeUTF8(std::string_view text, size_t i, char32_t* rune);

// Appends the UTF-8 form of |rune|.
void AppendUTF8(char32_t rune, std::string* out);

}  // namespace base

#endif  // EGRESS_BASE_STRINGS_H_
