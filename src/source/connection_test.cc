#include "source/connection.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing.h"

namespace database {
namespace {

using testing_support::StackSetting;

// The test stack's version-8 server as the test account, on |database|.
Connection StackConnection(const std::string& database) {
  return Connection{
      StackSetting("EGRESS_TEST_MYSQL_USER"), StackSetting("EGRESS_TEST_MYSQL_PASSWORD"),
      StackSetting("EGRESS_TEST_MYSQL_HOST"), StackSetting("EGRESS_TEST_MYSQL_PORT"), database};
}

// Keeps DB() as a test found it.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDB(nullptr); }
  void TearDown() override { SetDB(nullptr); }
};

TEST(Connection, StringIsTheFieldsUnescaped) {
  Connection c{"root", "p:a@s/s", "db.local", "3306", "deskfleet"};
  EXPECT_EQ(c.String(),
            "root:p:a@s/s@tcp(db.local:3306)/deskfleet?multiStatements=true&collation=utf8mb4_"
            "unicode_ci");
}

TEST(Connection, TextRoundTrip) {
  struct Case {
    Connection in;
    std::string want_password;
    std::string want_database;
  } cases[] = {
      {{"u", "plain", "h", "3306", "deskfleet"}, "plain", "deskfleet"},
      {{"u", ": @ /", "h", "3306", "deskfleet"}, ": @ /", "deskfleet"},
      {{"u", "@@//::", "h", "1", ""}, "@@//::", ""},
      {{"u", "", "10.1.2.3", "33061", "d"}, "", "d"},
      // The database part is percent-decoded when read back.
      {{"u", "p%41", "h", "3306", "my%20db%2d1"}, "p%41", "my db-1"},
      {{"u", "p?x=1", "h", "3306", "d"}, "p?x=1", "d"},
  };
  for (const Case& c : cases) {
    ConnConfig got;
    base::Error err = ParseConnectionText(c.in.String(), &got);
    ASSERT_TRUE(err.ok()) << c.in.String() << ": " << err.message();
    EXPECT_EQ(got.user, c.in.User);
    EXPECT_EQ(got.password, c.want_password);
    EXPECT_EQ(got.host, c.in.Server);
    EXPECT_EQ(std::to_string(got.port), c.in.Port);
    EXPECT_EQ(got.database, c.want_database);
    EXPECT_EQ(got.params, (std::vector<std::pair<std::string, std::string>>{
                              {"multiStatements", "true"}, {"collation", "utf8mb4_unicode_ci"}}));
  }
}

TEST_F(ConnectionTest, AcceptsVersion8) {
  std::string schema = testing_support::CreateSchema("conn");
  base::LogCapture log;
  ASSERT_TRUE(TestConnection(StackConnection(schema).String()));
  EXPECT_EQ(log.text(), "");
  ASSERT_NE(DB(), nullptr);
  std::string value;
  ASSERT_TRUE(queryString(*DB(), "select database()", {}, &value).ok());
  EXPECT_EQ(value, schema);
}

TEST_F(ConnectionTest, AcceptsPasswordWithColonAtAndSlash) {
  std::string password = StackSetting("EGRESS_TEST_MYSQL_ODD_PASSWORD");
  ASSERT_NE(password.find_first_of(":@/"), std::string::npos);
  Connection c = StackConnection("");
  c.User = StackSetting("EGRESS_TEST_MYSQL_ODD_USER");
  c.Password = password;
  base::LogCapture log;
  EXPECT_TRUE(TestConnection(c.String()));
  EXPECT_EQ(log.text(), "");
  std::string value;
  ASSERT_TRUE(queryString(*DB(), "select current_user()", {}, &value).ok());
  EXPECT_EQ(value, c.User + "@%");
}

TEST_F(ConnectionTest, RefusesOtherVersions) {
  Connection c = StackConnection("");
  c.Port = StackSetting("EGRESS_TEST_MYSQL_OLD_PORT");
  base::LogCapture log;
  EXPECT_FALSE(TestConnection(c.String()));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR MySQL version does not meet requirements, migration "
                                     "requires mysql 8"});
  EXPECT_EQ(DB(), nullptr);

  // The server reports 10.x: its first character is 1.
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(dbinit(c.String(), &pool).ok());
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
      {StackConnection(""), "ERROR unable to connect to database: select 1: ", "Access denied"},
      {StackConnection("no_such_schema_xyz"),
       "ERROR unable to connect to database: select 1: ", "no_such_schema_xyz"},
      {Connection{"u", "wrongpass", "127.0.0.1", "1", "d"},
       "ERROR unable to connect to database: select 1: ", "127.0.0.1"},
  };
  cases[0].conn.Password = "wrongpass";
  for (const Case& c : cases) {
    base::LogCapture log;
    EXPECT_FALSE(TestConnection(c.conn.String()));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.want_prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.want_reason), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("wrongpass"), std::string::npos) << lines[0];
    EXPECT_EQ(DB(), nullptr);
  }
}

TEST_F(ConnectionTest, MalformedTextIsNotAccepted) {
  Connection c = StackConnection("bad%zzname");
  c.Password = "hunter2";
  base::LogCapture log;
  EXPECT_FALSE(TestConnection(c.String()));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR Database connection not accepted, please try "
                                     "again...invalid database name: invalid URL escape \"%zz\""});
  EXPECT_EQ(DB(), nullptr);
}

TEST_F(ConnectionTest, FailedAttemptLeavesDBAsItWas) {
  ASSERT_TRUE(TestConnection(StackConnection("").String()));
  std::shared_ptr<Pool> first = DB();
  Connection bad = StackConnection("");
  bad.Password = "nope";
  base::LogCapture log;
  EXPECT_FALSE(TestConnection(bad.String()));
  EXPECT_EQ(DB(), first);
}

TEST(QueryString, NoRowsAndNull) {
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(dbinit(testing_support::MySQL8ConnectionText(""), &pool).ok());
  std::string v = "unchanged";
  EXPECT_TRUE(queryString(*pool, "select 1 from dual where ? = 'x'", {"y"}, &v).Is(ErrNoRows));
  EXPECT_EQ(v, "unchanged");
  EXPECT_EQ(queryString(*pool, "select null", {}, &v).message(),
            "converting NULL to string is unsupported");
  ASSERT_TRUE(queryString(*pool, "select ''", {}, &v).ok());
  EXPECT_EQ(v, "");
}

}  // namespace
}  // namespace database
