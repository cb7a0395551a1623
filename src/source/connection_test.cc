#include "source/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "base/log.h"
#include "source/pool.h"
#include "tcp_proxy.h"
#include "testing.h"

namespace source {
namespace {

using testing_support::StackSetting;

using testing_support::MySQL8Connection;

// Keeps DB() as a test found it.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDB(nullptr); }
  void TearDown() override { SetDB(nullptr); }
};

TEST_F(ConnectionTest, AcceptsVersion8) {
  std::string schema = testing_support::CreateSchema("conn");
  base::LogCapture log;
  ASSERT_TRUE(TestConnection(MySQL8Connection(schema)));
  EXPECT_EQ(log.text(), "");
  ASSERT_NE(DB(), nullptr);
  std::string value;
  ASSERT_TRUE(queryString(*DB(), "select database()", {}, &value).ok());
  EXPECT_EQ(value, schema);
}

// Every part reaches the server as given: nothing in a name or a password is
// read as a separator or an escape.
TEST_F(ConnectionTest, PartsReachTheServerLiterally) {
  static std::mt19937 rng(std::random_device{}());
  const std::string prefix = fmt::format("lit{:08x}_", rng());
  auto create = [](const std::string& name) {
    std::string quoted = name;
    for (size_t at = 0; (at = quoted.find('`', at)) != std::string::npos; at += 2) {
      quoted.insert(at, 1, '`');
    }
    testing_support::RunSQL("CREATE DATABASE `" + quoted + "`");
  };
  // The schemas a name would turn into once percent-decoded or cut at "?"
  // exist too, so that a reinterpreted name would be accepted.
  for (const char* decoy : {"aAb", "a", "aAc"}) create(prefix + decoy);
  for (const char* part : {"a%41b", "a?b", "a`b", "a b/c@d:e"}) {
    const std::string name = prefix + part;
    create(name);
    base::LogCapture log;
    ASSERT_TRUE(TestConnection(MySQL8Connection(name))) << name << ": " << log.text();
    std::string value;
    ASSERT_TRUE(queryString(*DB(), "select database()", {}, &value).ok());
    EXPECT_EQ(value, name);
  }
  // A name that is not there is refused, not read as another one.
  {
    base::LogCapture log;
    EXPECT_FALSE(TestConnection(MySQL8Connection(prefix + "a%41c")));
    EXPECT_NE(log.text().find("Unknown database '" + prefix + "a%41c'"), std::string::npos)
        << log.text();
  }

  // Accounts whose names and passwords hold the characters of a URL.
  for (auto [user, password] :
       {std::pair{"EGRESS_TEST_MYSQL_ODD_USER", "EGRESS_TEST_MYSQL_ODD_PASSWORD"},
        {"EGRESS_TEST_MYSQL_LITERAL_USER", "EGRESS_TEST_MYSQL_LITERAL_PASSWORD"}}) {
    Connection c = MySQL8Connection("");
    c.User = StackSetting(user);
    c.Password = StackSetting(password);
    base::LogCapture log;
    EXPECT_TRUE(TestConnection(c)) << c.User << ": " << log.text();
    EXPECT_EQ(log.text(), "");
    std::string value;
    ASSERT_TRUE(queryString(*DB(), "select current_user()", {}, &value).ok());
    EXPECT_EQ(value, c.User + "@%");
  }
  for (char c : std::string("@/:?%")) {
    EXPECT_NE(StackSetting("EGRESS_TEST_MYSQL_LITERAL_PASSWORD").find(c), std::string::npos) << c;
  }
}

TEST_F(ConnectionTest, RefusesOtherVersions) {
  Connection c = MySQL8Connection("");
  c.Port = StackSetting("EGRESS_TEST_MYSQL_OLD_PORT");
  base::LogCapture log;
  EXPECT_FALSE(TestConnection(c));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR MySQL version does not meet requirements, migration "
                                     "requires mysql 8"});
  EXPECT_EQ(DB(), nullptr);

  // The server reports 10.x: its first character is 1.
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(dbinit(c, &pool).ok());
  base::Error err = verify(*pool);
  EXPECT_EQ(err.message(), "mysql major version < 8: reported major=\"1\"");
  EXPECT_TRUE(err.Is(ErrMySQLVersion));
  EXPECT_FALSE(base::Error::New(ErrMySQLVersion.message()).Is(ErrMySQLVersion));
}

TEST_F(ConnectionTest, ConnectionFailuresNameTheFirstProbe) {
  struct Case {
    Connection conn;
    std::string want_prefix;
    std::string want_reason;
  } cases[] = {
      {MySQL8Connection(""), "ERROR unable to connect to database: select 1: ", "Access denied"},
      {MySQL8Connection("no_such_schema_xyz"),
       "ERROR unable to connect to database: select 1: ", "no_such_schema_xyz"},
      {Connection{"u", "wrongpass", "127.0.0.1", "1", "d"},
       "ERROR unable to connect to database: select 1: ", "127.0.0.1"},
  };
  cases[0].conn.Password = "wrongpass";
  for (const Case& c : cases) {
    base::LogCapture log;
    EXPECT_FALSE(TestConnection(c.conn));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.want_prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.want_reason), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("wrongpass"), std::string::npos) << lines[0];
    EXPECT_EQ(DB(), nullptr);
  }
}

