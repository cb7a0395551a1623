// Whole exports by the real binary against the test stack: MySQL as the
// source, s3rver as the bucket, the gateway emulator as the cloud. Each test
// uses a site of its own (its objects live under SITE/) and a fresh working
// directory (its resume state file lives there).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/units.h"
#include "cloud/s3_client.h"
#include "connect_proxy.h"
#include "fake_s3.h"
#include "s3_test_client.h"
#include "source/pool.h"
#include "tcp_proxy.h"
#include "testing.h"

namespace {

using json = nlohmann::json;
using testing_support::ControlCall;
using testing_support::CreateSchema;
using testing_support::RunSQL;
using testing_support::SourcePath;
using testing_support::StackSetting;

struct RunResult {
  int status = -1;  // exit status; -1 when killed
  std::string log;  // standard error
};

// A call to the gateway emulator's control API.
std::string Control(const std::string& method, const std::string& path,
                    const std::string& body = "") {
  return ControlCall(method, StackSetting("EGRESS_TEST_GATEWAY_CONTROL") + path, body);
}

// Parses a fragment: records end in LF, fields are separated by commas, and
// quoted fields may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> ParseCSV(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false, in_quotes = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !quoted) {
      in_quotes = quoted = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      quoted = false;
    } else if (c == '\n') {
      record.push_back(field);
      records.push_back(record);
      record.clear();
      field.clear();
      quoted = false;
    } else {
      field += c;
    }
  }
  EXPECT_TRUE(field.empty() && record.empty()) << "fragment does not end with a line feed";
  return records;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::mt19937_64 rng(std::random_device{}());
    site_ = fmt::format("e2e{:08x}", static_cast<uint32_t>(rng()));
    work_ = std::filesystem::temp_directory_path() / ("egress-e2e-" + site_);
    std::filesystem::create_directories(work_);
    bucket_ = StackSetting("EGRESS_TEST_S3_BUCKET");
    cloud::S3Options options{"S3RVER", "S3RVER", "", "us-east-1",
                             StackSetting("EGRESS_TEST_S3_ENDPOINT")};
    ASSERT_TRUE(cloud::S3Client::New(options, &s3_).ok());
  }
  void TearDown() override { std::filesystem::remove_all(work_); }

  // Runs egress on |schema| with |extra| options, answering the outcome
  // screen. With |at| set, |act| is called with the process id once the log
  // contains |at|; by default it kills the process (SIGKILL).
  RunResult Run(
      const std::string& schema, std::vector<std::string> extra = {}, const std::string& at = "",
      const std::function<void(pid_t)>& act = [](pid_t pid) { kill(pid, SIGKILL); }) {
    std::vector<std::string> args = {EGRESS_BINARY,
                                     "-key",
                                     "test-key",
                                     "-site",
                                     "https://" + site_ + ".tolvane.com",
                                     "-server",
                                     StackSetting("EGRESS_TEST_MYSQL_HOST"),
                                     "-port",
                                     StackSetting("EGRESS_TEST_MYSQL_PORT"),
                                     "-username",
                                     StackSetting("EGRESS_TEST_MYSQL_USER"),
                                     "-password",
                                     StackSetting("EGRESS_TEST_MYSQL_PASSWORD"),
                                     "-database",
                                     schema};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string gateway = StackSetting("EGRESS_TEST_GATEWAY_ADDRESS");
    std::string ca = StackSetting("EGRESS_TEST_CA_FILE");
    std::string s3 = StackSetting("EGRESS_TEST_S3_ENDPOINT");

    // Standard input and error: two pipes, or one terminal for all three.
    int in[2], err[2];
    pid_t pid;
    if (terminal_) {
      struct winsize size = {};
      size.ws_row = 24;
      size.ws_col = 200;
      pid = forkpty(&err[0], nullptr, nullptr, &size);
      in[1] = dup(err[0]);
      if (pid == 0) {
        // The transcript holds the bytes written; the answer is not echoed.
        struct termios t;
        tcgetattr(STDIN_FILENO, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
      }
    } else {
      if (pipe(in) != 0 || pipe(err) != 0) std::abort();
      pid = fork();
      if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        close(in[1]);
        close(err[0]);
      }
    }
    if (pid == 0) {
      if (chdir(work_.c_str()) != 0) _exit(126);
      setenv("EGRESS_GATEWAY_ADDRESS", gateway.c_str(), 1);
      setenv("SSL_CERT_FILE", ca.c_str(), 1);
      setenv("AWS_ENDPOINT_URL_S3", s3.c_str(), 1);
      for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(EGRESS_BINARY, argv.data());
      _exit(127);
    }
    if (!terminal_) {
      close(in[0]);
      close(err[1]);
    }
    // The answer waits in the terminal's line buffer; typed once the echo is
    // off, so it never shows.
    for (int i = 0; terminal_ && i < 500; ++i) {
      struct termios t;
      if (tcgetattr(in[1], &t) == 0 && !(t.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)!write(in[1], "ok\n", 3);
    close(in[1]);
    RunResult r;
    char buf[4096];
    ssize_t n;
    bool acted = false;
    while ((n = read(err[0], buf, sizeof buf)) > 0) {
      r.log.append(buf, static_cast<size_t>(n));
      if (!at.empty() && !acted && r.log.find(at) != std::string::npos) {
        act(pid);
        acted = true;
      }
    }
    close(err[0]);
    int status;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
  }

  // The log files of the runs in the working directory, by name.
  std::vector<std::filesystem::path> LogFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(work_)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.starts_with("egress-") && name.ends_with(".log")) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The last receipt line of |table| in the newest log file ("" when none).
  std::string ReceiptLine(const std::string& table) {
    std::vector<std::filesystem::path> files = LogFiles();
    if (files.empty()) return "";
    std::ifstream in(files.back(), std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = kept.rfind(" INFO Receipt: " + table + ": ");
    if (at == std::string::npos) return "";
    return kept.substr(at + 1, kept.find('\n', at) - at - 1);
  }

  // Every object under SITE/, by key.
  std::map<std::string, int64_t> Objects() {
    std::vector<cloud::S3Client::ObjectInfo> objects;
    base::Error err = testing_support::ListObjectsV2(*s3_, bucket_, site_ + "/", &objects);
    EXPECT_TRUE(err.ok()) << err.message();
    std::map<std::string, int64_t> out;
    for (const auto& o : objects) out[o.key] = o.size;
    return out;
  }

  std::string Get(const std::string& key) {
    std::string body;
    base::Error err = testing_support::ReadObject(*s3_, bucket_, key, &body);
    EXPECT_TRUE(err.ok()) << key << ": " << err.message();
    return body;
  }

  // The CSV parts of |table| under |schema|, by part index.
  std::map<int, std::string> Parts(const std::string& schema, const std::string& table) {
    std::map<int, std::string> parts;
    std::string prefix = site_ + "/" + schema + "/" + table + "_";
    for (const auto& [key, size] : Objects()) {
      if (key.rfind(prefix, 0) != 0 || key.size() < prefix.size() + 5) continue;
      std::string index = key.substr(prefix.size(), key.size() - prefix.size() - 4);
      if (index.empty() || !std::all_of(index.begin(), index.end(), ::isdigit)) continue;
      parts[std::stoi(index)] = Get(key);
    }
    return parts;
  }

  // Every record of every part of |table|.
  std::vector<std::vector<std::string>> Records(const std::string& schema,
                                                const std::string& table) {
    std::vector<std::vector<std::string>> all;
    for (const auto& [index, body] : Parts(schema, table)) {
      auto records = ParseCSV(body);
      all.insert(all.end(), records.begin(), records.end());
    }
    return all;
  }

  json Calls() { return json::parse(Control("GET", "/sites/" + site_ + "/calls")); }
  std::vector<std::string> Routes() {
    std::vector<std::string> routes;
    for (const auto& c : Calls()) routes.push_back(c["route"]);
    return routes;
  }

  void InterruptAndRerun(int signo, int status, const std::string& name);

  bool StateFileExists() { return std::filesystem::exists(work_ / "migration_state.json"); }

  // Settings for the process that Run starts, over the stack's.
  std::map<std::string, std::string> env_;
  // Run on a terminal: standard input, output and error all on one
  // pseudo-terminal, whose output becomes the log.
  bool terminal_ = false;
  // The parts of |table| hold |rows| records, each once (by its first field).
  void ExpectEveryRowOnce(const std::string& schema, const std::string& table, size_t rows) {
    auto records = Records(schema, table);
    std::set<std::string> ids;
    for (const auto& r : records) ids.insert(r[0]);
    EXPECT_EQ(records.size(), rows) << table;
    EXPECT_EQ(ids.size(), rows) << table;
  }

  // The manifest lists exactly the CSV parts under SITE/, each with its size.
  void ExpectManifestListsTheBucket() {
    json manifest = json::parse(Get(site_ + "/manifest.json"));
    std::map<std::string, int64_t> listed, stored;
    for (const auto& m : manifest["schemas"][0]["members"]) {
      listed[m["key"]] = m.value("byte_size", int64_t{0});
    }
    for (const auto& [key, size] : Objects()) {
      if (key.ends_with(".csv")) stored[key] = size;
    }
    EXPECT_EQ(listed, stored);
  }

  std::string site_;
  std::filesystem::path work_;
  std::string bucket_;
  std::shared_ptr<cloud::S3Client> s3_;
};

// Runs the SQL file |fixture| (relative to the source tree) in |schema|.
void LoadFixture(const std::string& fixture, const std::string& schema) {
  std::ifstream in(SourcePath(fixture));
  ASSERT_TRUE(in) << fixture;
  std::stringstream ss;
  ss << in.rdbuf();
  RunSQL(ss.str(), schema);
}

// The version the source server reports, as egress logs it.
std::string ServerVersion() {
  std::string version = RunSQL("SELECT VERSION()");
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
    version.pop_back();
  }
  return version;
}

