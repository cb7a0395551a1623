// A second export into a bucket that holds the first one's objects sends only
// the parts that differ, and leaves the bucket as a fresh export would. What
// was sent is read at the bucket's side: an object that was put again has a
// newer LastModified (s3rver's, to the second), so the runs are kept more
// than a second apart.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/s3_client.h"
#include "fake_s3.h"
#include "programs.h"
#include "s3_test_client.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing_support::CreateSchema;
using testing_support::Getenv;
using testing_support::Replace;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::RunSQL;
using testing_support::StackSetting;

class CutoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::mt19937_64 rng(std::random_device{}());
    site_ = fmt::format("cut{:08x}", static_cast<uint32_t>(rng()));
    work_ = fs::temp_directory_path() / ("egress-cut-" + site_);
    fs::create_directories(work_);
    bucket_ = StackSetting("EGRESS_TEST_S3_BUCKET");
    cloud::S3Options options{"S3RVER", "S3RVER", "", "us-east-1",
                             StackSetting("EGRESS_TEST_S3_ENDPOINT")};
    ASSERT_TRUE(cloud::S3Client::New(options, &s3_).ok());
    schema_ = CreateSchema("cut", "tests/fixtures/e2e/cutover.sql");
  }
  void TearDown() override { fs::remove_all(work_); }

  RunResult Export(const std::string& site, const std::string& kill_at = "",
                   const std::string& s3 = StackSetting("EGRESS_TEST_S3_ENDPOINT")) {
    fs::create_directories(work_ / site);
    std::vector<std::string> env = {
        "EGRESS_GATEWAY_ADDRESS=" + StackSetting("EGRESS_TEST_GATEWAY_ADDRESS"),
        "AWS_ENDPOINT_URL_S3=" + s3,
        "SSL_CERT_FILE=" + StackSetting("EGRESS_TEST_CA_FILE"), "PATH=" + Getenv("PATH"),
        "HOME=" + Getenv("HOME")};
    return RunProgram(
        {EGRESS_BINARY, "-key", "test-key", "-site", "https://" + site + ".tolvane.com", "-server",
         StackSetting("EGRESS_TEST_MYSQL_HOST"), "-port", StackSetting("EGRESS_TEST_MYSQL_PORT"),
         "-username", StackSetting("EGRESS_TEST_MYSQL_USER"), "-password",
         StackSetting("EGRESS_TEST_MYSQL_PASSWORD"), "-database", schema_},
        env, (work_ / site).string(), {.root = "", .kill_at = kill_at});
  }

  // Key (below SITE/SCHEMA/) -> the time the bucket last stored it.
  std::map<std::string, std::string> Stored(const std::string& site) {
    std::vector<cloud::S3Client::ObjectInfo> infos;
    const std::string prefix = site + "/" + schema_ + "/";
    EXPECT_TRUE(s3_->ListObjectsV2(bucket_, prefix, &infos).ok());
    std::map<std::string, std::string> out;
    for (const auto& o : infos) out[o.key.substr(prefix.size())] = o.last_modified;
    return out;
  }

  // The keys whose object was stored anew since |before| was taken.
  std::set<std::string> PutSince(const std::map<std::string, std::string>& before) {
    std::set<std::string> out;
    for (const auto& [key, at] : Stored(site_)) {
      auto it = before.find(key);
      if (it == before.end() || it->second != at) out.insert(key);
    }
    return out;
  }

  // SITE/SCHEMA/|key|, or SITE/manifest.json.
  std::string Object(const std::string& site, const std::string& key) {
    const std::string path = key == "manifest.json" ? site + "/" + key : site + "/" + schema_ + "/" + key;
    std::string body;
    EXPECT_TRUE(testing_support::ReadObject(*s3_, bucket_, path, &body).ok()) << path;
    return body;
  }

  // The run's objects are what a fresh export of the schema as it is now
  // writes: its manifest (but for the time and site), its schema script and
  // every part that manifest lists, byte for byte.
  void ExpectAsFreshExport() {
    const std::string fresh = site_ + "f";
    RunResult run = Export(fresh);
    ASSERT_EQ(run.status, 0) << run.log;
    json want = json::parse(Object(fresh, "manifest.json"));
    json got = json::parse(Object(site_, "manifest.json"));
    want.erase("created_at");
    got.erase("created_at");
    EXPECT_EQ(got, json::parse(Replace(want.dump(), fresh, site_)));
    EXPECT_EQ(Object(site_, "schema.sql"), Object(fresh, "schema.sql"));
    int members = 0;
    for (const auto& m : want["schemas"][0]["members"]) {
      std::string key = m["key"].get<std::string>();
      key = key.substr(key.rfind('/') + 1);
      EXPECT_EQ(Object(site_, key), Object(fresh, key)) << key;
      ++members;
    }
    EXPECT_GT(members, 8);
  }

  // Far enough apart for the bucket's times to tell the runs' puts apart.
  static void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

  std::string site_, bucket_, schema_;
  fs::path work_;
  std::shared_ptr<cloud::S3Client> s3_;
};