TEST_F(ConnectionTest, DetailsThatCannotBeUsedAreNotAccepted) {
  Connection c = MySQL8Connection("");
  c.Port = "33o6";
  c.Password = "hunter2";
  base::LogCapture log;
  EXPECT_FALSE(TestConnection(c));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Database connection not accepted, please "
                                                  "try again...invalid port \"33o6\""});
  EXPECT_EQ(DB(), nullptr);
}

TEST_F(ConnectionTest, FailedAttemptLeavesDBAsItWas) {
  ASSERT_TRUE(TestConnection(MySQL8Connection("")));
  std::shared_ptr<Pool> first = DB();
  Connection bad = MySQL8Connection("");
  bad.Password = "nope";
  base::LogCapture log;
  EXPECT_FALSE(TestConnection(bad));
  EXPECT_EQ(DB(), first);
}

// The connection is encrypted whenever the server offers TLS: a server that
// requires it lets egress in, and neither the password nor a row can be read
// on the wire. A server without TLS is reached over plain TCP, where
// caching_sha2_password's full authentication sends the password encrypted
// with the server's RSA key, and one INFO line says so. All logins are full
// ones (the server's cache of accounts is flushed first), and a second
// connection takes the fast path.
TEST_F(ConnectionTest, TLSWhenTheServerOffersItElsePlainTCP) {
  struct Case {
    const char* port;
    bool tls;
  } cases[] = {{"EGRESS_TEST_MYSQL_PORT", true},
               {"EGRESS_TEST_MYSQL_OFFER_PORT", true},
               {"EGRESS_TEST_MYSQL_PLAIN_PORT", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Connection direct = MySQL8Connection("");
    direct.Port = StackSetting(c.port);
    std::shared_ptr<Pool> admin;
    ASSERT_TRUE(dbinit(direct, &admin).ok());
    base::Error err = admin->Exec("flush privileges");
    ASSERT_TRUE(err.ok()) << err.message();

    testing_support::TcpProxy proxy(std::stoi(StackSetting(c.port)));
    Connection conn = direct;
    conn.Port = std::to_string(proxy.port());
    conn.User = StackSetting("EGRESS_TEST_MYSQL_ODD_USER");
    conn.Password = StackSetting("EGRESS_TEST_MYSQL_ODD_PASSWORD");
    base::LogCapture log;
    ASSERT_TRUE(TestConnection(conn)) << log.text();
    std::vector<std::string> notice;
    if (!c.tls) {
      notice.push_back(fmt::format(
          "INFO The database server 127.0.0.1:{} offers no TLS: the link to it is not encrypted "
          "(the password is still never sent in clear)",
          proxy.port()));
    }
    EXPECT_EQ(log.lines(), notice);
    std::unique_ptr<Conn> first, second;
    ASSERT_TRUE(DB()->Get(&first).ok());
    ASSERT_TRUE(DB()->Get(&second).ok());
    auto value = [](Conn& conn, std::string_view sql) {
      Rows rows;
      EXPECT_TRUE(conn.Query(sql, {}, &rows).ok());
      std::string out = rows.Next() && rows.Get(0) ? std::string(*rows.Get(0)) : "(none)";
      EXPECT_TRUE(rows.Close().ok());
      return out;
    };
    EXPECT_EQ(log.lines(), notice);  // once, not per connection
    for (Conn* each : {first.get(), second.get()}) {
      std::string cipher = value(*each,
                                 "select variable_value from performance_schema.session_status "
                                 "where variable_name = 'Ssl_cipher'");
      EXPECT_EQ(cipher.empty(), !c.tls) << cipher;
      EXPECT_EQ(value(*each, "select concat('row-', 'on-the-wire')"), "row-on-the-wire");
    }
    first.reset();
    second.reset();
    SetDB(nullptr);
    const std::string wire = proxy.relayed();
    EXPECT_EQ(wire.find(conn.Password), std::string::npos);
    // Without TLS the row can be read: the relay saw what the server sent.
    EXPECT_EQ(wire.find("row-on-the-wire") == std::string::npos, c.tls);
  }
}

TEST(QueryString, NoRowsAndNull) {
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(dbinit(testing_support::MySQL8Connection(""), &pool).ok());
  std::string v = "unchanged";
  EXPECT_TRUE(queryString(*pool, "select 1 from dual where ? = 'x'", {"y"}, &v).Is(ErrNoRows));
  EXPECT_EQ(v, "unchanged");
  EXPECT_EQ(queryString(*pool, "select null", {}, &v).message(),
            "converting NULL to string is unsupported");
  ASSERT_TRUE(queryString(*pool, "select ''", {}, &v).ok());
  EXPECT_EQ(v, "");
}

}  // namespace
}  // namespace source
