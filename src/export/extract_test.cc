/*
 * Checks row extraction on two levels. The first tests need no server: they compare select lists,
 * value forms, epoch rewriting, query texts and budget accounting with fixed expectations. The
 * ExtractTest fixture then runs whole exports against the test stack and compares what a run
 * leaves behind: the objects in the bucket, the upload ledger, the resume state file and the log
 * lines. Uploaders that count, refuse or delegate calls are installed between the export and the
 * bucket to provoke failures. The fixture replaces process-wide state (working directory,
 * customer, uploader, refresh check, clock), so its tests cannot run at the same time within one
 * process, and TearDown has to undo what SetUp installs.
 */
#include "export/extract.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "state/state_file.h"
#include "cloud/credentials.h"
#include "cloud/object_keys.h"
#include "cloud/s3_uploader.h"
#include "cloud/upload.h"
#include "cloud/uri.h"
#include "fake_s3.h"
#include "testing.h"

namespace database {
namespace {

using testing_support::StackSetting;

// The three lists are parallel: entry i of each describes column i, so they are given with equal
// lengths. The Failures test shortens one on purpose to provoke the mismatch error.
Columns Cols(std::vector<std::string> names, std::vector<std::string> types,
             std::vector<std::string> column_types) {
  Columns c;
  c.Name = std::move(names);
  c.DataType = std::move(types);
  c.ColumnType = std::move(column_types);
  return c;
}

TEST(SelectTest, EveryColumnByItsQuotedName) {
  EXPECT_EQ(Cols({}, {}, {}).Select(), "");
  // A backtick inside a name is doubled, or it would end the quoted identifier early. The binary
  // columns appear as bare names, without a server-side encoding function, because their raw bytes
  // are encoded when the record is written.
  EXPECT_EQ(Cols({"id", "we`ird name", "u", "b"}, {"int", "text", "binary", "longblob"},
                 {"int", "text", "binary(16)", "longblob"})
                .Select(),
            "`id`, `we``ird name`, `u`, `b`");
}

// Binary values arrive as they are stored; the catalogue's types decide the
// text they are written as.
TEST(ValueFormsTest, FromTheCatalogue) {
  using F = valueForm;
  // The cases around binary(16) mark the limits of the UUID form: spaces and letter case in the
  // column type do not matter, while binary(160), which begins with the same characters, and a
  // missing length both fall to base64.
  struct Case {
    std::string data_type, column_type;
    F want;
  } cases[] = {
      {"varchar", "varchar(255)", F::kBytes},
      {"binary", "binary(16)", F::kUUID},
      {"BINARY", " Binary(16) ", F::kUUID},
      {"binary", "binary(160)", F::kBase64},
      {"binary", "binary(20)", F::kBase64},
      {"binary", "binary(1)", F::kBase64},
      {"binary", "", F::kBase64},  // no column type
      {"longblob", "longblob", F::kBase64},
      {"mediumblob", "mediumblob", F::kBase64},
      {"blob", "blob", F::kBase64},
      {"VarBinary", "varbinary(10)", F::kBase64},
      {"tinyblob", "tinyblob", F::kBytes},
      {"bit", "bit(8)", F::kBytes},
      {"datetime", "datetime(6)", F::kTime},
      {"DATETIME", "datetime", F::kBytes},  // compared exactly
  };
  // A string type on the wire says nothing about the form, so the result depends on the
  // catalogue's types alone.
  Field string_field;
  string_field.type = MYSQL_TYPE_STRING;
  for (const Case& c : cases) {
    EXPECT_EQ(valueForms({string_field}, Cols({"c"}, {c.data_type}, {c.column_type})),
              std::vector<F>{c.want})
        << c.data_type << " " << c.column_type;
  }
  // The server's numeric types decide before the catalogue.
  Field unsigned_field;
  unsigned_field.type = MYSQL_TYPE_LONGLONG;
  unsigned_field.flags = UNSIGNED_FLAG;
  // Field i and catalogue column i describe the same value. The first pair is decided by the
  // field's integer type and its unsigned flag, the second by the catalogue because its field is a
  // plain string.
  EXPECT_EQ(valueForms({unsigned_field, string_field},
                       Cols({"a", "b"}, {"bigint", "binary"}, {"bigint unsigned", "binary(16)"})),
            (std::vector<F>{F::kUnsigned, F::kUUID}));
}

// The replacement works on text and not on a parsed time: a fraction after the seconds stays as it
// is, and two epochs in one value are both changed. A value that merely lies near the epoch, such
// as 00:00:01, is left alone.
TEST(FormatDataTypeTest, ZeroEpochOnlyInTimeTypes) {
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
  // Without key columns there is no order clause at all. With them, the offset is the batch number
  // times the limit, so batch 3 of 1000 rows starts at 3 × 1000 = 3000.
  EXPECT_EQ(batchPlan(t, {}).queryText(0),
            "select `a-b`, `order` from `select-`` x` limit 1000 offset 0");
  EXPECT_EQ(batchPlan(t, {"order", "a-b"}).queryText(3),
            "select `a-b`, `order` from `select-`` x` order by `order`, `a-b` limit 1000 offset "
            "3000");
  t.Limit = 1000000;
  // 4611 × 1000000 = 4611000000 is more than an unsigned 32-bit integer holds (4294967295), so
  // this fails if the offset is ever computed in 32 bits.
  EXPECT_EQ(batchPlan(t, {"id"}).queryText(4611),
            "select `a-b`, `order` from `select-`` x` order by `id` limit 1000000 offset "
            "4611000000");
}

TEST(BatchPlanTest, KeysetQueryText) {
  Tables t;
  t.Name = "t";
  t.Limit = 500;
  t.Columns = Cols({"id", "u", "n"}, {"int", "binary", "varchar"}, {"int", "binary(16)", "text"});
  // A key column is read where the select list has it; one not exported is
  // selected after the list.
  batchPlan composite(t, {"u", "id", "gen"}, {"binary", "int", "varchar"});
  ASSERT_TRUE(composite.byKey());
  EXPECT_EQ(composite.resultColumns(), 4u);
  // Positions follow the key's order and count from zero in the select list: `u` is at 1, `id` at
  // 0, and `gen`, which is not exported, comes after the three table columns at 3.
  EXPECT_EQ(composite.keyPositions(), (std::vector<size_t>{1, 0, 3}));
  EXPECT_EQ(composite.keysetQueryText({}),
            "select `id`, `u`, `n`, `gen` from `t` order by `u`, `id`, `gen` "
            "limit 500");
  // The condition spells out "comes after (X'01', 7, 'a')" one key column at a time: a greater
  // `u`, or the same `u` and a greater `id`, or both the same and a greater `gen`. The last
  // comparison is strict too, so the row that ended the previous batch is not read twice.
  EXPECT_EQ(composite.keysetQueryText({"X'01'", "7", "'a'"}),
            "select `id`, `u`, `n`, `gen` from `t` where (`u` > X'01' or "
            "(`u` = X'01' and `id` > 7) or (`u` = X'01' and `id` = 7 and `gen` > 'a')) "
            "order by `u`, `id`, `gen` limit 500");
  // Batch 3 begins at row 3 × 500 = 1500, counted from zero, so the last row before it is at
  // offset 1499.
  EXPECT_EQ(composite.boundQueryText(3),
            "select `u`, `id`, `gen` from `t` order by `u`, `id`, `gen` limit 1 offset 1499");
  // Three batches of 500 take 1500 keys; the 500th, 1000th and 1500th of them each end a batch.
  EXPECT_EQ(composite.boundsQueryText({"X'01'", "7", "'a'"}, 3),
            "select `u`, `id`, `gen` from `t` where (`u` > X'01' or "
            "(`u` = X'01' and `id` > 7) or (`u` = X'01' and `id` = 7 and `gen` > 'a')) "
            "order by `u`, `id`, `gen` limit 1500");
  // The offset query keeps the result's shape.
  EXPECT_EQ(composite.queryText(2),
            "select `id`, `u`, `n`, `gen` from `t` order by `u`, `id`, `gen` "
            "limit 500 offset 1000");

  // The key's type is given in capitals and still finds its literal form, unlike in
  // formatDataType, which compares types exactly.
  batchPlan single(t, {"id"}, {"INT"});
  ASSERT_TRUE(single.byKey());
  EXPECT_EQ(single.resultColumns(), 3u);
  // A key of one column needs no alternatives in parentheses, and an integer literal stands
  // unquoted with its sign.
  EXPECT_EQ(single.keysetQueryText({"-5"}),
            "select `id`, `u`, `n` from `t` where `id` > -5 order by `id` limit 500");

  // Any key column without a literal form, or no types at all: by offset.
  for (const char* type : {"float", "double", "enum", "set", "bit", "timestamp", "year", "json"}) {
    // One unsuitable column is enough to rule out reading by key, even though `id` beside it has a
    // literal form. Nothing is added to the select list then, so the result keeps its three
    // columns.
    batchPlan plan(t, {"id", "n"}, {"int", type});
    EXPECT_FALSE(plan.byKey()) << type;
    EXPECT_EQ(plan.resultColumns(), 3u);
  }
  EXPECT_FALSE(batchPlan(t, {"id"}).byKey());
  // An empty key has no column without a literal form, so a check of "every column has one" alone
  // would accept it. It still has to be read by offset, as there is no last key to continue from.
  EXPECT_FALSE(batchPlan(t, {}, {}).byKey());
}

TEST(FragmentBudgetTest, WaitsButNeverStalls) {
  fragmentBudget budget(10);
  fragmentBudget::holder a, b;
  // The capacity is 10, of which this takes 8.
  budget.acquire(&a, 8);
  // Spent: the next holder may go beyond it, alone, until it holds nothing.
  budget.acquire(&b, 8);
  // The total goes from 8 to 16 and then to 116. Both calls have to return on this thread, since
  // no other thread could release anything; if b had to wait here, the test would hang.
  budget.acquire(&b, 100);
  EXPECT_EQ(budget.used(), 116);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    fragmentBudget::holder c;
    budget.acquire(&c, 2);  // waits for b to hold nothing
    granted = true;
    budget.release(&c, 2);
  });
  // b holds 8 + 100 = 108 bytes and gives them back as 50 and 58. After the first release it still
  // holds 58, so it keeps its right to exceed the capacity and the waiter has to stay blocked.
  budget.release(&b, 50);
  budget.release(&b, 58);
  // The join comes before a releases its 8 on purpose: the waiter's 2 fit beside them, 8 + 2 = 10,
  // so it must get through without a's help. The outcome does not depend on whether the thread
  // started before or after b's releases.
  waiter.join();
  EXPECT_TRUE(granted);
  budget.release(&a, 8);
  EXPECT_EQ(budget.used(), 0);
}

