/*
 * Checks the catalogue at two levels. The first tests need no server: they compare the fixed query
 * and tree definition with separately written copies and try out the text helpers. The others
 * create schemas on a MySQL server through testing_support and run the reading functions against
 * them. CatalogueTest reads one schema once and shares the resulting list among its tests, while
 * the CatalogueServerTest cases each use a schema of their own for special layouts and failures.
 */
#include "source/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "source/pool.h"
#include "testing.h"

namespace source {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Lines as (leading tabs, text), joined by line feeds.
std::string Lines(const std::vector<std::pair<int, std::string>>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The line feed goes between entries only, so the text does not end in one. An empty first
    // entry, as in the catalogue query, gives a leading line feed.
    if (i > 0) text += '\n';
    text += std::string(lines[i].first, '\t') + lines[i].second;
  }
  return text;
}

// Pins the query byte for byte, including the tabs and the blanks at the end of "from ", "where "
// and "select ". Any edit to kCatalogueQuery, even of white space alone, has to be repeated here.
TEST(CatalogueQueryTest, ExactText) {
  std::string want = Lines({
      {0, ""},
      {1, "select"},
      {2, "t.table_name"},
      {2, ", case"},
      {3, "when table_name in ('kvt_driver_package_fragments') then 500"},
      {3, "when table_name in ("},
      {4, "'api_files'"},
      {4, ", 'kvt_account_logo'"},
      {4, ", 'kvt_account_settings'"},
      {4, ", 'kvt_driver_profile_fragments'"},
      {4, ", 'kvt_ldapsettings'"},
      {4, ", 'kvt_map_bgimage'"},
      {4, ", 'kvt_migrator_adqueue'"},
      {4, ", 'kvt_migrator_drivermappings'"},
      {4, ", 'kvt_migrator_preferences'"},
      {4, ", 'kvt_migrator_queue'"},
      {4, ", 'kvt_mover_queue'"},
      {4, ", 'kvt_printers'"},
      {4, ", 'kvt_snmp_settings'"},
      {4, ", 'kvt_upload_fragments'"},
      {4, ") then 1000"},
      {3, "else 1000000"},
      {2, "end as batch_size"},
      {1, "from "},
      {2, "information_schema.tables t"},
      {1, "where "},
      {2, "t.table_schema = database()"},
      {2, "-- if kvt_tree has st_line, use the synthetic kvt_tree_default path below"},
      {1,
       "and t.table_name not in (select table_name from information_schema.columns c where "
       "c.table_schema = database() and c.table_name = 'kvt_tree' and c.column_name = "
       "'st_line')"},
      {1, "union all"},
      {1, "select "},
      {2, "'kvt_tree_default' as table_name "},
      {2, ", 1000000 as batch_size"},
      {1, "from "},
      {2, "information_schema.columns c"},
      {1, "where"},
      {2, "c.table_schema = database()"},
      {2, "and c.table_name = 'kvt_tree'"},
      {2, "and c.column_name = 'st_line';"},
  });
  EXPECT_EQ(kCatalogueQuery, want);
}

TEST(TreeDefinitionTest, ExactTextAndCreateText) {
  std::string definition = Lines({
      {0, "CREATE TABLE kvt_tree ("},
      {0, "  id int NOT NULL AUTO_INCREMENT,"},
      {0, "  parent_id int NOT NULL DEFAULT '0',"},
      {0, "  object_sort_order int NOT NULL DEFAULT '0',"},
      {0, "  lft int NOT NULL DEFAULT '0',"},
      {0, "  rgt int NOT NULL DEFAULT '0',"},
      {0, "  node_title varchar(255) NOT NULL DEFAULT '',"},
      {0, "  node_type int NOT NULL DEFAULT '0',"},
      {0, "  object_id int DEFAULT NULL,"},
      {0, "  postop int NOT NULL DEFAULT '0',"},
      {0, "  posleft int NOT NULL DEFAULT '0',"},
      {0, "  sub_folder_as_floor tinyint(1) NOT NULL DEFAULT '0',"},
      {0, "  bgimage varchar(255) DEFAULT 'default.png',"},
      {0, "  account_id int NOT NULL DEFAULT '0',"},
      {0, "  inherited_security tinyint(1) NOT NULL DEFAULT '1',"},
      {0, "  is_hidden tinyint(1) NOT NULL DEFAULT '0',"},
      {0, "  is_migrating_printer tinyint(1) NOT NULL DEFAULT '0',"},
      {0, "  map_icon_size varchar(24) NOT NULL DEFAULT 'small',"},
      {0, "  contact_name varchar(255) DEFAULT NULL,"},
      {0, "  contact_email varchar(255) DEFAULT NULL,"},
      {0, "  PRIMARY KEY (id),"},
      {0, "  KEY lft (account_id,lft,rgt),"},
      {0, "  KEY node_search (account_id,node_title,node_type),"},
      {0, "  KEY rgt (account_id,rgt),"},
      {0, "  KEY account_id (account_id,node_type,object_id),"},
      {0, "  KEY ix_parent_id (parent_id,object_sort_order,node_title,id)"},
      {0, ")"},
  });
  EXPECT_EQ(kTreeDefinition, definition);
  // Only the first line differs from the definition, so the expected text replaces that line and
  // takes the rest from behind the first line feed. The drop names the table in backticks, while
  // the create part keeps the bare name of the definition.
  EXPECT_EQ(tableCreateText(kTreeName, kTreeDefinition),
            "drop table if exists `kvt_tree`; CREATE TABLE IF NOT EXISTS kvt_tree (\n" +
                definition.substr(definition.find('\n') + 1));
}