int64_t Count(const std::string& schema, const std::string& table) {
  return std::stoll(RunSQL(fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", schema, table)));
}

// The ids of the sessions in |schema| waiting for a table's metadata lock.
std::vector<std::string> WaitingForLock(source::Pool& pool, const std::string& schema) {
  std::vector<std::string> ids;
  source::Rows rows;
  if (pool.Query("SELECT id FROM information_schema.processlist "
                 "WHERE db = ? AND state = 'Waiting for table metadata lock'",
                 {schema}, &rows)
          .ok()) {
    while (rows.Next()) ids.emplace_back(*rows.Get(0));
  }
  rows.Close();
  return ids;
}

TEST_F(ExportTest, FullExportOfAProductLikeSchema) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/product/deskfleet.sql");
  RunResult run = Run(schema);
  ASSERT_EQ(run.status, 0) << run.log;

  // Exported tables: every row once, in parts that parse.
  for (const char* table :
       {"kvt_printers", "kvt_users", "kvt_print_jobs", "kvt_tree", "kvt_driver_package_fragments",
        "kvt_upload_fragments", "kvt_account_settings", "kvt_audit_log", "kvt_event_log",
        "kvt_notifications", "kvt_cost_centers"}) {
    auto records = Records(schema, table);
    EXPECT_EQ(static_cast<int64_t>(records.size()), Count(schema, table)) << table;
    if (std::string(table) == "kvt_event_log") continue;  // no key, duplicate rows
    std::set<std::string> first;
    for (const auto& r : records) first.insert(r.at(0));
    EXPECT_EQ(first.size(), records.size()) << table << ": a key appears twice";
  }
  // Batch sizes shape the parts: 1200 fragments in 500s, 2500 printers in 1000s.
  EXPECT_EQ(Parts(schema, "kvt_driver_package_fragments").size(), 3u);
  EXPECT_EQ(Parts(schema, "kvt_printers").size(), 3u);
  EXPECT_EQ(Parts(schema, "kvt_print_jobs").size(), 1u);

  // A few value forms, end to end.
  // Field |column| of the record whose first field is |id|; "(none)" when
  // there is no such record or field.
  auto field = [](const std::vector<std::vector<std::string>>& records, const std::string& id,
                  size_t column) -> std::string {
    for (const auto& r : records) {
      if (!r.empty() && r[0] == id) return column < r.size() ? r[column] : "(none)";
    }
    return "(none)";
  };
  const auto printers = Records(schema, "kvt_printers");
  EXPECT_EQ(field(printers, "1", 5), "18446744073709551615");
  EXPECT_EQ(field(printers, "2", 7), "1e+06");
  EXPECT_EQ(field(printers, "3", 8), "1970-01-01 00:00:01.000000");
  const auto users = Records(schema, "kvt_users");
  EXPECT_EQ(field(users, "42", 6), "42");  // zerofill lost
  // The first 16 bytes of sha2('user1', 256) as a UUID.
  EXPECT_EQ(field(users, "1", 1), "0a041b94-62ca-a4a3-1bac-3567e0b6e6fd");
  EXPECT_EQ(field(users, "4", 9), "NULL");
  EXPECT_EQ(field(users, "5", 9), "");
  // The server's own JSON text: keys reordered, spaces normalized.
  EXPECT_EQ(field(Records(schema, "kvt_notifications"), "1", 3),
            R"({"level": 0.05, "printer": 1})");
  // kvt_tree leaves st_line out.
  const auto tree = Records(schema, "kvt_tree");
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree[0].size(), 19u);

  // Left out: the policy's tables, and the RFID users without -rfid true.
  for (const char* table : {"sessions", "failed_jobs", "oauth_access_tokens", "kv_ms_users_cache",
                            "license", "migrations", "quorvel_migrations", "kvt_rfid_users"}) {
    EXPECT_TRUE(Parts(schema, table).empty()) << table;
  }

  // The schema script went to the bucket and to the gateway, identical.
  json calls = Calls();
  ASSERT_EQ(Routes(), (std::vector<std::string>{"auth", "start", "finish"}));
  std::string script = Get(site_ + "/" + schema + "/schema.sql");
  EXPECT_EQ(calls[2]["body"], script);
  EXPECT_NE(script.find("drop table if exists `kvt_rfid_users`;"), std::string::npos);
  EXPECT_NE(script.find("drop procedure if exists `kvp_printer_count`;"), std::string::npos);

  // The manifest lists exactly the parts in the bucket.
  json manifest = json::parse(Get(site_ + "/manifest.json"));
  EXPECT_EQ(manifest["site"], site_);
  const json& entry = manifest["schemas"][0];
  EXPECT_EQ(entry["schema"], schema);
  EXPECT_EQ(entry["schema_profile"], "tenant");
  EXPECT_EQ(entry["laravel_migrations_latest"], "2024_06_01_120000_create_kvt_upload_fragments");
  EXPECT_EQ(entry["laravel_migrations_batch"], 3);
  EXPECT_EQ(entry["quorvel_state"]["max_version"], 20240602);
  std::map<std::string, int64_t> listed, stored;
  for (const auto& m : entry["members"]) listed[m["key"]] = m["byte_size"];
  for (const auto& [key, size] : Objects()) {
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".csv") == 0) stored[key] = size;
  }
  EXPECT_EQ(listed, stored);

  EXPECT_FALSE(StateFileExists());
  // The log tells the story in order.
  size_t progress = run.log.find("INFO Export in progress...");
  size_t table_done = run.log.find("INFO Completed upload of table: kvt_printers");
  size_t elapsed = run.log.find("INFO Export completed in: ");
  size_t screen = run.log.find("Your data has been securely exported");
  EXPECT_LT(progress, table_done);
  EXPECT_LT(table_done, elapsed);
  EXPECT_LT(elapsed, screen);
  EXPECT_NE(screen, std::string::npos) << run.log;
}

