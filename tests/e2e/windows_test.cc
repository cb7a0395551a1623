// The Windows build, egress.exe, run under Wine against the test stack:
// the MySQL server that requires TLS (caching_sha2_password's full path
// inside it), the one without TLS (the RSA key exchange over a plain
// connection), s3rver, and the gateway
// emulator over TLS with the stack's CA given by SSL_CERT_FILE. Its objects
// must be those of the Linux build byte for byte, a run killed mid-table
// must be finished exactly by the next one, and its errors must read as on
// Linux.
//
// Runs when EGRESS_TEST_WINDOWS_EXE names egress.exe and EGRESS_TEST_WINE
// the Wine loader (scripts/test.sh sets both, with WINEPREFIX and a running
// wineserver).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/s3_client.h"
#include "programs.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing_support::ControlCall;
using testing_support::CreatePlainSchema;
using testing_support::CreateSchema;
using testing_support::ExpectSameExport;
using testing_support::ForgetLogins;
using testing_support::Getenv;
using testing_support::kPlainServer;
using testing_support::kTlsServer;
using testing_support::Logins;
using testing_support::ServerPort;
using testing_support::Replace;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Shell;
using testing_support::StackSetting;

// The log without its time stamps ("YYYY/MM/DD HH:MM:SS "), which differ
// between any two runs.
std::string WithoutTimes(const std::string& log) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(log, stamp, "");
}

// The ERROR lines of a log, without their time stamps.
std::vector<std::string> Errors(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(WithoutTimes(log));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ERROR")) out.push_back(line);
  }
  return out;
}

// How Windows programs under Wine name a Unix path (drive Z: is /).
std::string WinePath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// What the Windows build's log should read like, from the Linux build's
// log of the same run: no times, and the Windows run's site and directory.
std::string AsWindowsLog(const std::string& linux_log, const std::string& linux_site,
                         const std::string& site, const fs::path& linux_dir, const fs::path& dir) {
  return Replace(Replace(WithoutTimes(linux_log), linux_dir.string(), WinePath(dir)), linux_site,
                 site);
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = Getenv("EGRESS_TEST_WINDOWS_EXE");
    wine_ = Getenv("EGRESS_TEST_WINE");
    if (exe_.empty() || wine_.empty()) {
      GTEST_SKIP() << "EGRESS_TEST_WINDOWS_EXE and EGRESS_TEST_WINE name no egress.exe and Wine";
    }
    static std::mt19937_64 rng(std::random_device{}());
    site_ = fmt::format("win{:08x}", static_cast<uint32_t>(rng()));
    work_ = fs::temp_directory_path() / ("egress-win-" + site_);
    fs::create_directories(work_ / "windows");
    fs::create_directories(work_ / "linux");
    cloud::S3Options options{"S3RVER", "S3RVER", "", "us-east-1",
                             StackSetting("EGRESS_TEST_S3_ENDPOINT")};
    ASSERT_TRUE(cloud::S3Client::New(options, &s3_).ok());
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Runs |argv| (after the program) in |dir| with the environment of the
  // stack's services, answering the outcome screen. With |at| set, the
  // process is killed (SIGKILL) once the log contains it.
  RunResult RunProcess(std::vector<std::string> argv, bool windows, const fs::path& dir,
                       const std::string& at = "") {
    std::vector<std::string> env = {
        "EGRESS_GATEWAY_ADDRESS=" + StackSetting("EGRESS_TEST_GATEWAY_ADDRESS"),
        "AWS_ENDPOINT_URL_S3=" + StackSetting("EGRESS_TEST_S3_ENDPOINT"), "PATH=" + Getenv("PATH"),
        "HOME=" + Getenv("HOME")};
    if (windows) {
      // Headless Wine: no display, no debug output, the prefix of the run.
      env.push_back("WINEPREFIX=" + Getenv("WINEPREFIX"));
      env.push_back("WINEDEBUG=-all");
      env.push_back("SSL_CERT_FILE=" + WinePath(StackSetting("EGRESS_TEST_CA_FILE")));
      argv.insert(argv.begin(), {wine_, exe_});
    } else {
      env.push_back("SSL_CERT_FILE=" + StackSetting("EGRESS_TEST_CA_FILE"));
      argv.insert(argv.begin(), EGRESS_BINARY);
    }
    RunResult r = RunProgram(argv, env, dir.string(), {.root = "", .kill_at = at});
    // egress writes a line before any end but a kill, so a run that wrote
    // nothing at all never got as far as egress.exe: Wine itself ended
    // (seen once in CI, a whole test of two runs over in 100 ms). Such a
    // run is made once more, its status printed.
    if (windows && r.log.empty() && r.status != -1) {
      std::printf("[ WINE     ] egress.exe wrote nothing and ended with status %d; run once more\n",
                  r.status);
      r = RunProgram(argv, env, dir.string(), {.root = "", .kill_at = at});
    }
    return r;
  }

  // An export of |schema| of |server| to |site| as |user|, by egress.exe or
  // by the Linux build.
  RunResult Export(bool windows, const std::string& site, const std::string& schema,
                   const std::string& user, const std::string& password, const fs::path& dir,
                   const std::string& at = "", const std::string& server = kTlsServer) {
    return RunProcess({"-key", "test-key", "-site", "https://" + site + ".tolvane.com", "-server",
                       StackSetting("EGRESS_TEST_MYSQL_HOST"), "-port", ServerPort(server),
                       "-username", user, "-password", password, "-database", schema},
                      windows, dir, at);
  }
  RunResult Export(bool windows, const std::string& site, const std::string& schema,
                   const fs::path& dir, const std::string& at = "") {
    return Export(windows, site, schema, StackSetting("EGRESS_TEST_MYSQL_USER"),
                  StackSetting("EGRESS_TEST_MYSQL_PASSWORD"), dir, at);
  }

  std::string exe_, wine_, site_;
  fs::path work_;
  std::shared_ptr<cloud::S3Client> s3_;
};

