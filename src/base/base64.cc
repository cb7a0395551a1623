#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

}  // namespace

size_t EncodeBase64(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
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

}  // namespace base
