#include "source/transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "source/connection.h"
#include "source/pool.h"
#include "tcp_proxy.h"
#include "testing.h"

namespace source {
namespace {

using testing_support::MySQL8Connection;
using testing_support::ScopedEnv;
using testing_support::SourcePath;
using testing_support::StackSetting;

const std::string kUnrelatedCa = SourcePath("tests/fixtures/tls/unrelated_ca.pem");

// Keeps DB() as a test found it.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDB(nullptr); }
  void TearDown() override { SetDB(nullptr); }
};

TEST_F(TransportTest, VerificationComesFromTheEnvironment) {
  const std::string no_pem = SourcePath("tests/fixtures/e2e/minimal.sql");
  const std::string missing = SourcePath("tests/fixtures/tls/missing.pem");
  std::string unused;
  const std::string unreadable = base::GetEnv()->ReadFile(missing, &unused).message();
  struct Case {
    const char* ca_file;   // nullptr: unset
    const char* identity;  // nullptr: unset
    std::string want_error;
    bool want_identity = false;
  } cases[] = {
      {nullptr, nullptr, ""},
      {kUnrelatedCa.c_str(), nullptr, ""},
      {kUnrelatedCa.c_str(), "1", "", true},
      {kUnrelatedCa.c_str(), "0", ""},
      {nullptr, "0", ""},
      {"", nullptr, "EGRESS_DB_CA_FILE must name a file of CA certificates (PEM), not \"\""},
      {missing.c_str(), nullptr, "EGRESS_DB_CA_FILE cannot be read: " + unreadable},
      {no_pem.c_str(), nullptr,
       "EGRESS_DB_CA_FILE names " + base::Quote(no_pem) + ", which holds no certificate (PEM)"},
      {kUnrelatedCa.c_str(), "yes", "EGRESS_DB_VERIFY_IDENTITY must be 1 or 0, not \"yes\""},
      {kUnrelatedCa.c_str(), "", "EGRESS_DB_VERIFY_IDENTITY must be 1 or 0, not \"\""},
      {nullptr, "1",
       "EGRESS_DB_VERIFY_IDENTITY=1 needs EGRESS_DB_CA_FILE, the CA certificates to check the "
       "server's certificate with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {}", c.ca_file ? c.ca_file : "unset", c.identity ? c.identity : "unset"));
    ScopedEnv ca("EGRESS_DB_CA_FILE", c.ca_file);
    ScopedEnv identity("EGRESS_DB_VERIFY_IDENTITY", c.identity);
    Verification v;
    base::Error err = VerificationFromEnvironment(&v);
    EXPECT_EQ(err.message(), c.want_error);
    std::shared_ptr<Pool> pool;
    EXPECT_EQ(Pool::Open(Connection{"u", "p", "h", "1", "d"}, &pool).message(), c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(v.ca_file, c.ca_file ? c.ca_file : "");
      EXPECT_EQ(v.identity, c.want_identity);
    }
  }
}

TEST_F(TransportTest, ReadsTheGreetingsFirstBytes) {
  using namespace std::string_literals;
  // As MariaDB 10.11 sent it (no TLS), up to the flags' upper half.
  const std::string mariadb =
      "d\0\0\0\n5.5.5-10.11.19-MariaDB-0+deb12u1\0\4\0\0\0HiYa[(Q@\0\376\367\10\2\0\377\201"s;
  std::string offered = mariadb;
  offered[offered.find("\376\367") + 1] = '\377';
  struct Case {
    std::string bytes;
    std::optional<Greeting> want;
  } cases[] = {
      {mariadb, Greeting::kNoTls},
      {offered, Greeting::kTls},
      {mariadb.substr(0, mariadb.find("\376\367") + 1), std::nullopt},  // the flags cut in half
      {mariadb.substr(0, 20), std::nullopt},                            // in the version
      {"\x17\0\0\0\xff\x69\x04#08S01Too many connections"s, Greeting::kRefusal},
      {"\x10\0\0\0\x09"
       "5.0.0\0"s +
           std::string(20, 'x'),
       std::nullopt},  // protocol 9
      {"\x10\0\0\0"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadGreeting(c.bytes), c.want) << testing::PrintToString(c.bytes);
  }
}

