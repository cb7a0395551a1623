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

TEST(TableSizesTest, EveryTableOfTheSchema) {
  std::string schema = testing_support::CreateSchema("sizes");
  RunSQL(
      "create table t (id int primary key, s varchar(10));"
      "insert into t values (1, 'a'), (2, 'b'), (3, 'c');"
      "create table empty (id int);"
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

}  // namespace
}  // namespace source