std::set<std::string> Keys(std::initializer_list<const char*> keys) {
  std::set<std::string> out{"schema.sql"};  // always written, as is SITE/manifest.json
  for (const char* k : keys) out.insert(k);
  return out;
}

TEST_F(CutoverTest, SecondRunSendsOnlyThePartsThatChanged) {
  RunResult first = Export(site_);
  ASSERT_EQ(first.status, 0) << first.log;
  const auto before = Stored(site_);
  ASSERT_TRUE(before.contains("kvt_printers_4.csv"));
  ASSERT_TRUE(before.contains("kvt_print_jobs_0.csv"));

  RunSQL(
         // appended at the end of a keyed table: a new part
         "insert into kvt_printers select id + 5000, concat('printer-', id + 5000), 'new' "
         "from kvt_printers where id <= 300;"
         // an update in a middle part, a NULL turned into '', two rows swapping values
         "update kvt_printers set payload = 'changed' where id = 2500;"
         "update kvt_printers set payload = '' where id = 3500;"
         "update kvt_printers set name = if(id = 4100, 'printer-4200', 'printer-4100') "
         "where id in (4100, 4200);"
         // a row appended to a part larger than a piece
         "insert into kvt_event_log values (60001, 'late');"
         // a delete in a small table, a column added to another
         "delete from kvt_gone where id = 2;"
         "alter table kvt_misc add column extra int;"
         // a table added
         "create table kvt_new (id int primary key); insert into kvt_new values (1);",
         schema_);
  NextSecond();
  RunResult second = Export(site_);
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_EQ(PutSince(before),
            Keys({"kvt_printers_2.csv", "kvt_printers_3.csv", "kvt_printers_4.csv",
                  "kvt_printers_5.csv", "kvt_event_log_0.csv", "kvt_gone_0.csv",
                  "kvt_misc_0.csv", "kvt_new_0.csv"}));
  EXPECT_THAT(second.log, HasSubstr("Kept table fragment kvt_print_jobs:0, already in the bucket"));
  // A table dropped leaves its parts, as a fresh export into the bucket would.
  RunSQL("drop table kvt_gone", schema_);
  NextSecond();
  const auto dropped = Stored(site_);
  RunResult third = Export(site_);
  ASSERT_EQ(third.status, 0) << third.log;
  EXPECT_EQ(PutSince(dropped), Keys({}));
  ExpectAsFreshExport();
}

// Objects removed or overwritten with other bytes of the same size between
// the runs are sent again; nothing else is.
TEST_F(CutoverTest, ObjectsTamperedWithAreSentAgain) {
  RunResult first = Export(site_);
  ASSERT_EQ(first.status, 0) << first.log;
  const std::string prefix = site_ + "/" + schema_ + "/";
  for (const char* key : {"kvt_printers_3.csv", "kvt_print_jobs_0.csv"}) {
    std::string body = Object(site_, key);
    body[body.size() / 2] ^= 1;
    ASSERT_TRUE(s3_->PutObject(bucket_, prefix + key, body).ok());
  }
  cloud::S3Client::Request remove("DELETE", bucket_, prefix + "kvt_printers_1.csv");
  cloud::S3Client::Response response;
  ASSERT_TRUE(s3_->Send("DeleteObject", remove, &response).ok());
  NextSecond();
  const auto before = Stored(site_);
  RunResult second = Export(site_);
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_EQ(PutSince(before),
            Keys({"kvt_printers_1.csv", "kvt_printers_3.csv", "kvt_print_jobs_0.csv"}));
  EXPECT_THAT(second.log, ::testing::Not(HasSubstr("WARN")));
  ExpectAsFreshExport();
}

