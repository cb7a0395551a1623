/*
 * Checks how database rows become CSV parts in an object store. The first tests need no server:
 * they compare generated select expressions, rewritten time values and batch queries with literal
 * text. The ExtractTest fixture then runs extractWithResume against a live database and bucket,
 * and compares what a run leaves behind: stored objects, manifest ledger, saved state and log. The
 * manifest, the installed client and the environment are process-wide and the state file sits in
 * the working directory, so SetUp and TearDown must install and undo them around each test.
 */
#include "database/data.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "bookkeeper/storage.h"
#include "client/credentials.h"
#include "client/manifest_keys.h"
#include "client/s3_client.h"
#include "client/upload.h"
#include "client/uri.h"
#include "testing.h"

namespace database {
namespace {

using testing_support::StackSetting;

// Builds parallel lists: index i of each describes the same column. Lengths may differ, which lets
// a test leave the column type out.
Columns Cols(std::vector<std::string> names, std::vector<std::string> types,
             std::vector<std::string> column_types) {
  Columns c;
  c.Name = std::move(names);
  c.DataType = std::move(types);
  c.ColumnType = std::move(column_types);
  return c;
}

TEST(SelectTest, ExpressionPerColumn) {
  // MySQL's to_base64 breaks its text into lines of 76 characters, so the two replaces strip the
  // line ends. The doubled backslash leaves \r and \n as escapes for the SQL parser.
  const std::string b64 = "replace(replace(to_base64(`c`), '\\r', ''), '\\n', '')";
  struct Case {
    // Only a 16-byte binary becomes a UUID, whatever its case or outer spaces. binary(160) and
    // binary(1) would be caught by a sloppy prefix match, and tinyblob stays a plain column
    // although the other blobs are encoded.
    std::string data_type, column_type, want;
  } cases[] = {
      {"int", "int(11)", "`c`"},
      {"varchar", "varchar(255)", "`c`"},
      {"binary", "binary(16)", "bin_to_uuid(`c`)"},
      {"BINARY", " Binary(16) ", "bin_to_uuid(`c`)"},
      {"binary", "binary(160)", b64},
      {"binary", "binary(20)", b64},
      {"binary", "binary(1)", b64},
      {"longblob", "longblob", b64},
      {"mediumblob", "mediumblob", b64},
      {"blob", "blob", b64},
      {"VarBinary", "varbinary(10)", b64},
      {"tinyblob", "tinyblob", "`c`"},
      {"bit", "bit(8)", "`c`"},
      {"datetime", "datetime(6)", "`c`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cols({"c"}, {c.data_type}, {c.column_type}).Select(), c.want)
        << c.data_type << " " << c.column_type;
  }
  // A missing column type is empty: binary is then base64.
  EXPECT_EQ(Cols({"c"}, {"binary"}, {}).Select(), b64);
  EXPECT_EQ(Cols({}, {}, {}).Select(), "");
  // The backtick inside a name is doubled, otherwise it would end the quoted identifier early.
  EXPECT_EQ(
      Cols({"id", "we`ird name", "u"}, {"int", "text", "binary"}, {"int", "text", "binary(16)"})
          .Select(),
      "`id`, `we``ird name`, bin_to_uuid(`u`)");
}

TEST(FormatDataTypeTest, ZeroEpochOnlyInTimeTypes) {
  // Only the last digit of the seconds changes, so a fraction such as .000000 survives. The third
  // row holds two epochs back to back, and both are replaced.
  struct Case {
    std::string data_type, data, want;
  } cases[] = {
      {"datetime", "1970-01-01 00:00:00.000000", "1970-01-01 00:00:01.000000"},
      {"timestamp", "1970-01-01 00:00:00", "1970-01-01 00:00:01"},
      {"time", "1970-01-01 00:00:001970-01-01 00:00:00", "1970-01-01 00:00:011970-01-01 00:00:01"},
      {"datetime", "0000-00-00 00:00:00", "0000-00-00 00:00:00"},
      {"datetime", "1970-01-01 00:00:01", "1970-01-01 00:00:01"},
      {"DATETIME", "1970-01-01 00:00:00", "1970-01-01 00:00:00"},  // compared exactly
      {"date", "1970-01-01", "1970-01-01"},
      {"varchar", "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
      {"datetime", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDataType(c.data_type, c.data), c.want) << c.data_type << " " << c.data;
  }
}

TEST(BatchPlanTest, QueryText) {
  Tables t;
  t.Name = "select-` x";
  t.Limit = 1000;
  t.Columns = Cols({"a-b", "order"}, {"int", "varchar"}, {"int", "varchar(10)"});
  // Without key columns there is no "order by" at all.
  EXPECT_EQ(batchPlan(t, {}).queryText(0),
            "select `a-b`, `order` from `select-`` x` limit 1000 offset 0");
  // The offset is the batch number times the limit, 3 × 1000 = 3000. The key columns keep their
  // own order, not that of the select list.
  EXPECT_EQ(batchPlan(t, {"order", "a-b"}).queryText(3),
            "select `a-b`, `order` from `select-`` x` order by `order`, `a-b` limit 1000 offset "
            "3000");
  t.Limit = 1000000;
  // 4611 × 1000000 = 4611000000 is above 2^32 (4294967296), so the offset has to be computed in 64
  // bits.
  EXPECT_EQ(batchPlan(t, {"id"}).queryText(4611),
            "select `a-b`, `order` from `select-`` x` order by `id` limit 1000000 offset "
            "4611000000");
}

// ---------------------------------------------------------------------------
// Against the test stack: MariaDB for the rows, s3rver for the parts.

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl takes any other count as a write error and aborts the transfer. It may call this
  // several times for one body, hence the append.
  return size * n;
}

// The object under |key| in the test bucket; *found false on 404.
std::string S3Get(const std::string& key, bool* found) {
  CURL* curl = curl_easy_init();
  std::string path;
  // Segments are escaped one at a time, because escaping the whole key would turn its slashes into
  // %2F: "a b/c" becomes "a%20b" and "c", joined as "a%20b/c". After the last segment start is
  // key.size() + 1, which ends the loop.
  for (size_t start = 0; start <= key.size();) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    char* seg = curl_easy_escape(curl, key.data() + start, static_cast<int>(end - start));
    if (start > 0) path += '/';
    path += seg;
    curl_free(seg);
    start = end + 1;
  }
  std::string url = fmt::format("{}/{}/{}", StackSetting("EGRESS_TEST_S3_ENDPOINT"),
                                StackSetting("EGRESS_TEST_S3_BUCKET"), path);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << url;
  *found = status == 200;
  // A 404 is an ordinary answer, since PartExists also asks for absent parts; any other status but
  // 200 fails the test.
  if (status != 200 && status != 404) ADD_FAILURE() << url << ": HTTP " << status;
  return *found ? body : "";
}

// For objects that must be there: an absent one fails the test and reads as an empty string.
std::string S3Get(const std::string& key) {
  bool found = false;
  std::string body = S3Get(key, &found);
  EXPECT_TRUE(found) << key;
  return body;
}

// Records sleeps instead of sleeping.
class NoSleepEnv : public base::EnvWrapper {
 public:
  NoSleepEnv() : EnvWrapper(base::Env::Default()) {}
  // Returns at once, so retries cost no time. Only the number of calls is kept, not the durations.
  void Sleep(std::chrono::nanoseconds d) override { ++sleeps; }
  int sleeps = 0;
};

// Refuses each put with the same error and counts it, so a test can see how many attempts one part
// got and which error text reaches the caller.
class FailingUploader : public client::S3UploadAPI {
 public:
  base::Error Upload(const client::PutObjectInput&) override {
    ++puts;
    return base::Error::New("access denied");
  }
  int puts = 0;
};

class ExtractTest : public ::testing::Test {
 protected:
  // The schemas are created once and shared by the fixture's tests. The fixture paths are
  // relative, and this runs before SetUp changes the working directory.
  static void SetUpTestSuite() {
    paging_schema_ = testing_support::CreateSchema("extract", "tests/fixtures/extract/paging.sql");
    values_schema_ = testing_support::CreateSchema("extract", "tests/fixtures/extract/values.sql");
    broken_schema_ =
        testing_support::CreateSchema("extract", "tests/fixtures/extract/stream_error.sql");
  }

