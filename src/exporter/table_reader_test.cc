#include "exporter/table_reader.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/progress.h"
#include "cloud/credentials.h"
#include "cloud/object_keys.h"
#include "cloud/s3_uploader.h"
#include "cloud/upload_policy.h"
#include "exporter/batch_plan.h"
#include "exporter/csv.h"
#include "exporter/fragment.h"
#include "exporter/limits.h"
#include "exporter/run_context.h"
#include "fake_s3.h"
#include "state/state_file.h"
#include "testing.h"

namespace exporter {
namespace {

using testing_support::MakeColumns;
using testing_support::StackSetting;

// ---------------------------------------------------------------------------
// Against the test stack: MySQL for the rows, s3rver for the parts.

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The object under |key| in the test bucket; *found false on 404.
std::string S3Get(const std::string& key, bool* found) {
  CURL* curl = curl_easy_init();
  std::string path;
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
  if (status != 200 && status != 404) ADD_FAILURE() << url << ": HTTP " << status;
  return *found ? body : "";
}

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
  void Sleep(std::chrono::nanoseconds d) override {
    ++sleeps;
    // The fixture makes the policy wait as long as it may: 5 s and more,
    // longer than any wait of the S3 client between two tries.
    if (d >= std::chrono::seconds(5)) ++retry_waits;
  }
  std::atomic<int> sleeps{0};
  std::atomic<int> retry_waits{0};  // the upload policy's waits
};

class FailingUploader : public cloud::S3UploadAPI {
 public:
  base::Error Upload(const cloud::PutObjectInput&) override {
    ++puts;
    return base::Error::New("access denied");
  }
  std::atomic<int> puts{0};
};

// Passes every call on to |real|, counting them; the first |fail_parts|
// UploadPart calls fail instead.
class RelayUploader : public cloud::S3UploadAPI {
 public:
  explicit RelayUploader(std::shared_ptr<cloud::S3UploadAPI> real) : real_(std::move(real)) {}

  base::Error Upload(const cloud::PutObjectInput& input) override {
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
    const int n = ++parts;
    if (on_part) on_part(n);
    if (fail_parts.fetch_sub(1) > 0) return base::Error::New("ExpiredToken");
    return real_->UploadPart(bucket, key, upload_id, part_number, body, etag);
  }
  base::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id,
                                      const std::vector<cloud::UploadedPart>& list) override {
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
  // Called with the count as each UploadPart starts; set before the first.
  std::function<void(int)> on_part;

 private:
  std::shared_ptr<cloud::S3UploadAPI> real_;
};

// Holds the first |hold| puts until that many are in progress at once (or
// 10 s have passed), then lets them go last first, one at a time; the puts
// after them pass straight on. Counts the most puts in progress at once.
class GateUploader : public cloud::S3UploadAPI {
 public:
  GateUploader(std::shared_ptr<cloud::S3UploadAPI> real, int hold)
      : real_(std::move(real)), hold_(hold) {}

  base::Error Upload(const cloud::PutObjectInput& input) override {
    std::unique_lock lock(mu_);
    const int me = arrived_++;
    most_ = std::max(most_, ++in_progress_);
    cv_.notify_all();
    const bool held = me < hold_;
    if (held) {
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= hold_; });
      if (!opened_) {
        opened_ = true;
        turn_ = std::min(arrived_, hold_) - 1;
      }
      cv_.wait(lock, [&] { return turn_ <= me; });
    }
    lock.unlock();
    base::Error err = real_->Upload(input);
    lock.lock();
    --in_progress_;
    if (held) --turn_;
    cv_.notify_all();
    return err;
  }

  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::shared_ptr<cloud::S3UploadAPI> real_;
  const int hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, in_progress_ = 0, most_ = 0;
  bool opened_ = false;
  int turn_ = 0;  // the held put that may go now, counting down
};

// What a table reported, one line per event but the waits for the server,
// which are counted.
class ProgressLog : public base::Progress {
 public:
  void TableStarted(const std::string& table) override { add("started " + table); }
  void PartRecorded(const std::string& table, int64_t part, int64_t rows, int64_t bytes) override {
    add(fmt::format("part {}:{} {} rows {} bytes", table, part, rows, bytes));
  }
  void TableCompleted(const std::string& table) override { add("completed " + table); }
  void DatabaseWait(const std::string& table, bool waiting) override {
    std::lock_guard lock(mu_);
    waits_ += waiting ? 1 : 0;
    waiting_ += waiting ? 1 : -1;
    if (on_wait && waiting) on_wait();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits begun, and begun but not ended.
  int waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::function<void()> on_wait;

 private:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  int waits_ = 0;
  int waiting_ = 0;
};

class TableReaderTest : public ::testing::Test {
 protected:
  // The schema of fixture |name| (tests/fixtures/extract/NAME.sql), made the
  // first time a test of this process asks for it: ctest runs each test in a
  // process of its own, and the big fixture alone writes 63 MB.
  static std::string Fixture(const std::string& name) {
    static std::map<std::string, std::string> made;
    std::string& schema = made[name];
    if (schema.empty()) {
      schema = testing_support::CreateSchema("extract", "tests/fixtures/extract/" + name + ".sql");
    }
    return schema;
  }