// ---------------------------------------------------------------------------
// Against the test stack: MariaDB for the rows, s3rver for the parts.

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  // libcurl takes a returned count other than the one it passed in as a write error and stops the
  // transfer, so the full size × n is returned.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The object under |key| in the test bucket; *found false on 404.
std::string S3Get(const std::string& key, bool* found) {
  CURL* curl = curl_easy_init();
  std::string path;
  // The key is escaped one segment at a time because escaping it whole would also turn its slashes
  // into %2F. For example "a/b c.csv" becomes "a/b%20c.csv". Table names with spaces and backticks
  // make the escaping necessary.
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
  // libcurl stores the response code through a pointer to long, so a narrower type here would be
  // overwritten past its end.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << url;
  *found = status == 200;
  // A missing object is a valid answer that the caller learns from *found. Any other status fails
  // the test, so that a server error cannot pass for an object that was rightly never written.
  if (status != 200 && status != 404) ADD_FAILURE() << url << ": HTTP " << status;
  return *found ? body : "";
}

std::string S3Get(const std::string& key) {
  // For callers that expect the object: its absence is a test failure, and the empty text returned
  // then lets the test go on to its other checks.
  bool found = false;
  std::string body = S3Get(key, &found);
  EXPECT_TRUE(found) << key;
  return body;
}