  void SetUp() override {
    // The state file lives in the working directory.
    old_dir_ = std::filesystem::current_path();
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/egress-extract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);

    client::URI customer;
    // The random directory name goes into the site and so into the object keys, which keeps the
    // parts of different tests apart in the shared bucket.
    site_ = fmt::format("extract-{}", dir_.filename().string());
    customer.Site = site_;
    client::SetCustomerForTesting(customer);
    std::shared_ptr<client::S3UploadAPI> uploader;
    ASSERT_TRUE(client::NewS3Uploader(
                    {"S3RVER", "S3RVER", "", "us-east-1", StackSetting("EGRESS_TEST_S3_ENDPOINT")},
                    &uploader)
                    .ok());
    client::Credentials creds;
    creds.Bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
    client::Install(creds, client::Loader{creds.Bucket, uploader});
    client::SetRefreshCheckForTesting([] {});
    base::SetEnv(&env_);
    UseSchema(paging_schema_);
  }

  void TearDown() override {
    // env_ is a member of the fixture, which is destroyed after TearDown, so the global
    // environment must let go of it here.
    base::SetEnv(nullptr);
    client::SetRefreshCheckForTesting(nullptr);
    client::ResetManifestState();
    // Leave the directory before deleting it: in a deleted working directory the next SetUp's
    // current_path() would fail.
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(dir_);
  }