// SIGINT or SIGTERM while a large part is being sent: the export stops
// through its stop path, the multipart upload in flight is aborted, the
// failure notice reaches the gateway, nothing is published, and the next run
// exports every row.
void ExportTest::InterruptAndRerun(int signo, int status, const std::string& name) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  RunSQL(
      "CREATE TABLE big_rows (id INT PRIMARY KEY, body LONGTEXT NOT NULL);"
      "INSERT INTO big_rows (id, body) SELECT n, REPEAT(CHAR(65 + n % 26), 1000000) FROM"
      " (WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 150)"
      " SELECT n FROM s) AS t;",
      schema);
  testing_support::FakeS3 fake;
  env_["AWS_ENDPOINT_URL_S3"] = fake.endpoint();
  std::thread stopper;
  RunResult first = Run(schema, {}, "Export in progress...", [&](pid_t pid) {
    stopper = std::thread([&fake, pid, signo] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (fake.Count("UploadPart") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      kill(pid, signo);
    });
  });
  stopper.join();
  const std::string reason = "an error occurred while migrating: interrupted by " + name;
  EXPECT_EQ(first.status, status) << first.log;
  EXPECT_NE(first.log.find(" ERROR " + reason), std::string::npos) << first.log;
  EXPECT_GE(fake.Count("CreateMultipartUpload"), 1);
  EXPECT_EQ(fake.OpenUploads(), 0);
  EXPECT_EQ(fake.Count("CompleteMultipartUpload"), 0) << "the part was complete before the stop";
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Routes().back(), "fail");
  EXPECT_EQ(Calls().back()["body"], reason);
  std::string manifest;
  EXPECT_FALSE(fake.Object(bucket_, site_ + "/manifest.json", &manifest));
  EXPECT_TRUE(StateFileExists());

  RunResult second = Run(schema);
  ASSERT_EQ(second.status, 0) << second.log;
  std::string body;
  ASSERT_TRUE(fake.Object(bucket_, site_ + "/" + schema + "/big_rows_0.csv", &body));
  std::set<std::string> ids;
  for (const auto& record : ParseCSV(body)) {
    ASSERT_EQ(record.size(), 2u);
    const int id = std::stoi(record[0]);
    EXPECT_EQ(record[1], std::string(1000000, static_cast<char>('A' + id % 26)));
    ids.insert(record[0]);
  }
  EXPECT_EQ(ids.size(), 150u);
  EXPECT_EQ(fake.OpenUploads(), 0);
}

TEST_F(ExportTest, SigintStopsCleanlyAndTheRerunIsExact) {
  InterruptAndRerun(SIGINT, 130, "SIGINT");
}

TEST_F(ExportTest, SigtermStopsCleanlyAndTheRerunIsExact) {
  InterruptAndRerun(SIGTERM, 143, "SIGTERM");
}

TEST_F(ExportTest, RfidUsersAreKeptOnRequest) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  RunSQL(
      "CREATE TABLE kvt_rfid_users (id INT PRIMARY KEY, card VARCHAR(16));"
      "INSERT INTO kvt_rfid_users VALUES (1, 'CARD1'), (2, 'CARD2');",
      schema);
  RunResult run = Run(schema, {"-rfid", "true"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(Records(schema, "kvt_rfid_users").size(), 2u);
}

TEST_F(ExportTest, RefusedStartNoticeUploadsNothing) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  Control("POST", "/sites/" + site_ + "/routes/start", R"({"status": 503, "body": "down"})");
  RunResult run = Run(schema);
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_TRUE(Objects().empty());
  json calls = Calls();
  ASSERT_EQ(Routes(), (std::vector<std::string>{"auth", "start", "fail"}));
  EXPECT_EQ(calls[2]["body"], "cloud failed to respond for start notice, please retry");
  EXPECT_NE(run.log.find("ERROR cloud failed to respond for start notice, please retry"),
            std::string::npos);
}

TEST_F(ExportTest, TablesWhoseKeysCollideOrEscapeAreRefusedBeforeAnyUpload) {
  struct Case {
    std::vector<std::string> tables;
    std::string error;
  } cases[] = {
      {{"kvt_devices", "x/../kvt_devices"},
       "tables \"kvt_devices\" and \"x/../kvt_devices\" would share the object keys "
       "\"SITE/SCHEMA/kvt_devices_N.csv\""},
      {{"a//b", "a/b"},
       "tables \"a//b\" and \"a/b\" would share the object keys \"SITE/SCHEMA/a/b_N.csv\""},
      {{"../up"},
       "table \"../up\" would be stored outside \"SITE/SCHEMA/\" (at \"SITE/up_N.csv\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tables.back());
    if (&c != cases) {  // a site and working directory of its own for each case
      TearDown();
      SetUp();
    }
    std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
    for (const std::string& table : c.tables) {
      RunSQL(fmt::format("CREATE TABLE `{}` (id INT PRIMARY KEY); INSERT INTO `{}` VALUES (1);",
                         table, table),
             schema);
    }
    RunResult run = Run(schema);
    EXPECT_EQ(run.status, 1) << run.log;
    std::string error = c.error;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"SITE", site_}, {"SCHEMA", schema}}) {
      for (size_t at; (at = error.find(from)) != std::string::npos;) {
        error.replace(at, from.size(), to);
      }
    }
    error = "cannot export tables whose object keys collide or leave the schema's folder: " + error;
    EXPECT_NE(run.log.find("ERROR " + error), std::string::npos) << run.log;
    EXPECT_TRUE(Objects().empty());
    json calls = Calls();
    ASSERT_EQ(Routes(), (std::vector<std::string>{"auth", "start", "fail"}));
    EXPECT_EQ(calls[2]["body"], error);
  }
}

TEST_F(ExportTest, RefusedFinishNoticeIsFollowedByTheFailureNotice) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  Control("POST", "/sites/" + site_ + "/routes/finish", R"({"status": 500, "body": "oops"})");
  RunResult run = Run(schema);
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_EQ(Routes(), (std::vector<std::string>{"auth", "start", "finish", "fail"}));
  EXPECT_TRUE(StateFileExists());
}

TEST_F(ExportTest, FailedTableIsResumedByTheNextRun) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  LoadFixture("tests/fixtures/e2e/fault.sql", schema);
  std::shared_ptr<source::Pool> pool;
  ASSERT_TRUE(source::Pool::Open(testing_support::MySQL8Connection(schema), &pool).ok());
  std::unique_ptr<source::Conn> locker;
  ASSERT_TRUE(pool->Get(&locker).ok());
  // Once the first part is in, a write lock stops the table between two
  // batches, and the batch query waiting for it is killed.
  bool killed = false;
  RunResult first = Run(schema, {}, "Uploaded table fragment kvt_migrator_queue:0\n", [&](pid_t) {
    ASSERT_TRUE(locker->Exec("LOCK TABLES kvt_migrator_queue WRITE").ok());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> waiting;
    while ((waiting = WaitingForLock(*pool, schema)).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& id : waiting) killed |= locker->Exec("KILL QUERY " + id).ok();
    ASSERT_TRUE(locker->Exec("UNLOCK TABLES").ok());
  });
  ASSERT_TRUE(killed) << "the table was exported before the lock was taken";
  EXPECT_EQ(first.status, 1) << first.log;
  EXPECT_NE(first.log.find("an error occurred while migrating: "), std::string::npos);
  EXPECT_NE(first.log.find("unable to determine limit/offset for table: kvt_migrator_queue"),
            std::string::npos)
      << first.log;
  // The other tables went on to their end.
  EXPECT_NE(first.log.find("Completed upload of table: kvt_users"), std::string::npos);
  const size_t done = Parts(schema, "kvt_migrator_queue").size();  // parts 0 .. done-1
  ASSERT_GE(done, 1u);
  ASSERT_LT(done, 200u);
  EXPECT_TRUE(StateFileExists());
  EXPECT_EQ(Routes().back(), "fail");
  // The receipt ends the failed run's log file too.
  EXPECT_THAT(ReceiptLine("kvt_migrator_queue"), testing::EndsWith(", not finished"));

  RunResult second = Run(schema);
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_THAT(ReceiptLine("kvt_migrator_queue"),
              testing::EndsWith(fmt::format(", from part {}", done - 1)));
  // Completed tables are not exported again; the failed one resumes at its
  // last recorded part, which it reads again and finds in the bucket as it is.
  EXPECT_EQ(second.log.find("Completed upload of table: kvt_users"), std::string::npos);
  const std::string resumed = fmt::format(
      "Kept table fragment kvt_migrator_queue:{}, already in the bucket\n", done - 1);
  EXPECT_NE(second.log.find(resumed), std::string::npos) << second.log;
  if (done > 1) {
    EXPECT_EQ(second.log.find(fmt::format("table fragment kvt_migrator_queue:{}", done - 2)),
              std::string::npos);
  }

  ExpectEveryRowOnce(schema, "kvt_migrator_queue", 200000);

  // The manifest of the resumed run lists every part of the export.
  json manifest = json::parse(Get(site_ + "/manifest.json"));
  std::set<std::string> listed, stored;
  for (const auto& m : manifest["schemas"][0]["members"]) listed.insert(m["key"]);
  for (const auto& [key, size] : Objects()) {
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".csv") == 0) stored.insert(key);
  }
  EXPECT_EQ(listed, stored);
  EXPECT_TRUE(listed.count(site_ + "/" + schema + "/kvt_users_0.csv"));
  EXPECT_FALSE(StateFileExists());
}