  void SetUp() override {
    // The state file lives in the working directory.
    old_dir_ = std::filesystem::current_path();
    dir_ = base::PathFromUTF8(testing_support::MakeTempDir("egress-extract"));
    ASSERT_FALSE(dir_.empty());
    std::filesystem::current_path(dir_);

    site_ = fmt::format("extract-{}", dir_.filename().string());
    ASSERT_TRUE(cloud::NewS3Uploader(
                    {"S3RVER", "S3RVER", "", "us-east-1", StackSetting("EGRESS_TEST_S3_ENDPOINT")},
                    &s3rver_)
                    .ok());
    cloud::Credentials creds;
    creds.Bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
    cloud::Install(creds, cloud::Loader{creds.Bucket, s3rver_});
    cloud::SetRefreshCheckForTesting([] {});
    cloud::SetRetryJitterForTesting([] { return 1.0; });
    base::SetEnv(&env_);
    UseSchema(Fixture("paging"));
  }

  void TearDown() override {
    EXPECT_EQ(run_->budget.used(), 0) << "budget still held after the test";
    run_.reset();
    base::SetEnv(nullptr);
    cloud::SetRefreshCheckForTesting(nullptr);
    cloud::SetRetryJitterForTesting(nullptr);
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(dir_);
  }

  void UseSchema(const std::string& schema) {
    schema_ = schema;
    ASSERT_TRUE(source::Pool::Open(testing_support::MySQL8Connection(schema), &db_).ok());
    NewRun();
  }

  // A run of its own (an empty ledger) for site_ and schema_.
  void NewRun() {
    run_.reset();
    run_ = std::make_unique<RunContext>(db_, site_, progress_);
    run_->SetSchema(schema_);
  }

  // The ledger's record of a part uploaded by this run.
  cloud::ManifestUploadRecord Rec(const std::string& table, int64_t i, int64_t size) {
    return {table, i, size, cloud::csvObjectKey(site_, schema_, table, i)};
  }

  // The table as the catalogue gives it to a worker.
  source::Tables Table(const std::string& name, int64_t limit) {
    source::Tables t;
    t.Name = name;
    t.Limit = limit;
    base::Error err = columns(*db_, t);
    EXPECT_TRUE(err.ok()) << err.message();
    return t;
  }

  std::string Part(const std::string& table, int64_t i) {
    return S3Get(cloud::csvObjectKey(site_, schema_, table, i));
  }
  bool PartExists(const std::string& table, int64_t i) {
    bool found;
    S3Get(cloud::csvObjectKey(site_, schema_, table, i), &found);
    return found;
  }

  static std::string Rows(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n) out += fmt::format("{},row {}\n", n, n);
    return out;
  }

  void ExpectState(const std::string& table, int64_t iteration, bool completed) {
    int64_t it;
    bool done;
    ASSERT_TRUE(state::Load(table, &it, &done).ok());
    EXPECT_EQ(it, iteration) << table;
    EXPECT_EQ(done, completed) << table;
  }

  // The upload ledger in part order: a part read ahead may complete before
  // the one it follows.
  std::vector<cloud::ManifestUploadRecord> Ledger() {
    auto ledger = run_->ledger.Records();
    std::stable_sort(ledger.begin(), ledger.end(), [](const auto& a, const auto& b) {
      return std::tie(a.table, a.partIndex) < std::tie(b.table, b.partIndex);
    });
    return ledger;
  }

  void UseSite(const std::string& site) {
    site_ = site;
    NewRun();
  }

  // The raw values of the rows of each batch of |plan|, by offset or by key
  // (from the key before batch |from|, found as extractWithResume does).
  std::vector<std::vector<std::string>> Batches(const BatchPlan& plan, bool by_key,
                                                int64_t from = 0) {
    std::vector<std::vector<std::string>> batches;
    std::unique_ptr<source::Conn> conn;
    EXPECT_TRUE(db_->Get(&conn).ok());
    EXPECT_TRUE(conn->Exec(fmt::format("SET SESSION {}", kKeySQLMode)).ok());
    std::vector<std::string> after;
    auto literals = [&](const source::Rows& rows, const std::vector<size_t>& positions) {
      after.clear();
      for (size_t k = 0; k < positions.size(); ++k) {
        std::optional<std::string_view> value = rows.Get(positions[k]);
        std::string literal;
        EXPECT_TRUE(value && plan.keyLiteral(*conn, k, *value, &literal));
        after.push_back(literal);
      }
    };
    if (by_key && from > 0) {
      source::Rows rows;
      EXPECT_TRUE(conn->Query(plan.boundQueryText(from), {}, &rows).ok());
      std::vector<size_t> positions(plan.key().size());
      for (size_t k = 0; k < positions.size(); ++k) positions[k] = k;
      bool found = rows.Next();
      if (found) literals(rows, positions);
      EXPECT_TRUE(rows.Close().ok());
      if (!found) return batches;  // the table ends before batch |from|
    }
    for (int64_t i = from; i < from + 100; ++i) {
      source::Rows rows;
      base::Error err =
          conn->Query(by_key ? plan.keysetQueryText(after) : plan.queryText(i), {}, &rows);
      EXPECT_TRUE(err.ok()) << err.message();
      std::vector<std::string> batch;
      while (rows.Next()) {
        std::string row;
        for (size_t j = 0; j < rows.fields().size(); ++j) {
          std::optional<std::string_view> value = rows.Get(j);
          row += value ? std::string(*value) : "\\N";
          row += '|';
        }
        batch.push_back(row);
        if (by_key) literals(rows, plan.keyPositions());
      }
      EXPECT_TRUE(rows.Close().ok());
      if (batch.empty()) break;
      batches.push_back(batch);
    }
    return batches;
  }

