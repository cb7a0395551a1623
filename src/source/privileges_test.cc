#include "source/privileges.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "source/table_sizes.h"
#include "testing.h"

namespace source {
namespace {

using testing_support::RunSQL;
using testing_support::StackSetting;

// A pool on |schema| as |user|.
std::shared_ptr<Pool> OpenAs(const std::string& user, const std::string& password,
                             const std::string& schema) {
  std::shared_ptr<Pool> pool;
  EXPECT_TRUE(Pool::Open(Connection{user, password, StackSetting("EGRESS_TEST_MYSQL_HOST"),
                                    StackSetting("EGRESS_TEST_MYSQL_PORT"), schema},
                         &pool)
                  .ok());
  return pool;
}

TEST(GrantsTest, GlobalSchemaAndTableGrants) {
  std::string schema = testing_support::CreateSchema("grants");
  RunSQL("create table t1 (id int); create table t2 (id int);", schema);
  const std::string user = "g_" + schema.substr(schema.size() - 8);
  RunSQL(
      fmt::format("CREATE USER '{0}'@'%' IDENTIFIED BY 'pw';"
                  "GRANT SELECT ON `{1}`.* TO '{0}'@'%';"
                  "GRANT ALTER, INSERT ON `{1}`.t1 TO '{0}'@'%';"
                  "GRANT PROCESS ON *.* TO '{0}'@'%';",
                  user, schema));
  // A schema grant by pattern: "_" is a wildcard, "\_" a plain underscore.
  std::string pattern = schema.substr(0, schema.size() - 3);
  for (size_t at = 0; (at = pattern.find('_', at)) != std::string::npos; at += 2) {
    pattern.insert(at, "\\");
  }
  RunSQL(fmt::format("GRANT UPDATE ON `{}%`.* TO '{}'@'%'", pattern, user));

  std::shared_ptr<Pool> pool = OpenAs(user, "pw", schema);
  Grants grants;
  base::Error err = Grants::Read(*pool, &grants);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(grants.account(), user + "@%");
  EXPECT_TRUE(grants.roles().empty());
  struct Case {
    const char* privilege;
    const char* table;
    bool want;
  } cases[] = {
      {"SELECT", "t1", true}, {"SELECT", "t2", true},  {"ALTER", "t1", true},
      {"ALTER", "t2", false}, {"INSERT", "t1", true},  {"CREATE", "t1", false},
      {"UPDATE", "t2", true}, {"DELETE", "t1", false}, {"ALTER", "T1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grants.Has(c.privilege, c.table), c.want) << c.privilege << " " << c.table;
  }
  EXPECT_TRUE(grants.HasGlobal("PROCESS"));
  EXPECT_FALSE(grants.HasGlobal("SELECT"));
  pool->Close();
  RunSQL(fmt::format("DROP USER '{}'@'%'", user));
}

// MySQL 8 grants through roles: a default role is enabled at every login,
// with the roles granted to it, and its grants count as the account's own.
// A role granted but not made a default one is not enabled, so its grants
// do not count.
TEST(GrantsTest, GrantsOfTheDefaultRolesCount) {
  std::string schema = testing_support::CreateSchema("grants_roles");
  RunSQL("create table t1 (id int); create table t2 (id int); create table t3 (id int);", schema);
  const std::string suffix = schema.substr(schema.size() - 8);
  const std::string user = "gr_" + suffix, role = "role_" + suffix, inner = "inner_" + suffix,
                    idle = "idle_" + suffix;
  RunSQL(
      fmt::format("CREATE USER '{0}'@'%' IDENTIFIED BY 'pw';"
                  "CREATE ROLE '{1}', '{2}', '{3}';"
                  "GRANT SELECT ON `{4}`.* TO '{0}'@'%';"
                  "GRANT ALTER ON `{4}`.t1 TO '{1}';"
                  "GRANT UPDATE (id) ON `{4}`.t2 TO '{1}';"
                  "GRANT INSERT ON `{4}`.* TO '{2}';"
                  "GRANT PROCESS ON *.* TO '{2}';"
                  "GRANT ALL ON `{4}`.t3 TO '{2}';"
                  "GRANT DELETE ON `{4}`.* TO '{3}';"
                  "GRANT '{2}' TO '{1}';"
                  "GRANT '{1}', '{3}' TO '{0}'@'%';"
                  "SET DEFAULT ROLE '{1}' TO '{0}'@'%';",
                  user, role, inner, idle, schema));

  std::shared_ptr<Pool> pool = OpenAs(user, "pw", schema);
  Grants grants;
  base::Error err = Grants::Read(*pool, &grants);
  pool->Close();
  RunSQL(fmt::format("DROP USER '{}'@'%'; DROP ROLE '{}', '{}', '{}';", user, role, inner, idle));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(grants.account(), user + "@%");
  EXPECT_EQ(grants.roles(), std::vector<std::string>{role});
  struct Case {
    const char* privilege;
    const char* table;
    bool want;
  } cases[] = {
      {"SELECT", "t2", true},   // the account's own
      {"ALTER", "t1", true},    // the default role's
      {"ALTER", "t2", false},   //
      {"UPDATE", "t2", false},  // some columns only
      {"INSERT", "t2", true},   // the role granted to the default role
      {"DROP", "t3", true},     // ALL
      {"DROP", "t1", false},    //
      {"DELETE", "t1", false},  // a role that is not a default one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grants.Has(c.privilege, c.table), c.want) << c.privilege << " " << c.table;
  }
  EXPECT_TRUE(grants.HasGlobal("PROCESS"));
  EXPECT_FALSE(grants.HasGlobal("INSERT"));
}

TEST(TableSizesTest, EveryTableOfTheSchema) {
  std::string schema = testing_support::CreateSchema("sizes");
  RunSQL(
      "create table t (id int primary key, s varchar(10));"
      "insert into t values (1, 'a'), (2, 'b'), (3, 'c');"
      "create table `empty` (id int);"
      "create view v as select id from t;"
      "analyze table t;",
      schema);
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(Pool::Open(testing_support::MySQL8Connection(schema), &pool).ok());
  TableSizes sizes;
  base::Error err = EstimateTableSizes(*pool, &sizes);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes["t"].rows, 3);
  EXPECT_GT(sizes["t"].bytes, 0);
  EXPECT_EQ(sizes["empty"].rows, 0);
  EXPECT_EQ(sizes["v"].rows, 0);  // a view has no size
  EXPECT_EQ(sizes["v"].bytes, 0);
}

// MySQL 8 keeps the sizes it first reports for a day: rows loaded after that
// must still be seen, or the order of the tables and the time left would
// take the table for empty.
TEST(TableSizesTest, RowsLoadedAfterTheFirstReadAreSeen) {
  std::string schema = testing_support::CreateSchema("sizes_fresh");
  RunSQL("create table t (id int primary key, s varchar(100));", schema);
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(Pool::Open(testing_support::MySQL8Connection(schema), &pool).ok());
  TableSizes sizes;
  ASSERT_TRUE(EstimateTableSizes(*pool, &sizes).ok());
  ASSERT_EQ(sizes["t"].rows, 0);
  // Read once more the way any other client would, so that a cached copy of
  // the empty table exists whichever connection egress uses.
  RunSQL(fmt::format("select table_rows from information_schema.tables where table_schema = '{}'",
                     schema));
  RunSQL(
      "insert into t with recursive n(i) as (select 1 union all select i + 1 from n "
      "where i < 900) select i, repeat('x', 100) from n;",
      schema);
  base::Error err = EstimateTableSizes(*pool, &sizes);
  ASSERT_TRUE(err.ok()) << err.message();
  // InnoDB's count is an estimate (off by a row now and then); the cached
  // copy would read 0.
  EXPECT_NEAR(sizes["t"].rows, 900, 90);
}

}  // namespace
}  // namespace source
