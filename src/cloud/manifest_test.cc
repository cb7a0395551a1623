/*
 * These tests pin the manifest down to its exact bytes and check how it is published. The first
 * group works in memory: it fills manifest structs, or the inputs of the sorting, date and profile
 * helpers, and compares the results with literals. The PublishTest group runs against a local S3
 * under a random site name. There a test stores objects, records this run's parts in the ledger,
 * calls FindEarlierParts, hands the tables it found to PublishManifestAndSchemaSQL and reads the
 * bucket or ledger back. Tests that swap the installed uploader take a copy of the loader first,
 * because Install replaces shared state.
 */
#include "cloud/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "base/env.h"
#include "base/thread_pool.h"
#include "cloud/credentials.h"
#include "cloud/earlier_parts.h"
#include "cloud/ledger.h"
#include "cloud/s3_client.h"
#include "cloud/upload_policy.h"
#include "s3_test_client.h"
#include "testing.h"

namespace cloud {
namespace {

using namespace std::chrono;

// Compares the whole document as one string, so a changed member order, indent or comma fails
// here. The two members differ in one way that matters: part 1 has size 0, so its byte_size line
// is gone and part_index becomes the last line, without a comma. A part_index of 0 is still
// written.
TEST(ManifestEncodeTest, FullDocumentBytes) {
  MigrationManifestV1 m;
  m.FormatVersion = "1.0";
  m.CreatedAt = "2025-03-04T05:06:07Z";
  m.Site = "acme";
  ManifestSchemaV1 s;
  s.Schema = "deskfleet";
  s.SchemaKey = "acme/deskfleet/schema.sql";
  s.Members = {
      {"table_csv", "acme/deskfleet/kvt_users_0.csv", "kvt_users", 0, 120},
      {"table_csv", "acme/deskfleet/kvt_users_1.csv", "kvt_users", 1, 0},
  };
  s.SchemaProfile = "tenant";
  s.LaravelMigrationsLatest = "2024_01_01_000000_create_x";
  s.LaravelMigrationsBatch = 7;
  // 9000000000 is above 4294967296, so a version squeezed into 32 bits on its way to the text
  // would show.
  s.QuorvelState = ManifestQuorvelStateV1{"quorvel_migrations", 9000000000};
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

// Leaving out a member also moves the comma. Without schemas, site is the last member and has
// none; once a schema is added, the same line ends with one.
TEST(ManifestEncodeTest, OmitsEmptyOptionalMembers) {
  MigrationManifestV1 m{"1.0", "2025-03-04T05:06:07Z", "acme", {}};
  EXPECT_EQ(encodeManifest(m),
            "{\n"
            "  \"format_version\": \"1.0\",\n"
            "  \"created_at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"site\": \"acme\"\n"
            "}");
  // Members, the batch and QuorvelState keep their defaults (empty, 0, absent), so none of the
  // three keys may appear, not even as an empty list or null.
  ManifestSchemaV1 s;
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

// The wanted texts include the surrounding quotes. Byte 0x7f passes through as it is, while 0x01
// and 0x1f are escaped. The literal with \xFF is split in two because a C++ hex escape takes in
// every hex digit that follows, and the letter b is one.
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
    MigrationManifestV1 m{"1.0", "t", c.in, {}};
    std::string doc = encodeManifest(m);
    std::string prefix = "  \"site\": ";
    size_t at = doc.find(prefix);
    // This has to stop the test: npos plus the prefix length wraps round to a small offset, and
    // the next line would compare unrelated text.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(doc.substr(at + prefix.size(), doc.size() - 2 - at - prefix.size()), c.want) << c.in;
  }
}

TEST(ManifestEncodeTest, CreatedAtIsUTCWholeSeconds) {
  // With 999 ms on top, rounding would give second 08; the expected 07 shows that the fraction is
  // cut off.
  auto t = sys_days{year{2025} / 3 / 4} + 5h + 6min + 7s + 999ms;
  EXPECT_EQ(formatCreatedAt(t), "2025-03-04T05:06:07Z");
  EXPECT_EQ(formatCreatedAt(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s),
            "1999-12-31T23:59:59Z");
}

// The names are chosen so that other orders fail. B (0x42) sorts before a (0x61), which a
// case-blind order would not do; a_b comes before ab because the underscore is 0x5F and b is 0x62;
// the name starting with byte 0xC3 comes last only if bytes compare as unsigned. Part 10 after
// part 2 rules out comparing part numbers as text.
TEST(ManifestMembersTest, SortByTableBytesThenPartNumber) {
  std::vector<ManifestMemberV1> members;
  for (auto [table, part] : std::vector<std::pair<std::string, int64_t>>{{"b", 10},
                                                                         {"b", 2},
                                                                         {"a_b", 0},
                                                                         {"ab", 0},
                                                                         {"B", 0},
                                                                         {"b", 0},
                                                                         {"b", 1},
                                                                         {"\xC3\xA9", 0}}) {
    members.push_back({"table_csv", "", table, part, 0});
  }
  sortManifestMembers(&members);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& m : members) got.emplace_back(m.Table, m.PartIndex);
  std::vector<std::pair<std::string, int64_t>> want = {
      {"B", 0}, {"a_b", 0}, {"ab", 0}, {"b", 0}, {"b", 1}, {"b", 2}, {"b", 10}, {"\xC3\xA9", 0}};
  EXPECT_EQ(got, want);
}

// The underscore decides: dk alone and dkx_site are tenant, while dk_ is enough for dk because
// nothing needs to follow the prefix.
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

// --- Publication, against the local S3 of the test stack. ---

// Upload retries without their waits. (The clock stays real: S3 refuses
// requests signed at another time.)
class NoSleepEnv : public base::EnvWrapper {
 public:
  NoSleepEnv() : EnvWrapper(base::Env::Default()) {}
  void Sleep(std::chrono::nanoseconds) override {}
};

// Each test gets a fresh fixture, with its own ledger and its own site prefix in the shared
// bucket, so a check that an object is absent is not upset by what another test stored. The s3_
// client lets tests store and read objects directly, apart from the uploader that the code under
// test uses.
class PublishTest : public ::testing::Test {
 protected:
  // The environment and the endpoint variable are set before the two clients are created, so that
  // a client reading them at creation gets the test settings.
  void SetUp() override {
    base::SetEnv(&env_);
    testing_support::SetVariable("AWS_ENDPOINT_URL_S3",
                                 testing_support::StackSetting("EGRESS_TEST_S3_ENDPOINT").c_str());
    // The generator is static, so it is seeded once per process and the tests draw successive
    // values from it. The mask keeps 48 bits, which is exactly 12 hex digits, and the padding
    // gives each site name the same length.
    static std::mt19937_64 rng{std::random_device{}()};
    site_ = fmt::format("publish{:012x}", rng() & 0xffffffffffffULL);
    ctx_.target = {site_, "deskfleet"};
    // The context holds plain pointers to the fixture's ledger and to a lane of its thread pool.
    // Both are declared before ctx_, so they are destroyed after it.
    ctx_.ledger = &ledger_;
    ctx_.lane = &threads_.lane(0);
    Credentials creds;
    creds.AccessID = "S3RVER";
    creds.Secret = "S3RVER";
    creds.Region = "us-east-1";
    creds.Bucket = testing_support::StackSetting("EGRESS_TEST_S3_BUCKET");
    creds.Expiration = std::chrono::system_clock::now() + 24h;
    ASSERT_TRUE(New(creds).ok());
    S3Options options;
    options.access_key_id = creds.AccessID;
    options.secret_access_key = creds.Secret;
    options.region = creds.Region;
    ASSERT_TRUE(S3Client::New(options, &s3_).ok());
  }
  // The global environment pointer refers to env_, a member of the fixture, so it has to be
  // withdrawn before the fixture is destroyed.
  void TearDown() override { base::SetEnv(nullptr); }