// Records sleeps instead of sleeping.
class NoSleepEnv : public base::EnvWrapper {
 public:
  NoSleepEnv() : EnvWrapper(base::Env::Default()) {}
  void Sleep(std::chrono::nanoseconds d) override {
    ++sleeps;
    // Waits are told apart by their length alone: exactly five seconds is taken for the upload
    // policy's wait, any other sleep raises just the total. If the policy's delay changes, this
    // has to change with it, or the tests that read retry_waits fail.
    if (d == std::chrono::seconds(5)) ++retry_waits;
  }
  std::atomic<int> sleeps{0};
  std::atomic<int> retry_waits{0};  // the upload policy's waits
};

// Overrides the single-request upload alone, which is enough for tables whose batches stay below
// one piece and so never begin a multipart upload. The counter is atomic because parts are
// uploaded from several threads.
class FailingUploader : public client::S3UploadAPI {
 public:
  base::Error Upload(const client::PutObjectInput&) override {
    ++puts;
    return base::Error::New("access denied");
  }
  std::atomic<int> puts{0};
};

// Passes every call on to |real|, counting them; the first |fail_parts|
// UploadPart calls fail instead.
class RelayUploader : public client::S3UploadAPI {
 public:
  explicit RelayUploader(std::shared_ptr<client::S3UploadAPI> real) : real_(std::move(real)) {}

  base::Error Upload(const client::PutObjectInput& input) override {
    // Counters go up before the call is passed on, so they count attempts, whether these succeed
    // or not.
    ++puts;
    return real_->Upload(input);
  }
  base::Error CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                    std::string* upload_id) override {
    ++creates;
    return real_->CreateMultipartUpload(bucket, key, upload_id);
  }
  base::Error UploadPart(const std::string& bucket, const std::string& key,
                         const std::string& upload_id, int part_number, std::string_view body,
                         std::string* etag) override {
    ++parts;
    // fetch_sub returns the value before the subtraction. With fail_parts at 2, the first two
    // calls see 2 and 1 and fail, and the third sees 0 and passes. The count then goes on below
    // zero, which still lets calls through, and concurrent calls each take a value of their own.
    if (fail_parts.fetch_sub(1) > 0) return base::Error::New("ExpiredToken");
    return real_->UploadPart(bucket, key, upload_id, part_number, body, etag);
  }
  base::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id,
                                      const std::vector<client::UploadedPart>& list) override {
    ++completes;
    return real_->CompleteMultipartUpload(bucket, key, upload_id, list);
  }
  base::Error AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id) override {
    ++aborts;
    return real_->AbortMultipartUpload(bucket, key, upload_id);
  }

  std::atomic<int> puts{0}, creates{0}, parts{0}, completes{0}, aborts{0};
  std::atomic<int> fail_parts{0};

 private:
  std::shared_ptr<client::S3UploadAPI> real_;
};