  static std::string BigRows() {
    std::string out;
    for (int n = 1; n <= 300; ++n) {
      out += fmt::format("{},{}\n", n, std::string(30000 + n * 7, static_cast<char>('a' + n % 26)));
    }
    return out + "1000," + std::string(12000000, 'Z') + "\n";
  }

  std::filesystem::path old_dir_, dir_;
  std::string site_, schema_;
  std::shared_ptr<source::Pool> db_;
  std::shared_ptr<cloud::S3UploadAPI> s3rver_;
  NoSleepEnv env_;
  ProgressLog progress_;
  std::unique_ptr<RunContext> run_;
};

TEST_F(TableReaderTest, ValuesInTheFragmentFormat) {
  UseSchema(Fixture("values"));
  base::LogCapture log;
  source::Tables vals = Table("vals", 1000000);
  ASSERT_EQ(vals.Columns.Name.size(), 18u);
  ASSERT_TRUE(extractWithResume(*run_, vals, 0).ok());
  const std::string nulls17 =
      ",NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL";
  const std::string nulls10 = ",NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL";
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
  EXPECT_EQ(run_->ledger.Records(), (std::vector<cloud::ManifestUploadRecord>{
                                        Rec("vals", 0, static_cast<int64_t>(want.size()))}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Uploaded table fragment vals:0",
                                                   "INFO Completed upload of table: vals"}));
}

// Values the server normalizes or keeps in a binary form of its own reach
// the part as the server sends them: JSON as the server rewrote it, a
// geometry as SRID and WKB bytes, BIT values as bytes, zero date parts as
// they are; doubles at the ends of their range keep their value.
TEST_F(TableReaderTest, ValuesInTheServersOwnForms) {
  UseSchema(Fixture("values"));
  ASSERT_TRUE(extractWithResume(*run_, Table("kept", 1000000), 0).ok());
  using namespace std::string_literals;
  const std::string point = "\0\0\0\0\x01\x01\0\0\0"s + "\0\0\0\0\0\0\xF0\x3F"s +
                            "\0\0\0\0\0\0\0\x40"s;
  const std::string line = "\0\0\0\0\x01\x02\0\0\0\x02\0\0\0"s + std::string(16, '\0') +
                           "\0\0\0\0\0\0\xF0\x3F"s + "\0\0\0\0\0\0\xF0\x3F"s;
  EXPECT_EQ(Part("kept", 0),
            "1,\"{\"\"a\"\": 1, \"\"b\"\": 2, \"\"aa\"\": 100.0, \"\"long key\"\": [1.5, true, null, "
            "\"\"x\"\"]}\"," +
                point + ",\x02\x01,2024-00-15,2024-02-00 10:00:00.500,-0\n" +
                "2,\"\"\"a\u00e9b\"\"\"," + line +
                ",\0\0,0000-00-00,0000-01-01 00:00:00.000,5e-324\n"
                "3,[],NULL,\x03\xFF,0000-00-00,NULL,1.7976931348623157e+308\n"s);
}

// Every float and double is written with the shortest digits that read
// back as the value the server holds.
TEST_F(TableReaderTest, FloatsKeepTheirValue) {
  UseSchema(Fixture("values"));
  ASSERT_TRUE(extractWithResume(*run_, Table("floats", 1000000), 0).ok());
  EXPECT_EQ(Part("floats", 0),
            "1,1.6777216e+07,1.6777217e+07\n"
            "2,0.14285715,0.14285714285714285\n"
            "3,1.2345679e+08,0.30000000000000004\n"
            "4,3.4028235e+38,-1.7976931348623157e+308\n"
            "5,-1.1754944e-38,2.2250738585072014e-308\n"
            "6,0.1,0.1\n"
            "7,NULL,NULL\n"
            "8,-0,1e+22\n");
}

// A column whose default is an expression (CURRENT_TIMESTAMP among them)
// holds values like any other and is exported; a generated column is not.
TEST_F(TableReaderTest, DefaultedColumnsAreExportedGeneratedOnesAreNot) {
  UseSchema(Fixture("values"));
  source::Tables defaulted = Table("defaulted", 1000000);
  EXPECT_EQ(defaulted.Columns.Name, (std::vector<std::string>{"id", "made", "changed", "n"}));
  ASSERT_TRUE(extractWithResume(*run_, defaulted, 0).ok());
  EXPECT_EQ(Part("defaulted", 0),
            "1,2024-01-02 03:04:05,2024-05-06 07:08:09,10\n"
            "2,2000-01-01 00:00:00,NULL,NULL\n");
}