// The phrase also occurs inside a column comment, where an insertion would change the table's
// data; that second occurrence must stay as it is.
TEST(TableCreateTextTest, QuotesTheNameAndExtendsOnlyTheFirstCreateTable) {
  EXPECT_EQ(tableCreateText("t", "CREATE TABLE `t` (\n  `c` int COMMENT 'CREATE TABLE x'\n)"),
            "drop table if exists `t`; CREATE TABLE IF NOT EXISTS `t` (\n"
            "  `c` int COMMENT 'CREATE TABLE x'\n)");
  // Only the upper-case phrase with one space counts.
  EXPECT_EQ(tableCreateText("t", "create table t (c int)"),
            "drop table if exists `t`; create table t (c int)");
  // The name is passed raw and quoted by the function, whereas the statement arrives with its name
  // already quoted and must not be quoted again.
  EXPECT_EQ(tableCreateText("we`ird", "CREATE TABLE `we``ird` (c int)"),
            "drop table if exists `we``ird`; CREATE TABLE IF NOT EXISTS `we``ird` (c int)");
}

TEST(NamesTest, QuoteAndResolve) {
  EXPECT_EQ(quoteIdentifier("order"), "`order`");
  EXPECT_EQ(quoteIdentifier("a-b"), "`a-b`");
  // One backtick before x and two after it are doubled to two and four; the enclosing pair makes
  // that three before and five after.
  EXPECT_EQ(quoteIdentifier("`x``"), "```x`````");
  // An empty name is not rejected: only the enclosing pair remains.
  EXPECT_EQ(quoteIdentifier(""), "``");
  EXPECT_EQ(resolveTableName("kvt_tree_default"), "kvt_tree");
  EXPECT_EQ(resolveTableName("kvt_tree"), "kvt_tree");
  // The synthetic name is matched exactly, case included, so the upper-case form passes through
  // unchanged.
  EXPECT_EQ(resolveTableName("KVT_TREE_DEFAULT"), "KVT_TREE_DEFAULT");
}

// The synthetic entry's statement is held by the program: no query is sent,
// so a pool that cannot connect serves.
TEST(GetCreateTableTest, SyntheticTreeNeedsNoServer) {
  std::shared_ptr<Pool> pool;
  // An Error tests true when it holds a failure, so ASSERT_FALSE around a call expects success.
  ASSERT_FALSE(Pool::Open(Connection{"u", "p", "127.0.0.1", "1", "none"}, &pool));
  Tables table;
  table.Name = "kvt_tree_default";
  table.Limit = 1000000;
  ASSERT_FALSE(getCreateTable(*pool, table));
  EXPECT_EQ(table.Name, "kvt_tree");
  EXPECT_EQ(table.Create, tableCreateText("kvt_tree", kTreeDefinition));
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. Opening does not contact the schema: the failure tests get a pool for a
// missing schema here and see the error only at the first query.
std::shared_ptr<Pool> OpenPool(const std::string& schema) {
  std::shared_ptr<Pool> pool;
  base::Error err = Pool::Open(testing_support::MySQL8Connection(schema), &pool);
  EXPECT_FALSE(err) << err.message();
  return pool;
}

// Indexes the records by name and shares them with the list. A name listed twice fails the test
// here instead of silently vanishing in the map.
std::map<std::string, std::shared_ptr<Tables>> ByName(const TableList& list) {
  std::map<std::string, std::shared_ptr<Tables>> by_name;
  for (const auto& t : list) {
    EXPECT_TRUE(by_name.emplace(t->Name, t).second) << "listed twice: " << t->Name;
  }
  return by_name;
}

// Reading the catalogue takes several queries per table, so it is done once for the suite. The
// tests share list_ and must only read it, or they would depend on their order.
class CatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string schema =
        testing_support::CreateSchema("schema_cat", "tests/fixtures/schema/catalogue.sql");
    std::shared_ptr<Pool> pool = OpenPool(schema);
    // Allocated before the read, so list_ points to an empty list, not to null, if tables() fails.
    list_ = new TableList;
    base::Error err = tables(*pool, list_);
    ASSERT_FALSE(err) << err.message();
    // The records own their texts, so the list remains usable after the pool is closed.
    pool->Close();
  }
  static void TearDownTestSuite() { delete list_; }

  static TableList* list_;
};
TableList* CatalogueTest::list_ = nullptr;

