/*
 * Holds Crc32c and Crc32cPortable to published check values and to a slow bitwise reference.
 * Random data from fixed seeds, so that a failure repeats, is cut at many lengths and offsets to
 * reach the different code paths, and is also summed in two pieces to check continuation.
 */
#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace base {
namespace {

// A bit at a time, straight from the definition.
uint32_t Reference(std::string_view data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is xored
    // in only for a set bit.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  return ~crc;
}

TEST(Crc32cTest, KnownValues) {
  std::string ascending, descending;
  for (int i = 0; i < 32; ++i) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  struct Case {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},  // the iSCSI test vectors
      {std::string(32, '\xFF'), 0x62A8AB43},
      {ascending, 0x46DD794E},
      {descending, 0x113FDB5C},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32c(c.data), c.crc) << c.data.size();
    EXPECT_EQ(Crc32cPortable(c.data), c.crc) << c.data.size();
  }
}

TEST(Crc32cTest, EveryLengthAndOffsetAgreesAndExtends) {
  std::mt19937 rng(7);
  std::string data(1100, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t offset = 0; offset < 9; ++offset) {
    // Steps of 7 run closely past 256 bytes, where folding takes over from the crc32 instruction;
    // beyond 300 wider steps suffice.
    for (size_t size = 0; offset + size <= data.size(); size += size < 300 ? 7 : 61) {
      std::string_view piece(data.data() + offset, size);
      uint32_t want = Reference(piece);
      ASSERT_EQ(Crc32c(piece), want) << offset << " " << size;
      ASSERT_EQ(Crc32cPortable(piece), want) << offset << " " << size;
      size_t half = size / 3;
      // At size 0 both pieces are empty, which checks that an empty input leaves the running value
      // alone.
      ASSERT_EQ(Crc32c(piece.substr(half), Crc32c(piece.substr(0, half))), want);
      ASSERT_EQ(Crc32cPortable(piece.substr(half), Crc32cPortable(piece.substr(0, half))), want);
    }
  }
}

TEST(Crc32cTest, LongInputsAgree) {
  // Long enough for many folding steps, with every kind of remainder.
  std::mt19937 rng(11);
  std::string data(100000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // 12288 is 192 blocks of 64 bytes with nothing over; 12287 leaves 63 bytes after 191 blocks,
  // which is three 16-byte folds and a tail of 15.
  for (size_t size : {12287u, 12288u, 12289u, 12288u * 2 + 13, 100000u}) {
    for (size_t offset : {0u, 3u}) {
      std::string_view piece(data.data() + offset, std::min(size, data.size() - offset));
      uint32_t want = Reference(piece);
      EXPECT_EQ(Crc32c(piece), want) << size << " " << offset;
      EXPECT_EQ(Crc32cPortable(piece), want) << size << " " << offset;
      EXPECT_EQ(Crc32c(piece.substr(5000), Crc32c(piece.substr(0, 5000))), want);
    }
  }
}

}  // namespace
}  // namespace base