TEST_F(ExportTest, KilledRunResumesWithEveryRowExactlyOnce) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/big_table.sql");
  RunResult killed = Run(schema, {}, "Uploaded table fragment kvt_printers:20\n");
  ASSERT_EQ(killed.status, -1) << "the export ended before it could be interrupted";
  ASSERT_TRUE(StateFileExists());

  RunResult second = Run(schema);
  ASSERT_EQ(second.status, 0) << second.log;
  ExpectEveryRowOnce(schema, "kvt_printers", 60000);
}

// A database that goes silent in the middle of a table (a stalled network
// path, a frozen server) fails that table within EGRESS_DB_TIMEOUT, and the
// next run completes the export exactly. The bound on the wait only tells a
// time-out from a wait without end.
TEST_F(ExportTest, SilentDatabaseFailsTheTableInTimeAndTheRerunIsExact) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  LoadFixture("tests/fixtures/e2e/fault.sql", schema);
  testing_support::TcpProxy proxy(std::stoi(StackSetting("EGRESS_TEST_MYSQL_PORT")));
  std::chrono::steady_clock::time_point stalled;
  RunResult first;
  {
    testing_support::ScopedEnv timeout("EGRESS_DB_TIMEOUT", "3");
    first = Run(schema, {"-port", std::to_string(proxy.port())},
                "Uploaded table fragment kvt_migrator_queue:5\n", [&](pid_t) {
                  proxy.Stall();
                  stalled = std::chrono::steady_clock::now();
                });
  }
  ASSERT_NE(stalled, std::chrono::steady_clock::time_point()) << first.log;
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, std::chrono::seconds(60));
  EXPECT_EQ(first.status, 1) << first.log;
  const std::string failure = "ERROR an error occurred while migrating: ";
  size_t at = first.log.find(failure);
  ASSERT_NE(at, std::string::npos) << first.log;
  const std::string line = first.log.substr(at, first.log.find('\n', at) - at);
  // Usually the big table's reading notices first; a small table's worker
  // still connecting may come first. Either way the table is named, and the
  // cause is the time-out.
  bool named = false;
  for (const char* table : {"kvt_migrator_queue", "kvt_users", "kvt_account_settings",
                            "kvt_ad_objects", "kvt_driver_packages", "migrations"}) {
    named |= line.find(fmt::format("table: {},", table)) != std::string::npos ||
             line.find(fmt::format("table {}:", table)) != std::string::npos;
  }
  EXPECT_TRUE(named) << line;
  EXPECT_TRUE(line.ends_with("(the server sent nothing for 3 s)")) << line;
  EXPECT_EQ(Routes().back(), "fail");
  EXPECT_TRUE(StateFileExists());

  RunResult second = Run(schema);
  ASSERT_EQ(second.status, 0) << second.log;
  ExpectEveryRowOnce(schema, "kvt_migrator_queue", 200000);
}

// The state file is outside input: one that claims what no export writes is
// refused before anything is uploaded, and left for the operator as it was.
TEST_F(ExportTest, DamagedStateFileIsRefusedAndKept) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  const std::string content = R"([{"table":"kvt_users","iteration":-3,"completed":false}])";
  std::ofstream(work_ / "migration_state.json", std::ios::binary) << content;
  RunResult run = Run(schema);
  EXPECT_EQ(run.status, 1) << run.log;
  const std::string want =
      "failed to load migration state: migration_state.json entry 1 has iteration -3 of table "
      "\"kvt_users\", outside 0 to 999999";
  EXPECT_NE(run.log.find("ERROR " + want + "\n"), std::string::npos) << run.log;
  EXPECT_EQ(Calls().back()["body"], want);
  EXPECT_TRUE(Objects().empty());
  std::ifstream in(work_ / "migration_state.json", std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), content);
}

// The state file is a claim, checked against the bucket before it is
// trusted: a table recorded as completed whose parts are not there is
// exported again, and so is a resumed table from its first part missing.
// -check reports the same finding.
TEST_F(ExportTest, ResumeChecksTheStateFileAgainstTheBucket) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  RunSQL(
      "CREATE TABLE kvt_printers (id INT NOT NULL PRIMARY KEY, name VARCHAR(64) NOT NULL) "
      "DEFAULT CHARSET=utf8mb4;"
      "SET SESSION cte_max_recursion_depth = 20000;"
      "INSERT INTO kvt_printers WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 20000) SELECT i, CONCAT('printer-', i) FROM n;",
      schema);
  // Another site's state file: kvt_users completed, in none of our parts.
  const std::string state = R"([{"table":"kvt_users","iteration":1,"completed":true}])";
  std::ofstream(work_ / "migration_state.json") << state;
  const std::string users_missing =
      "INFO Table kvt_users: part 0 is not in the bucket, although the state file records it "
      "(and the table as completed); the table is exported again from part 0\n";
  RunResult check = Run(schema, {"-check"});
  EXPECT_EQ(check.status, 0) << check.log;
  EXPECT_NE(check.log.find(users_missing), std::string::npos) << check.log;
  EXPECT_NE(check.log.find("INFO Table kvt_users: exported, about "), std::string::npos)
      << check.log;
  EXPECT_TRUE(Objects().empty());

  RunResult first = Run(schema);
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_NE(first.log.find(users_missing), std::string::npos) << first.log;
  ExpectEveryRowOnce(schema, "kvt_users", 2);
  ExpectManifestListsTheBucket();

  // Parts 0-9 of the printers recorded, part 4 gone from the bucket.
  const std::string part4 = site_ + "/" + schema + "/kvt_printers_4.csv";
  cloud::S3Client::Response response;
  ASSERT_TRUE(
      s3_->Send("DeleteObject", cloud::S3Client::Request("DELETE", bucket_, part4), &response)
          .ok());
  std::ofstream(work_ / "migration_state.json")
      << R"([{"table":"kvt_users","iteration":1,"completed":true},)"
      << R"({"table":"kvt_printers","iteration":10,"completed":false}])";
  const std::string printers_missing =
      "INFO Table kvt_printers: part 4 is not in the bucket, although the state file records "
      "it; the table is exported again from part 4\n";
  check = Run(schema, {"-check"});
  EXPECT_NE(check.log.find(printers_missing), std::string::npos) << check.log;
  EXPECT_NE(check.log.find("INFO Table kvt_printers: resumed at part 4, about "), std::string::npos)
      << check.log;
  EXPECT_NE(check.log.find("INFO Table kvt_users: skipped, completed by an earlier run\n"),
            std::string::npos)
      << check.log;

  RunResult second = Run(schema);
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_NE(second.log.find(printers_missing), std::string::npos) << second.log;
  EXPECT_EQ(second.log.find("part 0 is not in the bucket"), std::string::npos) << second.log;
  EXPECT_EQ(second.log.find("Uploaded table fragment kvt_printers:3\n"), std::string::npos);
  EXPECT_NE(second.log.find("Uploaded table fragment kvt_printers:4\n"), std::string::npos);
  ExpectEveryRowOnce(schema, "kvt_printers", 20000);
  ExpectManifestListsTheBucket();
  EXPECT_FALSE(StateFileExists());
}