  // A part this run uploaded, as the upload records it.
  void Uploaded(const std::string& table, int64_t part, int64_t size) {
    // Writes to the ledger only; no object is stored. The key is built from ctx_.target as it
    // stands at the call, so a test that changes the target must do so first.
    ledger_.Record({table, part, size, ctx_.target.PartKey(table, part)});
  }

  // Any HEAD error counts as absent, not just a missing key.
  bool Exists(const std::string& key) {
    S3Client::ObjectInfo info;
    return s3_->HeadObject(S3().Bucket, key, &info).ok();
  }
  std::string Get(const std::string& key) {
    std::string body;
    base::Error err = testing_support::ReadObject(*s3_, S3().Bucket, key, &body);
    // A fatal ASSERT is possible only in functions that return void, so a failed read is recorded
    // here and the test goes on with whatever body holds.
    EXPECT_TRUE(err.ok()) << key << ": " << err.message();
    return body;
  }
  // The manifest, with its creation time (checked to lie between |from| and
  // now) replaced by 2025-03-04T05:06:07Z.
  std::string GetManifest(std::chrono::system_clock::time_point from) {
    std::string doc = Get(site_ + "/manifest.json");
    std::string at = "  \"created_at\": \"";
    size_t pos = doc.find(at);
    EXPECT_NE(pos, std::string::npos) << doc;
    // The check above cannot end the function, and adding to npos would wrap, so the document is
    // returned unchanged for the caller's comparison to show.
    if (pos == std::string::npos) return doc;
    pos += at.size();
    // 20 is the length of a timestamp such as 2025-03-04T05:06:07Z: 10 for the date, 1 for the T,
    // 8 for the time, 1 for the Z.
    std::string created = doc.substr(pos, 20);
    std::string earliest = formatCreatedAt(from);
    std::string latest = formatCreatedAt(std::chrono::system_clock::now());
    // Comparing text works as comparing times because the format has a fixed width and runs from
    // year to second. Both bounds lose their fractions just as the created time does, so a
    // manifest made in the same second as |from| passes.
    EXPECT_TRUE(earliest <= created && created <= latest)
        << created << " not in " << earliest << ".." << latest;
    return doc.replace(pos, 20, "2025-03-04T05:06:07Z");
  }