// Binary values are selected as they are stored and encoded here: the text
// must be the one the server's encoding functions give.
TEST_F(TableReaderTest, BinaryValuesAsTheServerEncodesThem) {
  UseSchema(Fixture("values"));
  ASSERT_TRUE(extractWithResume(*run_, Table("enc", 1000000), 0).ok());
  const std::string b64 = "replace(replace(to_base64({}), '\\r', ''), '\\n', '')";
  const std::string uuid =
      "if(u is null, null, lower(concat_ws('-', hex(substr(u, 1, 4)), hex(substr(u, 5, 2)), "
      "hex(substr(u, 7, 2)), hex(substr(u, 9, 2)), hex(substr(u, 11, 6)))))";
  source::Rows rows;
  ASSERT_TRUE(db_->Query(fmt::format("select id, {}, {}, {}, {} from enc order by id",
                                     fmt::format(fmt::runtime(b64), "b"),
                                     fmt::format(fmt::runtime(b64), "v"), uuid,
                                     fmt::format(fmt::runtime(b64), "f")),
                         {}, &rows)
                  .ok());
  std::string want;
  CSVWriter writer(&want);
  while (rows.Next()) {
    for (size_t j = 0; j < 5; ++j) writer.Value(ValueForm::kBytes, rows.Get(j));
    writer.EndRecord();
  }
  ASSERT_TRUE(rows.Close().ok());
  const std::string got = Part("enc", 0);
  EXPECT_EQ(got.size(), want.size());
  const size_t diff = static_cast<size_t>(
      std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  EXPECT_EQ(diff, got.size()) << "first difference: " << got.substr(diff > 40 ? diff - 40 : 0, 80)
                              << "\nagainst: " << want.substr(diff > 40 ? diff - 40 : 0, 80);
}

// Batches of up to 500 rows are read two at a time (the next one ahead, on a
// second connection), larger ones one by one: the parts, records and log
// lines are the same.
TEST_F(TableReaderTest, BatchesBecomeNumberedParts) {
  struct Case {
    std::string table;
    int limit;
    int parts;
    int rows;
  } cases[] = {
      {"rows2500", 1000, 3, 2500}, {"rows2000", 1000, 2, 2000}, {"rows55", 10, 6, 55},
      {"rows2000", 500, 4, 2000},  {"rows2500", 500, 5, 2500},  // the last batch read ahead is
                                                                // empty
  };
  for (const Case& c : cases) {
    UseSite(fmt::format("{}-{}", site_, c.limit));
    base::LogCapture log;
    NewRun();
    ASSERT_TRUE(extractWithResume(*run_, Table(c.table, c.limit), 0).ok());
    std::vector<cloud::ManifestUploadRecord> want_ledger;
    std::vector<std::string> want_log;
    for (int i = 0; i < c.parts; ++i) {
      std::string want = Rows(i * c.limit + 1, std::min((i + 1) * c.limit, c.rows));
      EXPECT_EQ(Part(c.table, i), want) << c.table << " part " << i;
      want_ledger.push_back(Rec(c.table, i, static_cast<int64_t>(want.size())));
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
TEST_F(TableReaderTest, PartsAreRecordedInOrder) {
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
    cloud::Install(
        cloud::Credentials{},
        cloud::Loader{StackSetting("EGRESS_TEST_S3_BUCKET"),
                      std::make_shared<testing_support::RefuseKeyUploader>(
                          s3rver_, fmt::format("{}_{}.csv", c.table, c.refused), "access denied")});
    std::filesystem::remove(state::stateFile);
    base::LogCapture log;
    base::Error err = extractWithResume(*run_, Table(c.table, c.limit), 0);
    EXPECT_EQ(err.message(), fmt::format("unable to upload table {}: access denied", c.table));
    if (c.refused > 0) {
      std::vector<std::string> want_log;
      for (int i = 0; i < c.refused; ++i) {
        EXPECT_EQ(Part(c.table, i), Rows(i * c.limit + 1, (i + 1) * c.limit));
        want_log.push_back(fmt::format("INFO Uploaded table fragment {}:{}", c.table, i));
      }
      ExpectState(c.table, c.refused - 1, false);
      EXPECT_EQ(log.lines(), want_log);
    } else {
      EXPECT_FALSE(std::filesystem::exists(state::stateFile));
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// A table running alone has many more parts in flight than a table among
// many; they complete in any order (here the last held first) and are still
// recorded in order, each exact.
TEST_F(TableReaderTest, ATableAloneHasManyPartsInFlightRecordedInOrder) {
  const std::string table = "rows2500";
  const int kParts = 25, kHeld = 16;
  static_assert(kHeld > kPartsBehind);
  auto gate = std::make_shared<GateUploader>(s3rver_, kHeld);
  cloud::Install(cloud::Credentials{}, cloud::Loader{StackSetting("EGRESS_TEST_S3_BUCKET"), gate});
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*run_, Table(table, 100), 0).ok());
  EXPECT_GE(gate->most(), kHeld);
  std::vector<std::string> want_log;
  for (int i = 0; i < kParts; ++i) {
    EXPECT_EQ(Part(table, i), Rows(i * 100 + 1, (i + 1) * 100)) << "part " << i;
    want_log.push_back(fmt::format("INFO Uploaded table fragment {}:{}", table, i));
  }
  want_log.push_back("INFO Completed upload of table: " + table);
  EXPECT_EQ(log.lines(), want_log);
  ExpectState(table, kParts, true);
}

TEST_F(TableReaderTest, EmptyTableUploadsNothing) {
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*run_, Table("empty_table", 1000000), 0).ok());
  EXPECT_FALSE(PartExists("empty_table", 0));
  EXPECT_TRUE(run_->ledger.Records().empty());
  ExpectState("empty_table", 0, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Completed upload of table: empty_table"}));
}

TEST_F(TableReaderTest, ResumeUploadsTheRecordedPartAgain) {
  ASSERT_TRUE(state::Save("rows55", 4, false).ok());
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*run_, Table("rows55", 10), 4).ok());
  EXPECT_EQ(Part("rows55", 4), Rows(41, 50));
  EXPECT_EQ(Part("rows55", 5), Rows(51, 55));
  EXPECT_FALSE(PartExists("rows55", 3));
  EXPECT_EQ(Ledger(), (std::vector<cloud::ManifestUploadRecord>{Rec("rows55", 4, 100),
                                                                Rec("rows55", 5, 50)}));
  ExpectState("rows55", 6, true);
  EXPECT_EQ(log.lines().front(), "INFO Uploaded table fragment rows55:4");
}

TEST_F(TableReaderTest, BatchesFollowTheKey) {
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
    std::vector<std::string> key{"stale"};
    ASSERT_TRUE(orderingKey(*db_, c.table, &key).ok()) << c.table;
    EXPECT_EQ(key, c.key) << c.table;
  }
  // Inserted as (2, b), (1, b), (3, a); batches of one row follow the key.
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*run_, Table("select-` x", 1), 0).ok());
  EXPECT_EQ(Part("select-` x", 0), "3,a\n");
  EXPECT_EQ(Part("select-` x", 1), "1,b\n");
  EXPECT_EQ(Part("select-` x", 2), "2,b\n");
  ExpectState("select-` x", 3, true);
}

