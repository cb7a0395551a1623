// MySQL 8's default login (caching_sha2_password through the MySQL 8 front of
// the test stack) by the normal build, and the release archive of
// scripts/package.sh on a bare system: unpacked into a chroot that holds only
// the C library, a CA bundle and /etc/hosts, it runs whole exports against
// the test stack and must leave the same objects as the normal build.
//
// The archive tests run when EGRESS_TEST_PACKAGE names the archive
// (scripts/test.sh sets it after building it) and need root for chroot.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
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
using testing_support::CreateSchema;
using testing_support::ExpectSameExport;
using testing_support::FrontLogins;
using testing_support::Getenv;
using testing_support::Logins;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Shell;
using testing_support::SiteObjects;
using testing_support::StackSetting;

// A call to the MySQL 8 front's control API.
std::string FrontControl(const std::string& method, const std::string& path) {
  return ControlCall(method, StackSetting("EGRESS_TEST_MYSQL_FRONT_CONTROL") + path);
}

// A run with the password "not-the-password" that the front refused once,
// reported as the database's refusal, without the password.
void ExpectRefusedLogin(const RunResult& run, const std::string& user, const Logins& before) {
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_THAT(run.log, HasSubstr("ERROR unable to connect to database: "));
  EXPECT_THAT(run.log, HasSubstr("Error 1045 (28000): Access denied for user '" + user +
                                 "'@'127.0.0.1' (using password: YES)"));
  EXPECT_THAT(run.log, ::testing::Not(HasSubstr("not-the-password")));
  EXPECT_EQ(FrontLogins(user).refused - before.refused, 1);
}

class MySQL8LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::mt19937_64 rng(std::random_device{}());
    site_ = fmt::format("pkg{:08x}", static_cast<uint32_t>(rng()));
    work_ = fs::temp_directory_path() / ("egress-pkg-" + site_);
    fs::create_directories(work_ / "work");
    cloud::S3Options options{"S3RVER", "S3RVER", "", "us-east-1",
                             StackSetting("EGRESS_TEST_S3_ENDPOINT")};
    ASSERT_TRUE(cloud::S3Client::New(options, &s3_).ok());
  }
  void TearDown() override { fs::remove_all(work_); }

  // The arguments of an export of |schema| to |site| from SERVER:PORT.
  std::vector<std::string> Args(const std::string& binary, const std::string& site,
                                const std::string& server, const std::string& port,
                                const std::string& user, const std::string& password,
                                const std::string& schema) {
    return {binary,    "-key",      "test-key", "-site",     "https://" + site + ".tolvane.com",
            "-server", server,      "-port",    port,        "-username",
            user,      "-password", password,   "-database", schema};
  }
  std::vector<std::string> Env(bool with_ca_file) {
    std::vector<std::string> env = {
        "EGRESS_GATEWAY_ADDRESS=" + StackSetting("EGRESS_TEST_GATEWAY_ADDRESS"),
        "AWS_ENDPOINT_URL_S3=" + StackSetting("EGRESS_TEST_S3_ENDPOINT")};
    if (with_ca_file) env.push_back("SSL_CERT_FILE=" + StackSetting("EGRESS_TEST_CA_FILE"));
    return env;
  }

  // Runs the normal build on |schema| through the front, or with |direct|
  // straight from the MariaDB behind it.
  RunResult RunNormal(const std::string& site, const std::string& user, const std::string& password,
                      const std::string& schema, bool direct = false) {
    std::string port =
        StackSetting(direct ? "EGRESS_TEST_MYSQL_PORT" : "EGRESS_TEST_MYSQL_FRONT_PORT");
    return RunProgram(Args(EGRESS_BINARY, site, StackSetting("EGRESS_TEST_MYSQL_HOST"), port, user,
                           password, schema),
                      Env(true), (work_ / "work").string());
  }

  std::string site_;
  fs::path work_;
  std::shared_ptr<cloud::S3Client> s3_;
};