  // A stamp that is complete for a tenant schema such as deskfleet. The refusal cases start from
  // it and spoil one part each.
  static ManifestMigrationStamp TenantStamp() {
    ManifestMigrationStamp stamp;
    stamp.Laravel = {"2024_x", 3, true};
    stamp.Quorvel = QuorvelMigrationStamp{"quorvel_migrations", 42, true};
    return stamp;
  }

  NoSleepEnv env_;
  std::string site_;
  std::shared_ptr<S3Client> s3_;
  base::ThreadPool threads_{{4}};
  Ledger ledger_;
  UploadContext ctx_;
};

TEST_F(PublishTest, RefusesIncompleteInputsBeforeUploading) {
  struct Case {
    const char* name;
    std::function<void(ManifestMigrationStamp*)> change;
    std::string want;
  } cases[] = {
      {"no Laravel row", [](ManifestMigrationStamp* s) { s->Laravel.Ok = false; },
       "manifest: Laravel migration stamp is required"},
      {"empty Laravel name", [](ManifestMigrationStamp* s) { s->Laravel.LatestName = ""; },
       "manifest: Laravel migration stamp is required"},
      {"schema not set", [this](ManifestMigrationStamp*) { ctx_.target.Schema.clear(); },
       "manifest: export MySQL schema not set"},
      {"site not set", [this](ManifestMigrationStamp*) { ctx_.target.Site.clear(); },
       "manifest: site not set"},
      {"tenant without in-house part", [](ManifestMigrationStamp* s) { s->Quorvel.reset(); },
       "manifest: quorvel migration stamp required for tenant schema"},
      {"tenant with in-house part not ok",
       [](ManifestMigrationStamp* s) { s->Quorvel->Ok = false; },
       "manifest: quorvel migration stamp required for tenant schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two of the cases clear a field of the shared target, so it is rebuilt each time; otherwise a
    // cleared schema would carry over into the cases after it.
    ctx_.target = {site_, "deskfleet"};
    ManifestMigrationStamp stamp = TenantStamp();
    c.change(&stamp);
    EXPECT_EQ(PublishManifestAndSchemaSQL(ctx_, "script", stamp).message(), c.want);
  }
  // These keys come from site_, which no case changes, so they name the right objects even though
  // one case cleared ctx_.target.Site.
  EXPECT_FALSE(Exists(site_ + "/deskfleet/schema.sql"));
  EXPECT_FALSE(Exists(site_ + "/manifest.json"));
}

TEST_F(PublishTest, ListsThisRunsAndEarlierRunsParts) {
  // Earlier runs stored old_0 and old_1 (old_2 went missing, and old_3 after
  // it is not looked for) and part 0 of b, which this run redid.
  ASSERT_TRUE(s3_->PutObject(S3().Bucket, site_ + "/deskfleet/old_0.csv", "abc").ok());
  ASSERT_TRUE(s3_->PutObject(S3().Bucket, site_ + "/deskfleet/old_1.csv", "abcd").ok());
  ASSERT_TRUE(s3_->PutObject(S3().Bucket, site_ + "/deskfleet/old_3.csv", "abcde").ok());
  ASSERT_TRUE(s3_->PutObject(S3().Bucket, site_ + "/deskfleet/b_0.csv", "old b").ok());
  // Recorded out of order on purpose, so that the manifest has to sort them. Part 0 of b gets size
  // 8 here, while the object stored above is 5 bytes long; the size in the manifest tells which of
  // the two was listed.
  Uploaded("b", 10, 5);
  Uploaded("b", 2, 6);
  Uploaded("a&b", 0, 7);
  Uploaded("b", 0, 8);
  Uploaded("B", 0, 9);
  std::string script = "set foreign_key_checks=0; drop table if exists `b`;";
  // Looked up when the run started; the manifest step looks up nothing.
  EarlierPartsFound found;
  // The state claims 4 parts of old. The look-up finds parts 0 and 1 with 3 and 4 bytes, misses
  // part 2 and stops, so Parts is 2 although old_3 exists.
  ASSERT_TRUE(FindEarlierParts(ctx_, {{"old", 4, {}}, {"b", 1, {}}, {"none", 0, {}}}, &found).ok());
  EXPECT_TRUE(found.refused.ok());
  ASSERT_EQ(found.tables.size(), 3u);
  EXPECT_EQ(found.tables[0].Parts, 2);
  EXPECT_EQ(found.tables[0].Sizes, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(found.tables[1].Parts, 1);
  EXPECT_EQ(found.tables[2].Parts, 0);
  // Fills the gap after the look-up. If publication asked the bucket again, old_2 would turn up in
  // the manifest and the final comparison would fail.
  ASSERT_TRUE(s3_->PutObject(S3().Bucket, site_ + "/deskfleet/old_2.csv", "late").ok());
  auto from = std::chrono::system_clock::now();
  base::Error err = PublishManifestAndSchemaSQL(ctx_, script, TenantStamp(), found.tables);
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(Get(site_ + "/deskfleet/schema.sql"), script);
  // Builds one expected member. The table name goes into both the key and the table line without
  // escaping, so the caller passes it already escaped. Size 0 drops the byte_size line, and |last|
  // drops the comma after the brace.
  auto member = [&](const std::string& table, int64_t part, int64_t size, bool last = false) {
    std::string text = fmt::format(
        "        {{\n"
        "          \"kind\": \"table_csv\",\n"
        "          \"key\": \"{}/deskfleet/{}_{}.csv\",\n"
        "          \"table\": \"{}\",\n"
        "          \"part_index\": {}",
        site_, table, part, table, part);
    if (size != 0) text += fmt::format(",\n          \"byte_size\": {}", size);
    return text + (last ? "\n        }\n" : "\n        },\n");
  };
  std::string want = fmt::format(
      "{{\n"
      "  \"format_version\": \"1.0\",\n"
      "  \"created_at\": \"2025-03-04T05:06:07Z\",\n"
      "  \"site\": \"{0}\",\n"
      "  \"schemas\": [\n"
      "    {{\n"
      "      \"schema\": \"deskfleet\",\n"
      "      \"schema_key\": \"{0}/deskfleet/schema.sql\",\n"
      "      \"members\": [\n",
      site_);
  // B sorts before a&b by byte value, and the parts of b run 0, 2, 10. Part 0 of b appears once,
  // with this run's 8 bytes, although |found| lists it too.
  want += member("B", 0, 9) + member("a\\u0026b", 0, 7) + member("b", 0, 8) + member("b", 2, 6) +
          member("b", 10, 5) + member("old", 0, 3) + member("old", 1, 4, true);
  want +=
      "      ],\n"
      "      \"schema_profile\": \"tenant\",\n"
      "      \"laravel_migrations_latest\": \"2024_x\",\n"
      "      \"laravel_migrations_batch\": 3,\n"
      "      \"quorvel_state\": {\n"
      "        \"source_table\": \"quorvel_migrations\",\n"
      "        \"max_version\": 42\n"
      "      }\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(GetManifest(from), want);
}

TEST_F(PublishTest, EarlierPartsCostWhatExistsNotWhatTheStateClaims) {
  // A state file claiming fifty million parts, of which two exist.
  ASSERT_TRUE(s3_->PutObject(S3().Bucket, site_ + "/deskfleet/huge_0.csv", "a").ok());
  ASSERT_TRUE(s3_->PutObject(S3().Bucket, site_ + "/deskfleet/huge_1.csv", "bc").ok());
  EarlierPartsFound found;
  ASSERT_TRUE(FindEarlierParts(ctx_, {{"huge", 50000000, {}}}, &found).ok());
  ASSERT_TRUE(PublishManifestAndSchemaSQL(ctx_, "", TenantStamp(), found.tables).ok());
  // Nothing was recorded by hand, so after publication the ledger holds just the two earlier
  // parts, with sizes 1 and 2 from the bodies a and bc. Work or memory in proportion to the
  // claimed 50000000 would make this test very slow.
  EXPECT_EQ(ledger_.Records(),
            (std::vector<ManifestUploadRecord>{{"huge", 0, 1, site_ + "/deskfleet/huge_0.csv"},
                                               {"huge", 1, 2, site_ + "/deskfleet/huge_1.csv"}}));
}

// Credentials that may not HEAD tell nothing of the earlier parts: they are
// listed as the state file claims them, without a size, rather than left out.
TEST_F(PublishTest, EarlierPartsAreListedUnsizedWhenLookUpsAreRefused) {
  // Passes uploads on to the real uploader and fails every HEAD, like credentials that may write
  // but not look up.
  class NoHeadUploader : public S3UploadAPI {
   public:
    explicit NoHeadUploader(std::shared_ptr<S3UploadAPI> real) : real_(std::move(real)) {}
    base::Error Upload(const PutObjectInput& input) override { return real_->Upload(input); }
    base::Error HeadObject(const std::string&, const std::string&, int64_t*) override {
      return base::Error::New("api error AccessDenied: Access Denied");
    }

   private:
    std::shared_ptr<S3UploadAPI> real_;
  };
  Loader real = S3();
  Install(Creds(), Loader{real.Bucket, std::make_shared<NoHeadUploader>(real.Uploader)});
  // Part 1 of b belongs to this run and also lies within the 2 parts of b claimed below, so the
  // two sources overlap in one part.
  Uploaded("b", 1, 5);
  EarlierPartsFound found;
  ASSERT_TRUE(FindEarlierParts(ctx_, {{"old", 2, {}}, {"b", 2, {}}}, &found).ok());
  // The real uploader is back before publication, so only the look-up was refused. The outcome of
  // the refusal travels in |found|.
  Install(Creds(), real);
  EXPECT_EQ(found.refused.message(), "api error AccessDenied: Access Denied");
  EXPECT_EQ(RefusedLookUpsMessage(found.refused),
            "The parts that the state file records could not be looked up in the bucket (api "
            "error AccessDenied: Access Denied); they are trusted as recorded and listed in the "
            "manifest without their sizes");
  base::Error err = PublishManifestAndSchemaSQL(ctx_, "", TenantStamp(), found.tables);
  ASSERT_TRUE(err.ok()) << err.message();
  std::set<std::pair<std::string, int64_t>> listed;
  for (const ManifestUploadRecord& r : ledger_.Records()) {
    listed.emplace(r.table, r.partIndex);
    // The condition covers every listed part but part 1 of b, the one whose size this run knows.
    if (r.table == "old" || r.partIndex == 0) {
      EXPECT_EQ(r.byteSize, 0) << r.key;
    }
  }
  EXPECT_EQ(listed, (std::set<std::pair<std::string, int64_t>>{
                        {"old", 0}, {"old", 1}, {"b", 0}, {"b", 1}}));
}

// Tables side by side, each looked up to its first missing part; without an
// uploader, or once stopped, nothing is looked up.
TEST_F(PublishTest, EarlierPartsAreLookedUpToTheFirstMissing) {
  // Table a is complete, b has a gap at part 1, c has nothing and d has its single part. Each body
  // is as long as its key, 3 characters, which is where the sizes of 3 below come from.
  for (const char* key : {"a_0", "a_1", "a_2", "b_0", "b_2", "d_0"}) {
    ASSERT_TRUE(s3_->PutObject(S3().Bucket, fmt::format("{}/deskfleet/{}.csv", site_, key),
                               std::string(std::strlen(key), 'x'))
                    .ok());
  }
  const std::vector<EarlierTableParts> claimed = {
      {"a", 3, {}}, {"b", 10, {}}, {"c", 2, {}}, {"d", 1, {}}};
  EarlierPartsFound found;
  ASSERT_TRUE(FindEarlierParts(ctx_, claimed, &found).ok());
  EXPECT_TRUE(found.refused.ok());
  std::vector<std::pair<int64_t, std::vector<int64_t>>> got;
  for (const EarlierTableParts& t : found.tables) got.emplace_back(t.Parts, t.Sizes);
  // The results keep the order of |claimed|, though the tables are looked up side by side. For b,
  // 10 parts are claimed and part 1 is missing, so 1 remains and the stored b_2 does not count.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::vector<int64_t>>>{
                     {3, {3, 3, 3}}, {1, {3}}, {0, {}}, {1, {3}}}));
  EXPECT_EQ(MissingPartMessage("b", 1, false),
            "Table b: part 1 is not in the bucket, although the state file records it; the "
            "table is exported again from part 1");
  EXPECT_EQ(MissingPartMessage("c", 0, true),
            "Table c: part 0 is not in the bucket, although the state file records it (and the "
            "table as completed); the table is exported again from part 0");