// The schemas are created once for the suite and the tests just read them. What a test writes is
// kept apart by its own working directory, which holds the state file, and by its own site name,
// which is part of the object keys.
class ExtractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyset_schema_ = testing_support::CreateSchema("extract", "tests/fixtures/extract/keyset.sql");
    big_schema_ = testing_support::CreateSchema("extract", "tests/fixtures/extract/big.sql");
    paging_schema_ = testing_support::CreateSchema("extract", "tests/fixtures/extract/paging.sql");
    values_schema_ = testing_support::CreateSchema("extract", "tests/fixtures/extract/values.sql");
    broken_schema_ =
        testing_support::CreateSchema("extract", "tests/fixtures/extract/stream_error.sql");
  }

  void SetUp() override {
    // The state file lives in the working directory.
    old_dir_ = std::filesystem::current_path();
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/egress-extract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);

    client::URI customer;
    // The site takes the unique name of the temporary directory. Objects left in the shared bucket
    // by earlier tests or runs therefore lie under other keys and cannot upset the checks that a
    // part does not exist.
    site_ = fmt::format("extract-{}", dir_.filename().string());
    customer.Site = site_;
    client::SetCustomerForTesting(customer);
    ASSERT_TRUE(client::NewS3Uploader(
                    {"S3RVER", "S3RVER", "", "us-east-1", StackSetting("EGRESS_TEST_S3_ENDPOINT")},
                    &s3rver_)
                    .ok());
    client::Credentials creds;
    creds.Bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
    client::Install(creds, client::Loader{creds.Bucket, s3rver_});
    // A refresh check that does nothing keeps the uploader installed above in force until the test
    // itself replaces it.
    client::SetRefreshCheckForTesting([] {});
    base::SetEnv(&env_);
    UseSchema(paging_schema_);
  }

  void TearDown() override {
    // The budget is shared by the whole process, so bytes left behind here would slow or block the
    // exports of later tests. Checking after every test points at the one that leaked.
    EXPECT_EQ(fragmentMemory().used(), 0) << "budget still held after the test";
    // env_ is a member of the fixture and is destroyed soon after this, so the process must not
    // keep pointing to it.
    base::SetEnv(nullptr);
    client::SetRefreshCheckForTesting(nullptr);
    client::ResetManifestState();
    // The old working directory is restored before the temporary one is removed; otherwise the
    // process would stay in a deleted directory and the next SetUp could not ask for its current
    // path.
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(dir_);
  }

  // An ASSERT that fails in here ends this helper and not the test that called it. The schema is
  // set again after the manifest state is reset, and tests that reset that state midway repeat the
  // same pair.
  void UseSchema(const std::string& schema) {
    schema_ = schema;
    ASSERT_TRUE(Pool::Open(testing_support::MySQL8Connection(schema), &db_).ok());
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
  // S3Get reports any status other than 200 and 404 as a failure, so false here means that the
  // server really answered "not found".
  bool PartExists(const std::string& table, int64_t i) {
    bool found;
    S3Get(client::csvObjectKey(site_, schema_, table, i), &found);
    return found;
  }

  // Both ends are included, and from > to gives an empty text. Inside the fixture this name hides
  // the result class, which is why the code below writes database::Rows for it.
  static std::string Rows(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n) out += fmt::format("{},row {}\n", n, n);
    return out;
  }

  void ExpectState(const std::string& table, int64_t iteration, bool completed) {
    int64_t it;
    bool done;
    ASSERT_TRUE(bookkeeper::Load(table, &it, &done).ok());
    EXPECT_EQ(it, iteration) << table;
    EXPECT_EQ(done, completed) << table;
  }

  // The upload ledger in part order: a part read ahead may complete before
  // the one it follows.
  static std::vector<client::manifestUploadRecord> Ledger() {
    auto ledger = client::copyManifestState().manifestUploads;
    // The order is by table and then by part number. Log lines get no such sorting in the tests:
    // they are written as parts are recorded, so their order is itself under test.
    std::stable_sort(ledger.begin(), ledger.end(), [](const auto& a, const auto& b) {
      return std::tie(a.table, a.partIndex) < std::tie(b.table, b.partIndex);
    });
    return ledger;
  }

  // A new site gives the following exports fresh object keys, so that one test can export the same
  // table several times without finding its earlier parts.
  void UseSite(const std::string& site) {
    site_ = site;
    client::URI customer;
    customer.Site = site;
    client::SetCustomerForTesting(customer);
  }

  // The raw values of the rows of each batch of |plan|, by offset or by key
  // (from the key before batch |from|, found as extractWithResume does).
  std::vector<std::vector<std::string>> Batches(const batchPlan& plan, bool by_key,
                                                int64_t from = 0) {
    std::vector<std::vector<std::string>> batches;
    std::unique_ptr<Conn> conn;
    EXPECT_TRUE(db_->Get(&conn).ok());
    // Literals of the last key read; while it is empty, keysetQueryText gives the first batch.
    std::vector<std::string> after;
    auto literals = [&](const database::Rows& rows, const std::vector<size_t>& positions) {
      after.clear();
      for (size_t k = 0; k < positions.size(); ++k) {
        // A NULL has no literal and could not be compared with ">", which is why a usable key
        // consists of NOT NULL columns.
        std::optional<std::string_view> value = rows.Get(positions[k]);
        std::string literal;
        EXPECT_TRUE(value && plan.keyLiteral(*conn, k, *value, &literal));
        after.push_back(literal);
      }
    };
    if (by_key && from > 0) {
      database::Rows rows;
      EXPECT_TRUE(conn->Query(plan.boundQueryText(from), {}, &rows).ok());
      std::vector<size_t> positions(plan.key().size());
      // The bound query selects nothing but the key columns, in key order, so key column k is
      // result column k. Rows of a batch need plan.keyPositions() instead.
      for (size_t k = 0; k < positions.size(); ++k) positions[k] = k;
      bool found = rows.Next();
      if (found) literals(rows, positions);
      EXPECT_TRUE(rows.Close().ok());
      if (!found) return batches;  // the table ends before batch |from|
    }
    // The limit of 100 rounds keeps a plan that fails to advance, and so returns the same rows
    // again and again, from looping forever.
    for (int64_t i = from; i < from + 100; ++i) {
      database::Rows rows;
      base::Error err =
          conn->Query(by_key ? plan.keysetQueryText(after) : plan.queryText(i), {}, &rows);
      EXPECT_TRUE(err.ok()) << err.message();
      std::vector<std::string> batch;
      while (rows.Next()) {
        std::string row;
        for (size_t j = 0; j < rows.fields().size(); ++j) {
          std::optional<std::string_view> value = rows.Get(j);
          // NULL gets a mark of its own, since otherwise it would look the same as an empty string
          // and a difference between the two ways of reading could go unseen.
          row += value ? std::string(*value) : "\\N";
          row += '|';
        }
        batch.push_back(row);
        // Rows are read forward and none is known to be the last, so the key is taken from each
        // one. After the loop `after` holds the key of the batch's final row, where the next query
        // continues.
        if (by_key) literals(rows, plan.keyPositions());
      }
      EXPECT_TRUE(rows.Close().ok());
      // A short batch does not end the loop, an empty one does, just as an export completes its
      // table at the first empty batch.
      if (batch.empty()) break;
      batches.push_back(batch);
    }
    return batches;
  }

  static std::string BigRows() {
    std::string out;
    for (int n = 1; n <= 300; ++n) {
      // Length and letter change from row to row (30007 times 'b' for row 1, 30014 times 'c' for
      // row 2), so a lost, repeated or swapped stretch shows up in the comparison. The whole text
      // is 21317448 bytes, 12000006 of them in the last record.
      out += fmt::format("{},{}\n", n, std::string(30000 + n * 7, static_cast<char>('a' + n % 26)));
    }
    return out + "1000," + std::string(12000000, 'Z') + "\n";
  }

  static inline std::string paging_schema_, values_schema_, broken_schema_, keyset_schema_,
      big_schema_;
  std::filesystem::path old_dir_, dir_;
  std::string site_, schema_;
  std::shared_ptr<Pool> db_;
  std::shared_ptr<client::S3UploadAPI> s3rver_;
  NoSleepEnv env_;
};

TEST_F(ExtractTest, ValuesInTheFragmentFormat) {
  UseSchema(values_schema_);
  base::LogCapture log;
  Tables vals = Table("vals", 1000000);
  ASSERT_EQ(vals.Columns.Name.size(), 18u);
  ASSERT_TRUE(extractWithResume(*db_, vals, 0).ok());
  // One ",NULL" is 5 characters, so substr(5) drops one field and leaves 16, and substr(0, 14 * 5)
  // keeps 14. Together with the fields written out, every record comes to the table's 18; record
  // 11 has 1 + 14 + 1 + 2.
  const std::string nulls17 =
      ",NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL";
  const std::string nulls10 = ",NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL";
  // The records pair values that are easily confused: NULL is the bare word while an empty string
  // is an empty field, and the largest unsigned 64-bit number stands beside the smallest signed
  // one. The long base64 text in record 11 must stay on one line.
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
  // The state names the batch that was found empty, not the last part: part 0 holds every row, so
  // the table completes at 1.
  ExpectState("vals", 1, true);
  EXPECT_EQ(
      client::copyManifestState().manifestUploads,
      (std::vector<client::manifestUploadRecord>{{"vals", 0, static_cast<int64_t>(want.size())}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Uploaded table fragment vals:0",
                                                   "INFO Completed upload of table: vals"}));
}