// Credentials that may not HEAD: the claims are trusted as today, said once,
// and the parts listed without sizes.
TEST_F(ExportTest, ClaimsAreTrustedWhenTheBucketRefusesLookUps) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  testing_support::FakeS3 fake;
  fake.AddFault({"HeadObject", 0, 403, "AccessDenied", 1000});
  env_["AWS_ENDPOINT_URL_S3"] = fake.endpoint();
  std::ofstream(work_ / "migration_state.json")
      << R"([{"table":"kvt_users","iteration":1,"completed":true}])";
  RunResult run = Run(schema);
  ASSERT_EQ(run.status, 0) << run.log;
  const std::string refused =
      "INFO The parts that the state file records could not be looked up in the bucket "
      "(operation error S3: HeadObject, https response error StatusCode: 403, ";
  const size_t at = run.log.find(refused);
  ASSERT_NE(at, std::string::npos) << run.log;
  EXPECT_EQ(run.log.find(refused, at + 1), std::string::npos) << "said once";
  EXPECT_NE(run.log.find("); they are trusted as recorded and listed in the manifest without "
                         "their sizes\n"),
            std::string::npos);
  EXPECT_EQ(run.log.find("is not in the bucket"), std::string::npos);
  std::string manifest;
  ASSERT_TRUE(fake.Object(bucket_, site_ + "/manifest.json", &manifest));
  bool listed = false;
  const json doc = json::parse(manifest);
  for (const auto& m : doc["schemas"][0]["members"]) {
    if (m["table"] != "kvt_users") continue;
    listed = true;
    EXPECT_EQ(m["part_index"], 0);
    EXPECT_FALSE(m.contains("byte_size"));
  }
  EXPECT_TRUE(listed) << manifest;
  for (const auto& call : fake.calls()) {
    if (call.operation == "HeadObject") continue;
    EXPECT_EQ(call.key.find("kvt_users_"), std::string::npos) << "exported again";
  }
}

// The store starts refusing the session token in the middle of a table,
// while the gateway hands out a new one per call: egress renews the
// credentials at once, once, and the export ends exactly.
TEST_F(ExportTest, TokenRefusedMidTableIsRenewedAndTheExportIsExact) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  LoadFixture("tests/fixtures/e2e/fault.sql", schema);
  testing_support::FakeS3 fake;
  env_["AWS_ENDPOINT_URL_S3"] = fake.endpoint();
  Control("POST", "/sites/" + site_ + "/token", "per-call");
  size_t refused_from = 0;
  const auto started = std::chrono::steady_clock::now();
  RunResult run = Run(schema, {}, "Uploaded table fragment kvt_migrator_queue:5\n", [&](pid_t) {
    refused_from = fake.calls().size();
    fake.RefuseTokensSeen("ExpiredToken");
  });
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
  const std::string renewed =
      "INFO The storage credentials were renewed early: S3 refused them (ExpiredToken) before "
      "their expiry\n";
  const size_t at = run.log.find(renewed);
  ASSERT_NE(at, std::string::npos) << run.log;
  EXPECT_EQ(run.log.find(renewed, at + 1), std::string::npos) << run.log;
  EXPECT_EQ(Routes(), (std::vector<std::string>{"auth", "start", "auth", "finish"}));

  // Refused with the first token, every request after the first refusal
  // that succeeded made with the second.
  std::string refused_token, new_token;
  const auto calls = fake.calls();
  ASSERT_GT(calls.size(), refused_from);
  for (size_t i = refused_from; i < calls.size(); ++i) {
    auto token = calls[i].headers.find("x-amz-security-token");
    ASSERT_NE(token, calls[i].headers.end());
    if (calls[i].status == 400) {
      if (refused_token.empty()) refused_token = token->second;
      EXPECT_EQ(token->second, refused_token);
    } else if (!refused_token.empty()) {
      if (new_token.empty()) new_token = token->second;
      EXPECT_EQ(token->second, new_token) << calls[i].operation << " " << calls[i].key;
    }
  }
  EXPECT_FALSE(refused_token.empty());
  EXPECT_FALSE(new_token.empty());
  EXPECT_NE(new_token, refused_token);

  // Every row once, in the parts the manifest lists.
  std::string manifest;
  ASSERT_TRUE(fake.Object(bucket_, site_ + "/manifest.json", &manifest));
  std::set<std::string> ids;
  size_t records = 0;
  const json doc = json::parse(manifest);
  for (const auto& m : doc["schemas"][0]["members"]) {
    if (m["table"] != "kvt_migrator_queue") continue;
    std::string body;
    ASSERT_TRUE(fake.Object(bucket_, m["key"], &body)) << m["key"];
    EXPECT_EQ(m["byte_size"], body.size());
    for (const auto& r : ParseCSV(body)) {
      ids.insert(r.at(0));
      ++records;
    }
  }
  EXPECT_EQ(records, 200000u);
  EXPECT_EQ(ids.size(), 200000u);
}

// The same with a gateway that refuses the renewal: the table fails with
// the store's error after its normal attempts, and the refused requests come
// ever more slowly meanwhile.
TEST_F(ExportTest, TokenRefusedMidTableWithoutRenewalFailsTheTableAtAFallingRate) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  LoadFixture("tests/fixtures/e2e/fault.sql", schema);
  testing_support::FakeS3 fake;
  env_["AWS_ENDPOINT_URL_S3"] = fake.endpoint();
  RunResult run = Run(schema, {}, "Uploaded table fragment kvt_migrator_queue:5\n", [&](pid_t) {
    Control("POST", "/sites/" + site_ + "/routes/auth", R"({"status": 503})");
    fake.RefuseTokensSeen("ExpiredToken");
  });
  EXPECT_EQ(run.status, 1) << run.log;
  const std::string failure =
      "ERROR an error occurred while migrating: unable to upload table kvt_migrator_queue: ";
  const size_t at = run.log.find(failure);
  ASSERT_NE(at, std::string::npos) << run.log;
  const std::string line = run.log.substr(at, run.log.find('\n', at) - at);
  EXPECT_NE(line.find("api error ExpiredToken"), std::string::npos) << line;
  EXPECT_EQ(run.log.find("renewed early"), std::string::npos) << run.log;
  EXPECT_EQ(Routes().back(), "fail");

  // The refused puts: split their span in halves, the first holds more.
  std::vector<std::chrono::steady_clock::time_point> refused;
  for (const auto& call : fake.calls()) {
    if (call.status == 400 && call.operation == "PutObject") refused.push_back(call.at);
  }
  ASSERT_GE(refused.size(), 6u);
  std::sort(refused.begin(), refused.end());
  const auto middle = refused.front() + (refused.back() - refused.front()) / 2;
  const auto first_half =
      std::count_if(refused.begin(), refused.end(), [&](const auto& t) { return t < middle; });
  EXPECT_GT(first_half, static_cast<long>(refused.size()) - first_half)
      << refused.size() << " refused puts over "
      << std::chrono::duration_cast<std::chrono::seconds>(refused.back() - refused.front()).count()
      << " s";
}

TEST_F(ExportTest, MigrationStampRulesByProfile) {
  // A tenant schema needs the in-house migration table; nothing is published.
  std::string tenant = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  RunSQL("DROP TABLE quorvel_migrations", tenant);
  RunResult run = Run(tenant);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.log.find(fmt::format(
          "manifest: tenant schema \"{}\" requires a corekit/quorvel migration table", tenant)),
      std::string::npos)
      << run.log;
  for (const auto& [key, size] : Objects()) {
    EXPECT_EQ(key.find("schema.sql"), std::string::npos);
    EXPECT_EQ(key.find("manifest.json"), std::string::npos);
  }
  EXPECT_TRUE(Parts(tenant, "migrations").empty());
}

TEST_F(ExportTest, DkSchemaNeedsNoInHouseTableAndKeepsMigrations) {
  std::string dk = CreateSchema("dk", "tests/fixtures/e2e/minimal.sql");
  RunSQL("DROP TABLE quorvel_migrations", dk);
  RunResult run = Run(dk);
  ASSERT_EQ(run.status, 0) << run.log;
  json entry = json::parse(Get(site_ + "/manifest.json"))["schemas"][0];
  EXPECT_EQ(entry["schema_profile"], "dk");
  EXPECT_FALSE(entry.contains("quorvel_state"));
  EXPECT_EQ(Records(dk, "migrations").size(), 1u);
}

