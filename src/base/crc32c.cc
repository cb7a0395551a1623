#include "base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
#endif

namespace base {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1)));
    t[0][b] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

uint64_t LoadLittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t ExtendPortable(uint32_t l, const unsigned char* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v = LoadLittleEndian64(p) ^ l;
    l = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
        kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^ kTables[2][(v >> 40) & 0xFF] ^
        kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
  }
  for (; n > 0; ++p, --n) l = (l >> 8) ^ kTables[0][(l ^ *p) & 0xFF];
  return l;
}

#if defined(__x86_64__)
// The crc32 instruction, eight bytes at a time: for short inputs, and on
// processors without pclmulqdq.
__attribute__((target("sse4.2"))) uint32_t ExtendSSE42(uint32_t l, const unsigned char* p,
                                                       size_t n) {
  auto load = [](const unsigned char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  uint64_t l64 = l;
  for (; n >= 8; p += 8, n -= 8) l64 = _mm_crc32_u64(l64, load(p));
  l = static_cast<uint32_t>(l64);
  for (; n > 0; ++p, --n) l = _mm_crc32_u8(l, *p);
  return l;
}

// Folding with carry-less multiplication (pclmulqdq), as in Intel's "Fast
// CRC Computation for Generic Polynomials Using PCLMULQDQ Instruction"
// (2009): four 16-byte lanes, each multiplied 64 bytes forward per step, so
// that the data is never waited on; what is left (16 bytes and a tail) is
// finished by the crc32 instruction.
//
// In the reflected order a 16-byte lane X stands for the polynomial
// hi * x^64 + lo, where hi is its first (lower) 8 bytes. Moving it |f| bits
// forward, X * x^f mod P, is hi * x^(f+64) + lo * x^f reduced; a carry-less
// product of reflected operands comes out multiplied by x, so the factors are
// x^(f+63) and x^(f-1) mod P, bit-reflected into 64 bits.
constexpr uint64_t ReflectedPowerOfX(int e) {
  uint64_t r = 1;  // x^0, in the normal order
  for (int i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= 0x11EDC6F41ull;  // the polynomial, normal order
  }
  uint64_t reflected = 0;
  for (int d = 0; d < 32; ++d) {
    if (r & (uint64_t{1} << d)) reflected |= uint64_t{1} << (63 - d);
  }
  return reflected;
}

struct FoldFactors {
  uint64_t hi, lo;  // for the first 8 bytes of the lane, for the second
};
constexpr FoldFactors kFold512 = {ReflectedPowerOfX(512 + 63), ReflectedPowerOfX(512 - 1)};
constexpr FoldFactors kFold128 = {ReflectedPowerOfX(128 + 63), ReflectedPowerOfX(128 - 1)};

// Below this the crc32 instruction alone is as fast.
constexpr size_t kFoldMin = 256;

__attribute__((target("sse4.2,pclmul"))) inline __m128i Fold(__m128i x, __m128i factors,
                                                             __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, factors, 0x00), _mm_clmulepi64_si128(x, factors, 0x11)),
      next);
}

// n >= kFoldMin.
__attribute__((target("sse4.2,pclmul"))) uint32_t ExtendFolding(uint32_t l, const unsigned char* p,
                                                                size_t n) {
  auto load = [](const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  // The running value enters as the first four bytes xored with it.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(l)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64, n -= 64;
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512.lo), static_cast<long long>(kFold512.hi));
  for (; n >= 64; p += 64, n -= 64) {
    x0 = Fold(x0, k512, load(p));
    x1 = Fold(x1, k512, load(p + 16));
    x2 = Fold(x2, k512, load(p + 32));
    x3 = Fold(x3, k512, load(p + 48));
  }
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128.lo), static_cast<long long>(kFold128.hi));
  __m128i x = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
  for (; n >= 16; p += 16, n -= 16) x = Fold(x, k128, load(p));
  // The CRC of the lane's 16 bytes, then of the tail.
  uint64_t crc = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(x)));
  crc = _mm_crc32_u64(crc, static_cast<uint64_t>(_mm_extract_epi64(x, 1)));
  l = static_cast<uint32_t>(crc);
  for (; n > 0; ++p, --n) l = _mm_crc32_u8(l, *p);
  return l;
}

bool HaveSSE42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}

bool HavePCLMUL() {
  static const bool have = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  return have;
}
#endif

}  // namespace

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  uint32_t l = ~crc;
#if defined(__x86_64__)
  if (data.size() >= kFoldMin && HavePCLMUL()) return ~ExtendFolding(l, p, data.size());
  if (HaveSSE42()) return ~ExtendSSE42(l, p, data.size());
#endif
  return ~ExtendPortable(l, p, data.size());
}

uint32_t Crc32cPortable(std::string_view data, uint32_t crc) {
  return ~ExtendPortable(~crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace base