TEST_F(TableReaderTest, Failures) {
  source::Tables missing;
  missing.Name = "no_such_table";
  missing.Limit = 10;
  missing.Columns = MakeColumns({"id"}, {"int"}, {"int"});
  base::Error err = extractWithResume(*run_, missing, 0);
  EXPECT_TRUE(err.message().starts_with(
      "unable to determine limit/offset for table: no_such_table, error: "))
      << err.message();

  source::Tables short_types = Table("rows55", 10);
  short_types.Columns.DataType.pop_back();
  EXPECT_EQ(extractWithResume(*run_, short_types, 0).message(),
            "unable to obtain column naming (row may be closed): the result has 2 columns, the "
            "column list of table rows55 1");

  // A state file that does not parse: the first part is uploaded and its
  // record fails. Parts handed over while it was uploaded may be uploaded
  // too (they are not recorded).
  { std::ofstream(state::stateFile) << "["; }
  err = extractWithResume(*run_, Table("rows55", 10), 0);
  EXPECT_TRUE(err.message().starts_with(
      "failed to save state for table rows55, iteration 0: [json.exception.parse_error"))
      << err.message();
  EXPECT_GE(run_->ledger.Records().size(), 1u);
  err = extractWithResume(*run_, Table("empty_table", 10), 0);
  EXPECT_TRUE(err.message().starts_with(
      "failed to clear saved state for table empty_table: [json.exception.parse_error"))
      << err.message();
  std::filesystem::remove(state::stateFile);

  // Six refused puts for each part taken before the first has failed for
  // good (of the table's six): nothing is recorded anywhere.
  NewRun();
  auto failing = std::make_shared<FailingUploader>();
  cloud::Install(cloud::Credentials{}, cloud::Loader{"bucket", failing});
  EXPECT_EQ(extractWithResume(*run_, Table("rows55", 10), 0).message(),
            "unable to upload table rows55: access denied");
  const int taken = failing->puts / 6;
  EXPECT_EQ(failing->puts, taken * 6);
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, 6);
  EXPECT_EQ(env_.sleeps, taken * 5);
  EXPECT_TRUE(run_->ledger.Records().empty());
  EXPECT_FALSE(std::filesystem::exists(state::stateFile));
}

