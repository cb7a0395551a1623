/*
 * Pins the output of the manifest code: whole JSON documents, string escapes, the creation time,
 * the order of members and the profile chosen for a schema name. Documents are compared byte for
 * byte, so indentation, key order and the lack of a final line break are all part of the check.
 * The escape test goes through encodeManifest as well, cutting one value out of a small document.
 */
#include "client/manifest.h"

#include <gtest/gtest.h>

#include <chrono>

namespace client {
namespace {

using namespace std::chrono;

TEST(ManifestEncodeTest, FullDocumentBytes) {
  migrationManifestV1 m;
  m.FormatVersion = "1.0";
  m.CreatedAt = "2025-03-04T05:06:07Z";
  m.Site = "acme";
  manifestSchemaV1 s;
  s.Schema = "deskfleet";
  s.SchemaKey = "acme/deskfleet/schema.sql";
  s.Members = {
      {"table_csv", "acme/deskfleet/kvt_users_0.csv", "kvt_users", 0, 120},
      {"table_csv", "acme/deskfleet/kvt_users_1.csv", "kvt_users", 1, 0},
  };
  s.SchemaProfile = "tenant";
  s.LaravelMigrationsLatest = "2024_01_01_000000_create_x";
  s.LaravelMigrationsBatch = 7;
  // 9000000000 does not fit in 32 bits, so this also checks that the version keeps its full width
  // and is printed as plain digits.
  s.QuorvelState = manifestQuorvelStateV1{"quorvel_migrations", 9000000000};
  m.Schemas.push_back(s);
  EXPECT_EQ(encodeManifest(m),
            "{\n"
            "  \"format_version\": \"1.0\",\n"
            "  \"created_at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"site\": \"acme\",\n"
            "  \"schemas\": [\n"
            "    {\n"
            "      \"schema\": \"deskfleet\",\n"
            "      \"schema_key\": \"acme/deskfleet/schema.sql\",\n"
            "      \"members\": [\n"
            "        {\n"
            "          \"kind\": \"table_csv\",\n"
            "          \"key\": \"acme/deskfleet/kvt_users_0.csv\",\n"
            "          \"table\": \"kvt_users\",\n"
            "          \"part_index\": 0,\n"
            "          \"byte_size\": 120\n"
            "        },\n"
            "        {\n"
            "          \"kind\": \"table_csv\",\n"
            "          \"key\": \"acme/deskfleet/kvt_users_1.csv\",\n"
            "          \"table\": \"kvt_users\",\n"
            "          \"part_index\": 1\n"
            "        }\n"
            "      ],\n"
            "      \"schema_profile\": \"tenant\",\n"
            "      \"laravel_migrations_latest\": \"2024_01_01_000000_create_x\",\n"
            "      \"laravel_migrations_batch\": 7,\n"
            "      \"quorvel_state\": {\n"
            "        \"source_table\": \"quorvel_migrations\",\n"
            "        \"max_version\": 9000000000\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ManifestEncodeTest, OmitsEmptyOptionalMembers) {
  // With no schemas the whole "schemas" key disappears; it is not written as an empty array.
  migrationManifestV1 m{"1.0", "2025-03-04T05:06:07Z", "acme", {}};
  EXPECT_EQ(encodeManifest(m),
            "{\n"
            "  \"format_version\": \"1.0\",\n"
            "  \"created_at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"site\": \"acme\"\n"
            "}");
  // Members, LaravelMigrationsBatch and QuorvelState are left unset, and their three keys must be
  // missing from the output. The keys that remain keep their order, and the last of them has no
  // comma after it.
  manifestSchemaV1 s;
  s.Schema = "dk_a";
  s.SchemaKey = "acme/dk_a/schema.sql";
  s.SchemaProfile = "dk";
  s.LaravelMigrationsLatest = "m";
  m.Schemas.push_back(s);
  EXPECT_EQ(encodeManifest(m),
            "{\n"
            "  \"format_version\": \"1.0\",\n"
            "  \"created_at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"site\": \"acme\",\n"
            "  \"schemas\": [\n"
            "    {\n"
            "      \"schema\": \"dk_a\",\n"
            "      \"schema_key\": \"acme/dk_a/schema.sql\",\n"
            "      \"schema_profile\": \"dk\",\n"
            "      \"laravel_migrations_latest\": \"m\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ManifestEncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a&b", "\"a\\u0026b\""},
      {"<x>", "\"\\u003cx\\u003e\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"é€😀", "\"é€😀\""},
      // Each byte of an invalid sequence becomes one replacement character.
      {"a\xFF"
       "b",
       "\"a\\ufffdb\""},
      {"\xC0\x80", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"x\xE2\x82", "\"x\\ufffd\\ufffd\""},           // truncated
  };
  for (const Case& c : cases) {
    // The text under test is the site, which is the last key when there are no schemas.
    migrationManifestV1 m{"1.0", "t", c.in, {}};
    std::string doc = encodeManifest(m);
    std::string prefix = "  \"site\": ";
    size_t at = doc.find(prefix);
    // Stops the test here, as the arithmetic below means nothing when the prefix is not found.
    ASSERT_NE(at, std::string::npos);
    // The value runs from the end of the prefix to the closing line break and brace, the 2 bytes
    // taken off the document's size.
    EXPECT_EQ(doc.substr(at + prefix.size(), doc.size() - 2 - at - prefix.size()), c.want) << c.in;
  }
}

TEST(ManifestEncodeTest, CreatedAtIsUTCWholeSeconds) {
  // The 999 ms must be dropped, not rounded: the result ends in 07, not 08.
  auto t = sys_days{year{2025} / 3 / 4} + 5h + 6min + 7s + 999ms;
  EXPECT_EQ(formatCreatedAt(t), "2025-03-04T05:06:07Z");
  // The last second of a year, where any rounding up or shift of zone would change the date and
  // the year.
  EXPECT_EQ(formatCreatedAt(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s),
            "1999-12-31T23:59:59Z");
}

TEST(ManifestMembersTest, SortByTableBytesThenPartNumber) {
  std::vector<manifestMemberV1> members;
  // Part 10 comes before part 2 here, to tell numeric order from text order, where "10" would sort
  // first. The names tell byte order from alphabetical order: "B" (0x42) goes before "a_b", the
  // underscore (0x5F) puts "a_b" before "ab", and the last name, starting with 0xC3, sorts last
  // only if bytes compare as unsigned.
  for (auto [table, part] : std::vector<std::pair<std::string, int64_t>>{{"b", 10},
                                                                         {"b", 2},
                                                                         {"a_b", 0},
                                                                         {"ab", 0},
                                                                         {"B", 0},
                                                                         {"b", 0},
                                                                         {"b", 1},
                                                                         {"\xC3\xA9", 0}}) {
    // The key stays empty for every member, so the order can come only from the table and the
    // part.
    members.push_back({"table_csv", "", table, part, 0});
  }
  sortManifestMembers(&members);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& m : members) got.emplace_back(m.Table, m.PartIndex);
  std::vector<std::pair<std::string, int64_t>> want = {
      {"B", 0}, {"a_b", 0}, {"ab", 0}, {"b", 0}, {"b", 1}, {"b", 2}, {"b", 10}, {"\xC3\xA9", 0}};
  EXPECT_EQ(got, want);
}

// The cases give "dk" to a name that starts with "dk_" or ends with "_dk", in either letter case,
// and "tenant" to the rest. The underscore is required: "dk" alone and "dkx_site" are both
// "tenant", as is the empty name, while "dk_" with nothing after it is enough.
TEST(SchemaProfileTest, Profiles) {
  struct Case {
    const char* schema;
    const char* want;
  } cases[] = {
      {"dk_site", "dk"}, {"DK_SITE", "dk"},      {"site_dk", "dk"},
      {"Site_DK", "dk"}, {"dk_", "dk"},          {"deskfleet", "tenant"},
      {"dk", "tenant"},  {"dkx_site", "tenant"}, {"", "tenant"},
  };
  for (const Case& c : cases) EXPECT_EQ(SchemaProfileForMySQLSchema(c.schema), c.want) << c.schema;
}

}  // namespace
}  // namespace client
