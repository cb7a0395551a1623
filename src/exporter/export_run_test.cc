#include "exporter/export_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/stop.h"
#include "cloud/credentials.h"
#include "cloud/s3_client.h"
#include "cloud/uri.h"
#include "exporter/policy.h"
#include "exporter/table_reader.h"
#include "gateway_testing.h"
#include "s3_test_client.h"
#include "source/connection.h"
#include "state/began_times.h"
#include "state/state_file.h"
#include "testing.h"

namespace exporter {
namespace {

namespace fs = std::filesystem;
using testing_support::CreateSchema;
using testing_support::StackSetting;

// Upload retries wait 5 seconds through the Env; these tests skip the waits.
class NoSleepEnv : public base::EnvWrapper {
 public:
  NoSleepEnv() : EnvWrapper(base::Env::Default()) {}
  void Sleep(std::chrono::nanoseconds) override {}
  base::Error RemoveFile(const std::string& path) override {
    if (fail_remove) return base::Error::New("remove " + path + ": injected failure");
    return target()->RemoveFile(path);
  }
  base::Error ReadFile(const std::string& path, std::string* contents, bool* exists) override {
    if (before_read) before_read();
    base::Error err = target()->ReadFile(path, contents, exists);
    if (after_read) after_read(*contents);
    return err;
  }
  base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                              mode_t mode) override {
    if (fail_write) return base::Error::New("write " + path + ": injected failure");
    return target()->WriteFileAtomic(path, data, mode);
  }
  bool fail_remove = false;
  bool fail_write = false;
  // Called on the reading thread.
  std::function<void()> before_read;
  std::function<void(const std::string& contents)> after_read;
};

// Every test runs in a fresh working directory (the resume state file lives
// there) with fast upload retries.
class EgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = base::PathFromUTF8(testing_support::MakeTempDir("egress-run"));
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    base::SetEnv(&env_);
    KeepRFID = false;
  }
  void TearDown() override {
    base::SetEnv(nullptr);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    KeepRFID = false;
  }

  static std::shared_ptr<source::Pool> OpenPool(const std::string& schema) {
    std::shared_ptr<source::Pool> pool;
    base::Error err = source::Pool::Open(testing_support::MySQL8Connection(schema), &pool);
    EXPECT_TRUE(err.ok()) << err.message();
    return pool;
  }

  static std::string StateFile() {
    std::string text;
    base::Env::Default()->ReadFile(state::stateFile, &text);
    return text;
  }

  NoSleepEnv env_;
  fs::path old_cwd_, dir_;
};

// Steps that do nothing but record what the run asked of them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;  // step names in call order
  std::vector<std::pair<std::string, int64_t>> extracted;
  std::vector<cloud::EarlierTableParts> earlier;
  std::string published_sql, finished_sql;

  void Note(const std::string& step) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(step);
  }
};

// What a run reported to its progress sink.
class ProgressLog : public base::Progress {
 public:
  void RunPlanned(const std::vector<Table>& tables, int skipped_tables) override {
    std::lock_guard<std::mutex> l(mu);
    for (const Table& t : tables) planned.push_back(fmt::format("{} {}", t.name, t.first_part));
    skipped = skipped_tables;
  }
  std::mutex mu;
  std::vector<std::string> planned;
  int skipped = -1;
};

std::shared_ptr<source::Tables> Table(const std::string& name);

// Tables t0, t1, ... t(n-1).
source::TableList Numbered(int n) {
  source::TableList list;
  for (int i = 0; i < n; i++) list.push_back(Table(fmt::format("t{}", i)));
  return list;
}

std::shared_ptr<source::Tables> Table(const std::string& name) {
  auto t = std::make_shared<source::Tables>();
  t->Name = name;
  t->Limit = 1000;
  t->Create =
      "drop table if exists `" + name + "`; CREATE TABLE IF NOT EXISTS `" + name + "` (id int)";
  return t;
}