// Binary values are selected as they are stored and encoded here: the text
// must be the one the server's encoding functions give.
TEST_F(ExtractTest, BinaryValuesAsTheServerEncodesThem) {
  UseSchema(values_schema_);
  ASSERT_TRUE(extractWithResume(*db_, Table("enc", 1000000), 0).ok());
  // The server's to_base64 breaks long output into lines, so the line breaks are taken out before
  // comparing.
  const std::string b64 = "replace(replace(to_base64({}), '\\r', ''), '\\n', '')";
  // The groups are 4, 2, 2, 2 and 6 bytes, with substr counting from 1. NULL needs a case of its
  // own because concat_ws skips NULL arguments and would return an empty string.
  const std::string uuid =
      "if(u is null, null, lower(concat_ws('-', hex(substr(u, 1, 4)), hex(substr(u, 5, 2)), "
      "hex(substr(u, 7, 2)), hex(substr(u, 9, 2)), hex(substr(u, 11, 6)))))";
  database::Rows rows;
  ASSERT_TRUE(db_->Query(fmt::format("select id, {}, {}, {}, {} from enc order by id",
                                     fmt::format(fmt::runtime(b64), "b"),
                                     fmt::format(fmt::runtime(b64), "v"), uuid,
                                     fmt::format(fmt::runtime(b64), "f")),
                         {}, &rows)
                  .ok());
  std::string want;
  CSVWriter writer(&want);
  while (rows.Next()) {
    // The server has already turned these values into text, so they are written as plain bytes and
    // get nothing but CSV quoting and the NULL field.
    for (size_t j = 0; j < 5; ++j) writer.Value(columnForm::kBytes, rows.Get(j));
    writer.EndRecord();
  }
  ASSERT_TRUE(rows.Close().ok());
  const std::string got = Part("enc", 0);
  EXPECT_EQ(got.size(), want.size());
  // The first differing offset is reported with some text around it, since printing both files in
  // full would bury the difference. If got is a mere prefix of want, diff equals its size, and the
  // size check above catches that case.
  const size_t diff = static_cast<size_t>(
      std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  EXPECT_EQ(diff, got.size()) << "first difference: " << got.substr(diff > 40 ? diff - 40 : 0, 80)
                              << "\nagainst: " << want.substr(diff > 40 ? diff - 40 : 0, 80);
}

// Batches of up to 500 rows are read two at a time (the next one ahead, on a
// second connection), larger ones one by one: the parts, records and log
// lines are the same.
TEST_F(ExtractTest, BatchesBecomeNumberedParts) {
  struct Case {
    std::string table;
    int limit;
    int parts;
    int rows;
  } cases[] = {
      {"rows2500", 1000, 3, 2500},
      {"rows2000", 1000, 2, 2000},
      {"rows55", 10, 6, 55},
      {"rows2000", 500, 4, 2000},
      {"rows2500", 500, 5, 2500},  // the last batch read ahead is empty
  };
  for (const Case& c : cases) {
    // UseSite also changes site_, so the suffixes add up from case to case ("-1000", then
    // "-1000-1000") and no two cases share a key.
    UseSite(fmt::format("{}-{}", site_, c.limit));
    base::LogCapture log;
    client::ResetManifestState();
    client::SetExportMySQLSchema(schema_);
    ASSERT_TRUE(extractWithResume(*db_, Table(c.table, c.limit), 0).ok());
    std::vector<client::manifestUploadRecord> want_ledger;
    std::vector<std::string> want_log;
    for (int i = 0; i < c.parts; ++i) {
      // Part i holds rows i × limit + 1 to (i + 1) × limit, cut at the end of the table: part 2 of
      // rows2500 by 1000 is 2001 to 2500. When the rows divide evenly, as with 2000 by 1000, the
      // last part is full and the end shows just by the empty batch after it.
      std::string want = Rows(i * c.limit + 1, std::min((i + 1) * c.limit, c.rows));
      EXPECT_EQ(Part(c.table, i), want) << c.table << " part " << i;
      want_ledger.push_back({c.table, i, static_cast<int64_t>(want.size())});
      want_log.push_back(fmt::format("INFO Uploaded table fragment {}:{}", c.table, i));
    }
    want_log.push_back("INFO Completed upload of table: " + c.table);
    EXPECT_FALSE(PartExists(c.table, c.parts));
    ExpectState(c.table, c.parts, true);
    EXPECT_EQ(Ledger(), want_ledger);
    EXPECT_EQ(log.lines(), want_log);
  }
}

// A part is recorded only after the ones before it, whether it was read
// ahead (batches of 10) or completed beside them (batches of 600, several to
// a query): its failure leaves those recorded, and a failure of one of those
// records nothing after it.
TEST_F(ExtractTest, PartsAreRecordedInOrder) {
  struct Case {
    std::string table;
    int limit;
    int refused;
  } cases[] = {
      {"rows55", 10, 3},    {"rows55", 10, 1},    {"rows55", 10, 0},
      {"rows2500", 600, 3}, {"rows2500", 600, 1}, {"rows2500", 600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} by {}, part {} refused", c.table, c.limit, c.refused));
    UseSite(fmt::format("{}-{}-refuse{}", site_, c.limit, c.refused));
    client::Install(
        client::Credentials{},
        client::Loader{StackSetting("EGRESS_TEST_S3_BUCKET"),
                       std::make_shared<testing_support::RefuseKeyUploader>(
                           s3rver_, fmt::format("{}_{}.csv", c.table, c.refused),
                           "access denied")});
    // A state file left by the previous case would be taken for this one's, most of all where part
    // 0 is refused and no file may exist.
    std::filesystem::remove(bookkeeper::stateFile);
    base::LogCapture log;
    base::Error err = extractWithResume(*db_, Table(c.table, c.limit), 0);
    EXPECT_EQ(err.message(), fmt::format("unable to upload table {}: access denied", c.table));
    if (c.refused > 0) {
      std::vector<std::string> want_log;
      for (int i = 0; i < c.refused; ++i) {
        EXPECT_EQ(Part(c.table, i), Rows(i * c.limit + 1, (i + 1) * c.limit));
        want_log.push_back(fmt::format("INFO Uploaded table fragment {}:{}", c.table, i));
      }
      // The state names the last part recorded, so with part 3 refused it stays at 2 and not
      // completed. A resumed run would start from there.
      ExpectState(c.table, c.refused - 1, false);
      EXPECT_EQ(log.lines(), want_log);
    } else {
      EXPECT_FALSE(std::filesystem::exists(bookkeeper::stateFile));
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST_F(ExtractTest, EmptyTableUploadsNothing) {
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*db_, Table("empty_table", 1000000), 0).ok());
  EXPECT_FALSE(PartExists("empty_table", 0));
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  ExpectState("empty_table", 0, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Completed upload of table: empty_table"}));
}

TEST_F(ExtractTest, ResumeUploadsTheRecordedPartAgain) {
  ASSERT_TRUE(bookkeeper::Save("rows55", 4, false).ok());
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*db_, Table("rows55", 10), 4).ok());
  EXPECT_EQ(Part("rows55", 4), Rows(41, 50));
  EXPECT_EQ(Part("rows55", 5), Rows(51, 55));
  EXPECT_FALSE(PartExists("rows55", 3));
  // Rows 41 to 55 take 10 bytes each ("41,row 41" and the line end), which makes 100 bytes for the
  // ten rows of part 4 and 50 for the five of part 5.
  EXPECT_EQ(Ledger(),
            (std::vector<client::manifestUploadRecord>{{"rows55", 4, 100}, {"rows55", 5, 50}}));
  ExpectState("rows55", 6, true);
  EXPECT_EQ(log.lines().front(), "INFO Uploaded table fragment rows55:4");
}

TEST_F(ExtractTest, BatchesFollowTheKey) {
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
    // The list starts with an entry that must be gone afterwards, also for tables without a key,
    // so that a reused vector cannot pass on another table's columns.
    std::vector<std::string> key{"stale"};
    ASSERT_TRUE(orderingKey(*db_, c.table, &key).ok()) << c.table;
    EXPECT_EQ(key, c.key) << c.table;
  }
  // Inserted as (2, b), (1, b), (3, a); batches of one row follow the key.
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*db_, Table("select-` x", 1), 0).ok());
  // The key is (`order`, `a-b`), whereas a record lists `a-b` first. So "a" puts row 3 in front,
  // and the two rows with "b" follow by number.
  EXPECT_EQ(Part("select-` x", 0), "3,a\n");
  EXPECT_EQ(Part("select-` x", 1), "1,b\n");
  EXPECT_EQ(Part("select-` x", 2), "2,b\n");
  ExpectState("select-` x", 3, true);
}