// Compares whole maps, so a table that is missing or unexpected fails the test as well as a wrong
// size. The entry for kvt_tree gets its size from the second branch of the query, the others from
// the case expression.
TEST_F(CatalogueTest, BatchSizes) {
  auto by_name = ByName(*list_);
  std::map<std::string, int64_t> want = {
      {"kvt_tree", 1000000},  {"kvt_driver_package_fragments", 500},
      {"kvt_users", 1000000}, {"only_left_out", 1000000},
      {"order", 1000000},     {"a-b", 1000000},
      {"we`ird", 1000000},
  };
  // These are the names in the second "when" of kCatalogueQuery; a name added there needs an entry
  // here and a table in the fixture.
  for (const char* name :
       {"api_files", "kvt_account_logo", "kvt_account_settings", "kvt_driver_profile_fragments",
        "kvt_ldapsettings", "kvt_map_bgimage", "kvt_migrator_adqueue",
        "kvt_migrator_drivermappings", "kvt_migrator_preferences", "kvt_migrator_queue",
        "kvt_mover_queue", "kvt_printers", "kvt_snmp_settings", "kvt_upload_fragments"}) {
    want[name] = 1000;
  }
  std::map<std::string, int64_t> got;
  for (const auto& [name, table] : by_name) got[name] = table->Limit;
  EXPECT_EQ(got, want);
}

TEST_F(CatalogueTest, TreeWithStLineIsTheSyntheticEntryUnderItsRealName) {
  // Listed once, last (the second branch of the query), already renamed.
  ASSERT_FALSE(list_->empty());
  // back() needs a non-empty list, hence the assertion before it.
  const Tables& tree = *list_->back();
  EXPECT_EQ(tree.Name, "kvt_tree");
  EXPECT_EQ(tree.Limit, 1000000);
  // The columns come from the table on the server, the create text from kTreeDefinition, so the
  // two need not agree: three columns are listed here while the definition has many more.
  EXPECT_THAT(tree.Columns.Name, ElementsAre("id", "parent_id", "node_title"));
  EXPECT_EQ(tree.Create, tableCreateText("kvt_tree", kTreeDefinition));
  EXPECT_THAT(tree.Create, StartsWith("drop table if exists `kvt_tree`; CREATE TABLE IF NOT "
                                      "EXISTS kvt_tree (\n  id int NOT NULL AUTO_INCREMENT,\n"));
}

TEST_F(CatalogueTest, GeneratedColumnsAndStLineAreLeftOut) {
  auto by_name = ByName(*list_);
  const Columns& users = by_name.at("kvt_users")->Columns;
  // ElementsAre also checks the order, and the three lists must match entry by entry: email is
  // second in each, as varchar and varchar(255).
  EXPECT_THAT(users.Name, ElementsAre("id", "email", "active", "created_at", "code", "note"));
  EXPECT_THAT(users.DataType,
              ElementsAre("int", "varchar", "tinyint", "timestamp", "int", "varchar"));
  EXPECT_THAT(users.ColumnType,
              ElementsAre("int", "varchar(255)", "tinyint(1)", "timestamp", "int", "varchar(20)"));

  // With every column left out the column query returns no rows. That is a success with three
  // empty lists, and the table still gets its create text.
  const Columns& none = by_name.at("only_left_out")->Columns;
  EXPECT_THAT(none.Name, IsEmpty());
  EXPECT_THAT(none.DataType, IsEmpty());
  EXPECT_THAT(none.ColumnType, IsEmpty());
  EXPECT_THAT(by_name.at("only_left_out")->Create,
              StartsWith("drop table if exists `only_left_out`; CREATE TABLE IF NOT EXISTS "
                         "`only_left_out` ("));
}

// Follows awkward names through the real queries: the records hold them raw, and backticks appear
// only in the SQL text. Reading the create statement of we`ird works only if the name is quoted on
// the way to the server.
TEST_F(CatalogueTest, NamesThatNeedQuoting) {
  auto by_name = ByName(*list_);
  struct Case {
    const char* name;
    const char* column;
    const char* create_head;
  } cases[] = {
      {"order", "select", "drop table if exists `order`; CREATE TABLE IF NOT EXISTS `order` ("},
      {"a-b", "x-y", "drop table if exists `a-b`; CREATE TABLE IF NOT EXISTS `a-b` ("},
      {"we`ird", "c`d", "drop table if exists `we``ird`; CREATE TABLE IF NOT EXISTS `we``ird` ("},
  };
  for (const Case& c : cases) {
    // Asserted first so that a missing table fails with its name; at() would throw.
    ASSERT_TRUE(by_name.count(c.name)) << c.name;
    const Tables& t = *by_name.at(c.name);
    EXPECT_THAT(t.Columns.Name, ElementsAre(c.column)) << c.name;
    EXPECT_THAT(t.Create, StartsWith(c.create_head)) << c.name;
  }
}

