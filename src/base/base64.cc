#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of each 12-bit value, first one first in memory: a
// 3-byte group is two look-ups instead of four, and a 6-byte step (one
// 64-bit load) eight characters.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairs() {
  PairTable t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}

constexpr PairTable kPairs = MakePairs();

// The 24 bits of a group, |b0| highest.
void PutGroup(uint32_t v, char* out) {
  std::memcpy(out, kPairs[v >> 12].data(), 2);
  std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
}

// The text of |n| bytes from |p| at |out|, by the table: what the vector
// loop leaves, and everything on processors without it.
size_t EncodeScalar(const unsigned char* p, size_t n, char* out) {
  char* const start = out;
  // Six bytes at a time from an eight-byte load, while eight are there.
  for (; n >= 8; p += 6, n -= 6, out += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v) >> 16;  // the six bytes, first highest
    PutGroup(static_cast<uint32_t>(v >> 24), out);
    PutGroup(static_cast<uint32_t>(v & 0xFFFFFF), out + 4);
  }
  for (; n >= 3; p += 3, n -= 3, out += 4) {
    PutGroup((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2], out);
  }
  if (n > 0) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
    PutGroup(v, out);
    out[3] = '=';
    if (n == 1) out[2] = '=';
    out += 4;
  }
  return static_cast<size_t>(out - start);
}

#if defined(__x86_64__)
// 24 bytes to 32 characters per step in AVX2 registers (the method of
// W. Muła and D. Lemire, "Faster Base64 Encoding and Decoding Using AVX2
// Instructions", 2018). Each 128-bit lane takes 12 bytes; the register is
// loaded 4 bytes before them, so that the lane holding the second 12 starts
// where they do.

// The 6-bit values of the groups of |in| (bytes 4..15 of the low lane and
// 0..11 of the high one), one per byte, in the order they are written.
__attribute__((target("avx2"))) inline __m256i Unpack(__m256i in) {
  in =
      _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14,
                                              15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// The alphabet's characters of 6-bit values: each range of it ('A'..'Z',
// 'a'..'z', '0'..'9', '+', '/') is the value plus an offset of its own.
__attribute__((target("avx2"))) inline __m256i Translate(__m256i v) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // 0 for 'A'..'Z', 1 for 'a'..'z', 2..11 for the digits, 12 and 13.
  __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

__attribute__((target("avx2"))) size_t EncodeAVX2(const unsigned char* p, size_t n, char* out) {
  char* const start = out;
  if (n >= 32) {
    // The first step loads at the start and moves the bytes 4 up.
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Translate(Unpack(v)));
    p += 24, n -= 24, out += 32;
    // Later loads start 4 bytes back and read 28 of what is left.
    for (; n >= 28; p += 24, n -= 24, out += 32) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Translate(Unpack(v)));
    }
  }
  out += EncodeScalar(p, n, out);
  return static_cast<size_t>(out - start);
}

bool HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

size_t EncodeBase64(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
#if defined(__x86_64__)
  if (HaveAVX2()) return EncodeAVX2(p, in.size(), out);
#endif
  return EncodeScalar(p, in.size(), out);
}

size_t EncodeBase64Portable(std::string_view in, char* out) {
  return EncodeScalar(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
}

}  // namespace base