TEST_F(MySQL8LoginTest, NormalBuildTakesTheFullThenTheFastPath) {
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_USER");
  std::string schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
  FrontControl("POST", "/flush?user=" + user);
  Logins before = FrontLogins(user);
  RunResult run = RunNormal(site_, user, StackSetting("EGRESS_TEST_MYSQL_PASSWORD"), schema);
  ASSERT_EQ(run.status, 0) << run.log;
  Logins after = FrontLogins(user);
  EXPECT_GE(after.full - before.full, 1) << "no login by full authentication";
  EXPECT_GE(after.fast - before.fast, 1) << "no login by the fast path";
  EXPECT_THAT(SiteObjects(*s3_, site_), ::testing::Contains(::testing::Key("manifest.json")));
}

TEST_F(MySQL8LoginTest, NormalBuildWrongPasswordIsTheDatabasesRefusal) {
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_USER");
  Logins before = FrontLogins(user);
  RunResult run = RunNormal(site_, user, "not-the-password", "deskfleet");
  ExpectRefusedLogin(run, user, before);
}

// The release archive, unpacked into a bare root.
class PackageTest : public MySQL8LoginTest {
 protected:
  void SetUp() override {
    archive_ = Getenv("EGRESS_TEST_PACKAGE");
    if (archive_.empty()) GTEST_SKIP() << "EGRESS_TEST_PACKAGE names no archive";
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    MySQL8LoginTest::SetUp();
    root_ = work_ / "root";
    fs::create_directories(root_ / "opt");
    Shell(fmt::format("tar -xzf '{}' -C '{}'", archive_, (root_ / "opt").string()));
    for (const auto& entry : fs::directory_iterator(root_ / "opt")) unpacked_ = entry.path();
    ASSERT_FALSE(unpacked_.empty());
    // The C library, should the binary want it, and nothing else.
    for (const char* lib : {"/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"}) {
      fs::create_directories(root_ / fs::path(lib).relative_path().parent_path());
      fs::copy_file(fs::canonical(lib), root_ / fs::path(lib).relative_path());
    }
    fs::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc/hosts") << "127.0.0.1 localhost mysql8.egress.test\n";
    fs::create_directories(root_ / "work");
  }

  // Puts the stack's CA where a distribution keeps its bundle.
  void InstallCA(const std::string& path) {
    fs::path target = root_ / fs::path(path).relative_path();
    fs::create_directories(target.parent_path());
    fs::copy_file(StackSetting("EGRESS_TEST_CA_FILE"), target,
                  fs::copy_options::overwrite_existing);
  }

  // Runs the packaged binary in the bare root, without SSL_CERT_FILE: it
  // finds the CA bundle where the system keeps it.
  RunResult RunPackaged(const std::string& site, const std::string& user,
                        const std::string& password, const std::string& schema) {
    std::string binary = "/opt/" + unpacked_.filename().string() + "/egress";
    return RunProgram(Args(binary, site, "mysql8.egress.test",
                           StackSetting("EGRESS_TEST_MYSQL_FRONT_PORT"), user, password, schema),
                      Env(false), "/work", {.root = root_.string(), .kill_at = ""});
  }

  std::string archive_;
  fs::path root_, unpacked_;
};

