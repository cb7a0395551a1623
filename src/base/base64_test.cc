#include "base/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace base {
namespace {

std::string Encode(std::string_view in) {
  std::string out(Base64Size(in.size()), '?');
  EXPECT_EQ(EncodeBase64(in, out.data()), out.size());
  std::string portable(Base64Size(in.size()), '?');
  EXPECT_EQ(EncodeBase64Portable(in, portable.data()), portable.size());
  EXPECT_EQ(portable, out) << "the portable encoder differs";
  return out;
}

// OpenSSL's encoder, which the text must match byte for byte.
std::string Reference(std::string_view in) {
  std::string out(Base64Size(in.size()) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Base64Test, KnownValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},  // the RFC 4648 vectors
      {std::string("\xfb\xff\xbf\x00\x10\x83", 6), "+/+/ABCD"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), "//////////8="},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

// Every length around the 3-, 6- and 24-byte steps (the vector loop's first
// step needs 32 bytes, the next ones 28), random bytes, and slices of a long
// value joined as the CSV writer joins them.
TEST(Base64Test, MatchesOpenSSL) {
  std::mt19937 rng(7);
  std::string bytes(100000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  for (size_t n = 0; n <= 160; ++n) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{5}}) {
      std::string_view in = std::string_view(bytes).substr(at, n);
      EXPECT_EQ(Encode(in), Reference(in)) << n << " from " << at;
    }
  }
  EXPECT_EQ(Encode(bytes), Reference(bytes));
  std::string joined;
  for (size_t at = 0; at < bytes.size(); at += 3 * 1111) {
    joined += Encode(std::string_view(bytes).substr(at, 3 * 1111));
  }
  EXPECT_EQ(joined, Reference(bytes));
}

}  // namespace
}  // namespace base