  // Opens a pool on the schema and starts an empty manifest; the schema name is set after the
  // reset, as in the tests that reset again. schema_ must match the pool, because Part and
  // PartExists build object keys from it.
  void UseSchema(const std::string& schema) {
    schema_ = schema;
    ASSERT_TRUE(Pool::Open(testing_support::MySQL8ConnectionText(schema), &db_).ok());
    client::ResetManifestState();
    client::SetExportMySQLSchema(schema);
  }

  // The table as the catalogue gives it to a worker.
  Tables Table(const std::string& name, int64_t limit) {
    Tables t;
    t.Name = name;
    t.Limit = limit;
    base::Error err = columns(*db_, t);
    EXPECT_TRUE(err.ok()) << err.message();
    return t;
  }

  std::string Part(const std::string& table, int64_t i) {
    return S3Get(client::csvObjectKey(site_, schema_, table, i));
  }
  bool PartExists(const std::string& table, int64_t i) {
    bool found;
    S3Get(client::csvObjectKey(site_, schema_, table, i), &found);
    return found;
  }

  // Both ends are included. Rows(51, 55) gives five lines of ten bytes such as "51,row 51\n", 50
  // bytes in all, which is the size the resume test expects in the ledger.
  static std::string Rows(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n) out += fmt::format("{},row {}\n", n, n);
    return out;
  }

  // The saved iteration is the next part to write, not the last one written: a table of three
  // parts ends at 3, an empty one at 0.
  void ExpectState(const std::string& table, int64_t iteration, bool completed) {
    int64_t it;
    bool done;
    ASSERT_TRUE(bookkeeper::Load(table, &it, &done).ok());
    EXPECT_EQ(it, iteration) << table;
    EXPECT_EQ(done, completed) << table;
  }

  static inline std::string paging_schema_, values_schema_, broken_schema_;
  std::filesystem::path old_dir_, dir_;
  std::string site_, schema_;
  std::shared_ptr<Pool> db_;
  NoSleepEnv env_;
};

TEST_F(ExtractTest, ValuesInTheFragmentFormat) {
  UseSchema(values_schema_);
  base::LogCapture log;
  Tables vals = Table("vals", 1000000);
  ASSERT_EQ(vals.Columns.Name.size(), 18u);
  ASSERT_TRUE(extractWithResume(*db_, vals, 0).ok());
  // One id and 17 NULLs make the 18 columns. Each ",NULL" is 5 bytes, so substr(5) drops one field
  // and substr(0, 14 * 5) keeps fourteen.
  const std::string nulls17 =
      ",NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL";
  const std::string nulls10 = ",NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL";
  // NULL is a bare word and an empty string an empty field, as in "3,,0". Quotes appear for a
  // comma, a quote, a line end, a leading space or a field that is just \. while the trailing
  // space of row 9 needs none. Floats take an exponent from 1e+06 up and below 0.0001, so 123456.7
  // stays plain and 1e-05 does not.
  const std::string want =
      "1" + nulls17 + "\n" +
      "2,NULL,42,18446744073709551615,-9223372036854775808,0,1e+06,1e+06,"
      "1970-01-01 00:00:01.000000,1970-01-01,00:00:00,-12.50,"
      "01234567-89ab-cdef-0123-456789abcdef,ABEiM0RVZneImaq7zN3u/wARIjM=,\"raw,bytes\","
      "YmxvYiBib2R5,A,b c\n"
      "3,,0,0,7,2024,0.1,1e-05,0000-00-00 00:00:00.000000,0000-00-00,838:59:59,0.00,"
      "NULL,NULL,,,NULL,a\n"
      "4,\" leading space\",1,1,1,1999,1.5,123456.7,2024-02-29 13:14:15.500000,2024-02-29,"
      "-01:02:03,1.00,NULL,NULL,NULL,NULL,NULL,NULL\n"
      "5,\"a,b\",1,1,1,NULL,NULL,1.2345675e+06,1970-01-01 00:00:01.000001" +
      nulls10.substr(5) + "\n" + "6,\"say \"\"hi\"\"\",NULL,NULL,NULL,NULL,NULL,0.0001" + nulls10 +
      "\n" + "7,\"\\.\"" + nulls17.substr(5) + "\n" + "8,\"two\nlines\"" + nulls17.substr(5) +
      "\n" + "9,trailing " + nulls17.substr(5) + "\n" + "10,zoë ☃" + nulls17.substr(5) + "\n" +
      "11" + nulls17.substr(0, 14 * 5) +
      ",eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA==,NULL,NULL\n";
  EXPECT_EQ(Part("vals", 0), want);
  EXPECT_FALSE(PartExists("vals", 1));
  ExpectState("vals", 1, true);
  // The ledger counts bytes, not characters: the non-ASCII letters of row 10 take more than one
  // each.
  EXPECT_EQ(
      client::copyManifestState().manifestUploads,
      (std::vector<client::manifestUploadRecord>{{"vals", 0, static_cast<int64_t>(want.size())}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Uploaded table fragment vals:0",
                                                   "INFO Completed upload of table: vals"}));
}