// A schema of its own on the stack's server that offers TLS without
// requiring it; the next login of each account there is a full one.
std::string OfferSchema(const std::string& prefix) {
  static std::mt19937 rng(std::random_device{}());
  const std::string name = fmt::format("{}{:08x}", prefix, rng());
  Connection admin = MySQL8Connection("");
  admin.Port = StackSetting("EGRESS_TEST_MYSQL_OFFER_PORT");
  std::shared_ptr<Pool> pool;
  EXPECT_TRUE(Pool::Open(admin, &pool).ok());
  base::Error err = pool->Exec("create database " + name + "; flush privileges");
  EXPECT_TRUE(err.ok()) << err.message();
  return name;
}

// The account created REQUIRE SSL, through |proxy| to the server that
// offers TLS.
Connection ThroughProxy(const testing_support::TcpProxy& proxy, const std::string& schema) {
  return Connection{StackSetting("EGRESS_TEST_MYSQL_SSL_USER"),
                    StackSetting("EGRESS_TEST_MYSQL_SSL_PASSWORD"),
                    StackSetting("EGRESS_TEST_MYSQL_HOST"), std::to_string(proxy.port()), schema};
}

std::string Value(Conn& conn, std::string_view sql) {
  Rows rows;
  EXPECT_TRUE(conn.Query(sql, {}, &rows).ok()) << sql;
  std::string out = rows.Next() && rows.Get(0) ? std::string(*rows.Get(0)) : "(none)";
  EXPECT_TRUE(rows.Close().ok());
  return out;
}

// The server offers TLS and does not require it (MySQL's default): every
// connection of a pool goes over TLS from its first byte after the request
// for it, the first one included, and the account that requires TLS logs in
// with a full authentication. Nothing of the login, nor a row, can be read
// on the wire, and each connection logs in once.
TEST_F(TransportTest, NothingOfTheLoginOrTheRowsCrossesInClear) {
  const std::string schema = OfferSchema("tlswire");
  testing_support::TcpProxy proxy(std::stoi(StackSetting("EGRESS_TEST_MYSQL_OFFER_PORT")));
  const Connection conn = ThroughProxy(proxy, schema);
  base::LogCapture log;
  ASSERT_TRUE(TestConnection(conn)) << log.text();
  EXPECT_EQ(log.text(), "");
  std::unique_ptr<Conn> first, second;
  ASSERT_TRUE(DB()->Get(&first).ok());
  ASSERT_TRUE(DB()->Get(&second).ok());
  for (Conn* each : {first.get(), second.get()}) {
    EXPECT_EQ(Value(*each, "select current_user()"), conn.User + "@%");
    EXPECT_NE(Value(*each,
                    "select variable_value from performance_schema.session_status "
                    "where variable_name = 'Ssl_cipher'"),
              "");
    EXPECT_EQ(Value(*each, "select concat('row-', 'on-the-wire')"), "row-on-the-wire");
  }
  EXPECT_TRUE(DB()->ExecLong("do 1").ok());
  first.reset();
  second.reset();
  SetDB(nullptr);

  const std::vector<testing_support::TcpProxy::Conversation> wire = proxy.conversations();
  // The probes' connection, taken again for the first, the second, ExecLong's.
  ASSERT_EQ(wire.size(), 3u);
  for (size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& sent = wire[i].from_client;
    // The request for TLS (a packet of 32 bytes, the first), then TLS.
    ASSERT_GT(sent.size(), 36u);
    EXPECT_EQ(sent.substr(0, 4), std::string("\x20\0\0\x01", 4));
    EXPECT_EQ(sent[36], '\x16');  // a TLS handshake record
    for (const std::string& secret : {conn.User, conn.Password, conn.Database}) {
      EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(wire[i].from_server.find("row-on-the-wire"), std::string::npos);
  }
}

// Something on the path removes the offer of TLS from the greetings after
// the first: every later connection is refused by name, and sends nothing
// at all, so nothing of the login crosses.
TEST_F(TransportTest, ALaterConnectionThatLosesTlsIsRefusedBeforeTheLogin) {
  const std::string schema = OfferSchema("tlsstrip");
  testing_support::TcpProxy proxy(std::stoi(StackSetting("EGRESS_TEST_MYSQL_OFFER_PORT")));
  proxy.StripTlsAfter(1);
  const Connection conn = ThroughProxy(proxy, schema);
  base::LogCapture log;
  ASSERT_TRUE(TestConnection(conn)) << log.text();
  std::unique_ptr<Conn> first, later;
  ASSERT_TRUE(DB()->Get(&first).ok());
  const std::string refusal = fmt::format(
      "refused to log in to 127.0.0.1:{} without TLS: the server offered TLS on an earlier "
      "connection but not on this one; nothing of the login was sent",
      proxy.port());
  EXPECT_EQ(DB()->Get(&later).message(), refusal);
  EXPECT_EQ(DB()->ExecLong("do 1").message(), refusal);
  first.reset();
  SetDB(nullptr);

  const std::vector<testing_support::TcpProxy::Conversation> wire = proxy.conversations();
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[0].from_client.substr(0, 4), std::string("\x20\0\0\x01", 4));
  for (size_t i = 1; i < wire.size(); ++i) {
    EXPECT_EQ(wire[i].from_client, "") << i;
    EXPECT_NE(wire[i].from_server, "") << i;  // the greeting, stripped
  }
}