ExportSteps FakeSteps(Recorder* r, source::TableList list) {
  ExportSteps s;
  s.start = [r] {
    r->Note("start");
    return base::Error();
  };
  s.alter = [r] {
    r->Note("alter");
    return base::Error();
  };
  s.tables = [r, list](source::Pool&, source::TableList* out) {
    r->Note("tables");
    *out = list;
    return base::Error();
  };
  // Records the table as done, as the real extraction does at its end.
  s.extract = [r](RunContext&, const source::Tables& t, int64_t iteration) {
    {
      std::lock_guard<std::mutex> l(r->mu);
      r->extracted.emplace_back(t.Name, iteration);
    }
    (void)state::Save(t.Name, iteration, true);
    return base::Error();
  };
  s.procedures = [r](source::Pool&, source::ProcedureList*) {
    r->Note("procedures");
    return base::Error();
  };
  s.stamp = [r](source::Pool&, std::string_view, cloud::ManifestMigrationStamp* stamp) {
    r->Note("stamp");
    stamp->Laravel = {"m", 1, true};
    stamp->Quorvel = cloud::QuorvelMigrationStamp{"quorvel_migrations", 1, true};
    return base::Error();
  };
  s.publish = [r](const cloud::UploadContext&, std::string_view sql,
                  const cloud::ManifestMigrationStamp&,
                  const std::vector<cloud::EarlierTableParts>& earlier) {
    r->Note("publish");
    r->published_sql = sql;
    r->earlier = earlier;
    return base::Error();
  };
  s.finish = [r](std::string_view sql) {
    r->Note("finish");
    r->finished_sql = sql;
    return base::Error();
  };
  return s;
}

TEST_F(EgressTest, DecidesEveryTableByPolicyRFIDRuleAndState) {
  for (bool dk : {false, true}) {
    SCOPED_TRACE(dk ? "dk schema" : "tenant schema");
    fs::remove(state::stateFile);
    std::string schema = CreateSchema(dk ? "dk_egress" : "egress");
    ASSERT_TRUE(state::Save("kvt_done", 3, true).ok());
    ASSERT_TRUE(state::Save("kvt_resumed", 2, false).ok());
    ASSERT_TRUE(state::Save("kvt_skipped", -1, true).ok());
    Recorder r;
    source::TableList list = {
        Table("sessions"),       Table("migrations"),  Table("kvt_rfid_users"),
        Table("KVT_RFID_USERS"), Table("kvt_done"),    Table("kvt_resumed"),
        Table("kvt_new"),        Table("kvt_skipped"), Table("OAUTH_TOKENS")};
    ProgressLog progress;
    base::Error err = egressWith(FakeSteps(&r, list), OpenPool(schema), progress);
    ASSERT_TRUE(err.ok()) << err.message();
    // The plan, in the catalogue's order, before any table started.
    std::vector<std::string> planned = {"KVT_RFID_USERS 0", "kvt_resumed 2", "kvt_new 0"};
    if (dk) planned.insert(planned.begin(), "migrations 0");
    EXPECT_EQ(progress.planned, planned);
    EXPECT_EQ(progress.skipped, dk ? 5 : 6);

    std::set<std::pair<std::string, int64_t>> extracted(r.extracted.begin(), r.extracted.end());
    std::set<std::pair<std::string, int64_t>> want = {
        {"KVT_RFID_USERS", 0}, {"kvt_resumed", 2}, {"kvt_new", 0}};
    if (dk) want.insert({"migrations", 0});
    EXPECT_EQ(extracted, want);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"start", "alter", "tables", "procedures", "stamp",
                                                 "publish", "finish"}));
    // The parts earlier runs uploaded and this one does not redo.
    ASSERT_EQ(r.earlier.size(), 2u);
    EXPECT_EQ(r.earlier[0].Table, "kvt_done");
    EXPECT_EQ(r.earlier[0].Parts, 3);
    EXPECT_EQ(r.earlier[1].Table, "kvt_resumed");
    EXPECT_EQ(r.earlier[1].Parts, 2);
    // The schema script covers the whole catalogue, skipped tables included,
    // and is what both the publication and the finish notice get.
    for (const auto& t : list) EXPECT_NE(r.finished_sql.find(t->Create), std::string::npos);
    EXPECT_EQ(r.published_sql, r.finished_sql);
    EXPECT_FALSE(fs::exists(state::stateFile));
  }
}

TEST_F(EgressTest, RecordsSkippedTablesAsCompleted) {
  std::string schema = CreateSchema("egress");
  Recorder r;
  ExportSteps steps = FakeSteps(&r, {Table("sessions"), Table("kvt_rfid_users"), Table("t")});
  std::string state_at_finish;
  steps.finish = [&](std::string_view) {
    state_at_finish = StateFile();
    return base::Error();
  };
  ASSERT_TRUE(egressWith(steps, OpenPool(schema)).ok());
  EXPECT_EQ(state_at_finish,
            "[{\"table\":\"sessions\",\"iteration\":-1,\"completed\":true},"
            "{\"table\":\"kvt_rfid_users\",\"iteration\":-1,\"completed\":true},"
            "{\"table\":\"t\",\"iteration\":0,\"completed\":true}]");
}

TEST_F(EgressTest, KeepRFIDExportsTheRFIDUsersTable) {
  std::string schema = CreateSchema("egress");
  KeepRFID = true;
  Recorder r;
  base::Error err = egressWith(FakeSteps(&r, {Table("kvt_rfid_users")}), OpenPool(schema));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(r.extracted, (std::vector<std::pair<std::string, int64_t>>{{"kvt_rfid_users", 0}}));
}