TEST_F(ExtractTest, BatchesBecomeNumberedParts) {
  // rows2500 ends with a short part of 500 rows. rows2000 is an exact multiple of the limit and
  // must not leave an empty third part.
  struct Case {
    std::string table;
    int parts;
    int rows;
  } cases[] = {{"rows2500", 3, 2500}, {"rows2000", 2, 2000}};
  for (const Case& c : cases) {
    base::LogCapture log;
    // The ledger is compared as a whole, so the second table must not find the first one's
    // entries.
    client::ResetManifestState();
    client::SetExportMySQLSchema(schema_);
    ASSERT_TRUE(extractWithResume(*db_, Table(c.table, 1000), 0).ok());
    std::vector<client::manifestUploadRecord> want_ledger;
    std::vector<std::string> want_log;
    for (int i = 0; i < c.parts; ++i) {
      // For part 2 of rows2500 this is rows 2001 to 2500, the upper end cut from 3000 by min.
      std::string want = Rows(i * 1000 + 1, std::min((i + 1) * 1000, c.rows));
      EXPECT_EQ(Part(c.table, i), want) << c.table << " part " << i;
      want_ledger.push_back({c.table, i, static_cast<int64_t>(want.size())});
      want_log.push_back(fmt::format("INFO Uploaded table fragment {}:{}", c.table, i));
    }
    want_log.push_back("INFO Completed upload of table: " + c.table);
    EXPECT_FALSE(PartExists(c.table, c.parts));
    ExpectState(c.table, c.parts, true);
    EXPECT_EQ(client::copyManifestState().manifestUploads, want_ledger);
    EXPECT_EQ(log.lines(), want_log);
  }
}

TEST_F(ExtractTest, EmptyTableUploadsNothing) {
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*db_, Table("empty_table", 1000000), 0).ok());
  EXPECT_FALSE(PartExists("empty_table", 0));
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  // Only the completed flag tells an empty table that was handled from one whose first part is
  // still due; both have iteration 0.
  ExpectState("empty_table", 0, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Completed upload of table: empty_table"}));
}

TEST_F(ExtractTest, ResumeUploadsTheRecordedPartAgain) {
  ASSERT_TRUE(bookkeeper::Save("rows55", 4, false).ok());
  base::LogCapture log;
  // Starting at 4 with a limit of 10 skips 40 rows, so part 4 begins at row 41 and part 5 holds
  // the last five.
  ASSERT_TRUE(extractWithResume(*db_, Table("rows55", 10), 4).ok());
  EXPECT_EQ(Part("rows55", 4), Rows(41, 50));
  EXPECT_EQ(Part("rows55", 5), Rows(51, 55));
  // Nothing before the starting part is written.
  EXPECT_FALSE(PartExists("rows55", 3));
  EXPECT_EQ(client::copyManifestState().manifestUploads,
            (std::vector<client::manifestUploadRecord>{{"rows55", 4, 100}, {"rows55", 5, 50}}));
  ExpectState("rows55", 6, true);
  EXPECT_EQ(log.lines().front(), "INFO Uploaded table fragment rows55:4");
}