  // The same on the caller's thread alone.
  UploadContext alone = ctx_;
  // A null lane leaves no pool to post to; the part counts must match those found with one.
  alone.lane = nullptr;
  EarlierPartsFound one_by_one;
  ASSERT_TRUE(FindEarlierParts(alone, claimed, &one_by_one).ok());
  for (size_t i = 0; i < claimed.size(); ++i) {
    EXPECT_EQ(one_by_one.tables[i].Parts, found.tables[i].Parts) << i;
  }

  base::StopSource stop;
  // Stopped before the call, so the look-up returns the stop's own reason as its error.
  stop.Stop(base::Error::New("interrupted"));
  alone.stop = &stop;
  EXPECT_EQ(FindEarlierParts(alone, claimed, &found).message(), "interrupted");

  Loader real = S3();
  // Without an uploader nothing can be checked, so the claimed counts come back unchanged: b has
  // 10 again, where the look-up above had left 1.
  Install(Creds(), Loader{real.Bucket, nullptr});
  ASSERT_TRUE(FindEarlierParts(ctx_, claimed, &found).ok());
  Install(Creds(), real);
  for (size_t i = 0; i < claimed.size(); ++i) EXPECT_EQ(found.tables[i].Parts, claimed[i].Parts);
}

// The name dk_site gives the dk profile, which may do without the in-house stamp. Batch 0 and the
// empty ledger drop their keys as well, and an empty schema script is accepted.
TEST_F(PublishTest, DkSchemaWithoutPartsOrInHouseStamp) {
  ctx_.target.Schema = "dk_site";
  ManifestMigrationStamp stamp;
  stamp.Laravel = {"m", 0, true};
  auto from = std::chrono::system_clock::now();
  ASSERT_TRUE(PublishManifestAndSchemaSQL(ctx_, "", stamp).ok());
  EXPECT_EQ(GetManifest(from), fmt::format("{{\n"
                                           "  \"format_version\": \"1.0\",\n"
                                           "  \"created_at\": \"2025-03-04T05:06:07Z\",\n"
                                           "  \"site\": \"{0}\",\n"
                                           "  \"schemas\": [\n"
                                           "    {{\n"
                                           "      \"schema\": \"dk_site\",\n"
                                           "      \"schema_key\": \"{0}/dk_site/schema.sql\",\n"
                                           "      \"schema_profile\": \"dk\",\n"
                                           "      \"laravel_migrations_latest\": \"m\"\n"
                                           "    }}\n"
                                           "  ]\n"
                                           "}}",
                                           site_));
}

