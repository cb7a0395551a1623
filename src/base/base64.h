// Standard base64 (RFC 4648: '+', '/', '=' padding, no line breaks), written
// for throughput: blob columns are most of the bytes some exports write.
#ifndef EGRESS_BASE_BASE64_H_
#define EGRESS_BASE_BASE64_H_

#include <cstddef>
#include <string_view>

namespace base {

// The length of the base64 text of |n| bytes.
constexpr size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64 text of |in| to |out|, which must have room for
// Base64Size(in.size()) bytes (nothing more is written). Returns that size.
// Whole 3-byte groups encode alone, so the text of consecutive slices whose
// sizes are multiples of 3 joins up to the text of the whole. Uses AVX2 where
// the processor has it.
size_t EncodeBase64(std::string_view in, char* out);

// The same without vector instructions, whatever the processor: for tests.
size_t EncodeBase64Portable(std::string_view in, char* out);

}  // namespace base

#endif  // EGRESS_BASE_BASE64_H_
