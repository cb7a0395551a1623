// MySQL 8's default login (caching_sha2_password, its full authentication
// inside TLS and, on the stack's server without TLS, with the server's RSA
// key) by the normal build, and what of a run crosses the wire; and the
// release archive of scripts/package.sh on a bare system: unpacked into a
// chroot that holds only the C library, a CA bundle and /etc/hosts, it runs
// whole exports against the test stack and must leave the same objects as
// the normal build.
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
#include "tcp_proxy.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing_support::CreatePlainSchema;
using testing_support::CreateSchema;
using testing_support::CreateServerSchema;
using testing_support::ExpectSameExport;
using testing_support::ForgetLogins;
using testing_support::Getenv;
using testing_support::kOfferServer;
using testing_support::kPlainServer;
using testing_support::kTlsServer;
using testing_support::Logins;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::ServerPort;
using testing_support::Shell;
using testing_support::SiteObjects;
using testing_support::StackSetting;

// A run with the password "not-the-password", reported as the database's
// refusal, without the password.
void ExpectRefusedLogin(const RunResult& run, const std::string& user) {
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_THAT(run.log, HasSubstr("ERROR unable to connect to database: "));
  EXPECT_THAT(run.log, HasSubstr("Error 1045 (28000): Access denied for user '" + user +
                                 "'@'127.0.0.1' (using password: YES)"));
  EXPECT_THAT(run.log, ::testing::Not(HasSubstr("not-the-password")));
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

  // Runs the normal build on |schema| of |server|.
  RunResult RunNormal(const std::string& site, const std::string& user, const std::string& password,
                      const std::string& schema, const std::string& server = kTlsServer) {
    return RunProgram(Args(EGRESS_BINARY, site, StackSetting("EGRESS_TEST_MYSQL_HOST"),
                           ServerPort(server), user, password, schema),
                      Env(true), (work_ / "work").string());
  }

  std::string site_;
  fs::path work_;
  std::shared_ptr<cloud::S3Client> s3_;
};

// The first login of the run is a full authentication (the server has
// forgotten the account), the later ones take the fast path: inside TLS on
// the server that requires it, with the server's RSA key on the one without.
TEST_F(MySQL8LoginTest, NormalBuildTakesTheFullThenTheFastPath) {
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_USER");
  for (const char* server : {kTlsServer, kPlainServer}) {
    SCOPED_TRACE(server);
    std::string schema;
    if (server == kTlsServer) {
      schema = CreateSchema("e2e", "tests/fixtures/e2e/minimal.sql");
    } else {
      schema = "e2e_plain_" + site_;
      CreatePlainSchema(schema, "tests/fixtures/e2e/minimal.sql");
    }
    ForgetLogins(server);
    int64_t before = Logins(server, user);
    const std::string site = site_ + server;
    RunResult run =
        RunNormal(site, user, StackSetting("EGRESS_TEST_MYSQL_PASSWORD"), schema, server);
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_GE(Logins(server, user) - before, 2);
    EXPECT_THAT(SiteObjects(*s3_, site), ::testing::Contains(::testing::Key("manifest.json")));
  }
}

// On a server that offers TLS without requiring it (MySQL's default), an
// account created REQUIRE SSL exports, logging in first with a full
// authentication; a recording of the wire shows nothing of the login, and
// no row, in clear on any of the run's connections.
TEST_F(MySQL8LoginTest, NormalBuildOverTlsOfferedShowsNothingOnTheWire) {
  const std::string schema = "e2e_offer_" + site_;
  const std::string marker = "row-in-clear-" + site_;
  CreateServerSchema(kOfferServer, schema, "tests/fixtures/e2e/minimal.sql");
  testing_support::RootSQL(kOfferServer,
                           "insert into " + schema + ".kvt_users values (3, '" + marker + "')");
  ForgetLogins(kOfferServer);
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_SSL_USER");
  const std::string password = StackSetting("EGRESS_TEST_MYSQL_SSL_PASSWORD");
  testing_support::TcpProxy proxy(std::stoi(ServerPort(kOfferServer)));
  RunResult run = RunProgram(Args(EGRESS_BINARY, site_, StackSetting("EGRESS_TEST_MYSQL_HOST"),
                                  std::to_string(proxy.port()), user, password, schema),
                             Env(true), (work_ / "work").string());
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_THAT(run.log, ::testing::Not(HasSubstr("not encrypted")));
  const std::map<std::string, std::string> objects = SiteObjects(*s3_, site_);
  ASSERT_THAT(objects, ::testing::Contains(::testing::Key(schema + "/kvt_users_0.csv")));
  EXPECT_THAT(objects.at(schema + "/kvt_users_0.csv"), HasSubstr(marker));

  const std::vector<testing_support::TcpProxy::Conversation> wire = proxy.conversations();
  EXPECT_GT(wire.size(), 1u);
  for (size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    for (const std::string& secret : {user, password, schema}) {
      EXPECT_THAT(wire[i].from_client, ::testing::Not(HasSubstr(secret)));
    }
    for (const std::string& row : {marker, std::string("2024_01_01_000000_init")}) {
      EXPECT_THAT(wire[i].from_server, ::testing::Not(HasSubstr(row)));
    }
  }
}

TEST_F(MySQL8LoginTest, NormalBuildWrongPasswordIsTheDatabasesRefusal) {
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_USER");
  RunResult run = RunNormal(site_, user, "not-the-password", "deskfleet");
  ExpectRefusedLogin(run, user);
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
                        const std::string& password, const std::string& schema,
                        const std::string& server = kTlsServer) {
    std::string binary = "/opt/" + unpacked_.filename().string() + "/egress";
    return RunProgram(
        Args(binary, site, "mysql8.egress.test", ServerPort(server), user, password, schema),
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
  const std::string normal_site = site_ + "n";
  RunResult normal = RunNormal(normal_site, StackSetting("EGRESS_TEST_MYSQL_USER"),
                               StackSetting("EGRESS_TEST_MYSQL_PASSWORD"), schema);
  ASSERT_EQ(normal.status, 0) << normal.log;

  // An account of its own; its first login is a full authentication, inside
  // TLS.
  const std::string user = StackSetting("EGRESS_TEST_MYSQL_ODD_USER");
  const std::string password = StackSetting("EGRESS_TEST_MYSQL_ODD_PASSWORD");
  ForgetLogins(kTlsServer);
  int64_t before = Logins(kTlsServer, user);
  RunResult packaged = RunPackaged(site_, user, password, schema);
  ASSERT_EQ(packaged.status, 0) << packaged.log;
  EXPECT_GE(Logins(kTlsServer, user) - before, 2);
  ExpectSameExport(*s3_, site_, normal_site, 10);

  // And with the server's RSA key, from the server without TLS.
  const std::string plain = "e2e_plain_" + site_;
  CreatePlainSchema(plain, "tests/fixtures/e2e/minimal.sql");
  ForgetLogins(kPlainServer);
  before = Logins(kPlainServer, user);
  RunResult rsa = RunPackaged(site_ + "p", user, password, plain, kPlainServer);
  ASSERT_EQ(rsa.status, 0) << rsa.log;
  EXPECT_GE(Logins(kPlainServer, user) - before, 2);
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
    RunResult run = RunPackaged(site_, user, "not-the-password", "deskfleet");
    // The key was accepted over TLS (a refused key ends the run before the
    // database is tried), then the database refused the login.
    ExpectRefusedLogin(run, user);
  }
}

}  // namespace