TEST_F(ExportTest, NoMoreThanFiftyTablesAtOnce) {
  std::string schema = CreateSchema("dk", "tests/fixtures/e2e/minimal.sql");
  LoadFixture("tests/fixtures/e2e/slow_tables.sql", schema);
  // Hold every table locked, let egress run, and count the batch queries
  // waiting for the locks.
  std::shared_ptr<source::Pool> pool;
  ASSERT_TRUE(source::Pool::Open(testing_support::MySQL8Connection(schema), &pool).ok());
  std::unique_ptr<source::Conn> gate;
  ASSERT_TRUE(pool->Get(&gate).ok());
  std::string tables;
  for (int i = 1; i <= 56; ++i) tables += fmt::format("{}slow_{:02} WRITE", i > 1 ? ", " : "", i);
  ASSERT_TRUE(gate->Exec("LOCK TABLES " + tables).ok());
  auto waiting = [&] { return static_cast<int>(WaitingForLock(*pool, schema).size()); };
  RunResult run;
  std::thread egress([&] { run = Run(schema); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (waiting() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Give a 51st worker, were there one, time to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int most = waiting();
  ASSERT_TRUE(gate->Exec("UNLOCK TABLES").ok());
  egress.join();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(most, 50) << run.log;
  for (int i = 1; i <= 56; ++i) {
    EXPECT_EQ(Records(schema, fmt::format("slow_{:02}", i)).size(), 1u) << i;
  }
}

// What -check must leave alone in |schema|: the tables with their
// collations, the columns with their types, and the rows the fix-ups update.
std::string SchemaSnapshot(const std::string& schema) {
  return RunSQL(fmt::format(
      "select table_name, table_collation from information_schema.tables "
      "where table_schema = '{0}' order by 1;"
      "select table_name, column_name, column_type, is_nullable, collation_name, column_default "
      "from information_schema.columns where table_schema = '{0}' order by 1, 2;"
      "select * from `{0}`.kvt_driver_packages order by 1",
      schema));
}

TEST_F(ExportTest, CheckListsWhatAnExportWouldDoAndChangesNothing) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/product/deskfleet.sql");
  // Tables that keep no write time, read by key and without one.
  RunSQL(
      "CREATE TABLE kvt_printer_status (id INT PRIMARY KEY) ENGINE=MEMORY;"
      "CREATE TABLE kvt_printer_queue (job INT) ENGINE=MEMORY;",
      schema);
  // An earlier run completed one table and got two parts into another.
  const std::string state = R"([{"table":"kvt_users","iteration":1,"completed":true},)"
                            R"({"table":"kvt_printers","iteration":2,"completed":false}])";
  std::ofstream(work_ / "migration_state.json") << state;
  // The parts it records are in the bucket (the check looks).
  for (const char* part : {"kvt_users_0", "kvt_printers_0", "kvt_printers_1"}) {
    ASSERT_TRUE(
        s3_->PutObject(bucket_, fmt::format("{}/{}/{}.csv", site_, schema, part), "1\n").ok());
  }
  const std::map<std::string, int64_t> objects = Objects();
  // The application still connected.
  std::shared_ptr<source::Pool> pool;
  ASSERT_TRUE(source::Pool::Open(testing_support::MySQL8Connection(schema), &pool).ok());
  std::unique_ptr<source::Conn> app;
  ASSERT_TRUE(pool->Get(&app).ok());
  ASSERT_TRUE(app->Exec("select 1").ok());
  const std::string before = SchemaSnapshot(schema);

  RunResult run = Run(schema, {"-check"});
  EXPECT_EQ(run.status, 0) << run.log;
  for (const std::string& want : std::vector<std::string>{
           "INFO Server version " + ServerVersion() + ": accepted (MySQL 8)\n",
           "INFO Warning: 1 other client session uses the schema (egress@127.0.0.1). Stop the "
           "application's services before the export: egress reads each table on its own, not "
           "as one snapshot",
           // The fix-ups with their statements.
           "INFO Fix-up on kvt_audit_log (kvt_audit_log is in latin1_swedish_ci, not utf8mb4): "
           "alter table `" +
               schema + "`.`kvt_audit_log` convert to character set utf8mb4;\n",
           "INFO Fix-ups: ",
           // Every table's fate, with the server's estimates.
           "INFO Table kvt_printers: resumed at part 2, about ",
           "INFO Table kvt_users: skipped, completed by an earlier run\n",
           "INFO Table kvt_print_jobs: exported, about ",
           "INFO Table sessions: excluded, never exported\n",
           "INFO Table kvt_rfid_users: skipped, exported only with -rfid true\n",
           "keep a write time, so egress warns of any of them written while it is exported; 1 "
           "keeps none, so only rows added beyond the last key exported are seen there: "
           "kvt_printer_status (MEMORY); 1 keeps none and is read without a key, so no write to "
           "it is seen: kvt_printer_queue (MEMORY)\n",
           // The earlier export's start was not recorded beside the state file.
           "INFO Writes during the export: 1 resumed table began in an earlier run, and "
           "migration_began.json is missing, so egress cannot tell whether it was written "
           "before this run: kvt_printers\n",
           "INFO State file: " + (work_ / "migration_state.json").string() +
               " resumes an earlier export: 1 table completed (not exported again), 1 resumed: "
               "kvt_printers at part 2.",
           "INFO Privileges: SELECT on all ",
           "INFO S3 at " + StackSetting("EGRESS_TEST_S3_ENDPOINT") + "/" + bucket_ +
               " answered and accepted the credentials\n",
           "INFO Check passed: an export could start\n",
       }) {
    EXPECT_NE(run.log.find(want), std::string::npos) << want << "\n" << run.log;
  }
  EXPECT_EQ(run.log.find("ERROR"), std::string::npos) << run.log;
  // Nothing changed: schema, bucket, gateway (the key check only), state.
  EXPECT_EQ(SchemaSnapshot(schema), before);
  EXPECT_EQ(Objects(), objects);
  EXPECT_EQ(run.log.find("is not in the bucket"), std::string::npos) << run.log;
  EXPECT_EQ(Routes(), std::vector<std::string>{"auth"});
  std::ifstream in(work_ / "migration_state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), state);
}

TEST_F(ExportTest, CheckNamesEveryReasonAnExportCouldNotStart) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/product/deskfleet.sql");
  // An account that may read and update, but not alter.
  const std::string user = "noalter_" + site_;
  RunSQL(
      fmt::format("CREATE USER '{0}'@'%' IDENTIFIED BY 'pw';"
                  "GRANT SELECT, UPDATE ON `{1}`.* TO '{0}'@'%';",
                  user, schema));
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string gateway_key;  // the key the gateway takes; "" the usual
    std::string auth_reply;   // what the gateway answers to auth; "" the usual
    std::vector<std::string> want;
  } cases[] = {
      {"an account without ALTER",
       {"-username", user, "-password", "pw"},
       {},
       "",
       "",
       {"ERROR Check failed: an export could not start, for 1 reason:\n",
        "ERROR - the account " + user + "@% lacks ALTER, CREATE, INSERT on kvt_account_settings;",
        "ALTER, CREATE, INSERT on kvt_audit_log; ALTER, CREATE, INSERT on kvt_driver_packages, "
        "which the fix-ups need\n"}},
      {"a refused key",
       {},
       {},
       "another-key",
       "",
       {"INFO unable to verify credentials, please verify key and try again:\n",
        // The database is checked all the same.
        "INFO Server version " + ServerVersion() + ": accepted (MySQL 8)\n",
        "ERROR Check failed: an export could not start, for 1 reason:\n",
        "ERROR - the cloud migration key or the instance URL was not accepted (see above)\n"}},
      {"a server that is not MySQL 8",
       {"-port", StackSetting("EGRESS_TEST_MYSQL_OLD_PORT"), "-database", ""},
       {},
       "",
       "",
       {"ERROR MySQL version does not meet requirements, migration requires mysql 8\n",
        "INFO Server version 10.", ": not accepted, egress needs MySQL 8\n",
        "ERROR - the database connection was not accepted (see above)\n"}},
      {"an unreachable S3 endpoint",
       {},
       {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1"}},
       "",
       "",
       {"ERROR - S3 at http://127.0.0.1:1/" + bucket_ +
        " could not be reached: operation error S3: GetObject, exceeded maximum number of "
        "attempts, 3, request send failed, GET \"http://127.0.0.1:1/" +
        bucket_ + "/" + site_ + "/egress-check-"}},
      {"credentials S3 refuses",
       {},
       {},
       "",
       R"({"AccessKeyId": "S3RVER", "SecretAccessKey": "wrong", "SessionToken": "t",
           "Region": "us-east-1", "Bucket": ")" +
           bucket_ + R"("})",
       {"INFO Temporary storage credentials: bucket " + bucket_ +
            ", region us-east-1, with no expiry\n",
        "ERROR - S3 at " + StackSetting("EGRESS_TEST_S3_ENDPOINT") + "/" + bucket_ +
            " refused the temporary credentials: operation error S3: GetObject, https response "
            "error StatusCode: 403"}},
  };
  for (const Case& c : cases) {
    Control("POST", "/sites/" + site_ + "/reset");
    if (!c.gateway_key.empty()) Control("POST", "/sites/" + site_ + "/key", c.gateway_key);
    if (!c.auth_reply.empty()) {
      Control("POST", "/sites/" + site_ + "/routes/auth",
              json{{"status", 200}, {"body", c.auth_reply}}.dump());
    }
    env_ = c.env;
    const std::string before = SchemaSnapshot(schema);
    std::vector<std::string> args = c.extra;
    args.push_back("-check");
    RunResult run = Run(schema, args);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.log;
    for (const std::string& want : c.want) {
      EXPECT_NE(run.log.find(want), std::string::npos) << c.name << ": " << want << "\n" << run.log;
    }
    EXPECT_EQ(SchemaSnapshot(schema), before) << c.name;
    EXPECT_EQ(Routes(), std::vector<std::string>{"auth"}) << c.name;
    EXPECT_FALSE(StateFileExists()) << c.name;
  }
  EXPECT_TRUE(Objects().empty());
  RunSQL(fmt::format("DROP USER '{}'@'%'", user));
}