// With a CA file the server's certificate must be signed by one of its CAs,
// and with the name check be issued to the name connected to; a server
// without TLS is then refused, and so is one whose greeting lost its offer.
TEST_F(TransportTest, CertificateCheckedAgainstTheCaFile) {
  const std::string ca = StackSetting("EGRESS_TEST_CA_FILE");
  const std::string offer = StackSetting("EGRESS_TEST_MYSQL_OFFER_PORT");
  const std::string plain = StackSetting("EGRESS_TEST_MYSQL_PLAIN_PORT");
  struct Case {
    std::string ca_file;
    const char* identity;
    std::string host, port;
    std::string want_error;  // "" when it connects, over TLS
  } cases[] = {
      {ca, nullptr, "127.0.0.1", offer, ""},
      {ca, "1", "localhost", offer, ""},
      {ca, "1", "127.0.0.1", offer,
       "the certificate of 127.0.0.1:" + offer +
           " is not issued to the name \"127.0.0.1\" (EGRESS_DB_VERIFY_IDENTITY=1)"},
      {kUnrelatedCa, nullptr, "127.0.0.1", offer,
       "the certificate of 127.0.0.1:" + offer + " did not pass the check against " +
           "EGRESS_DB_CA_FILE " + base::Quote(kUnrelatedCa) +
           ": TLS/SSL error: unable to get local issuer certificate"},
      {kUnrelatedCa, "1", "localhost", offer,
       "the certificate of localhost:" + offer + " did not pass the check against " +
           "EGRESS_DB_CA_FILE " + base::Quote(kUnrelatedCa) +
           ": TLS/SSL error: unable to get local issuer certificate"},
      {ca, nullptr, "127.0.0.1", plain,
       "refused to log in to 127.0.0.1:" + plain +
           " without TLS: the server offers none, and EGRESS_DB_CA_FILE asks for its certificate "
           "to be checked; nothing of the login was sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {} {}:{}", c.ca_file, c.identity ? c.identity : "-", c.host, c.port));
    ScopedEnv ca_file("EGRESS_DB_CA_FILE", c.ca_file);
    ScopedEnv identity("EGRESS_DB_VERIFY_IDENTITY", c.identity);
    Connection details = MySQL8Connection("");
    details.Server = c.host;
    details.Port = c.port;
    std::shared_ptr<Pool> pool;
    ASSERT_TRUE(Pool::Open(details, &pool).ok());
    std::unique_ptr<Conn> conn;
    base::Error err = pool->Get(&conn);
    EXPECT_EQ(err.message(), c.want_error);
    if (!err) {
      EXPECT_NE(Value(*conn,
                      "select variable_value from performance_schema.session_status "
                      "where variable_name = 'Ssl_cipher'"),
                "");
    }
  }

  // With a CA file, a first connection whose greeting lost its offer of TLS
  // is refused too, having sent nothing.
  ScopedEnv ca_file("EGRESS_DB_CA_FILE", ca);
  testing_support::TcpProxy proxy(std::stoi(offer));
  proxy.StripTlsAfter(0);
  Connection details = MySQL8Connection("");
  details.Port = std::to_string(proxy.port());
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(Pool::Open(details, &pool).ok());
  EXPECT_EQ(
      pool->Exec("do 1").message(),
      fmt::format("refused to log in to 127.0.0.1:{} without TLS: the server offers none, and "
                  "EGRESS_DB_CA_FILE asks for its certificate to be checked; nothing of the "
                  "login was sent",
                  proxy.port()));
  ASSERT_EQ(proxy.conversations().size(), 1u);
  EXPECT_EQ(proxy.conversations()[0].from_client, "");
}

}  // namespace
}  // namespace source