// Without st_line the subquery is empty, so kvt_tree comes from the first branch and its statement
// from the server. The backticks around the name after "IF NOT EXISTS" tell that text from
// kTreeDefinition, which has none.
TEST(CatalogueServerTest, TreeWithoutStLineIsAnOrdinaryTable) {
  std::string schema =
      testing_support::CreateSchema("schema_tree", "tests/fixtures/schema/tree_plain.sql");
  TableList list;
  ASSERT_FALSE(tables(*OpenPool(schema), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Name, "kvt_tree");
  EXPECT_EQ(list[0]->Limit, 1000000);
  EXPECT_THAT(list[0]->Columns.Name, ElementsAre("id", "node_title"));
  EXPECT_THAT(
      list[0]->Create,
      StartsWith("drop table if exists `kvt_tree`; CREATE TABLE IF NOT EXISTS `kvt_tree` ("));
}

// The query compares whole names, so a table whose name merely begins with kvt_tree is ordinary
// and brings no synthetic entry.
TEST(CatalogueServerTest, NoTreeNoSyntheticEntry) {
  std::string schema =
      testing_support::CreateSchema("schema_notree", "tests/fixtures/schema/no_tree.sql");
  TableList list;
  ASSERT_FALSE(tables(*OpenPool(schema), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Name, "kvt_tree_node");
}

// No tables is a success with an empty list: both loops in tables() simply have nothing to do.
TEST(CatalogueServerTest, EmptySchema) {
  std::string schema = testing_support::CreateSchema("schema_empty");
  TableList list;
  base::Error err = tables(*OpenPool(schema), &list);
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(list, IsEmpty());
}

// The catalogue query lists views as well, and for a view SHOW CREATE TABLE returns four columns,
// so scanTexts() refuses the row and the whole read fails.
TEST(CatalogueServerTest, ViewFailsTheCreateStatementRead) {
  std::string schema =
      testing_support::CreateSchema("schema_view", "tests/fixtures/schema/view.sql");
  // Starts with one record, so that the size check at the end can tell an untouched list from a
  // cleared one.
  TableList list = {std::make_shared<Tables>()};
  base::Error err = tables(*OpenPool(schema), &list);
  EXPECT_EQ(err.message(),
            "unable to query table creation meta data: expected 2 columns in the result, got 4");
  EXPECT_EQ(list.size(), 1u) << "the caller's list is left alone";
}

TEST(CatalogueServerTest, FailedQueriesAreReportedWithTheirCause) {
  // A schema that does not exist: every statement fails at connecting.
  std::shared_ptr<Pool> pool = OpenPool("schema_missing_0000");
  {
    // Captures the log for this block only; the direct calls further down are outside it.
    base::LogCapture log;
    TableList list;
    base::Error err = tables(*pool, &list);
    const std::string prefix = "unable to query table meta data: ";
    ASSERT_THAT(err.message(), StartsWith(prefix));
    // The part behind the prefix is the bare cause, and the single log line must hold the same
    // text.
    std::string cause = err.message().substr(prefix.size());
    EXPECT_THAT(cause, ::testing::HasSubstr("schema_missing_0000"));
    EXPECT_THAT(log.lines(), ElementsAre("ERROR " + cause));
    EXPECT_FALSE(err.cause()) << "the cause is not kept";
  }
  Tables table;
  table.Name = "t";
  // Called directly, as tables() would already stop at its first query; each function has a prefix
  // of its own.
  EXPECT_THAT(columns(*pool, table).message(), StartsWith("unable to query column metadata: "));
  EXPECT_THAT(getCreateTable(*pool, table).message(),
              StartsWith("unable to query table creation meta data: "));
}

TEST(CatalogueServerTest, MissingTableFailsTheCreateStatementRead) {
  std::string schema = testing_support::CreateSchema("schema_gone");
  Tables table;
  table.Name = "gone";
  // The temporary pool lives until the end of the full expression, so it outlasts the call that
  // uses it.
  base::Error err = getCreateTable(*OpenPool(schema), table);
  EXPECT_THAT(err.message(), StartsWith("unable to query table creation meta data: "));
  EXPECT_THAT(err.message(), ::testing::HasSubstr("gone"));
  // Create is assigned only after the statement was read, so a failure leaves it empty.
  EXPECT_EQ(table.Create, "");
}

}  // namespace
}  // namespace source
