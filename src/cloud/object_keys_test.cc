/*
 * Checks the key builders, the cleaning they share, the containment test and the table check
 * against literal expected keys and messages. The tables of cases run through csvObjectKey and
 * CheckTableKeys, so joinKey is tested mostly through its callers.
 */
#include "cloud/object_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cloud {
namespace {

TEST(ManifestKeysTest, KeyForms) {
  EXPECT_EQ(csvObjectKey("acme", "deskfleet", "kvt_users", 3), "acme/deskfleet/kvt_users_3.csv");
  EXPECT_EQ(csvObjectKey("acme", "deskfleet", "kvt_users", 0), "acme/deskfleet/kvt_users_0.csv");
  // A part number beyond 32 bits must come out whole.
  EXPECT_EQ(csvObjectKey("acme", "deskfleet", "t", 1234567890123),
            "acme/deskfleet/t_1234567890123.csv");
  EXPECT_EQ(schemaSQLObjectKey("acme", "deskfleet"), "acme/deskfleet/schema.sql");
  EXPECT_EQ(manifestObjectKey("acme"), "acme/manifest.json");
}

TEST(ManifestKeysTest, SegmentsAreJoinedAndCleaned) {
  // Each case is built as part 7. In "acme/deskfleet/../../../t_7.csv" two ".." use up both
  // folders and the third stays, giving "../t_7.csv"; in the rooted "/acme/../../t_7.csv" the
  // surplus ".." is dropped instead, giving "/t_7.csv".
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
  // No segments at all and segments that cancel out give different results, "" and ".".
  EXPECT_EQ(joinKey({"", ""}), "");
  EXPECT_EQ(joinKey({"a", ".."}), ".");
  EXPECT_EQ(joinKey({"a/", "b//"}), "a/b");
  EXPECT_EQ(manifestObjectKey(""), "manifest.json");
}

TEST(ManifestKeysTest, KeyWithin) {
  EXPECT_TRUE(keyWithin("acme", "acme/manifest.json"));
  EXPECT_TRUE(keyWithin("acme/deskfleet", "acme/deskfleet/t_0.csv"));
  // The folder is cleaned first, so its trailing slash makes no difference.
  EXPECT_TRUE(keyWithin("acme/deskfleet/", "acme/deskfleet/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme/deskfleet", "acme/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acmeother/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "../t_0.csv"));
  // The folder's own name is not an object below it.
  EXPECT_FALSE(keyWithin("acme", "acme"));
  // Folders that clean to nothing, to a parent or to the root contain no key, even one that begins
  // with the same text.
  EXPECT_FALSE(keyWithin("", "t_0.csv"));
  EXPECT_FALSE(keyWithin("..", "../t_0.csv"));
  EXPECT_FALSE(keyWithin("/", "/t_0.csv"));
  // These begin with "acme/" but are not in cleaned form, so the prefix match is not enough to
  // pass them.
  EXPECT_FALSE(keyWithin("acme", "acme/../other/t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acme//t_0.csv"));
  EXPECT_FALSE(keyWithin("acme", "acme/t_0.csv/"));
}

TEST(ManifestKeysTest, CheckTableKeys) {
  const std::string prefix =
      "cannot export tables whose object keys collide or leave the schema's folder: ";
  // The cases run with site "acme" and schema "db". "a/.." passes because the part suffix is added
  // before cleaning: its last segment is ".._N.csv", an ordinary name and no longer a "..". In
  // "../../../../etc/x" two of the four ".." use up "acme/db" and two remain in the reported key.
  struct Case {
    std::vector<std::string> tables;
    std::string error;  // "" for none
  } cases[] = {
      // Names with keys of their own inside the folder pass, odd or not.
      {{"kvt_users", "kvt_users_1", "kvt_users_1_0", "a/b", "a/c", "%41 ?#`ü", "./t", "x/../y",
        "a/", "a/.."},
       ""},
      {{}, ""},
      {{"kvt_devices", "x/../kvt_devices"},
       "tables \"kvt_devices\" and \"x/../kvt_devices\" would share the object keys "
       "\"acme/db/kvt_devices_N.csv\""},
      {{"a//b", "t", "a/b", "./a/./b"},
       "tables \"./a/./b\", \"a//b\" and \"a/b\" would share the object keys "
       "\"acme/db/a/b_N.csv\""},
      {{"../up"}, "table \"../up\" would be stored outside \"acme/db/\" (at \"acme/up_N.csv\")"},
      {{"../../../../etc/x", "q"},
       "table \"../../../../etc/x\" would be stored outside \"acme/db/\" (at "
       "\"../../etc/x_N.csv\")"},
      {{"../up", "x/../../up", "t"},
       "tables \"../up\" and \"x/../../up\" would share the object keys \"acme/up_N.csv\"; "
       "table \"../up\" would be stored outside \"acme/db/\" (at \"acme/up_N.csv\"); table "
       "\"x/../../up\" would be stored outside \"acme/db/\" (at \"acme/up_N.csv\")"},
  };
  for (const Case& c : cases) {
    base::Error err = CheckTableKeys("acme", "db", c.tables);
    // Whole messages are compared, so the order of names and problems is tested too; an empty
    // message stands for no error.
    EXPECT_EQ(err.message(), c.error.empty() ? "" : prefix + c.error);
  }
  // The check agrees with the keys the parts really get.
  EXPECT_EQ(csvObjectKey("acme", "db", "x/../kvt_devices", 4),
            csvObjectKey("acme", "db", "kvt_devices", 4));
  // The key that the "../up" case above reports with "N" is the one a real part gets.
  EXPECT_EQ(csvObjectKey("acme", "db", "../up", 0), "acme/up_0.csv");
}

}  // namespace
}  // namespace cloud