TEST_F(ExportTest, CheckGoesOnPastAnUnreadableCatalogue) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  // The server answers SHOW CREATE TABLE of a view with four columns.
  RunSQL("CREATE VIEW user_names AS SELECT name FROM kvt_users", schema);
  RunResult run = Run(schema, {"-check"});
  EXPECT_EQ(run.status, 1) << run.log;
  for (const std::string want :
       {"INFO Fix-ups: none needed, the schema is left as it is\n",
        "ERROR Check failed: an export could not start, for 1 reason:\n",
        "ERROR - the table catalogue cannot be read from information_schema: unable to query "
        "table creation meta data: "}) {
    EXPECT_NE(run.log.find(want), std::string::npos) << want << "\n" << run.log;
  }
}

// Where the summary line starts in a terminal's transcript |log|, after
// checking that the status line was drawn, erased right before the summary
// and never drawn again, and that every row left on the screen is a whole
// log line.
size_t CheckTerminalTranscript(const std::string& log) {
  using testing_support::kEraseRow;
  size_t summary = log.find(" INFO Exported ");
  EXPECT_NE(log.find(std::string(kEraseRow) + "0/"), std::string::npos) << "never drawn";
  if (summary == std::string::npos || summary < 23) {
    ADD_FAILURE() << "no summary line in " << log;
    return std::string::npos;
  }
  EXPECT_EQ(log.substr(summary - 19 - kEraseRow.size(), kEraseRow.size()), kEraseRow);
  EXPECT_EQ(log.find(kEraseRow, summary), std::string::npos) << "drawn after the summary";
  for (const std::string& row : testing_support::TerminalRows(log)) {
    if (row.empty() || row.rfind("\tPlease let", 0) == 0) continue;  // the finish screen
    EXPECT_TRUE(testing_support::IsLogLine(row)) << testing::PrintToString(row);
  }
  return summary;
}

TEST_F(ExportTest, StatusLineOnATerminalOnly) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  terminal_ = true;
  RunResult run = Run(schema);
  ASSERT_EQ(run.status, 0) << run.log;
  size_t summary = CheckTerminalTranscript(run.log);
  size_t elapsed = run.log.find(" INFO Export completed in: ");
  EXPECT_LT(summary, elapsed);
  EXPECT_LT(elapsed, run.log.find("Your data has been securely exported"));
  // The log file's name follows the summary.
  std::vector<std::filesystem::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  size_t next_line = run.log.find('\n', summary) + 1;
  EXPECT_EQ(run.log.substr(next_line + 19, run.log.find('\n', next_line) - next_line - 19),
            " INFO Log file: " + files[0].string());

  // With standard error a pipe, the log is as it always was.
  site_ += "p";
  terminal_ = false;
  run = Run(CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql"));
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.log.find_first_of("\r\x1b"), std::string::npos);
  EXPECT_EQ(run.log.find(" INFO Exported "), std::string::npos);
  EXPECT_EQ(run.log.find("Log file"), std::string::npos);
}

// The WARN lines of a run's log, each without its date and time.
std::vector<std::string> Warned(const std::string& log) {
  std::vector<std::string> warned;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" WARN ") != std::string::npos) warned.push_back(line.substr(20));
  }
  return warned;
}