TEST_F(EgressTest, RFIDSkipRecordFailureIsLoggedAndTheRunGoesOn) {
  std::string schema = CreateSchema("egress");
  Recorder r;
  env_.fail_write = true;
  base::LogCapture log;
  base::Error err =
      egressWith(FakeSteps(&r, {Table("kvt_rfid_users"), Table("t")}), OpenPool(schema));
  EXPECT_NE(log.text().find("ERROR unable to save state for table: kvt_rfid_users, write "
                            "migration_state.json: injected failure"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(r.extracted, (std::vector<std::pair<std::string, int64_t>>{{"t", 0}}));
  // Nothing was ever written, so there is no state file to remove.
  EXPECT_TRUE(err.message().starts_with("failed to clear migration state: ")) << err.message();
}

TEST_F(EgressTest, FailingStepEndsTheRun) {
  std::string schema = CreateSchema("egress");
  base::Error injected = base::Error::New("injected");
  struct Case {
    const char* step;
    std::vector<std::string> calls;  // what ran, the failing step included
  } cases[] = {
      {"start", {"start"}},
      {"alter", {"start", "alter"}},
      {"tables", {"start", "alter", "tables"}},
      {"procedures", {"start", "alter", "tables", "procedures"}},
      {"stamp", {"start", "alter", "tables", "procedures", "stamp"}},
      {"publish", {"start", "alter", "tables", "procedures", "stamp", "publish"}},
      {"finish", {"start", "alter", "tables", "procedures", "stamp", "publish", "finish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove(state::stateFile);
    Recorder r;
    ExportSteps steps = FakeSteps(&r, {Table("t")});
    std::string step = c.step;
    auto fail = [&r, step, injected] {
      r.Note(step);
      return injected;
    };
    if (step == "start") steps.start = fail;
    if (step == "alter") steps.alter = fail;
    if (step == "tables")
      steps.tables = [fail](source::Pool&, source::TableList*) { return fail(); };
    if (step == "procedures")
      steps.procedures = [fail](source::Pool&, source::ProcedureList*) { return fail(); };
    if (step == "stamp") {
      steps.stamp = [fail](source::Pool&, std::string_view, cloud::ManifestMigrationStamp*) {
        return fail();
      };
    }
    if (step == "publish") {
      steps.publish = [fail](const cloud::UploadContext&, std::string_view,
                             const cloud::ManifestMigrationStamp&,
                             const std::vector<cloud::EarlierTableParts>&) { return fail(); };
    }
    if (step == "finish") steps.finish = [fail](std::string_view) { return fail(); };

    base::Error err = egressWith(steps, OpenPool(schema));
    EXPECT_TRUE(err.Is(injected));
    EXPECT_EQ(err.message(), "injected");
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.extracted.size(), c.calls.size() > 3 ? 1u : 0u);
  }
}

TEST_F(EgressTest, StateFileFailures) {
  std::string schema = CreateSchema("egress");
  {
    Recorder r;
    ASSERT_TRUE(env_.WriteFileAtomic(state::stateFile, "[{\"table\":", 0644).ok());
    base::Error err = egressWith(FakeSteps(&r, {Table("t")}), OpenPool(schema));
    EXPECT_TRUE(err.message().starts_with("failed to load migration state: ")) << err.message();
    EXPECT_TRUE(r.extracted.empty());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"start", "alter", "tables"}));
  }
  {
    fs::remove(state::stateFile);
    Recorder r;
    env_.fail_remove = true;
    base::Error err = egressWith(FakeSteps(&r, {Table("sessions")}), OpenPool(schema));
    EXPECT_EQ(err.message(),
              "failed to clear migration state: remove "
              "migration_state.json: injected failure");
    // After the finish notice: the front end reports the failure after it.
    EXPECT_EQ(r.calls.back(), "finish");
  }
}

// Every table is decided before the first one starts: a state file that
// breaks between two reads fails the run before any table worker runs.
TEST_F(EgressTest, LoadFailureStartsNoTable) {
  std::string schema = CreateSchema("egress");
  Recorder r;
  ExportSteps steps = FakeSteps(&r, {Table("t0"), Table("t1")});
  int reads = 0;
  env_.before_read = [&] {
    if (++reads == 2) (void)env_.target()->WriteFileAtomic(state::stateFile, "garbage", 0644);
  };
  base::Error err = egressWith(steps, OpenPool(schema));
  env_.before_read = nullptr;
  EXPECT_TRUE(err.message().starts_with("failed to load migration state: ")) << err.message();
  EXPECT_TRUE(r.extracted.empty());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start", "alter", "tables"}));
}