TEST_F(PackageTest, ArchiveHoldsOneStaticBinaryWithItsPapers) {
  const std::string dir = unpacked_.string();
  EXPECT_THAT(unpacked_.filename().string(), ::testing::MatchesRegex("egress-.+-linux-x86_64"));
  Shell(fmt::format("cd '{}' && sha256sum --quiet -c SHA256SUMS", dir));
  Shell(fmt::format("cd '{}' && sha256sum --quiet -c '{}.sha256'",
                    fs::path(archive_).parent_path().string(),
                    fs::path(archive_).filename().string()));
  for (const char* file : {"egress", "README.md", "VERSIONS", "licenses/curl/COPYING",
                           "licenses/mariadb-connector-c/COPYING.LIB", "licenses/openssl",
                           "licenses/re2", "licenses/zlib", "licenses/fmt", "licenses/glibc"}) {
    EXPECT_TRUE(fs::exists(unpacked_ / file)) << file;
  }
  // Either no dynamic section at all, or one that needs the C library alone
  // and no symbol version above GLIBC_2.28.
  std::string dynamic = Shell(fmt::format("readelf -d '{}/egress'", dir));
  if (dynamic.find("There is no dynamic section") == std::string::npos) {
    const std::regex needed(R"(\(NEEDED\).*\[(.*)\])");
    for (auto it = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed);
         it != std::sregex_iterator(); ++it) {
      EXPECT_THAT((*it)[1].str(), ::testing::AnyOf("libc.so.6", "ld-linux-x86-64.so.2"));
    }
    std::string symbols = Shell(fmt::format("objdump -T '{}/egress'", dir));
    std::regex version(R"(GLIBC_2\.(\d+))");
    for (auto it = std::sregex_iterator(symbols.begin(), symbols.end(), version);
         it != std::sregex_iterator(); ++it) {
      EXPECT_LE(std::stoi((*it)[1].str()), 28) << (*it)[0].str();
    }
  }
  // -version names the libraries linked in.
  std::string versions = Shell(fmt::format("'{}/egress' -version", dir));
  EXPECT_THAT(versions, ::testing::StartsWith("egress "));
  EXPECT_THAT(versions, HasSubstr("(static)"));
  std::ifstream listed(unpacked_ / "VERSIONS");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(listed), {}), versions);
}

// The LGPL material relinks, from the archive alone, into the program
// shipped: as static, with the same libraries.
TEST_F(PackageTest, LgplMaterialRelinksIntoTheSameProgram) {
  const fs::path lgpl = unpacked_ / "lgpl";
  for (const char* file : {"relink.sh", "lib/libmariadbclient.a"}) {
    EXPECT_TRUE(fs::exists(lgpl / file)) << file;
  }
  Shell(fmt::format("'{}/relink.sh'", lgpl.string()));
  ASSERT_TRUE(fs::exists(lgpl / "egress"));
  EXPECT_THAT(Shell(fmt::format("readelf -d '{}/egress'", lgpl.string())),
              HasSubstr("There is no dynamic section"));
  EXPECT_EQ(Shell(fmt::format("'{}/egress' -version", lgpl.string())),
            Shell(fmt::format("'{}/egress' -version", unpacked_.string())));
}

TEST_F(PackageTest, ExportFromABareSystemMatchesTheNormalBuild) {
  InstallCA("/etc/ssl/certs/ca-certificates.crt");
  std::string schema = CreateSchema("e2e", "tests/fixtures/product/deskfleet.sql");
  // The normal build's objects, read straight from MariaDB (its login
  // through the front has a test of its own).
  const std::string normal_site = site_ + "n";
  RunResult normal = RunNormal(normal_site, StackSetting("EGRESS_TEST_MYSQL_USER"),
                               StackSetting("EGRESS_TEST_MYSQL_PASSWORD"), schema,
                               /*direct=*/true);
  ASSERT_EQ(normal.status, 0) << normal.log;

  // An account of its own, so that its cache entry is this test's alone.
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_ODD_USER");
  FrontControl("POST", "/flush?user=" + user);
  Logins before = FrontLogins(user);
  RunResult packaged =
      RunPackaged(site_, user, StackSetting("EGRESS_TEST_MYSQL_ODD_PASSWORD"), schema);
  ASSERT_EQ(packaged.status, 0) << packaged.log;
  Logins after = FrontLogins(user);
  EXPECT_GE(after.full - before.full, 1) << "no login by full authentication (RSA key exchange)";
  EXPECT_GE(after.fast - before.fast, 1) << "no login by the fast path";

  ExpectSameExport(*s3_, site_, normal_site, 10);
}

TEST_F(PackageTest, FindsTheCABundleOfEachLayoutAndReportsARefusedLogin) {
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_ODD_USER");
  for (const char* bundle :
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
        "/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    SCOPED_TRACE(bundle);
    fs::remove_all(root_ / "etc/ssl");
    fs::remove_all(root_ / "etc/pki");
    InstallCA(bundle);
    Logins before = FrontLogins(user);
    RunResult run = RunPackaged(site_, user, "not-the-password", "deskfleet");
    // The key was accepted over TLS (a refused key ends the run before the
    // database is tried), then the database refused the login.
    ExpectRefusedLogin(run, user, before);
  }
}

}  // namespace