TEST_F(ExtractTest, Failures) {
  Tables missing;
  missing.Name = "no_such_table";
  missing.Limit = 10;
  missing.Columns = Cols({"id"}, {"int"}, {"int"});
  base::Error err = extractWithResume(*db_, missing, 0);
  EXPECT_TRUE(err.message().starts_with(
      "unable to determine limit/offset for table: no_such_table, error: "))
      << err.message();

  Tables short_types = Table("rows55", 10);
  // The result still has two columns while the type list has one, and the export must stop there
  // rather than pair values with the wrong types.
  short_types.Columns.DataType.pop_back();
  EXPECT_EQ(extractWithResume(*db_, short_types, 0).message(),
            "unable to obtain column naming (row may be closed): the result has 2 columns, the "
            "column list of table rows55 1");

  // A state file that does not parse: the first part and the three read
  // ahead are uploaded (and maybe a part of the next round, before the
  // failure stops the table); the first record fails.
  { std::ofstream(bookkeeper::stateFile) << "["; }
  err = extractWithResume(*db_, Table("rows55", 10), 0);
  EXPECT_TRUE(err.message().starts_with(
      "failed to save state for table rows55, iteration 0: [json.exception.parse_error"))
      << err.message();
  EXPECT_GE(client::copyManifestState().manifestUploads.size(), 4u);
  // A table without rows reaches the state file just to record its completion, so the same broken
  // file surfaces under the other message.
  err = extractWithResume(*db_, Table("empty_table", 10), 0);
  EXPECT_TRUE(err.message().starts_with(
      "failed to clear saved state for table empty_table: [json.exception.parse_error"))
      << err.message();
  std::filesystem::remove(bookkeeper::stateFile);

  // Six refused puts for each of the four parts read at once (one on the
  // table's connection, three ahead): nothing is recorded anywhere.
  client::ResetManifestState();
  client::SetExportMySQLSchema(schema_);
  auto failing = std::make_shared<FailingUploader>();
  client::Install(client::Credentials{}, client::Loader{"bucket", failing});
  EXPECT_EQ(extractWithResume(*db_, Table("rows55", 10), 0).message(),
            "unable to upload table rows55: access denied");
  EXPECT_EQ(failing->puts, 24);
  // Six attempts have five waits between them, and four parts make 5 × 4 = 20. The total sleep
  // count is compared, so nothing else in this test may sleep.
  EXPECT_EQ(env_.sleeps, 20);
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  EXPECT_FALSE(std::filesystem::exists(bookkeeper::stateFile));
}

TEST_F(ExtractTest, StreamCutShortLeavesNoTrace) {
  UseSchema(broken_schema_);
  base::Error err = extractWithResume(*db_, Table("broken", 1000), 0);
  // The server's error as the stream gave it, not a row-reading error, with
  // the table's name.
  EXPECT_NE(err.message().find("the stream broke"), std::string::npos) << err.message();
  EXPECT_TRUE(err.message().starts_with("unable to read table broken: ")) << err.message();
  // A part cut short would look complete to a reader of the bucket, so no object may appear under
  // its key.
  EXPECT_FALSE(PartExists("broken", 0));
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  EXPECT_FALSE(std::filesystem::exists(bookkeeper::stateFile));
}