TEST_F(EgressTest, CurrentSchemaMustBeSelected) {
  Recorder r;
  base::Error err = egressWith(FakeSteps(&r, {Table("t")}), OpenPool(""));
  EXPECT_TRUE(err.message().starts_with("manifest: read current database: ")) << err.message();
  EXPECT_TRUE(r.extracted.empty());
}

TEST_F(EgressTest, FailingTableStopsOnlyItself) {
  std::string schema = CreateSchema("egress");
  Recorder r;
  source::TableList list = Numbered(8);
  ExportSteps steps = FakeSteps(&r, list);
  base::Error first = base::Error::New("t2 broke");
  steps.extract = [&](RunContext&, const source::Tables& t, int64_t iteration) {
    {
      std::lock_guard<std::mutex> l(r.mu);
      r.extracted.emplace_back(t.Name, iteration);
    }
    if (t.Name == "t2") return first;
    return base::Error();
  };
  base::Error err = egressWith(steps, OpenPool(schema));
  EXPECT_EQ(err.message(), "an error occurred while migrating: t2 broke");
  EXPECT_TRUE(err.Is(first));
  EXPECT_EQ(r.extracted.size(), list.size());  // later tables still ran
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start", "alter", "tables"}));
}

TEST_F(EgressTest, AtMostFiftyTableWorkersAtOnce) {
  std::string schema = CreateSchema("egress");
  Recorder r;
  source::TableList list = Numbered(kMaxTableWorkers + 15);
  ExportSteps steps = FakeSteps(&r, list);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool full = false;
  // The first workers hold their tables until 50 run at once. The 50th then
  // gives a dispatch that does not wait for a free unit a moment to start a
  // 51st (a correct one never does, so the moment only bounds how long a
  // fault may take to show) before all go on.
  steps.extract = [&](RunContext&, const source::Tables& t, int64_t) {
    (void)state::Save(t.Name, 0, true);
    std::unique_lock<std::mutex> l(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    if (running == kMaxTableWorkers && !full) {
      cv.wait_for(l, std::chrono::milliseconds(300), [&] { return running > kMaxTableWorkers; });
      full = true;
      cv.notify_all();
    }
    cv.wait(l, [&] { return full; });
    --running;
    ++done;
    return base::Error();
  };
  base::Error err = egressWith(steps, OpenPool(schema));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(peak, kMaxTableWorkers);
  EXPECT_EQ(done, static_cast<int>(list.size()));
}

// A stop reaches every table: the running ones end, the queued ones never
// start, and the run returns the stop's reason once every thread is gone,
// with the state file as the tables left it.
TEST_F(EgressTest, StopEndsTheRunOnceEveryThreadHasEnded) {
  std::string schema = CreateSchema("egress");
  Recorder r;
  source::TableList list = Numbered(kMaxTableWorkers + 10);
  ExportSteps steps = FakeSteps(&r, list);
  base::Error interrupted = base::Error::New("interrupted");
  std::atomic<int> started{0};
  steps.extract = [&](RunContext& run, const source::Tables& t, int64_t) {
    ++started;
    if (t.Name == "t0") {
      (void)state::Save(t.Name, 0, false);  // a part recorded before the stop
      StopExport(interrupted);
      return run.stop.reason();
    }
    // The others wait for the stop, as a table reading its rows would.
    std::mutex mu;
    std::condition_variable cv;
    base::StopCallback wake(run.stop, [&] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return run.stop.stopped(); });
    return run.stop.reason();
  };
  const int threads = testing_support::ThreadCount();
  base::Error err = egressWith(steps, OpenPool(schema));
  EXPECT_TRUE(err.Is(interrupted)) << err.message();
  EXPECT_LE(started.load(), kMaxTableWorkers);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start", "alter", "tables"}));
  EXPECT_EQ(StateFile(), "[{\"table\":\"t0\",\"iteration\":0,\"completed\":false}]");
  EXPECT_EQ(testing_support::ThreadCount(), threads);
  // Without a run, a stop reaches nothing.
  StopExport(interrupted);
}

// --- Against the whole test stack: MySQL, the local S3, the gateway. ---

struct Object {
  std::string key;
  int64_t size;
  bool operator<(const Object& o) const { return key < o.key; }
  bool operator==(const Object& o) const = default;
};

