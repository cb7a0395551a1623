/*
 * Checks the schema script in two ways: byte for byte from hand-written create statements, and
 * against a MySQL 8 server. The first group builds table and procedure entries with small helpers
 * that run the same text functions as the catalogue reader, then compares the formatters' output.
 * The server group loads a fixture into a new schema, reads its script through a pool, and runs
 * that script on another schema to compare what information_schema reports for both. The last
 * tests cover reading procedures, including what an error leaves behind and what is logged.
 */
#include "source/schema_script.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "source/catalogue.h"
#include "source/pool.h"
#include "testing.h"

namespace source {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Create is built from t->Name because name has already been moved from by then. The text it holds
// starts with the table's own drop statement, which is why a table is dropped twice in the scripts
// expected below. The formatters read only Name and Create.
std::shared_ptr<Tables> Table(std::string name, std::string statement) {
  auto t = std::make_shared<Tables>();
  t->Name = std::move(name);
  t->Limit = 1000000;
  t->Create = tableCreateText(t->Name, statement);
  return t;
}

// The tree's entry takes its statement from the fixed definition and not from a server, so its
// expected text can be derived from kTreeDefinition.
std::shared_ptr<Tables> SyntheticTree() {
  auto t = std::make_shared<Tables>();
  t->Name = "kvt_tree";
  t->Create = tableCreateText(kTreeName, kTreeDefinition);
  return t;
}

// Goes through procedureCreateText() as getCreateProcedure() does, so Create begins with the drop
// statement that formatProcedureCreate() looks for and sets aside before it edits the head. A
// definer in the statement is still in Create at this point.
std::shared_ptr<Procedures> Proc(std::string name, std::string statement) {
  auto p = std::make_shared<Procedures>();
  p->Name = std::move(name);
  p->Create = procedureCreateText(p->Name, statement);
  return p;
}

// The text is pinned down to its tabs and line feeds. database() limits the list to the
// connection's schema, and the routine_type condition leaves functions out.
TEST(ProcedureQueryTest, ExactText) {
  EXPECT_EQ(kProcedureQuery,
            "select routine_name\n"
            "\t\tfrom information_schema.routines r\n"
            "\t\twhere routine_schema = database()\n"
            "\t\tand routine_type = 'PROCEDURE';");
}

// IF NOT EXISTS goes in only when the 16 characters from CREATE on are exactly "CREATE PROCEDURE".
// With a definer those 16 are "CREATE DEFINER=`", so the statement stays as it is. The text "x"
// has no CREATE at its start and merely gets the drop statement in front, whose name has its
// backquote doubled.
TEST(ProcedureCreateTextTest, ExtendsOnlyADefinerlessStatement) {
  EXPECT_EQ(procedureCreateText("p", "CREATE PROCEDURE `p`()\nSELECT 1"),
            "drop procedure if exists `p`; CREATE PROCEDURE IF NOT EXISTS `p`()\nSELECT 1");
  EXPECT_EQ(procedureCreateText("p", "CREATE DEFINER=`root`@`%` PROCEDURE `p`() SELECT 1"),
            "drop procedure if exists `p`; CREATE DEFINER=`root`@`%` PROCEDURE `p`() SELECT 1");
  EXPECT_EQ(procedureCreateText("a`b", "x"), "drop procedure if exists `a``b`; x");
  // Only the head: a body that mentions CREATE PROCEDURE keeps its text.
  EXPECT_EQ(procedureCreateText(
                "p", "CREATE DEFINER=`root`@`%` PROCEDURE `p`() SELECT 'CREATE PROCEDURE x'"),
            "drop procedure if exists `p`; CREATE DEFINER=`root`@`%` PROCEDURE `p`() SELECT "
            "'CREATE PROCEDURE x'");
}

// A whole script from create statements as MySQL 8 reports them.
TEST(SchemaScriptTest, ExactBytes) {
  // The tables mix column clauses one parenthesis deep with table options outside them, both of
  // which are stripped, and a quoted comment that names an engine, which is kept. The reserved
  // words order and select, used as names, show that the quoting survives. The script must keep
  // the order of this list.
  TableList tables = {
      Table("printers",
            "CREATE TABLE `printers` (\n"
            "  `id` int NOT NULL AUTO_INCREMENT,\n"
            "  `name` varchar(64) CHARACTER SET latin1 COLLATE latin1_swedish_ci NOT NULL,\n"
            "  `note` varchar(255) COLLATE utf8mb4_unicode_ci DEFAULT NULL COMMENT 'cached with "
            "engine=memory',\n"
            "  `seen` timestamp NULL DEFAULT CURRENT_TIMESTAMP,\n"
            "  PRIMARY KEY (`id`)\n"
            ") ENGINE=InnoDB AUTO_INCREMENT=42 DEFAULT CHARSET=utf8mb4 "
            "COLLATE=utf8mb4_0900_ai_ci ROW_FORMAT=DYNAMIC"),
      SyntheticTree(),
      Table("order",
            "CREATE TABLE `order` (\n  `select` int DEFAULT NULL\n) ENGINE=MyISAM DEFAULT "
            "CHARSET=latin1"),
  };
  // Because of the definer, procedureCreateText() adds no IF NOT EXISTS, and the later definer
  // removal does not add it either. That is why the expected head is plain "CREATE PROCEDURE". The
  // semicolon inside the body has to stay, and one more is added after END.
  ProcedureList procs = {
      Proc("refresh_stats",
           "CREATE DEFINER=`admin`@`localhost` PROCEDURE `refresh_stats`(IN since datetime)\n"
           "BEGIN\n"
           "  SELECT COUNT(*) FROM printers WHERE seen > since;\n"
           "END"),
  };
  // Everything from the first line feed of the fixed definition on. Its first line is written out
  // in the expected text instead, since tableCreateText() turns it into the IF NOT EXISTS form.
  std::string tree(kTreeDefinition.substr(kTreeDefinition.find('\n')));
  std::string want =
      "set foreign_key_checks=0; set unique_checks=0;"
      "drop table if exists `printers`;drop table if exists `kvt_tree`;"
      "drop table if exists `order`;"
      "drop table if exists `printers`; CREATE TABLE IF NOT EXISTS `printers` (\n"
      "  `id` int NOT NULL AUTO_INCREMENT,\n"
      "  `name` varchar(64) NOT NULL,\n"
      "  `note` varchar(255) DEFAULT NULL COMMENT 'cached with engine=memory',\n"
      "  `seen` timestamp NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "  PRIMARY KEY (`id`)\n"
      ") AUTO_INCREMENT=42;"
      "drop table if exists `kvt_tree`; CREATE TABLE IF NOT EXISTS kvt_tree (";
  want += tree;
  want +=
      ";"
      "drop table if exists `order`; CREATE TABLE IF NOT EXISTS `order` (\n"
      "  `select` int DEFAULT NULL\n"
      ");"
      "drop procedure if exists `refresh_stats`;"
      "drop procedure if exists `refresh_stats`; CREATE PROCEDURE "
      "`refresh_stats`(IN since datetime)\n"
      "BEGIN\n"
      "  SELECT COUNT(*) FROM printers WHERE seen > since;\n"
      "END;";
  // The comparison covers the section order too: table drops, table creates, procedure drops,
  // procedure creates, with nothing between them.
  EXPECT_EQ(schema(tables, procs), want);
}

TEST(SchemaScriptTest, EmptyCatalogueIsTheHeaderAlone) {
  EXPECT_EQ(schema({}, {}), "set foreign_key_checks=0; set unique_checks=0;");
  // The header is 25 characters for the first statement, a space, and 20 for the second. It ends
  // in its semicolon without a space or line feed, so the first drop statement follows directly.
  EXPECT_EQ(kSchemaHeader.size(), 46u);
}

TEST(SchemaScriptTest, DropSectionsQuoteEveryName) {
  TableList tables = {Table("a`b", ""), Table("order", "")};
  // The name p` ends in the quote character: the doubled backquote and the closing one give three
  // in a row. The empty create statements do not matter here, as the drop sections are made from
  // the names alone.
  ProcedureList procs = {Proc("p`", ""), Proc("x-y", "")};
  EXPECT_EQ(formatTableDelete(tables), "drop table if exists `a``b`;drop table if exists `order`;");
  EXPECT_EQ(formatProcedureDelete(procs),
            "drop procedure if exists `p```;drop procedure if exists `x-y`;");
  EXPECT_EQ(formatTableDelete({}), "");
  EXPECT_EQ(formatProcedureDelete({}), "");
  // An empty list must give no text at all; a lone semicolon would be an empty statement in the
  // script.
  EXPECT_EQ(formatTableCreate({}), "");
  EXPECT_EQ(formatProcedureCreate({}), "");
}

// Most inputs are fragments, not whole statements, which works because the parenthesis depth
// starts at 0 and a closing parenthesis at depth 0 leaves it there. In the partition case the
// outer parenthesis gives depth 1 and "(10)" depth 2; after it the depth is 1 again, so " ENGINE =
// InnoDB" is stripped while the "(10)" is copied as it stands.
TEST(SchemaScriptTest, TableOptionStrip) {
  struct Case {
    const char* create;
    // The expected text leaves out the semicolon that formatTableCreate() appends. Whitespace
    // before a stripped clause goes with it, while whitespace after it stays for the next word, so
    // "5) CHARACTER  SET\tutf8mb4\n  COLLATE utf8mb4_bin NOT NULL" keeps a single space before
    // NOT.
    const char* want;
  } cases[] = {
      {") ENGINE = MyISAM  DEFAULT CHARSET = latin1", ")"},
      {") engine=InnoDB default charset=utf8 collate=utf8_bin", ")"},
      {"`c` varchar(5) CHARACTER  SET\tutf8mb4\n  COLLATE utf8mb4_bin NOT NULL",
       "`c` varchar(5) NOT NULL"},
      {") ENGINE=InnoDB COMMENT='stays' KEY_BLOCK_SIZE=8 row_format = compressed",
       ") COMMENT='stays' KEY_BLOCK_SIZE=8"},
      {"(PARTITION p0 VALUES LESS THAN (10) ENGINE = InnoDB)",
       "(PARTITION p0 VALUES LESS THAN (10))"},
      // Quoted strings and identifiers keep what they hold, whatever quote
      // or escape they contain; the text around them is stripped as ever.
      {"`collate` int, `engine` int", "`collate` int, `engine` int"},
      {"DEFAULT 'a collate b' COLLATE x", "DEFAULT 'a collate b'"},
      {"`x engine=y` int COMMENT 'copied by CREATE TABLE from engine=memory'",
       "`x engine=y` int COMMENT 'copied by CREATE TABLE from engine=memory'"},
      {"DEFAULT 'it''s collate x' COLLATE y COMMENT 'a\\' engine=z'",
       "DEFAULT 'it''s collate x' COMMENT 'a\\' engine=z'"},
      {"DEFAULT 'a\\\\' ENGINE=x COMMENT \"b collate c\" ROW_FORMAT=y",
       "DEFAULT 'a\\\\' COMMENT \"b collate c\""},
      {"`a``b collate c` int COLLATE d", "`a``b collate c` int"},
      {"enum('x engine=y','z') CHARACTER SET latin1", "enum('x engine=y','z')"},
      // An unclosed quote keeps the rest.
      {") ENGINE=x COMMENT='open engine=y", ") COMMENT='open engine=y"},
      // Expressions keep every clause they hold: a COLLATE there changes a
      // generated column's value or what a key or check compares. The
      // clauses of the column itself and the table's options go.
      {"CREATE TABLE `t` (\n"
       "  `e` varchar(20) CHARACTER SET latin1 COLLATE latin1_bin GENERATED ALWAYS AS "
       "(concat(`b`,(_utf8mb4'x' collate utf8mb4_bin))) STORED,\n"
       "  `g` varchar(9) COLLATE utf8mb4_bin DEFAULT ((`b` collate utf8mb4_bin)),\n"
       "  KEY `f` (((`b` collate utf8mb4_bin))),\n"
       "  CONSTRAINT `c` CHECK ((`b` <> (_latin1'y' collate latin1_bin)))\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci\n"
       "/*!50100 PARTITION BY HASH (`id`)\n(PARTITION p0 ENGINE = InnoDB) */",
       "CREATE TABLE `t` (\n"
       "  `e` varchar(20) GENERATED ALWAYS AS "
       "(concat(`b`,(_utf8mb4'x' collate utf8mb4_bin))) STORED,\n"
       "  `g` varchar(9) DEFAULT ((`b` collate utf8mb4_bin)),\n"
       "  KEY `f` (((`b` collate utf8mb4_bin))),\n"
       "  CONSTRAINT `c` CHECK ((`b` <> (_latin1'y' collate latin1_bin)))\n"
       ")\n"
       "/*!50100 PARTITION BY HASH (`id`)\n(PARTITION p0) */"},
      // Only the listed phrases: a bare CHARSET, and ROW?FORMAT with another
      // character than the underscore, stay.
      {") CHARSET=latin1 ROWxFORMAT=1", ") CHARSET=latin1 ROWxFORMAT=1"},
  };
  for (const Case& c : cases) {
    // Create is set directly and not through Table(), so that no drop statement or IF NOT EXISTS
    // gets into the expected text.
    auto t = std::make_shared<Tables>();
    t->Create = c.create;
    EXPECT_EQ(formatTableCreate({t}), std::string(c.want) + ";") << c.create;
  }
  EXPECT_EQ(formatTableCreate({SyntheticTree()}), SyntheticTree()->Create + ";")
      << "the fixed tree definition holds nothing to strip";
}

// Each statement passes through procedureCreateText() and then formatProcedureCreate(). In the
// first case CREATE is found at 0 and PROCEDURE at 23, so the 17 characters after "create" are
// replaced by one space. Case is ignored in the search but kept in the output. A backquoted
// account called procedure is skipped as quoted text and does not end the head early.
TEST(SchemaScriptTest, DefinerStrip) {
  struct Case {
    const char* statement;
    // The final semicolon is left out here as well. For a statement that already ends in one, the
    // wanted text lacks it, and the comparison fails if the section adds a second.
    const char* want;  // after the drop statement
  } cases[] = {
      {"create definer=`x`@`%` procedure `p`() SELECT 1", "create procedure `p`() SELECT 1"},
      {"CREATE PROCEDURE `p`() SELECT 1", "CREATE PROCEDURE IF NOT EXISTS `p`() SELECT 1"},
      {"CREATE DEFINER=`procedure`@`a procedure` PROCEDURE `p`() SELECT 1",
       "CREATE PROCEDURE `p`() SELECT 1"},
      {"CREATE DEFINER=root@localhost  PROCEDURE `p`() SELECT 1",
       "CREATE PROCEDURE `p`() SELECT 1"},
      // The body keeps every "create ... procedure" it holds.
      {"CREATE DEFINER=`a`@`%` PROCEDURE `p`()\n"
       "BEGIN\n"
       "  -- Create a row, then call the procedure again; a procedure\n"
       "  SELECT 'create x', 'procedure', 'created by procedure';\n"
       "END",
       "CREATE PROCEDURE `p`()\n"
       "BEGIN\n"
       "  -- Create a row, then call the procedure again; a procedure\n"
       "  SELECT 'create x', 'procedure', 'created by procedure';\n"
       "END"},
      // A single-statement body that MySQL kept with its ";" gets no second
      // one (the ";" below is the one the section adds).
      {"CREATE DEFINER=`a`@`%` PROCEDURE `p`() SET @a = 1;", "CREATE PROCEDURE `p`() SET @a = 1"},
      {"CREATE DEFINER=`a`@`%` PROCEDURE `p`() SET @a = 1\n;",
       "CREATE PROCEDURE `p`() SET @a = 1\n"},
      // Not a create statement: nothing.
      {"SELECT 'create procedure'", "SELECT 'create procedure'"},
      {"recreate procedure", "recreate procedure"},
  };
  for (const Case& c : cases) {
    // All cases share the name p, so the drop statement in front is constant and only the create
    // statement varies.
    EXPECT_EQ(formatProcedureCreate({Proc("p", c.statement)}),
              std::string("drop procedure if exists `p`; ") + c.want + ";")
        << c.statement;
  }
}

// A name holding "create" must not let the definer strip start inside the
// drop statement, and a "create" late in one procedure must not reach into
// the next one's drop statement: either would cut the script apart.
TEST(SchemaScriptTest, DefinerStripStaysInsideEachCreateStatement) {
  // The Create in the second name would count as a word, since the backquotes beside it are not
  // word characters, whereas the underscores in sp_create_user are. Both names stay whole because
  // the drop statement is taken off before the head is searched, and because each procedure is
  // edited as a string of its own.
  ProcedureList procs = {
      Proc("sp_create_user",
           "CREATE DEFINER=`root`@`localhost` PROCEDURE `sp_create_user`(IN e text) SELECT "
           "'create'"),
      Proc("Create`x", "CREATE DEFINER=`root`@`%` PROCEDURE `Create``x`() SELECT 1"),
  };
  EXPECT_EQ(formatProcedureCreate(procs),
            "drop procedure if exists `sp_create_user`; CREATE PROCEDURE `sp_create_user`(IN e "
            "text) SELECT 'create';"
            "drop procedure if exists `Create``x`; CREATE PROCEDURE `Create``x`() SELECT 1;");
}

// Uses EXPECT because the ASSERT macros of GoogleTest return without a value and so compile only
// in void functions.
std::shared_ptr<Pool> OpenPool(const Connection& details) {
  std::shared_ptr<Pool> pool;
  base::Error err = Pool::Open(details, &pool);
  EXPECT_FALSE(err) << err.message();
  return pool;
}

// Reads tables first and procedures second, as the script is laid out. The script is assigned only
// when both reads succeed, so on error the caller's string keeps its old content.
base::Error ReadScript(Pool& pool, std::string* script) {
  TableList tables;
  ProcedureList procs;
  // The qualified name is needed: the local variable tables hides the function of the same name.
  if (base::Error err = source::tables(pool, &tables)) return err;
  if (base::Error err = procedures(pool, &procs)) return err;
  *script = schema(tables, procs);
  return {};
}

// The same fixture as created by the test server (MySQL 8): its own
// spelling of types and defaults, the same treatment.
TEST(SchemaScriptServerTest, ExactBytesForAFixtureSchema) {
  // The fixture is loaded into a schema made for this test, so the script can contain only what
  // the fixture and the fixed tree definition put there.
  std::string db =
      testing_support::CreateSchema("schema_script", "tests/fixtures/schema/script.sql");
  std::shared_ptr<Pool> pool = OpenPool(testing_support::MySQL8Connection(db));
  std::string script;
  base::Error err = ReadScript(*pool, &script);
  ASSERT_FALSE(err) << err.message();
  std::string tree(kTreeDefinition.substr(kTreeDefinition.find('\n')));
  // AUTO_INCREMENT=42 remains after the table's closing parenthesis because the strip pattern does
  // not list that option, while the options around it are gone.
  std::string want =
      "set foreign_key_checks=0; set unique_checks=0;"
      "drop table if exists `printers`;drop table if exists `kvt_tree`;"
      "drop table if exists `printers`; CREATE TABLE IF NOT EXISTS `printers` (\n"
      "  `id` int NOT NULL AUTO_INCREMENT,\n"
      "  `name` varchar(64) NOT NULL,\n"
      "  `note` varchar(255) DEFAULT NULL COMMENT 'cached with engine=memory',\n"
      "  PRIMARY KEY (`id`)\n"
      ") AUTO_INCREMENT=42;"
      "drop table if exists `kvt_tree`; CREATE TABLE IF NOT EXISTS kvt_tree (";
  want += tree;
  want +=
      ";"
      "drop procedure if exists `touch_printers`;"
      "drop procedure if exists `touch_printers`; CREATE PROCEDURE `touch_printers`(IN n int)\n"
      "BEGIN\n"
      "  UPDATE printers SET note = NULL WHERE id = n;\n"
      "END;";
  EXPECT_EQ(script, want);
}

// Reads the script of |source| and runs it |runs| times on a new empty
// schema (|*target|).
void CopySchema(const std::string& source, int runs, std::string* target) {
  *target = testing_support::CreateSchema("schema_dst");
  std::string script;
  {
    // The inner block lets go of the source pool once the script has been read; only the text is
    // carried over to the target.
    std::shared_ptr<Pool> pool = OpenPool(testing_support::MySQL8Connection(source));
    base::Error err = ReadScript(*pool, &script);
    // A failed ASSERT returns from this function only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test itself stops too.
    ASSERT_FALSE(err) << err.message();
  }
  std::shared_ptr<Pool> pool = OpenPool(testing_support::MySQL8Connection(*target));
  // From the second run on, the script meets the tables and procedures of the run before. A
  // procedure that had a definer is created without IF NOT EXISTS, so the run would fail if its
  // drop statement were missing.
  for (int run = 0; run < runs; ++run) {
    // The whole script goes out as one text of many statements, which is also the condition under
    // which MySQL 8 keeps the semicolon after a single-statement body.
    base::Error err = pool->Exec(script);
    ASSERT_FALSE(err) << "run " << run << ": " << err.message() << "\n" << script;
  }
}

// Loads |fixture| into a new schema (|*source|) and copies it by its script
// (CopySchema).
void CopyBySchemaScript(const std::string& fixture, int runs, std::string* source,
                        std::string* target) {
  *source = testing_support::CreateSchema("schema_src", fixture);
  // If the copy fails it returns to here and the failure stays recorded, which the caller's
  // ASSERT_NO_FATAL_FAILURE then sees.
  CopySchema(*source, runs, target);
}

TEST(SchemaScriptServerTest, ScriptRunsOnAnEmptySchema) {
  std::string source, target;
  // Twice: it drops before it creates.
  ASSERT_NO_FATAL_FAILURE(
      CopyBySchemaScript("tests/fixtures/schema/catalogue.sql", 2, &source, &target));

  // Puts the schema name into the query's {} and runs it. fmt::runtime is needed because the
  // format string is an argument and cannot be checked at compile time.
  auto listing = [](const std::string& sql, const std::string& schema) {
    return testing_support::RunSQL(fmt::format(fmt::runtime(sql), schema));
  };
  // Sorted by name, so that two schemas with the same tables give the same text whatever order the
  // server finds them in.
  const std::string kTables =
      "select table_name from information_schema.tables where table_schema = '{}' order by 1";
  const std::string kRoutines =
      "select routine_name from information_schema.routines where routine_schema = '{}' "
      "and routine_type = 'PROCEDURE' order by 1";
  EXPECT_EQ(listing(kTables, target), listing(kTables, source));
  EXPECT_EQ(listing(kRoutines, target), listing(kRoutines, source));
  // Two empty listings would compare equal, so this makes sure that procedures were really copied,
  // among them one with "create" in its name.
  EXPECT_THAT(listing(kRoutines, target), ::testing::HasSubstr("sp_create_user"));
  // The tree was recreated from the fixed definition, without st_line.
  EXPECT_EQ(listing("select count(*), sum(column_name = 'st_line') from "
                    "information_schema.columns where table_schema = '{}' and table_name = "
                    "'kvt_tree'",
                    target),
            "19\t0\n");
}

// The script run on an empty schema gives back what the source has: every
// table's columns, keys, checks and comments and every procedure's
// parameters and body. Only the stripped clauses differ (character sets,
// collations, engine, row format), so they are not compared. The copy's own
// script gives back the copy.
TEST(SchemaScriptServerTest, ScriptGivesBackTheSourceSchema) {
  std::string source, target, copy;
  ASSERT_NO_FATAL_FAILURE(
      CopyBySchemaScript("tests/fixtures/schema/round_trip.sql", 1, &source, &target));
  // The second copy is made from the target's own script. Its single-statement bodies now read
  // back with a semicolon at the end, so this takes the path of formatProcedureCreate() that adds
  // none; a doubled one would be a syntax error when the script runs.
  ASSERT_NO_FATAL_FAILURE(CopySchema(target, 1, &copy));

  // Each query has one {} for the schema name and sorts its rows, so that the outputs can be
  // compared as text. The selected columns leave out collation, engine and row format, which the
  // script drops on purpose. A query added here needs the same two properties.
  const std::vector<std::string> listings = {
      "select table_name, table_comment, auto_increment from information_schema.tables "
      "where table_schema = '{}' order by 1",
      "select table_name, column_name, ordinal_position, column_type, is_nullable, "
      "column_default, column_key, extra, column_comment, generation_expression "
      "from information_schema.columns where table_schema = '{}' order by 1, 3",
      "select table_name, index_name, seq_in_index, column_name, non_unique, sub_part, "
      "index_comment, expression, is_visible from information_schema.statistics "
      "where table_schema = '{}' order by 1, 2, 3",
      "select table_name, constraint_name, constraint_type, enforced "
      "from information_schema.table_constraints where constraint_schema = '{}' order by 1, 2",
      "select constraint_name, check_clause from information_schema.check_constraints "
      "where constraint_schema = '{}' order by 1",
      "select constraint_name, table_name, referenced_table_name, delete_rule "
      "from information_schema.referential_constraints where constraint_schema = '{}' "
      "order by 1",
      // MySQL 8 keeps the ";" after a single-statement body when more
      // statements follow it in the query, as they do in the script.
      "select routine_name, trim(trailing ';' from routine_definition) "
      "from information_schema.routines where routine_schema = '{}' order by 1",
      "select specific_name, ordinal_position, parameter_mode, parameter_name, dtd_identifier "
      "from information_schema.parameters where specific_schema = '{}' order by 1, 2",
  };
  for (const std::string& sql : listings) {
    std::string want = testing_support::RunSQL(fmt::format(fmt::runtime(sql), source));
    EXPECT_EQ(testing_support::RunSQL(fmt::format(fmt::runtime(sql), target)), want) << sql;
    EXPECT_EQ(testing_support::RunSQL(fmt::format(fmt::runtime(sql), copy)), want) << sql;
    // Guards against a fixture that has nothing of the kind being listed: the two comparisons
    // above would then pass on empty text.
    EXPECT_NE(want, "") << sql;
  }
  // Reads the body without the trim used in the listings, so the number of semicolons shows. The
  // target must have exactly one at the end, and the copy must still have one and not two. The
  // procedure's name and its quoted text both hold the words that the head search looks for.
  const std::string kBodies =
      "select routine_name, routine_definition from information_schema.routines "
      "where routine_schema = '{}' and routine_name = 'create procedure'";
  EXPECT_EQ(testing_support::RunSQL(fmt::format(fmt::runtime(kBodies), target)),
            "create procedure\tSET c = \"create procedure\";\n");
  EXPECT_EQ(testing_support::RunSQL(fmt::format(fmt::runtime(kBodies), copy)),
            "create procedure\tSET c = \"create procedure\";\n");
  // The two texts that used to be cut, as the target has them.
  EXPECT_THAT(testing_support::RunSQL(fmt::format(
                  "select column_comment from information_schema.columns where table_schema = "
                  "'{}' and column_name = 'note'",
                  target)),
              ::testing::HasSubstr("copied by CREATE TABLE from engine=memory"));
  // The words stand inside a string in the body, after the head has ended, so the definer removal
  // must have left them alone.
  EXPECT_THAT(testing_support::RunSQL(
                  fmt::format("select routine_definition from information_schema.routines where "
                              "routine_schema = '{}' and routine_name = 'touch_printers'",
                              target)),
              ::testing::HasSubstr("SELECT 'created by procedure'"));
}

TEST(ProcedureServerTest, WithheldCreateStatementFailsTheRead) {
  std::string db = testing_support::CreateSchema("schema_proc", "tests/fixtures/schema/script.sql");
  // An account that may run the procedure but not see its definition gets
  // NULL in place of the create statement.
  static std::mt19937 rng(std::random_device{}());
  // Accounts belong to the server and not to a schema, so a random suffix of eight hex digits
  // keeps this one from clashing with that of another run.
  std::string user = fmt::format("egress_np_{:08x}", rng());
  // The numbered fields let the user name be used twice. EXECUTE is what lets the account find the
  // procedure in the list, so the read gets as far as asking for the create statement.
  testing_support::RunSQL(fmt::format(
      "CREATE USER '{0}'@'%' IDENTIFIED BY 'np'; GRANT SELECT, EXECUTE ON `{1}`.* TO '{0}'@'%';",
      user, db));
  Connection details = testing_support::MySQL8Connection(db);
  // Only the account differs from the other server tests; host and schema remain those of the test
  // connection.
  details.User = user;
  details.Password = "np";
  std::shared_ptr<Pool> pool = OpenPool(details);
  ProcedureList procs;
  base::Error err = procedures(*pool, &procs);
  // The pool is closed before its account is dropped, and both happen before the checks, so the
  // account is gone whatever the checks find.
  pool->Close();
  testing_support::RunSQL(fmt::format("DROP USER '{}'@'%';", user));
  // Columns are counted from 0, so column 2 is the third one of SHOW CREATE PROCEDURE, the one
  // getCreateProcedure() takes the statement from.
  EXPECT_EQ(err.message(),
            "unable to query procedure creation meta data: column 2 (Create Procedure) is NULL");
  // The name had already been listed when the error came. The caller's list is still empty because
  // procedures() fills a local one and hands it over only after all create statements have been
  // read.
  EXPECT_TRUE(procs.empty());
}

TEST(ProcedureServerTest, ReadsProceduresOnly) {
  std::string db =
      testing_support::CreateSchema("schema_procs", "tests/fixtures/schema/catalogue.sql");
  ProcedureList procs;
  // The temporary pool lives until the end of this full expression, which is long enough, since
  // the list holds strings of its own.
  base::Error err = procedures(*OpenPool(testing_support::MySQL8Connection(db)), &procs);
  ASSERT_FALSE(err) << err.message();
  // Each entry is the name and its text up to the first parenthesis, which cuts off parameters and
  // body and leaves the drop statement and the create head to compare.
  std::vector<std::string> heads;
  for (const auto& p : procs)
    heads.push_back(p->Name + " | " + p->Create.substr(0, p->Create.find('(')));
  // The query has no order by, so the entries are sorted before they are compared with a fixed
  // list.
  std::sort(heads.begin(), heads.end());
  // The definer is still present at this stage, as only formatProcedureCreate() removes it. It
  // names the account the fixtures are loaded with, hence the lookup of the setting.
  EXPECT_THAT(heads, ElementsAre("p`q | drop procedure if exists `p``q`; CREATE DEFINER=`" +
                                     testing_support::StackSetting("EGRESS_TEST_MYSQL_USER") +
                                     "`@`%` PROCEDURE `p``q`",
                                 "sp_create_user | drop procedure if exists `sp_create_user`; "
                                 "CREATE DEFINER=`" +
                                     testing_support::StackSetting("EGRESS_TEST_MYSQL_USER") +
                                     "`@`%` PROCEDURE `sp_create_user`"));
}

TEST(ProcedureServerTest, FailedQueryIsLoggedAndReported) {
  // Opening a pool on a schema that does not exist is expected to succeed; the error has to come
  // from the first query.
  std::shared_ptr<Pool> pool = OpenPool(testing_support::MySQL8Connection("schema_missing_0000"));
  // Capturing starts after the pool is open, so the lines checked below are those logged while the
  // procedures are read.
  base::LogCapture log;
  ProcedureList procs;
  base::Error err = procedures(*pool, &procs);
  const std::string prefix = "unable to query table meta data: ";
  // Fatal, because the substr() below relies on the message being at least as long as the prefix.
  ASSERT_THAT(err.message(), StartsWith(prefix));
  // The log gets the bare cause and the caller the same cause behind the prefix, so cutting the
  // prefix off must give the logged text, in a single line.
  EXPECT_THAT(log.lines(), ElementsAre("ERROR " + err.message().substr(prefix.size())));

  Procedures proc;
  proc.Name = "p";
  // Called directly, since procedures() fails at the list query and does not get as far as reading
  // a create statement.
  EXPECT_THAT(getCreateProcedure(*pool, proc).message(),
              StartsWith("unable to query procedure creation meta data: "));
}

}  // namespace
}  // namespace source