TEST_F(TableReaderTest, StreamCutShortLeavesNoTrace) {
  UseSchema(Fixture("stream_error"));
  base::Error err = extractWithResume(*run_, Table("broken", 1000), 0);
  // The server's error as the stream gave it, not a row-reading error, with
  // the table's name.
  EXPECT_NE(err.message().find("the stream broke"), std::string::npos) << err.message();
  EXPECT_TRUE(err.message().starts_with("unable to read table broken: ")) << err.message();
  EXPECT_FALSE(PartExists("broken", 0));
  EXPECT_TRUE(run_->ledger.Records().empty());
  EXPECT_FALSE(std::filesystem::exists(state::stateFile));
}

TEST_F(TableReaderTest, KeysetBatchesEqualOrderedOffsetBatches) {
  UseSchema(Fixture("keyset"));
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
      {"k_nopad", {"name"}, 8},
      {"k_zero_date", {"d", "t"}, 7},
  };
  for (const Case& c : cases) {
    for (int64_t limit : {1, 2, 3}) {
      BatchPlan plan;
      ASSERT_TRUE(BatchPlan::make(*db_, Table(c.table, limit), &plan).ok());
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
  BatchPlan text, latin;
  ASSERT_TRUE(BatchPlan::make(*db_, Table("k_text", 100), &text).ok());
  ASSERT_TRUE(BatchPlan::make(*db_, Table("k_latin", 100), &latin).ok());
  auto names = [&](const BatchPlan& plan) {
    std::string out;
    for (const auto& batch : Batches(plan, true)) {
      for (const std::string& row : batch) out += row.substr(0, row.find('|')) + ",";
    }
    return out;
  };
  EXPECT_EQ(names(text), ",☃,a,Ångström,B,back\\slash,c,d ,é,f,o'k,x,x y,Zed,");
  EXPECT_EQ(names(latin), "a,b,o,z,Å,ä,ö,");

  BatchPlan floats;
  ASSERT_TRUE(BatchPlan::make(*db_, Table("k_double", 2), &floats).ok());
  EXPECT_FALSE(floats.byKey());
}

// The key literals' sql_mode keeps the server's mode but for the checks
// that refuse zero dates in a comparison.
TEST_F(TableReaderTest, KeySQLModeDropsOnlyTheZeroDateChecks) {
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
       "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION",
       "ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION"},
      {"NO_ZERO_DATE", ""},
      {"NO_ZERO_IN_DATE,ANSI_QUOTES", "ANSI_QUOTES"},
      {"", ""},
      {"TRADITIONAL",
       "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION"},
  };
  std::unique_ptr<source::Conn> conn;
  ASSERT_TRUE(db_->Get(&conn).ok());
  for (const Case& c : cases) {
    ASSERT_TRUE(conn->Exec("SET SESSION sql_mode = ?", {c.mode}).ok()) << c.mode;
    ASSERT_TRUE(conn->Exec(fmt::format("SET SESSION {}", kKeySQLMode)).ok()) << c.mode;
    source::Rows rows;
    ASSERT_TRUE(conn->Query("SELECT @@sql_mode", {}, &rows).ok());
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Get(0).value_or("NULL"), c.want) << c.mode;
    EXPECT_TRUE(rows.Close().ok());
  }
}

TEST_F(TableReaderTest, ResumeByKeyGivesTheSameParts) {
  UseSchema(Fixture("keyset"));
  const std::string site = site_;
  for (const std::string table : {"k_composite", "k_text", "k_uuid", "k_binary", "k_zero_date"}) {
    // The whole table in one part, then in parts of 2 rows.
    UseSite(site + "-whole");
    ASSERT_TRUE(extractWithResume(*run_, Table(table, 1000000), 0).ok()) << table;
    const std::string whole = Part(table, 0);
    UseSite(site);
    ASSERT_TRUE(extractWithResume(*run_, Table(table, 2), 0).ok()) << table;
    std::vector<std::string> parts;
    while (PartExists(table, static_cast<int64_t>(parts.size()))) {
      parts.push_back(Part(table, static_cast<int64_t>(parts.size())));
    }
    ASSERT_GE(parts.size(), 3u) << table;
    std::string joined;
    for (const std::string& part : parts) joined += part;
    EXPECT_EQ(joined, whole) << table;

    // A run resumed at part 2 uploads parts 2.. again, the same.
    UseSite(site + "-resumed");
    NewRun();
    ASSERT_TRUE(state::Save(table, 2, false).ok());
    ASSERT_TRUE(extractWithResume(*run_, Table(table, 2), 2).ok()) << table;
    EXPECT_FALSE(PartExists(table, 1)) << table;
    std::vector<cloud::ManifestUploadRecord> want_ledger;
    for (size_t i = 2; i < parts.size(); ++i) {
      EXPECT_EQ(Part(table, static_cast<int64_t>(i)), parts[i]) << table << " part " << i;
      want_ledger.push_back(
          Rec(table, static_cast<int64_t>(i), static_cast<int64_t>(parts[i].size())));
    }
    EXPECT_FALSE(PartExists(table, static_cast<int64_t>(parts.size()))) << table;
    EXPECT_EQ(Ledger(), want_ledger) << table;
    ExpectState(table, static_cast<int64_t>(parts.size()), true);
  }
  // Resumed past the end: nothing to upload, the table completes there.
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*run_, Table("k_text", 2), 40).ok());
  ExpectState("k_text", 40, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Completed upload of table: k_text"}));
}