class StackEgressTest : public EgressTest {
 protected:
  void SetUp() override {
    EgressTest::SetUp();
    ASSERT_TRUE(cloud::testing::UseTestGateway());
    testing_support::SetVariable("AWS_ENDPOINT_URL_S3",
                                 StackSetting("EGRESS_TEST_S3_ENDPOINT").c_str());
    site_ = cloud::testing::UniqueSite("egr");
    cloud::URI uri = cloud::testing::NewURI(cloud::testing::InstanceURL(site_),
                                            std::string(cloud::testing::kTestKey));
    ASSERT_TRUE(uri.Verify());
    bucket_ = cloud::Creds().Bucket;
    cloud::S3Options options;
    options.access_key_id = cloud::Creds().AccessID;
    options.secret_access_key = cloud::Creds().Secret;
    options.session_token = cloud::Creds().SessionToken;
    options.region = cloud::Creds().Region;
    ASSERT_TRUE(cloud::S3Client::New(options, &s3_).ok());
  }

  std::vector<Object> Objects(const std::string& prefix) {
    std::vector<cloud::S3Client::ObjectInfo> infos;
    base::Error err = testing_support::ListObjectsV2(*s3_, bucket_, prefix, &infos);
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<Object> out;
    for (const auto& i : infos) out.push_back({i.key, i.size});
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Get(const std::string& key) {
    std::string body;
    base::Error err = testing_support::ReadObject(*s3_, bucket_, key, &body);
    EXPECT_TRUE(err.ok()) << key << ": " << err.message();
    return body;
  }
  // The CSV parts the manifest lists, as objects.
  std::vector<Object> ManifestMembers(const nlohmann::json& manifest) {
    std::vector<Object> out;
    for (const auto& m : manifest["schemas"][0].value("members", nlohmann::json::array())) {
      out.push_back({m["key"].get<std::string>(), m.value("byte_size", int64_t{0})});
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string site_, bucket_;
  std::shared_ptr<cloud::S3Client> s3_;
};

TEST_F(StackEgressTest, ExportsProductSchema) {
  std::string schema = CreateSchema("deskfleet", "tests/fixtures/product/deskfleet.sql");
  source::SetDB(OpenPool(schema));
  base::Error err = Egress(base::NoProgress());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fs::exists(state::stateFile));

  std::string prefix = site_ + "/" + schema + "/";
  std::vector<Object> parts;
  std::set<std::string> tables_with_parts;
  for (const Object& o : Objects(prefix)) {
    if (!o.key.ends_with(".csv")) continue;
    parts.push_back(o);
    std::string file = o.key.substr(prefix.size());
    tables_with_parts.insert(file.substr(0, file.rfind('_')));
  }
  for (const char* excluded :
       {"sessions", "failed_jobs", "oauth_access_tokens", "kv_ms_users_cache", "license", "tenants",
        "event_cache", "kvt_notification_checks", "migrations", "quorvel_migrations",
        "kvt_rfid_users"}) {
    EXPECT_FALSE(tables_with_parts.contains(excluded)) << excluded;
  }
  for (const char* exported : {"kvt_printers", "kvt_users", "kvt_accounts", "kvt_tree"}) {
    EXPECT_TRUE(tables_with_parts.contains(exported)) << exported;
  }
  // 2500 printers in batches of 1000.
  std::string printers;
  for (int i = 0; i < 3; i++) printers += Get(fmt::format("{}kvt_printers_{}.csv", prefix, i));
  EXPECT_EQ(std::count(printers.begin(), printers.end(), '\n'), 2500);

  nlohmann::json manifest = nlohmann::json::parse(Get(site_ + "/manifest.json"));
  EXPECT_EQ(ManifestMembers(manifest), parts);
  const auto& entry = manifest["schemas"][0];
  EXPECT_EQ(entry["schema"], schema);
  EXPECT_EQ(entry["schema_profile"], "tenant");
  EXPECT_EQ(entry["laravel_migrations_latest"], "2024_06_01_120000_create_kvt_upload_fragments");
  EXPECT_EQ(entry["laravel_migrations_batch"], 3);
  EXPECT_EQ(entry["quorvel_state"]["max_version"], 20240602);

  // The finish notice carries the schema script stored as schema.sql.
  std::vector<cloud::testing::GatewayCall> calls;
  ASSERT_TRUE(cloud::testing::GatewayEmulator().Calls(site_, &calls).ok());
  std::vector<std::string> notices;
  for (const auto& c : calls) {
    if (c.route != "auth") notices.push_back(c.route);
  }
  EXPECT_EQ(notices, (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(calls.back().body, Get(prefix + "schema.sql"));
}

TEST_F(StackEgressTest, FailedTableResumesAndTheManifestListsEveryPart) {
  std::string schema = CreateSchema("deskfleet", "tests/fixtures/product/deskfleet.sql");
  source::SetDB(OpenPool(schema));
  cloud::Credentials creds = cloud::Creds();
  cloud::Loader real = cloud::S3();

  // First run: part 2 of the printers cannot be stored.
  cloud::Install(creds,
                 cloud::Loader{real.Bucket,
                               std::make_shared<testing_support::RefuseKeyUploader>(
                                   real.Uploader, "/kvt_printers_2.csv", "injected put failure")});
  base::Error err = Egress(base::NoProgress());
  EXPECT_TRUE(err.message().starts_with("an error occurred while migrating: ")) << err.message();
  EXPECT_NE(err.message().find("kvt_printers"), std::string::npos) << err.message();
  int64_t iteration = 0;
  bool completed = true;
  ASSERT_TRUE(state::Load("kvt_printers", &iteration, &completed).ok());
  EXPECT_EQ(iteration, 1);
  EXPECT_FALSE(completed);
  ASSERT_TRUE(state::Load("kvt_users", &iteration, &completed).ok());
  EXPECT_TRUE(completed);  // the others ran to their end
  EXPECT_TRUE(Objects(site_ + "/manifest.json").empty());

  // Second run with the fault gone: only the printers are exported again.
  cloud::Install(creds, real);
  err = Egress(base::NoProgress());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fs::exists(state::stateFile));
  std::vector<Object> parts;
  for (const Object& o : Objects(site_ + "/" + schema + "/")) {
    if (o.key.ends_with(".csv")) parts.push_back(o);
  }
  nlohmann::json manifest = nlohmann::json::parse(Get(site_ + "/manifest.json"));
  EXPECT_EQ(ManifestMembers(manifest), parts);
}

// The WARN lines of |log|, sorted, each time in them as TIME.
std::vector<std::string> Warnings(const base::LogCapture& log) {
  std::vector<std::string> warned;
  const std::regex time("20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  for (const std::string& line : log.lines()) {
    if (line.starts_with("WARN ")) warned.push_back(std::regex_replace(line, time, "TIME"));
  }
  std::sort(warned.begin(), warned.end());
  return warned;
}

// Write times are kept to the second: writes made after this come in a later
// one than those before.
void WaitForTheNextSecond() {
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Calls a function with each table that has ended, on the engine's thread,
// as the table's TableCompleted event comes.
class OnTableCompleted : public base::Progress {
 public:
  explicit OnTableCompleted(std::function<void(const std::string& table)> f) : f_(std::move(f)) {}
  void TableCompleted(const std::string& table) override { f_(table); }

 private:
  std::function<void(const std::string&)> f_;
};

// Batches of 100 rows, so that a table of a few hundred has a few parts.
// The table |failing| fails at once with "injected".
ExportSteps SmallBatches(const std::string& failing = "") {
  ExportSteps steps = ExportSteps::Real();
  steps.tables = [](source::Pool& db, source::TableList* out) {
    base::Error err = source::tables(db, out);
    for (auto& t : *out) t->Limit = 100;
    return err;
  };
  steps.extract = [failing](RunContext& run, const source::Tables& table, int64_t iteration) {
    if (table.Name == failing) return base::Error::New("injected");
    return extractWithResume(run, table, iteration);
  };
  return steps;
}

// Writes by others while the tables are exported, each found by the check
// that can see it: a row added behind the reading and a row changed after it
// was exported (the write time), a row added beyond the last key of a MEMORY
// table, which keeps no write time, after that table ended (its key, once
// every table has ended). Untouched tables go unnamed,
// as do those the run's own fix-ups changed. The tables named are left to be
// exported again by the next run, also when the run fails.
TEST_F(StackEgressTest, TablesWrittenDuringTheExportAreNamedOnce) {
  std::string schema = CreateSchema("egress", "tests/fixtures/e2e/minimal.sql");
  source::SetDB(OpenPool(schema));
  std::shared_ptr<source::Pool> writer = OpenPool(schema);
  ASSERT_TRUE(writer
                  ->Exec("create table seq (n int primary key);"
                         "insert into seq with recursive s(n) as (select 10 union all select n + 1 "
                         "from s where n < 309) select n from s;"
                         "create table behind (id int primary key, v int);"
                         "create table changed (id int primary key, v int);"
                         "create table quiet (id int primary key, v int);"
                         "create table quiet_nokey (v int);"
                         "create table later (id int primary key) engine = memory;"
                         "insert into behind select n, n from seq;"
                         "insert into changed select n, n from seq;"
                         "insert into quiet select n, n from seq;"
                         "insert into quiet_nokey select n from seq;"
                         "insert into later select n from seq;"
                         // What the fix-ups change, before any table begins.
                         "drop table kvt_ad_objects;"
                         "create table kvt_ad_objects (id int primary key, ad_email varchar(255))"
                         " character set latin1;"
                         "insert into kvt_ad_objects select n, 'a@b.c' from seq;"
                         "insert into kvt_driver_packages (hash) select sha2(n, 256) from seq;")
                  .ok());
  // The writes below come in a later second than the fixture's.
  WaitForTheNextSecond();

  // Runs the writes on the engine's threads, as its events come, so that
  // they land where they should.
  class Writer : public base::Progress {
   public:
    explicit Writer(source::Pool& db) : db_(db) {}
    void PartRecorded(const std::string& table, int64_t part, int64_t, int64_t) override {
      if (table == "behind" && part == 0) {
        Write("insert into behind values (1, 1)");
        // A table whose export takes five seconds or more is checked at its
        // end.
        std::this_thread::sleep_for(std::chrono::milliseconds(5100));
      }
      if (table == "changed" && part == 2) Write("update changed set v = -1 where id = 10");
    }
    void TableCompleted(const std::string& table) override {
      if (table == "later") Write("insert into later values (1000)");
      std::lock_guard lock(mu);
      events.push_back(table + " completed");
    }
    void TableWritten(const std::string& table) override {
      std::lock_guard lock(mu);
      events.push_back(table + " written");
    }
    std::mutex mu;
    std::vector<std::string> events;

   private:
    void Write(const std::string& sql) { EXPECT_TRUE(db_.Exec(sql).ok()) << sql; }
    source::Pool& db_;
  } progress(*writer);

  // Three parts each; one table fails, so that the run fails and its state
  // file stays.
  ExportSteps steps = SmallBatches("quiet_nokey");
  base::LogCapture log;
  base::Error err = egressWith(steps, source::DB(), progress);
  ASSERT_EQ(err.message(), "an error occurred while migrating: injected");

  EXPECT_EQ(Warnings(log), (std::vector<std::string>{
                               "WARN " + WriteWatch::WrittenMessage("behind", "TIME"),
                               "WARN " + WriteWatch::WrittenMessage("changed", "TIME"),
                               "WARN " + WriteWatch::WrittenMessage("later", ""),
                           }))
      << log.text();
  // Found at the table's end (a table that took five seconds or more), or
  // only once every table had ended.
  auto at = [&](const std::string& event) {
    return std::find(progress.events.begin(), progress.events.end(), event) -
           progress.events.begin();
  };
  EXPECT_LT(at("behind written"), at("behind completed"));
  EXPECT_LT(at("later completed"), at("later written"));
  // The next run exports the written tables again and skips the others.
  const std::set<std::string> written = {"behind", "changed", "later"};
  for (const char* table : {"behind", "changed", "later", "quiet"}) {
    int64_t iteration = -2;
    bool completed = false;
    ASSERT_TRUE(state::Load(table, &iteration, &completed).ok());
    EXPECT_EQ(completed, !written.contains(table)) << table;
    if (written.contains(table)) {
      EXPECT_EQ(iteration, 0) << table;
    }
  }
}

// A run stopped after a table ended, before the check once every table has
// ended, records the table's last part, not its completion: the next run
// exports that part again and checks the table from the second its export
// first began, so that a write to its part 0 in between is named. Without
// the record of that second, the next run says that it cannot tell.
TEST_F(StackEgressTest, TablesEndedBeforeAStopAreCheckedByTheNextRun) {
  struct Case {
    std::string name;
    bool began_kept;
    std::string warning;
  } cases[] = {
      {"the start on record", true, WriteWatch::WrittenMessage("short", "TIME")},
      {"the start lost", false,
       WriteWatch::CannotTellMessage(
           "short",
           "part 0 was exported by an earlier run, and migration_began.json is missing; writes "
           "are watched from this run's start on")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string schema = CreateSchema("egress", "tests/fixtures/e2e/minimal.sql");
    source::SetDB(OpenPool(schema));
    std::shared_ptr<source::Pool> writer = OpenPool(schema);
    ASSERT_TRUE(writer
                    ->Exec("create table short (id int primary key, v int);"
                           "insert into short with recursive s(n) as (select 1 union all "
                           "select n + 1 from s where n < 150) select n, n from s;")
                    .ok());
    WaitForTheNextSecond();
    // Once the table has ended the application changes a row of its part
    // 0, and the operator stops the run.
    OnTableCompleted progress([&writer](const std::string& table) {
      if (table != "short") return;
      EXPECT_TRUE(writer->Exec("update short set v = -1 where id = 1").ok());
      StopExport(base::Error::New("interrupted"));
    });
    base::Error err;
    {
      base::LogCapture log;
      err = egressWith(SmallBatches(), source::DB(), progress);
      EXPECT_EQ(Warnings(log), std::vector<std::string>()) << log.text();
    }
    ASSERT_EQ(err.message(), "interrupted");
    int64_t iteration = -2;
    bool completed = true;
    ASSERT_TRUE(state::Load("short", &iteration, &completed).ok());
    EXPECT_EQ(iteration, 1);
    EXPECT_FALSE(completed);
    ASSERT_TRUE(fs::exists(state::beganFile));
    if (!c.began_kept) fs::remove(state::beganFile);

    base::LogCapture log;
    err = egressWith(SmallBatches(), source::DB(), base::NoProgress());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Warnings(log), std::vector<std::string>{"WARN " + c.warning}) << log.text();
    EXPECT_FALSE(fs::exists(state::stateFile));
    EXPECT_FALSE(fs::exists(state::beganFile));
  }
}

// Where the write time cannot tell, the check once every table has ended
// looks for rows beyond the last key, on sessions set up as the batch
// sessions are (a key ending on a zero date is looked up as it was read); a
// look-up that fails costs its own table's check, and says so, while the
// others on its connection go on. A write time known before a table began
// and gone at the end gets a WARN line of its own. Tables cleared are
// recorded as completed, the others not.
TEST_F(StackEgressTest, TheLastCheckSaysWhereItCannotTell) {
  std::string schema = CreateSchema("egress", "tests/fixtures/e2e/minimal.sql");
  source::SetDB(OpenPool(schema));
  // Every connection is a new session, with the server's own sql_mode.
  source::DB()->SetMaxIdle(0);
  std::shared_ptr<source::Pool> writer = OpenPool(schema);
  // The look-ups are shared out over four connections in the order of the
  // tables' names: m1_gone's and m5_later's share one.
  ASSERT_TRUE(writer
                  ->Exec("set session sql_mode = '';"
                         "create table m1_gone (id int primary key) engine = memory;"
                         "create table m2_quiet (id int primary key) engine = memory;"
                         "create table m3_quiet (id int primary key) engine = memory;"
                         "create table m4_zero_date (id int, d date, primary key (id, d)) "
                         "engine = memory;"
                         "create table m5_later (id int primary key) engine = memory;"
                         "create table truncated (id int primary key);"
                         "insert into m1_gone values (1), (2);"
                         "insert into m2_quiet values (1), (2);"
                         "insert into m3_quiet values (1), (2);"
                         "insert into m4_zero_date values (1, '2024-01-01'), (2, '0000-00-00');"
                         "insert into m5_later values (1), (2);"
                         "insert into truncated values (1), (2);")
                  .ok());
  WaitForTheNextSecond();
  const std::map<std::string, std::string> writes = {
      {"m1_gone", "drop table m1_gone"},
      {"m5_later", "insert into m5_later values (3)"},
      {"truncated", "truncate table truncated"},
  };
  OnTableCompleted progress([&](const std::string& table) {
    if (auto w = writes.find(table); w != writes.end()) {
      EXPECT_TRUE(writer->Exec(w->second).ok()) << w->second;
    }
  });
  // One table fails, so that the run fails and its state file stays.
  ExportSteps steps = SmallBatches("kvt_users");
  base::LogCapture log;
  base::Error err = egressWith(steps, source::DB(), progress);
  ASSERT_EQ(err.message(), "an error occurred while migrating: injected");
  EXPECT_EQ(Warnings(log),
            (std::vector<std::string>{
                "WARN " + WriteWatch::CannotTellMessage(
                              "m1_gone",
                              "the look-up of rows beyond the last one exported failed: Error "
                              "1146 (42S02): Table '" +
                                  schema + ".m1_gone' doesn't exist"),
                "WARN " + WriteWatch::CannotTellMessage(
                              "truncated",
                              "the database server has lost its write time since its export "
                              "began (TRUNCATE and OPTIMIZE TABLE clear it, and so does the "
                              "server when it restarts or drops the table from its table "
                              "definition cache), and it has no rows beyond the last one "
                              "exported"),
                "WARN " + WriteWatch::WrittenMessage("m5_later", ""),
            }))
      << log.text();
  struct Record {
    int64_t iteration;
    bool completed;
    bool operator==(const Record&) const = default;
  };
  const std::map<std::string, Record> want = {
      {"m1_gone", {0, false}},     {"m2_quiet", {1, true}},  {"m3_quiet", {1, true}},
      {"m4_zero_date", {1, true}}, {"m5_later", {0, false}}, {"truncated", {1, true}},
  };
  for (const auto& [table, record] : want) {
    Record got{-2, false};
    ASSERT_TRUE(state::Load(table, &got.iteration, &got.completed).ok());
    EXPECT_EQ(got, record) << table << ": " << got.iteration << ", " << got.completed;
  }
}

}  // namespace
}  // namespace exporter