// An application left running keeps adding print jobs while egress exports
// them: the run ends as usual, with a WARN line naming that table alone, and
// its receipt says so. Once the writer has stopped, the next run (a finished
// run starts afresh) exports every row, and says nothing of writes.
TEST_F(ExportTest, WritesDuringTheExportAreNamedAndTheNextQuietRunIsWhole) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  RunSQL(
      "CREATE TABLE print_jobs (id INT AUTO_INCREMENT PRIMARY KEY, printer INT NOT NULL,"
      " pages INT NOT NULL, title VARCHAR(64) NOT NULL);"
      "SET SESSION cte_max_recursion_depth = 200000;"
      "INSERT INTO print_jobs (printer, pages, title) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL"
      " SELECT n + 1 FROM s WHERE n < 200000) SELECT n % 97, n % 13, CONCAT('job ', n) FROM s;",
      schema);
  std::shared_ptr<source::Pool> db;
  ASSERT_TRUE(source::Pool::Open(testing_support::MySQL8Connection(schema), &db).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> inserted{0};
  std::thread writer([&] {
    while (!stop) {
      if (db->Exec("INSERT INTO print_jobs (printer, pages, title) VALUES (1, 1, 'new')").ok()) {
        ++inserted;
      }
    }
  });
  while (inserted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RunResult first = Run(schema);
  stop = true;
  writer.join();
  ASSERT_EQ(first.status, 0) << first.log;
  const std::vector<std::string> warned = Warned(first.log);
  ASSERT_EQ(warned.size(), 1u) << first.log;
  EXPECT_TRUE(warned[0].starts_with("WARN table print_jobs was written while it was exported ("))
      << warned[0];
  EXPECT_TRUE(warned[0].ends_with(
      "the bucket may lack rows of it or hold rows half old, half new. Stop the application, "
      "then run egress again; a finished run starts afresh"))
      << warned[0];
  EXPECT_THAT(ReceiptLine("print_jobs"), testing::EndsWith(", written while exported"));

  RunResult second = Run(schema);
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_EQ(second.log.find(" WARN "), std::string::npos) << second.log;
  // Every row once in the parts the manifest lists. The first run's later
  // parts stay in the bucket, unlisted, when the second needs fewer.
  const int64_t rows = Count(schema, "print_jobs");
  EXPECT_GT(rows, 200000);
  json manifest = json::parse(Get(site_ + "/manifest.json"));
  std::set<std::string> ids;
  size_t records = 0;
  for (const auto& m : manifest["schemas"][0]["members"]) {
    const std::string key = m["key"];
    if (key.find("/print_jobs_") == std::string::npos) continue;
    for (const auto& r : ParseCSV(Get(key))) {
      ids.insert(r.at(0));
      ++records;
    }
  }
  EXPECT_EQ(records, static_cast<size_t>(rows));
  EXPECT_EQ(ids.size(), static_cast<size_t>(rows));
}

// A run killed in the middle of a table, and a row of the table's part 0
// changed before the next run resumes it: the resumed run judges the table
// from the second its export first began, which the killed run recorded
// beside the state file, and names it, alone. The record goes with the state
// file once the export has finished.
TEST_F(ExportTest, WriteBetweenRunsToAResumedTableIsNamed) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/big_table.sql");
  RunResult killed = Run(schema, {}, "Uploaded table fragment kvt_printers:20\n");
  ASSERT_EQ(killed.status, -1) << "the export ended before it could be interrupted";
  ASSERT_TRUE(StateFileExists());
  EXPECT_TRUE(std::filesystem::exists(work_ / "migration_began.json"));
  // Write times are kept to the second: this one comes after the second the
  // table began.
  const std::time_t at = std::time(nullptr);
  while (std::time(nullptr) == at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunSQL("UPDATE kvt_printers SET name = 'renamed' WHERE id = 1", schema);

  RunResult resumed = Run(schema);
  ASSERT_EQ(resumed.status, 0) << resumed.log;
  const std::vector<std::string> warned = Warned(resumed.log);
  ASSERT_EQ(warned.size(), 1u) << resumed.log;
  EXPECT_THAT(warned[0], testing::MatchesRegex(
                             "WARN table kvt_printers was written while it was exported \\(last "
                             "written at 20[0-9-]{8} [0-9:]{8} UTC\\): the bucket may lack rows "
                             "of it or hold rows half old, half new\\. .*"));
  EXPECT_THAT(ReceiptLine("kvt_printers"), testing::EndsWith(", written while exported"));
  EXPECT_FALSE(StateFileExists());
  EXPECT_FALSE(std::filesystem::exists(work_ / "migration_began.json"));
}

// Each run keeps its log lines, as printed, in egress-YYYYMMDD-HHMMSS.log in
// the working directory, followed by its receipt: a line for each table.
TEST_F(ExportTest, LogFileHoldsTheConsoleLogThenTheReceipt) {
  RunResult run = Run(CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql"));
  ASSERT_EQ(run.status, 0) << run.log;
  std::vector<std::filesystem::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(),
              testing::MatchesRegex("egress-20[0-9]{6}-[0-9]{6}\\.log"));
  std::ifstream in(files[0], std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(kept.substr(0, run.log.size()), run.log);
  EXPECT_EQ(kept.find(StackSetting("EGRESS_TEST_MYSQL_PASSWORD")), std::string::npos);
  EXPECT_NE(kept.find("Your data has been securely exported"), std::string::npos);

  std::set<std::string> completed, receipted;
  std::istringstream log(run.log), receipt(kept.substr(run.log.size()));
  for (std::string line; std::getline(log, line);) {
    if (size_t at = line.find("Completed upload of table: "); at != std::string::npos) {
      completed.insert(line.substr(at + 27));
    }
  }
  const std::regex form(
      "20[0-9/]{8} [0-9:]{8} INFO Receipt: ([a-z_]+): [0-9,]+ rows?, [0-9,]+ parts?, [0-9,]+ "
      "bytes?, [0-9.]+m?s");
  for (std::string line; std::getline(receipt, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    receipted.insert(m[1]);
  }
  EXPECT_EQ(receipted, completed);
  EXPECT_NE(kept.find(" INFO Receipt: kvt_users: 2 rows, 1 part, "), std::string::npos);
}

// A working directory where the log file cannot be created (here its name is
// taken by a folder for every second the run could start in) costs one line,
// never the export.
TEST_F(ExportTest, LogFileThatCannotBeCreated) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  const auto now = std::chrono::system_clock::now();
  for (int s = -2; s < 120; ++s) {
    std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "egress-%Y%m%d-%H%M%S.log", &local);
    std::filesystem::create_directory(work_ / name);
  }
  RunResult run = Run(schema);
  ASSERT_EQ(run.status, 0) << run.log;
  std::vector<std::string> lines;
  std::istringstream in(run.log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("log file") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << run.log;
  EXPECT_THAT(lines[0],
              testing::MatchesRegex(".* INFO No log file for this run: cannot create " +
                                    work_.string() + "/egress-[0-9-]*\\.log: Is a directory"));
  EXPECT_NE(run.log.find("Your data has been securely exported"), std::string::npos);
  EXPECT_FALSE(Objects().empty());
}

TEST_F(ExportTest, StatusLineCountsTheExport) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/product/deskfleet.sql");
  terminal_ = true;
  RunResult run = Run(schema);
  ASSERT_EQ(run.status, 0) << run.log;
  size_t summary = CheckTerminalTranscript(run.log);
  ASSERT_NE(summary, std::string::npos);
  int tables = 0;
  for (size_t at = 0; (at = run.log.find("Completed upload of table: ", at)) != std::string::npos;
       ++at) {
    ++tables;
  }
  int64_t rows = 0, parts = 0;
  for (const auto& [key, size] : Objects()) {
    if (!key.ends_with(".csv")) continue;
    ++parts;
    rows += static_cast<int64_t>(ParseCSV(Get(key)).size());
  }
  EXPECT_EQ(run.log.substr(summary, run.log.find('\n', summary) - summary)
                .rfind(fmt::format(" INFO Exported {0} of {0} tables: {1} rows in {2} parts, ",
                                   tables, base::FormatCount(rows), base::FormatCount(parts)),
                       0),
            0u)
      << run.log.substr(summary, 200);
  // The line is redrawn a few times a second, so the last state it showed
  // may be short of the end.
  EXPECT_NE(run.log.find(fmt::format("/{} tables, ", tables)), std::string::npos) << run.log;
}

TEST_F(ExportTest, HttpsProxyCarriesTheGatewayAndS3Calls) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  const std::string tls =
      std::filesystem::path(StackSetting("EGRESS_TEST_CA_FILE")).parent_path().string();
  const std::string gateway = "gateway.app.tolvane.com:443";
  const std::string emulator = StackSetting("EGRESS_TEST_GATEWAY_ADDRESS");
  // S3 under an https name of the test certificate; the proxy ends TLS and
  // passes the requests on to s3rver.
  const std::string s3 = "gateway.app.example.com:9443";
  std::string s3rver = StackSetting("EGRESS_TEST_S3_ENDPOINT");
  s3rver = s3rver.substr(s3rver.find("://") + 3);
  testing_support::ConnectProxy proxy({{gateway, {emulator, false}}, {s3, {s3rver, true}}},
                                      tls + "/gateway.pem", tls + "/gateway.key");
  struct Case {
    std::string name;
    std::string gateway_address;  // EGRESS_GATEWAY_ADDRESS
    std::vector<std::string> extra;
    std::vector<std::string> want_routes;
    std::set<std::string> want_targets;
  } cases[] = {
      {"an export", "", {}, {"auth", "start", "finish"}, {gateway, s3}},
      // The proxy is asked for the gateway's stand-in, under the gateway's
      // name.
      {"a check with the gateway elsewhere", emulator, {"-check"}, {"auth"}, {emulator, s3}},
  };
  for (const Case& c : cases) {
    Control("POST", "/sites/" + site_ + "/reset");
    env_ = {{"HTTPS_PROXY", proxy.url()},
            {"EGRESS_GATEWAY_ADDRESS", c.gateway_address},
            {"AWS_ENDPOINT_URL_S3", "https://" + s3}};
    size_t asked = proxy.targets().size();
    RunResult run = Run(schema, c.extra);
    ASSERT_EQ(run.status, 0) << c.name << "\n" << run.log;
    std::vector<std::string> targets = proxy.targets();
    EXPECT_EQ(std::set<std::string>(targets.begin() + asked, targets.end()), c.want_targets)
        << c.name;
    EXPECT_EQ(Routes(), c.want_routes) << c.name;
  }
  EXPECT_EQ(Records(schema, "kvt_users").size(), static_cast<size_t>(Count(schema, "kvt_users")));
}

}  // namespace
