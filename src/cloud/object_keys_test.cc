#include "cloud/object_keys.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(ManifestKeysTest, KeyForms) {
  EXPECT_EQ(csvObjectKey("acme", "deskfleet", "kvt_users", 3), "acme/deskfleet/kvt_users_3.csv");
  EXPECT_EQ(csvObjectKey("acme", "deskfleet", "kvt_users", 0), "acme/deskfleet/kvt_users_0.csv");
  EXPECT_EQ(csvObjectKey("acme", "deskfleet", "t", 1234567890123),
            "acme/deskfleet/t_1234567890123.csv");
  EXPECT_EQ(schemaSQLObjectKey("acme", "deskfleet"), "acme/deskfleet/schema.sql");
  EXPECT_EQ(manifestObjectKey("acme"), "acme/manifest.json");
}

TEST(ManifestKeysTest, SegmentsAreJoinedAndCleaned) {
  struct Case {
    std::string site, schema, table;
    std::string want;
  } cases[] = {
      {"", "deskfleet", "t", "deskfleet/t_7.csv"},
      {"acme", "", "t", "acme/t_7.csv"},
      {"acme/", "/deskfleet/", "t", "acme/deskfleet/t_7.csv"},
      {"acme//x", "deskfleet", "t", "acme/x/deskfleet/t_7.csv"},
      {"acme", ".", "t", "acme/t_7.csv"},
      {"acme", "./deskfleet/.", "t", "acme/deskfleet/t_7.csv"},
      {"acme", "deskfleet/..", "t", "acme/t_7.csv"},
      {"acme", "deskfleet", "../t", "acme/t_7.csv"},
      {"acme", "deskfleet", "../../../t", "../t_7.csv"},
      {"/acme", "..", "../t", "/t_7.csv"},
      {"acme", "deskfleet", "a/b", "acme/deskfleet/a/b_7.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(csvObjectKey(c.site, c.schema, c.table, 7), c.want)
        << c.site << " | " << c.schema << " | " << c.table;
  }
  EXPECT_EQ(joinKey({"", ""}), "");
  EXPECT_EQ(joinKey({"a", ".."}), ".");
  EXPECT_EQ(joinKey({"a/", "b//"}), "a/b");
  EXPECT_EQ(manifestObjectKey(""), "manifest.json");
}

TEST(ManifestKeysTest, KeyWithin) {
  EXPECT_TRUE(keyWithin("acme", "acme/manifest.json"));
  EXPECT_TRUE(keyWithin("acme/deskfleet", "acme/deskfleet/t_0.csv"));
  EXPECT_TRUE(keyWithin("acme/deskfleet/", "acme/deskfleet/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme/deskfleet", "acme/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acmeother/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "../t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acme"));
  EXPECT_FALSE(keyWithin("", "t_0.csv"));
  EXPECT_FALSE(keyWithin("..", "../t_0.csv"));
  EXPECT_FALSE(keyWithin("/", "/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acme/../other/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acme//t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acme/t_0.csv/"));
}

}  // namespace
}  // namespace client