// A second run killed part-way and run again leaves the bucket as a fresh
// export would.
TEST_F(CutoverTest, KilledSecondRunIsFinishedByTheNext) {
  RunResult first = Export(site_);
  ASSERT_EQ(first.status, 0) << first.log;
  RunSQL(
         "update kvt_printers set payload = 'changed' where id in (1500, 3500);"
         "insert into kvt_print_jobs values (60001, 'late');",
         schema_);
  RunResult killed = Export(site_, "Kept table fragment kvt_printers:2");
  ASSERT_EQ(killed.status, -1) << killed.log;
  RunResult again = Export(site_);
  ASSERT_EQ(again.status, 0) << again.log;
  ExpectAsFreshExport();
}

// Against a bucket that gives S3's own ETags (a multipart object's is the
// MD5 of its parts' MD5s, "-N"), which s3rver does not: an unchanged schema
// sends nothing but the schema script and the manifest, a part larger than a
// piece that changed is streamed again, and a listing the credentials may not
// make (s3rver grants every request) sends every part, with one INFO line.
TEST_F(CutoverTest, AgainstS3ETagsAndARefusedListing) {
  testing_support::FakeS3 fake;
  auto export_ok = [&] {
    RunResult run = Export(site_, "", fake.endpoint());
    EXPECT_EQ(run.status, 0) << run.log;
    return run.log;
  };
  export_ok();
  const int puts = fake.Count("PutObject"), streams = fake.Count("CompleteMultipartUpload");
  ASSERT_GT(puts, 5);
  ASSERT_EQ(streams, 2);  // kvt_print_jobs and kvt_event_log

  export_ok();
  EXPECT_EQ(fake.Count("PutObject"), puts + 2);  // schema.sql, manifest.json
  EXPECT_EQ(fake.Count("CreateMultipartUpload"), streams);

  RunSQL("insert into kvt_event_log values (60001, 'late')", schema_);
  export_ok();
  EXPECT_EQ(fake.Count("PutObject"), puts + 4);
  EXPECT_EQ(fake.Count("CompleteMultipartUpload"), streams + 1);

  fake.AddFault({"ListObjectsV2", 0, 403, "AccessDenied", 1000});
  const std::string log = export_ok();
  EXPECT_EQ(fake.Count("PutObject"), 2 * puts + 4);
  EXPECT_EQ(fake.Count("CompleteMultipartUpload"), 2 * streams + 1);
  EXPECT_THAT(log, HasSubstr("INFO every part is sent: the bucket's objects could not be listed to "
                             "find the parts already there (operation error S3: ListObjectsV2"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Kept table fragment")));
}

// A bucket whose ETags are no MD5s of the bytes (objects stored with a KMS
// key): nothing matches, every part is sent, and the run says so.
TEST_F(CutoverTest, ETagsThatAreNoDigestsSendEveryPartAndSaySo) {
  testing_support::FakeS3 fake;
  fake.OpaqueETags();
  RunResult first = Export(site_, "", fake.endpoint());
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_THAT(first.log, ::testing::Not(HasSubstr("none of the")));
  const int puts = fake.Count("PutObject"), streams = fake.Count("CompleteMultipartUpload");
  RunResult second = Export(site_, "", fake.endpoint());
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_EQ(fake.Count("PutObject"), 2 * puts);
  EXPECT_EQ(fake.Count("CompleteMultipartUpload"), 2 * streams);
  EXPECT_THAT(second.log,
              HasSubstr(fmt::format(
                  "INFO none of the {} parts as large as the bucket's object under their key "
                  "matched its checksum, so all were sent: the bucket's ETags may not be MD5s of "
                  "the bytes (objects stored with a KMS key, say), and a second run then saves "
                  "nothing",
                  puts - 2 + streams)));
}

}  // namespace