TEST_F(PublishTest, UploadFailuresSayWhichObject) {
  Loader real = S3();
  // The order of the two names matters for the checks after the loop. The first attempt fails at
  // the script and so stores nothing; the second gets the script through and fails at the
  // manifest.
  for (const char* failing : {"/schema.sql", "/manifest.json"}) {
    SCOPED_TRACE(failing);
    // Each round wraps the uploader saved before the loop, so the refusal of the first round does
    // not carry over into the second.
    Install(Creds(), Loader{real.Bucket, std::make_shared<testing_support::RefuseKeyUploader>(
                                             real.Uploader, failing, "injected put failure")});
    base::Error err = PublishManifestAndSchemaSQL(ctx_, "script", TenantStamp());
    // Drops the leading slash, since the message names the object as schema.sql or manifest.json.
    std::string object = std::string(failing).substr(1);
    EXPECT_EQ(err.message(), "manifest: upload " + object + ": injected put failure");
    // The original error stays reachable as the cause, not just as text in the message.
    EXPECT_FALSE(err.cause().ok());
  }
  // The schema script of the second attempt stayed, without a manifest.
  EXPECT_TRUE(Exists(site_ + "/deskfleet/schema.sql"));
  // The manifest goes up last, so a run that fails on the way leaves no manifest for a reader to
  // take as a finished export.
  EXPECT_FALSE(Exists(site_ + "/manifest.json"));
}

}  // namespace
}  // namespace cloud