// The DLLs |exe| imports, as its import table names them.
std::set<std::string> ImportedDlls(const fs::path& exe) {
  std::set<std::string> dlls;
  std::istringstream dump(Shell(fmt::format("x86_64-w64-mingw32-objdump -p '{}'", exe.string())));
  for (std::string line; std::getline(dump, line);) {
    const size_t at = line.find("DLL Name: ");
    if (at != std::string::npos) dlls.insert(line.substr(at + 10));
  }
  return dlls;
}

// The release zip of scripts/package.sh --windows, when
// EGRESS_TEST_WINDOWS_PACKAGE names it.
TEST_F(WindowsTest, ZipHoldsOneExeWithItsPapersAndRelinks) {
  const std::string archive = Getenv("EGRESS_TEST_WINDOWS_PACKAGE");
  if (archive.empty()) GTEST_SKIP() << "EGRESS_TEST_WINDOWS_PACKAGE names no zip";
  Shell(fmt::format("cd '{}' && sha256sum --quiet -c '{}.sha256'",
                    fs::path(archive).parent_path().string(),
                    fs::path(archive).filename().string()));
  Shell(fmt::format("unzip -q '{}' -d '{}'", archive, (work_ / "zip").string()));
  fs::path unpacked;
  for (const auto& entry : fs::directory_iterator(work_ / "zip")) unpacked = entry.path();
  EXPECT_THAT(unpacked.filename().string(), ::testing::MatchesRegex("egress-.+-windows-x86_64"));
  Shell(fmt::format("cd '{}' && sha256sum --quiet -c SHA256SUMS", unpacked.string()));
  for (const char* file :
       {"egress.exe", "README.md", "VERSIONS", "licenses/curl/COPYING",
        "licenses/mariadb-connector-c/COPYING.LIB", "licenses/openssl/LICENSE.txt",
        "licenses/re2/LICENSE", "licenses/zlib", "licenses/fmt", "licenses/mingw-w64",
        "licenses/gcc-runtime", "lgpl/relink.sh", "lgpl/lib/libmariadbclient.a"}) {
    EXPECT_TRUE(fs::exists(unpacked / file)) << file;
  }
  // Only DLLs that every Windows 10 / Server 2016 has: the libraries and
  // the C++ runtime are inside.
  const std::set<std::string> system = {"KERNEL32.dll", "msvcrt.dll", "WS2_32.dll", "ADVAPI32.dll",
                                        "CRYPT32.dll",  "bcrypt.dll", "USER32.dll", "SHLWAPI.dll"};
  const std::set<std::string> imported = ImportedDlls(unpacked / "egress.exe");
  EXPECT_THAT(imported, ::testing::Contains("WS2_32.dll"));
  EXPECT_THAT(imported, ::testing::IsSubsetOf(system));
  // -version names the libraries linked in, as VERSIONS does.
  const std::string versions =
      Shell(fmt::format("'{}' '{}' -version", wine_, (unpacked / "egress.exe").string()));
  EXPECT_THAT(versions, ::testing::StartsWith("egress "));
  EXPECT_THAT(versions, HasSubstr("MariaDB Connector/C"));
  std::ifstream listed(unpacked / "VERSIONS");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(listed), {}), versions);
  // The LGPL material links again into a program that runs, as
  // self-contained as the one shipped.
  Shell(fmt::format("'{}/lgpl/relink.sh'", unpacked.string()));
  EXPECT_EQ(
      Shell(fmt::format("'{}' '{}' -version", wine_, (unpacked / "lgpl/egress.exe").string())),
      versions);
  EXPECT_EQ(ImportedDlls(unpacked / "lgpl/egress.exe"), imported);
}