TEST_F(ExtractTest, KeysetBatchesEqualOrderedOffsetBatches) {
  UseSchema(keyset_schema_);
  struct Case {
    std::string table;
    std::vector<std::string> key;
    size_t rows;
  } cases[] = {
      {"k_int", {"id"}, 8},
      {"k_unsigned", {"id"}, 5},
      {"k_zerofill", {"z"}, 6},
      {"k_composite", {"a", "b", "c"}, 10},
      {"k_text", {"name"}, 14},
      {"k_latin", {"name"}, 7},
      {"k_binary", {"id"}, 9},
      {"k_uuid", {"id"}, 5},
      {"k_decimal_time", {"d", "t", "tm"}, 6},
  };
  for (const Case& c : cases) {
    // Small limits put many batch boundaries into few rows: with a limit of 1 every row ends a
    // batch, and its key has to survive the way into a literal and back.
    for (int64_t limit : {1, 2, 3}) {
      batchPlan plan;
      ASSERT_TRUE(batchPlan::make(*db_, Table(c.table, limit), &plan).ok());
      EXPECT_EQ(plan.key(), c.key) << c.table;
      EXPECT_TRUE(plan.byKey()) << c.table;
      std::vector<std::vector<std::string>> by_offset = Batches(plan, false);
      size_t rows = 0;
      for (const auto& batch : by_offset) rows += batch.size();
      EXPECT_EQ(rows, c.rows) << c.table;
      EXPECT_EQ(Batches(plan, true), by_offset) << c.table << ", batches of " << limit;
      // From the key before batch 2, as a resumed run starts.
      std::vector<std::vector<std::string>> rest(
          by_offset.begin() + std::min<size_t>(2, by_offset.size()), by_offset.end());
      EXPECT_EQ(Batches(plan, true, 2), rest) << c.table << ", batches of " << limit;
    }
  }
  // The collation is the column's: case and accents do not count in k_text,
  // å ä ö come after z in k_latin.
  batchPlan text, latin;
  ASSERT_TRUE(batchPlan::make(*db_, Table("k_text", 100), &text).ok());
  ASSERT_TRUE(batchPlan::make(*db_, Table("k_latin", 100), &latin).ok());
  auto names = [&](const batchPlan& plan) {
    std::string out;
    for (const auto& batch : Batches(plan, true)) {
      for (const std::string& row : batch) out += row.substr(0, row.find('|')) + ",";
    }
    return out;
  };
  EXPECT_EQ(names(text), ",☃,a,Ångström,B,back\\slash,c,d ,é,f,o'k,x,x y,Zed,");
  EXPECT_EQ(names(latin), "a,b,o,z,Å,ä,ö,");

  batchPlan floats;
  ASSERT_TRUE(batchPlan::make(*db_, Table("k_double", 2), &floats).ok());
  EXPECT_FALSE(floats.byKey());
}

TEST_F(ExtractTest, ResumeByKeyGivesTheSameParts) {
  UseSchema(keyset_schema_);
  // A copy, because UseSite changes site_ while the three variants below are all built from the
  // original name.
  const std::string site = site_;
  for (const std::string table : {"k_composite", "k_text", "k_uuid", "k_binary"}) {
    // The whole table in one part, then in parts of 2 rows.
    UseSite(site + "-whole");
    ASSERT_TRUE(extractWithResume(*db_, Table(table, 1000000), 0).ok()) << table;
    const std::string whole = Part(table, 0);
    UseSite(site);
    ASSERT_TRUE(extractWithResume(*db_, Table(table, 2), 0).ok()) << table;
    std::vector<std::string> parts;
    while (PartExists(table, static_cast<int64_t>(parts.size()))) {
      parts.push_back(Part(table, static_cast<int64_t>(parts.size())));
    }
    // With fewer than three parts, resuming at part 2 would upload nothing and the comparison
    // below would prove nothing.
    ASSERT_GE(parts.size(), 3u) << table;
    std::string joined;
    for (const std::string& part : parts) joined += part;
    // Fragments carry no header line, so the parts joined in order must equal the table exported
    // as one part.
    EXPECT_EQ(joined, whole) << table;

    // A run resumed at part 2 uploads parts 2.. again, the same.
    UseSite(site + "-resumed");
    // Clears the records of the two full exports, so that the ledger compared below holds the
    // resumed run's parts alone.
    client::ResetManifestState();
    client::SetExportMySQLSchema(schema_);
    ASSERT_TRUE(bookkeeper::Save(table, 2, false).ok());
    ASSERT_TRUE(extractWithResume(*db_, Table(table, 2), 2).ok()) << table;
    EXPECT_FALSE(PartExists(table, 1)) << table;
    std::vector<client::manifestUploadRecord> want_ledger;
    for (size_t i = 2; i < parts.size(); ++i) {
      EXPECT_EQ(Part(table, static_cast<int64_t>(i)), parts[i]) << table << " part " << i;
      want_ledger.push_back(
          {table, static_cast<int64_t>(i), static_cast<int64_t>(parts[i].size())});
    }
    EXPECT_FALSE(PartExists(table, static_cast<int64_t>(parts.size()))) << table;
    EXPECT_EQ(Ledger(), want_ledger) << table;
    ExpectState(table, static_cast<int64_t>(parts.size()), true);
  }
  // Resumed past the end: nothing to upload, the table completes there.
  base::LogCapture log;
  // The bound for batch 40 of 2 rows lies at offset 79, far past the table's 14 rows. Finding no
  // row there, the run completes the table at the number it was given.
  ASSERT_TRUE(extractWithResume(*db_, Table("k_text", 2), 40).ok());
  ExpectState("k_text", 40, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Completed upload of table: k_text"}));
}

TEST_F(ExtractTest, LargeFragmentStreamsThroughMultipart) {
  UseSchema(big_schema_);
  auto relay = std::make_shared<RelayUploader>(s3rver_);
  client::Install(client::Credentials{},
                  client::Loader{StackSetting("EGRESS_TEST_S3_BUCKET"), relay});
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*db_, Table("big", 1000000), 0).ok());
  const std::string want = BigRows();
  ASSERT_GT(want.size(), 4u * fragment::kPieceSize);
  std::string got = Part("big", 0);
  EXPECT_EQ(got.size(), want.size());
  // Compared as a boolean because a failing EXPECT_EQ would print both texts of 21 MB.
  EXPECT_TRUE(got == want) << "the object differs from the rows";
  // Four full pieces left while the rows were read (the last record alone
  // spans more than one); the rest at the end.
  EXPECT_EQ(relay->puts, 0);
  EXPECT_EQ(relay->creates, 1);
  // 21317448 bytes are four pieces of 5242880 and a rest of 345928, which goes as the fifth piece
  // at commit.
  EXPECT_EQ(relay->parts, 5);
  EXPECT_EQ(relay->completes, 1);
  EXPECT_EQ(relay->aborts, 0);
  EXPECT_EQ(
      client::copyManifestState().manifestUploads,
      (std::vector<client::manifestUploadRecord>{{"big", 0, static_cast<int64_t>(want.size())}}));
  ExpectState("big", 1, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Uploaded table fragment big:0",
                                                   "INFO Completed upload of table: big"}));
}