TEST_F(ExtractTest, BatchesFollowTheKey) {
  // Tables without a usable key, views and unknown names give an empty key and no error; the batch
  // query then has no "order by".
  struct Case {
    std::string table;
    std::vector<std::string> key;
  } cases[] = {
      {"rows55", {"id"}},
      {"select-` x", {"order", "a-b"}},
      {"key_primary_and_unique", {"id"}},
      {"key_unique", {"k2", "k1"}},  // the narrowest unique index of NOT NULL columns
      {"key_nullable_only", {}},
      {"key_none", {}},
      {"key_view", {}},
      {"no_such_table", {}},
  };
  for (const Case& c : cases) {
    // The old content shows that orderingKey replaces the vector, also when it finds no key.
    std::vector<std::string> key{"stale"};
    ASSERT_TRUE(orderingKey(*db_, c.table, &key).ok()) << c.table;
    EXPECT_EQ(key, c.key) << c.table;
  }
  // Inserted as (2, b), (1, b), (3, a); batches of one row follow the key.
  base::LogCapture log;
  // "order" leads the key, so (3, a) comes first, and the two b rows follow by "a-b". The select
  // list keeps the table's column order, hence "3,a".
  ASSERT_TRUE(extractWithResume(*db_, Table("select-` x", 1), 0).ok());
  EXPECT_EQ(Part("select-` x", 0), "3,a\n");
  EXPECT_EQ(Part("select-` x", 1), "1,b\n");
  EXPECT_EQ(Part("select-` x", 2), "2,b\n");
  ExpectState("select-` x", 3, true);
}

TEST_F(ExtractTest, Failures) {
  // Built by hand, because the catalogue has no columns for this table; the failure then comes
  // from the batch query.
  Tables missing;
  missing.Name = "no_such_table";
  missing.Limit = 10;
  missing.Columns = Cols({"id"}, {"int"}, {"int"});
  base::Error err = extractWithResume(*db_, missing, 0);
  EXPECT_TRUE(err.message().starts_with(
      "unable to determine limit/offset for table: no_such_table, error: "))
      << err.message();

  Tables short_types = Table("rows55", 10);
  // One type is left for two result columns. The mismatch is reported before a value could be
  // formatted without a type.
  short_types.Columns.DataType.pop_back();
  EXPECT_EQ(extractWithResume(*db_, short_types, 0).message(),
            "unable to obtain column naming (row may be closed): the result has 2 columns, the "
            "column list of table rows55 1");

  // A state file that does not parse: the part is uploaded, its record fails.
  { std::ofstream(bookkeeper::stateFile) << "["; }
  err = extractWithResume(*db_, Table("rows55", 10), 0);
  EXPECT_TRUE(err.message().starts_with(
      "failed to save state for table rows55, iteration 0: [json.exception.parse_error"))
      << err.message();
  // The upload and its ledger entry come before the state record, so one entry remains. The run
  // stops there: rows55 would otherwise give six.
  EXPECT_EQ(client::copyManifestState().manifestUploads.size(), 1u);
  // With no part to record, the first state written is the completion, which has its own message.
  err = extractWithResume(*db_, Table("empty_table", 10), 0);
  EXPECT_TRUE(err.message().starts_with(
      "failed to clear saved state for table empty_table: [json.exception.parse_error"))
      << err.message();
  // Must go before the refused upload, whose last check is that no state file exists.
  std::filesystem::remove(bookkeeper::stateFile);

  // Six refused puts: nothing is recorded anywhere.
  client::ResetManifestState();
  client::SetExportMySQLSchema(schema_);
  auto failing = std::make_shared<FailingUploader>();
  client::Install(client::Credentials{}, client::Loader{"bucket", failing});
  EXPECT_EQ(extractWithResume(*db_, Table("rows55", 10), 0).message(),
            "unable to upload table rows55: access denied");
  EXPECT_EQ(failing->puts, 6);
  // One wait between attempts and none after the sixth. The count covers the whole test, so the
  // earlier steps did not wait.
  EXPECT_EQ(env_.sleeps, 5);
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  EXPECT_FALSE(std::filesystem::exists(bookkeeper::stateFile));
}

TEST_F(ExtractTest, StreamCutShortLeavesNoTrace) {
  UseSchema(broken_schema_);
  base::Error err = extractWithResume(*db_, Table("broken", 1000), 0);
  // The server's error as the stream gave it, not a row-reading error.
  EXPECT_NE(err.message().find("the stream broke"), std::string::npos) << err.message();
  EXPECT_FALSE(err.message().starts_with("encountered an error")) << err.message();
  // Rows read before the break must not become a part, or a truncated batch would pass for a full
  // one.
  EXPECT_FALSE(PartExists("broken", 0));
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  EXPECT_FALSE(std::filesystem::exists(bookkeeper::stateFile));
}

}  // namespace
}  // namespace database
