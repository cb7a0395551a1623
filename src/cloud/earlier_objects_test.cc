#include "cloud/earlier_objects.h"

#include <gtest/gtest.h>

#include <string>

namespace cloud {
namespace {

// Pieces "aaaaaaaaaa" and "bbbbbbb": the whole body's MD5, and S3's ETag of
// a multipart upload of the two (the MD5 of their MD5s, "-2"), worked out
// apart from this code.
TEST(PartDigestTest, MatchesEveryFormOfETagThatHoldsTheBytes) {
  const std::string whole = "d2a1fe8000b4aa0a0bf8e8a0e6ef43da";
  const std::string multipart = "30e57f64e284aca6fd268ecbac8a42dc-2";
  struct Case {
    EarlierObjects::Object object;
    bool match;
  } cases[] = {
      {{17, whole}, true},
      {{17, multipart}, true},
      {{18, whole}, false},                                   // another size
      {{17, "30e57f64e284aca6fd268ecbac8a42dc-3"}, false},    // other pieces
      {{17, "30e57f64e284aca6fd268ecbac8a42dc-0"}, false},    // no pieces
      {{17, "0123456789abcdef0123456789abcdef"}, false},      // not an MD5 of them
      {{17, "d2a1fe8000b4aa0a0bf8e8a0e6ef43da-x"}, false},
      {{17, ""}, false},
  };
  for (const Case& c : cases) {
    PartDigest digest(c.object);
    // Pieces digested apart may come in any order.
    digest.Add(digest.piecewise() ? 1 : 0, digest.piecewise() ? "bbbbbbb" : "aaaaaaaaaa");
    digest.Add(digest.piecewise() ? 0 : 1, digest.piecewise() ? "aaaaaaaaaa" : "bbbbbbb");
    EXPECT_EQ(digest.Matches(), c.match) << c.object.size << " " << c.object.etag;
  }
}

}  // namespace
}  // namespace cloud