TEST_F(TableReaderTest, LargeFragmentStreamsThroughMultipart) {
  UseSchema(Fixture("big"));
  auto relay = std::make_shared<RelayUploader>(s3rver_);
  cloud::Install(cloud::Credentials{}, cloud::Loader{StackSetting("EGRESS_TEST_S3_BUCKET"), relay});
  base::LogCapture log;
  ASSERT_TRUE(extractWithResume(*run_, Table("big", 1000000), 0).ok());
  const std::string want = BigRows();
  ASSERT_GT(want.size(), 4u * Fragment::kPieceSize);
  std::string got = Part("big", 0);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the object differs from the rows";
  // Four full pieces left while the rows were read (the last record alone
  // spans more than one); the rest at the end.
  EXPECT_EQ(relay->puts, 0);
  EXPECT_EQ(relay->creates, 1);
  EXPECT_EQ(relay->parts, 5);
  EXPECT_EQ(relay->completes, 1);
  EXPECT_EQ(relay->aborts, 0);
  EXPECT_EQ(
      run_->ledger.Records(),
      (std::vector<cloud::ManifestUploadRecord>{Rec("big", 0, static_cast<int64_t>(want.size()))}));
  ExpectState("big", 1, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Uploaded table fragment big:0",
                                                   "INFO Completed upload of table: big"}));
}

TEST_F(TableReaderTest, PiecesUseTheUploaderInForceAtEachAttempt) {
  UseSchema(Fixture("big"));
  // The installed uploader's credentials have expired: every piece it is
  // given fails. The refresh check after the first wait installs new ones.
  const std::string bucket = StackSetting("EGRESS_TEST_S3_BUCKET");
  auto stale = std::make_shared<RelayUploader>(s3rver_);
  auto fresh = std::make_shared<RelayUploader>(s3rver_);
  stale->fail_parts = 1000;
  cloud::Install(cloud::Credentials{}, cloud::Loader{bucket, stale});
  cloud::SetRefreshCheckForTesting([&] {
    if (env_.retry_waits > 0) cloud::Install(cloud::Credentials{}, cloud::Loader{bucket, fresh});
  });
  ASSERT_TRUE(extractWithResume(*run_, Table("big2", 1000000), 0).ok());
  EXPECT_TRUE(Part("big2", 0) == BigRows());
  EXPECT_EQ(stale->creates, 1);
  EXPECT_GE(stale->parts, 1);
  EXPECT_GE(env_.retry_waits, 1);
  EXPECT_EQ(fresh->parts, 5);
  EXPECT_EQ(fresh->completes, 1);
  EXPECT_EQ(run_->ledger.Records().size(), 1u);
}

TEST_F(TableReaderTest, FailedPieceAbortsTheUploadAndRecordsNothing) {
  UseSchema(Fixture("big"));
  testing_support::FakeS3 fake;
  std::shared_ptr<cloud::S3UploadAPI> uploader;
  ASSERT_TRUE(
      cloud::NewS3Uploader({"AKID", "SECRET", "", "us-east-1", fake.endpoint()}, &uploader).ok());
  cloud::Install(cloud::Credentials{}, cloud::Loader{"bucket", uploader});
  fake.AddFault({"UploadPart", 2, 500, "InternalError", 1000});
  base::LogCapture log;
  base::Error err = extractWithResume(*run_, Table("big", 1000000), 0);
  EXPECT_TRUE(err.message().starts_with(
      "unable to upload table big: upload multipart failed, upload id: fake-upload-1, cause: "))
      << err.message();
  // Six attempts of the upload policy (each tried three times by the client),
  // five waits between them; then the upload is aborted and nothing kept.
  int part2 = 0;
  for (const auto& call : fake.calls())
    part2 += call.operation == "UploadPart" && call.part_number == 2;
  EXPECT_EQ(part2, 18);
  EXPECT_EQ(env_.retry_waits, 5);
  EXPECT_EQ(fake.Count("AbortMultipartUpload"), 1);
  EXPECT_EQ(fake.Count("CompleteMultipartUpload"), 0);
  EXPECT_EQ(fake.OpenUploads(), 0);
  std::string body;
  EXPECT_FALSE(fake.Object("bucket", cloud::csvObjectKey(site_, schema_, "big", 0), &body));
  EXPECT_TRUE(run_->ledger.Records().empty());
  EXPECT_FALSE(std::filesystem::exists(state::stateFile));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TableReaderTest, StreamCutShortAbortsTheMultipartUpload) {
  UseSchema(Fixture("stream_error"));
  auto relay = std::make_shared<RelayUploader>(s3rver_);
  cloud::Install(cloud::Credentials{}, cloud::Loader{StackSetting("EGRESS_TEST_S3_BUCKET"), relay});
  base::Error err = extractWithResume(*run_, Table("broken_big", 1000000), 0);
  EXPECT_NE(err.message().find("the stream broke"), std::string::npos) << err.message();
  // The upload had begun when the stream broke (pieces not yet sent are
  // dropped); it is aborted, and nothing is recorded.
  EXPECT_EQ(relay->creates, 1);
  EXPECT_EQ(relay->aborts, 1);
  EXPECT_EQ(relay->completes, 0);
  EXPECT_FALSE(PartExists("broken_big", 0));
  EXPECT_TRUE(run_->ledger.Records().empty());
  EXPECT_FALSE(std::filesystem::exists(state::stateFile));
}