// The log's lines in sorted order, the export's elapsed time left out.
std::vector<std::string> SortedLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("Export completed in: ");
    if (at != std::string::npos) line.resize(at + 20);
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(WindowsTest, ExportOverTLSMatchesTheLinuxBuild) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/product/deskfleet.sql");
  const std::string linux_site = site_ + "l";
  RunResult linux_run = Export(false, linux_site, schema, work_ / "linux");
  ASSERT_EQ(linux_run.status, 0) << linux_run.log;

  // An account of its own, which the server forgets first: the first login
  // is a full authentication inside TLS, the later ones take the fast path.
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_ODD_USER");
  const std::string password = StackSetting("EGRESS_TEST_MYSQL_ODD_PASSWORD");
  ForgetLogins(kTlsServer);
  int64_t before = Logins(kTlsServer, user);
  RunResult run = Export(true, site_, schema, user, password, work_ / "windows");
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_GE(Logins(kTlsServer, user) - before, 2);
  ExpectSameExport(*s3_, site_, linux_site, 3);
  EXPECT_FALSE(fs::exists(work_ / "windows" / "migration_state.json"));
  // The same lines but for the times; tables run side by side, so their
  // lines come in any order.
  EXPECT_EQ(SortedLines(WithoutTimes(run.log)),
            SortedLines(AsWindowsLog(linux_run.log, linux_site, site_, work_ / "linux",
                                     work_ / "windows")));
}

// Without TLS, the full authentication sends the password encrypted with
// the server's RSA key.
TEST_F(WindowsTest, LogsInWithTheRSAKeyWhereTheServerHasNoTLS) {
  const std::string schema = "e2e_plain_" + site_;
  CreatePlainSchema(schema, "tests/fixtures/e2e/minimal.sql");
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_ODD_USER");
  ForgetLogins(kPlainServer);
  int64_t before = Logins(kPlainServer, user);
  RunResult run = Export(true, site_, schema, user, StackSetting("EGRESS_TEST_MYSQL_ODD_PASSWORD"),
                         work_ / "windows", "", kPlainServer);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_GE(Logins(kPlainServer, user) - before, 2);
}

TEST_F(WindowsTest, KilledRunIsFinishedExactlyByTheNextRun) {
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/big_table.sql");
  const std::string linux_site = site_ + "l";
  RunResult linux_run = Export(false, linux_site, schema, work_ / "linux");
  ASSERT_EQ(linux_run.status, 0) << linux_run.log;

  RunResult killed =
      Export(true, site_, schema, work_ / "windows", "Uploaded table fragment kvt_printers:20\n");
  ASSERT_EQ(killed.status, -1) << "the export ended before it could be killed\n" << killed.log;
  ASSERT_TRUE(fs::exists(work_ / "windows" / "migration_state.json"));
  RunResult second = Export(true, site_, schema, work_ / "windows");
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_THAT(second.log, HasSubstr("kvt_printers"));
  ExpectSameExport(*s3_, site_, linux_site, 3);
}

// A key the gateway refuses ends both builds' runs with the same words.
TEST_F(WindowsTest, RefusedKeyReadsAsOnLinux) {
  const std::string control = StackSetting("EGRESS_TEST_GATEWAY_CONTROL");
  const std::string linux_site = site_ + "l";
  for (const std::string& site : {site_, linux_site}) {
    ControlCall("POST", control + "/sites/" + site + "/key", "another-key");
  }
  RunResult linux_run = Export(false, linux_site, "deskfleet", work_ / "linux");
  RunResult run = Export(true, site_, "deskfleet", work_ / "windows");
  EXPECT_EQ(linux_run.status, 1) << linux_run.log;
  EXPECT_EQ(run.status, linux_run.status) << run.log;
  EXPECT_THAT(run.log, HasSubstr("unable to verify credentials, please verify key and try again"));
  EXPECT_EQ(WithoutTimes(run.log),
            AsWindowsLog(linux_run.log, linux_site, site_, work_ / "linux", work_ / "windows"));
}

// A working directory where nothing can be written (a read-only file system:
// root may write anywhere else) fails both builds' runs with the same
// errors, the directory named as each system names it.
TEST_F(WindowsTest, ReadOnlyWorkingDirectoryReadsAsOnLinux) {
  fs::path ro = work_ / "readonly";
  fs::create_directories(ro);
  if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    GTEST_SKIP() << "no read-only file system to test with: mount: " << strerror(errno);
  }
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  RunResult linux_run = Export(false, site_ + "l", schema, ro);
  RunResult run = Export(true, site_, schema, ro);
  umount(ro.c_str());
  EXPECT_EQ(linux_run.status, 1) << linux_run.log;
  EXPECT_EQ(run.status, linux_run.status) << run.log;
  std::vector<std::string> want = Errors(linux_run.log);
  ASSERT_FALSE(want.empty()) << linux_run.log;
  // The same words but for the system's reason (Wine reports a read-only
  // file system as a refused access), the process id and sequence number in
  // the temporary file's name, and the table: tables run side by side, so
  // which one first fails to write its state differs from run to run, and
  // with it the record (a part's, or an empty table's completion).
  static const std::regex reason(
      R"(failed to (?:save|clear saved) state for table \S+?(?:, iteration \d+)?: )"
      R"((.*)\.\d+\.\d+\.tmp: (Read-only file system|Permission denied))");
  const std::string same = "failed to save state for table T: $1.PID.N.tmp: REASON";
  std::vector<std::string> got = Errors(run.log);
  for (std::string& line : want) line = std::regex_replace(line, reason, same);
  for (std::string& line : got) line = std::regex_replace(line, reason, same);
  EXPECT_EQ(got, want) << run.log;
}

}  // namespace
