#include "base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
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
// The crc32 instruction takes three cycles but can start one every cycle, so
// three interleaved streams over neighbouring blocks run about three times
// faster than one; their values are then joined, which takes shifting a
// value over a block of zeros, a linear map kept as four byte tables.
constexpr size_t kStreamBlock = 4096;

struct BlockShift {
  uint32_t table[4][256];
};

__attribute__((target("sse4.2"))) BlockShift MakeBlockShift() {
  uint32_t basis[32];
  for (int bit = 0; bit < 32; ++bit) {
    uint64_t crc = uint64_t{1} << bit;
    for (size_t i = 0; i < kStreamBlock; i += 8) crc = _mm_crc32_u64(crc, 0);
    basis[bit] = static_cast<uint32_t>(crc);
  }
  BlockShift shift{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      for (int j = 0; j < 8; ++j) {
        if (b & (1u << j)) shift.table[k][b] ^= basis[8 * k + j];
      }
    }
  }
  return shift;
}

// |crc| followed by kStreamBlock zero bytes.
uint32_t ShiftOverBlock(const BlockShift& shift, uint32_t crc) {
  return shift.table[0][crc & 0xFF] ^ shift.table[1][(crc >> 8) & 0xFF] ^
         shift.table[2][(crc >> 16) & 0xFF] ^ shift.table[3][crc >> 24];
}

__attribute__((target("sse4.2"))) uint32_t ExtendSSE42(uint32_t l, const unsigned char* p,
                                                       size_t n) {
  auto load = [](const unsigned char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  if (n >= 3 * kStreamBlock) {
    static const BlockShift shift = MakeBlockShift();
    for (; n >= 3 * kStreamBlock; p += 3 * kStreamBlock, n -= 3 * kStreamBlock) {
      uint64_t a = l, b = 0, c = 0;
      for (size_t i = 0; i < kStreamBlock; i += 8) {
        a = _mm_crc32_u64(a, load(p + i));
        b = _mm_crc32_u64(b, load(p + kStreamBlock + i));
        c = _mm_crc32_u64(c, load(p + 2 * kStreamBlock + i));
      }
      l = ShiftOverBlock(
              shift, ShiftOverBlock(shift, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
          static_cast<uint32_t>(c);
    }
  }
  uint64_t l64 = l;
  for (; n >= 8; p += 8, n -= 8) l64 = _mm_crc32_u64(l64, load(p));
  l = static_cast<uint32_t>(l64);
  for (; n > 0; ++p, --n) l = _mm_crc32_u8(l, *p);
  return l;
}

bool HaveSSE42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  uint32_t l = ~crc;
#if defined(__x86_64__)
  if (HaveSSE42()) return ~ExtendSSE42(l, p, data.size());
#endif
  return ~ExtendPortable(l, p, data.size());
}

uint32_t Crc32cPortable(std::string_view data, uint32_t crc) {
  return ~ExtendPortable(~crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace base