TEST_F(TableReaderTest, WorkersShareASmallBudgetWithoutStalling) {
  UseSchema(Fixture("big"));
  // A budget far below one piece: every worker waits for it in turn.
  run_->budget.setCapacity(1 << 20);
  std::vector<std::thread> workers;
  base::Error errs[3];
  const std::string tables[3] = {"big", "big2", "big3"};
  const source::Tables specs[3] = {Table(tables[0], 1000000), Table(tables[1], 1000000),
                                   Table(tables[2], 1000000)};
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] { errs[w] = extractWithResume(*run_, specs[w], 0); });
  }
  for (std::thread& t : workers) t.join();
  run_->budget.setCapacity(kFragmentBudget);
  const std::string want = BigRows();
  for (int w = 0; w < 3; ++w) {
    EXPECT_TRUE(errs[w].ok()) << errs[w].message();
    EXPECT_TRUE(Part(tables[w], 0) == want) << tables[w];
  }
  EXPECT_EQ(run_->ledger.Records().size(), 3u);
}

TEST_F(TableReaderTest, ProgressOfATable) {
  ASSERT_TRUE(extractWithResume(*run_, Table("rows55", 10), 0).ok());
  std::vector<std::string> want = {"started rows55"};
  for (int i = 0; i < 6; ++i) {
    const int rows = i < 5 ? 10 : 5;
    want.push_back(fmt::format("part rows55:{} {} rows {} bytes", i, rows,
                               Rows(i * 10 + 1, i * 10 + rows).size()));
  }
  want.push_back("completed rows55");
  EXPECT_EQ(progress_.events(), want);
  EXPECT_GE(progress_.waits(), 1);
  EXPECT_EQ(progress_.waiting(), 0);
}

// A stop in the middle of a part streamed as a multipart upload: no piece
// starts after it, the upload is aborted, nothing is recorded, and once the
// run is torn down every thread it had has ended.
TEST_F(TableReaderTest, StopDuringALargeFragmentAbortsItsUploadAndRecordsNothing) {
  UseSchema(Fixture("big"));
  testing_support::FakeS3 fake;
  std::shared_ptr<cloud::S3UploadAPI> uploader;
  ASSERT_TRUE(
      cloud::NewS3Uploader({"AKID", "SECRET", "", "us-east-1", fake.endpoint()}, &uploader).ok());
  auto relay = std::make_shared<RelayUploader>(uploader);
  cloud::Install(cloud::Credentials{}, cloud::Loader{"bucket", relay});
  run_.reset();
  const int threads = testing_support::ThreadCount();
  NewRun();
  base::Error interrupted = base::Error::New("interrupted");
  relay->on_part = [&](int n) {
    if (n == 2) run_->stop.Stop(interrupted);
  };
  base::LogCapture log;
  base::Error err = extractWithResume(*run_, Table("big", 1000000), 0);
  EXPECT_TRUE(err.Is(interrupted)) << err.message();
  EXPECT_EQ(fake.Count("CreateMultipartUpload"), 1);
  EXPECT_LE(relay->parts, 3);  // the one that stopped it and those already on their way
  EXPECT_EQ(fake.Count("CompleteMultipartUpload"), 0);
  EXPECT_EQ(fake.Count("AbortMultipartUpload"), 1);
  EXPECT_EQ(fake.OpenUploads(), 0);
  EXPECT_TRUE(run_->ledger.Records().empty());
  EXPECT_FALSE(std::filesystem::exists(state::stateFile));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(run_->budget.used(), 0);
  run_.reset();
  EXPECT_EQ(testing_support::ThreadCount(), threads);
  NewRun();
}

// A stop while the server works on a batch's query ends the wait at once
// instead of when the answer comes.
TEST_F(TableReaderTest, StopEndsAReadWaitingForTheServer) {
  UseSchema(Fixture("stream_error"));
  base::Error interrupted = base::Error::New("interrupted");
  std::thread stopper;
  progress_.on_wait = [&] {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      run_->stop.Stop(interrupted);
    });
  };
  const auto start = std::chrono::steady_clock::now();
  base::Error err = extractWithResume(*run_, Table("slow", 1000), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  progress_.on_wait = nullptr;
  EXPECT_TRUE(err.Is(interrupted)) << err.message();
  EXPECT_LT(took, std::chrono::seconds(15)) << "the read lasted until the server answered";
  EXPECT_FALSE(PartExists("slow", 0));
  EXPECT_FALSE(std::filesystem::exists(state::stateFile));
}

}  // namespace
}  // namespace exporter