TEST_F(ExtractTest, PiecesUseTheUploaderInForceAtEachAttempt) {
  UseSchema(big_schema_);
  // The installed uploader's credentials have expired: every piece it is
  // given fails. The refresh check after the first wait installs new ones.
  const std::string bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
  auto stale = std::make_shared<RelayUploader>(s3rver_);
  auto fresh = std::make_shared<RelayUploader>(s3rver_);
  // Far more failures than the retries can use up, so no piece ever gets through this uploader.
  stale->fail_parts = 1000;
  client::Install(client::Credentials{}, client::Loader{bucket, stale});
  // The function refers to variables of this test by reference and must not be called once the
  // test body has ended; TearDown replaces it.
  client::SetRefreshCheckForTesting([&] {
    if (env_.retry_waits > 0) client::Install(client::Credentials{}, client::Loader{bucket, fresh});
  });
  ASSERT_TRUE(extractWithResume(*db_, Table("big2", 1000000), 0).ok());
  EXPECT_TRUE(Part("big2", 0) == BigRows());
  // The upload is begun through one uploader and finished through the other. This works because
  // the upload belongs to the bucket and both relays pass their calls to the same server.
  EXPECT_EQ(stale->creates, 1);
  EXPECT_GE(stale->parts, 1);
  EXPECT_GE(env_.retry_waits, 1);
  // All five pieces arrived through the new uploader, so a piece refused by the old one was sent
  // again and not lost.
  EXPECT_EQ(fresh->parts, 5);
  EXPECT_EQ(fresh->completes, 1);
  EXPECT_EQ(client::copyManifestState().manifestUploads.size(), 1u);
}

TEST_F(ExtractTest, FailedPieceAbortsTheUploadAndRecordsNothing) {
  UseSchema(big_schema_);
  testing_support::FakeS3 fake;
  std::shared_ptr<client::S3UploadAPI> uploader;
  ASSERT_TRUE(
      client::NewS3Uploader({"AKID", "SECRET", "", "us-east-1", fake.endpoint()}, &uploader).ok());
  client::Install(client::Credentials{}, client::Loader{"bucket", uploader});
  fake.AddFault({"UploadPart", 2, 500, "InternalError", 1000});
  base::LogCapture log;
  base::Error err = extractWithResume(*db_, Table("big", 1000000), 0);
  EXPECT_TRUE(err.message().starts_with(
      "unable to upload table big: upload multipart failed, upload id: fake-upload-1, cause: "))
      << err.message();
  // Six attempts of the upload policy (each tried three times by the client),
  // five waits between them; then the upload is aborted and nothing kept.
  int part2 = 0;
  // Calls are filtered by part number because pieces other than the faulty one also reach the
  // server and would blur the count of 6 × 3 = 18.
  for (const auto& call : fake.calls())
    part2 += call.operation == "UploadPart" && call.part_number == 2;
  EXPECT_EQ(part2, 18);
  EXPECT_EQ(env_.retry_waits, 5);
  EXPECT_EQ(fake.Count("AbortMultipartUpload"), 1);
  EXPECT_EQ(fake.Count("CompleteMultipartUpload"), 0);
  EXPECT_EQ(fake.OpenUploads(), 0);
  std::string body;
  EXPECT_FALSE(fake.Object("bucket", client::csvObjectKey(site_, schema_, "big", 0), &body));
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  EXPECT_FALSE(std::filesystem::exists(bookkeeper::stateFile));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ExtractTest, StreamCutShortAbortsTheMultipartUpload) {
  UseSchema(broken_schema_);
  auto relay = std::make_shared<RelayUploader>(s3rver_);
  client::Install(client::Credentials{},
                  client::Loader{StackSetting("EGRESS_TEST_S3_BUCKET"), relay});
  base::Error err = extractWithResume(*db_, Table("broken_big", 1000000), 0);
  EXPECT_NE(err.message().find("the stream broke"), std::string::npos) << err.message();
  // The upload had begun when the stream broke (pieces not yet sent are
  // dropped); it is aborted, and nothing is recorded.
  EXPECT_EQ(relay->creates, 1);
  EXPECT_EQ(relay->aborts, 1);
  // Completing the upload would publish the text read so far as if it were the whole of part 0.
  EXPECT_EQ(relay->completes, 0);
  EXPECT_FALSE(PartExists("broken_big", 0));
  EXPECT_TRUE(client::copyManifestState().manifestUploads.empty());
  EXPECT_FALSE(std::filesystem::exists(bookkeeper::stateFile));
}

TEST_F(ExtractTest, WorkersShareASmallBudgetWithoutStalling) {
  UseSchema(big_schema_);
  // A budget far below one piece: every worker waits for it in turn.
  fragmentMemory().setCapacity(1 << 20);
  std::vector<std::thread> workers;
  // Each worker writes its own element and the results are read after the joins, so the array
  // needs no lock.
  base::Error errs[3];
  const std::string tables[3] = {"big", "big2", "big3"};
  const Tables specs[3] = {Table(tables[0], 1000000), Table(tables[1], 1000000),
                           Table(tables[2], 1000000)};
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] { errs[w] = extractWithResume(*db_, specs[w], 0); });
  }
  // Workers that block one another would show as a hang at this join, not as a failed expectation.
  for (std::thread& t : workers) t.join();
  // The capacity belongs to the whole process, so the usual 128 MiB is put back for later tests.
  // That has to wait for the joins, as it may be changed only while nothing is held.
  fragmentMemory().setCapacity(int64_t{128} << 20);
  const std::string want = BigRows();
  for (int w = 0; w < 3; ++w) {
    EXPECT_TRUE(errs[w].ok()) << errs[w].message();
    EXPECT_TRUE(Part(tables[w], 0) == want) << tables[w];
  }
  EXPECT_EQ(client::copyManifestState().manifestUploads.size(), 3u);
}

}  // namespace
}  // namespace database
