/*
 * Exercises the fix-ups against a live MySQL 8 server. Apart from the unreachable-server test, a
 * test creates a schema from a fixture or from its own SQL, publishes a pool on it with Use, calls
 * alter() or planAlter(), and reads the outcome back from the information schema and the tables.
 * DB() is the shared state: the code under test and the Select helper both go through it, so Use
 * has to come before either. Whether an ALTER was sent at all is read from the server's statement
 * digests, because a needless one could leave the schema looking the same.
 */
#include "source/fixups.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "source/connection.h"
#include "testing.h"

namespace source {
namespace {

// Publishes a pool on |schema| as DB() for the test's length.
class FixupsTest : public ::testing::Test {
 protected:
  // ASSERT returns from the function it stands in, here before SetDB, so when dbinit fails DB()
  // keeps whatever it held and the test is marked failed.
  void Use(const std::string& schema) {
    std::shared_ptr<Pool> pool;
    ASSERT_TRUE(dbinit(testing_support::MySQL8Connection(schema), &pool).ok());
    SetDB(pool);
  }
  // Runs after a failed ASSERT as well, so a pool on this test's schema does not stay published
  // for the next one.
  void TearDown() override { SetDB(nullptr); }

  // Rows of |sql| on DB(), columns joined by "|", NULL as "NULL".
  std::vector<std::string> Select(const std::string& sql) {
    // The checks here are EXPECTs because ASSERT needs a function that returns void; after a
    // failed query the helper still returns whatever rows it could read.
    Rows rows;
    base::Error err = DB()->Query(sql, {}, &rows);
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<std::string> out;
    while (rows.Next()) {
      std::string line;
      for (size_t i = 0; i < rows.fields().size(); i++) {
        if (i > 0) line += "|";
        // A SQL NULL and the text "NULL" come out the same, so an expected value must not depend
        // on telling them apart.
        line += rows.Get(i) ? std::string(*rows.Get(i)) : "NULL";
      }
      out.push_back(line);
    }
    // Closing is checked as well as querying, so an error reported at the end of the read fails
    // the test instead of passing for a shorter result.
    EXPECT_TRUE(rows.Close().ok());
    return out;
  }

  // Table name -> collation ("NULL" for views).
  std::map<std::string, std::string> Collations() {
    std::map<std::string, std::string> out;
    for (const std::string& row :
         Select("select table_name, table_collation from information_schema.tables "
                "where table_schema = database()")) {
      // Splits at the first bar: "plain_latin1|latin1_swedish_ci" gives the table and its
      // collation. A table name in a fixture must therefore not contain a bar.
      size_t bar = row.find('|');
      out[row.substr(0, bar)] = row.substr(bar + 1);
    }
    return out;
  }

  // "type|nullable" of one column.
  std::string Column(const std::string& table, const std::string& column) {
    // The names go between the quotes as they are, so callers pass plain literals without quotes.
    // A missing column gives "", which differs from any "type|nullable" pair.
    std::vector<std::string> rows = Select(fmt::format(
        "select column_type, is_nullable from information_schema.columns where table_schema = "
        "database() and table_name = '{}' and column_name = '{}'",
        table, column));
    return rows.empty() ? "" : rows[0];
  }

  // Everything the fix-ups may touch, for before/after comparisons.
  std::vector<std::string> Snapshot() {
    // The sorted queries make two snapshots comparable element by element. Row contents are taken
    // from kvt_driver_packages alone, the table whose rows the two updates rewrite; other tables
    // are compared by collation and column definition.
    std::vector<std::string> out = Select(
        "select table_name, table_collation from information_schema.tables "
        "where table_schema = database() order by table_name");
    for (const std::string& row :
         Select("select table_name, column_name, column_type, is_nullable, column_default, "
                "collation_name from information_schema.columns where table_schema = database() "
                "order by table_name, column_name"))
      out.push_back(row);
    for (const std::string& row : Select("select * from kvt_driver_packages order by id"))
      out.push_back(row);
    return out;
  }
};

// The ALTER TABLE statements the server ran in |schema|, from the
// statement digests (the schema's name is unique to its test).
int64_t AltersIn(const std::string& schema) {
  // The digest counts accumulate, so a caller compares two readings or allows for the ALTERs it
  // sent itself. A schema without a matching digest gives a NULL sum, which coalesce turns into 0
  // so that the text still parses.
  std::string out = testing_support::RunSQL(fmt::format(
      "select coalesce(sum(count_star), 0) from performance_schema."
      "events_statements_summary_by_digest where schema_name = '{}' and digest_text like "
      "'ALTER TABLE%'",
      schema));
  return std::stoll(out);
}

TEST_F(FixupsTest, LegacySchemaIsFixedThenLeftAlone) {
  std::string schema = testing_support::CreateSchema("fixups", "tests/fixtures/fixups/legacy.sql");
  Use(schema);
  base::Error err = alter();
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(Column("kvt_account_settings", "value"), "longtext|YES");
  EXPECT_EQ(Column("kvt_ad_objects", "ad_email"), "mediumtext|YES");
  EXPECT_EQ(Column("kvt_driver_packages", "hash"), "char(64)|YES");
  // The accented letter must come through as the same character: the conversion has to re-encode
  // the text, not merely relabel its bytes. The empty string stays empty and does not become NULL.
  EXPECT_EQ(Select("select `value` from kvt_account_settings order by id"),
            (std::vector<std::string>{"café", ""}));
  // The two updates work independently: row 5 gets the fixed date but keeps version 7. Row 7 keeps
  // 02/30/2020, so a date is judged by its form and not by whether the day exists. Four rows end
  // at version 0 while the plan for this fixture counts three to change, so one of them held 0
  // already.
  EXPECT_EQ(Select("select id, driver_date, driver_version from kvt_driver_packages order by id"),
            (std::vector<std::string>{"1|12/31/2020|1.2.3", "2|01/01/1999|0", "3|01/01/1999|0",
                                      "4|01/01/1999|0", "5|01/01/1999|7", "6|01/01/1999|0",
                                      "7|02/30/2020|2", "8|01/01/1999|3", "9|01/01/1999|4"}));

  std::map<std::string, std::string> collations = Collations();
  // "order" is a reserved word and the next name contains a backquote, so both fail to convert
  // unless the statement quotes and escapes table names.
  for (const char* converted : {"kvt_account_settings", "kvt_ad_objects", "kvt_driver_packages",
                                "plain_latin1", "order", "we`ird-name", "kv_ms_user_x"}) {
    EXPECT_EQ(collations[converted].rfind("utf8mb4", 0), 0u)
        << converted << " " << collations[converted];
  }
  // The last two names differ where one has an underscore and the other an X, and both are kept,
  // as with an unescaped _ in a LIKE pattern, which matches any one character. kv_ms_user_x above
  // lacks the s and is converted.
  for (const char* kept : {"license", "kvt_print_stats", "kvt_print_stats_pre_16_1", "oauth_tokens",
                           "kv_ms_users_x", "kvXms_usersY"}) {
    EXPECT_EQ(collations[kept], "latin1_swedish_ci") << kept;
  }
  // Tables already in utf8mb4 keep the collation they had. Converting them again without naming a
  // collation would reset it to the server's default for utf8mb4.
  EXPECT_EQ(collations["general_utf8mb4"], "utf8mb4_general_ci");
  EXPECT_EQ(collations["bin_utf8mb4"], "utf8mb4_bin");
  // Views have no collation, so a search for tables outside utf8mb4 has to leave them out; ALTER
  // TABLE on a view fails.
  EXPECT_EQ(collations["plain_view"], "NULL");

  // A second run finds nothing to do, and sends no ALTER.
  std::vector<std::string> before = Snapshot();
  const int64_t alters = AltersIn(schema);
  // Both flags start at the opposite of what is expected, so a check that returned without writing
  // its result would be noticed.
  bool needs = true, nullable = false;
  ASSERT_TRUE(columnNeedsAlter("kvt_account_settings", "value", "longtext", &needs).ok());
  EXPECT_FALSE(needs);
  ASSERT_TRUE(columnIsNullable("kvt_driver_packages", "hash", &nullable).ok());
  EXPECT_TRUE(nullable);
  err = alter();
  ASSERT_TRUE(err.ok()) << err.message();
  // The two updates are sent again on this run; since the snapshot holds the driver rows, it shows
  // that they match nothing the second time.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(AltersIn(schema), alters);
}

// kvt_ad_objects.ad_email ends as mediumtext in utf8mb4, and
// kvt_account_settings.value as longtext, from every type and character set
// an installation may have left them in, each value whole, and a second run
// sends no ALTER. The values are the longest a varchar(255) holds, in
// characters that take more bytes in utf8mb4.
TEST_F(FixupsTest, AdEmailSettlesFromEveryStartingType) {
  // The x'..' literals are binary strings, so their bytes enter the column as they stand, in the
  // column's own character set. Repeated 255 times, the latin1 letter grows from 255 to 510 bytes
  // in utf8mb4, and the other letter takes 765.
  struct Case {
    const char* charset;
    const char* letter;  // in hex: a character that is 2 or 3 bytes in utf8mb4
  } charsets[] = {{"latin1", "E9"}, {"utf8mb3", "E282AC"}, {"utf8mb4", "E282AC"}};
  for (const Case& c : charsets) {
    for (const char* type : {"varchar(255)", "text", "mediumtext"}) {
      SCOPED_TRACE(fmt::format("{} in {}", type, c.charset));
      // The fixture supplies the remaining tables that alter() needs; the two under test are
      // dropped and rebuilt with the type and character set of this round.
      std::string schema =
          testing_support::CreateSchema("fixups", "tests/fixtures/fixups/current.sql");
      testing_support::RunSQL(
          fmt::format("drop table kvt_ad_objects, kvt_account_settings;"
                      "create table kvt_ad_objects (id int primary key, ad_email {0}) "
                      "default charset={1};"
                      "insert into kvt_ad_objects values (1, repeat(x'{2}', 255)), (2, null);"
                      "create table kvt_account_settings (id int primary key, `value` {0}) "
                      "default charset={1};"
                      "insert into kvt_account_settings values (1, repeat(x'{2}', 255));",
                      type, c.charset, c.letter),
          schema);
      Use(schema);
      // Records the bytes the values should have in utf8mb4 before anything changes. Afterwards
      // the columns are in utf8mb4 themselves, so a plain hex() must give the same text. Hex keeps
      // the connection's character set out of the comparison, and row 2 checks that NULL stays
      // NULL.
      std::vector<std::string> values =
          Select("select id, hex(convert(ad_email using utf8mb4)) from kvt_ad_objects order by id");
      std::vector<std::string> settings = Select(
          "select id, hex(convert(`value` using utf8mb4)) from kvt_account_settings order by id");
      base::Error err = alter();
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(Select("select column_type, character_set_name from information_schema.columns "
                       "where table_schema = database() and table_name = 'kvt_ad_objects' "
                       "and column_name = 'ad_email'"),
                std::vector<std::string>{"mediumtext|utf8mb4"});
      EXPECT_EQ(Select("select id, hex(ad_email) from kvt_ad_objects order by id"), values);
      EXPECT_EQ(Column("kvt_account_settings", "value"), "longtext|YES");
      EXPECT_EQ(Select("select id, hex(`value`) from kvt_account_settings order by id"), settings);

      int64_t alters = AltersIn(schema);
      // None of the starting types is longtext, so at least the settings column needs an ALTER in
      // every round. A count of 0 would mean the digests recorded nothing, and the equality below
      // would then prove nothing.
      EXPECT_GT(alters, 0);
      ASSERT_TRUE(alter().ok());
      EXPECT_EQ(AltersIn(schema), alters);
      // Unpublishes this round's pool before the next round builds a new schema.
      SetDB(nullptr);
    }
  }
}

// A value that would not fit mediumtext once in utf8mb4 fails the run
// before anything is changed, the other fix-ups included.
TEST_F(FixupsTest, AdEmailTooLongForMediumtextChangesNothing) {
  // In latin1 the value takes 9,000,000 bytes and fits mediumtext; at two bytes a letter it needs
  // 18,000,000, above the limit of 16,777,215. The length therefore has to be worked out for
  // utf8mb4, not read from the stored size.
  std::string schema = testing_support::CreateSchema("fixups", "tests/fixtures/fixups/legacy.sql");
  // 9,000,000 latin1 letters of two bytes each in utf8mb4.
  testing_support::RunSQL(
      "alter table kvt_ad_objects modify ad_email mediumtext;"
      "insert into kvt_ad_objects values (2, repeat(x'E9', 9000000));",
      schema);
  Use(schema);
  // Taken after the test's own ALTER and insert, so that any difference later comes from alter().
  std::vector<std::string> before = Snapshot();
  base::Error err = alter();
  EXPECT_EQ(err.message(),
            "check kvt_ad_objects.ad_email: a value of 18000000 bytes in utf8mb4 would not fit "
            "mediumtext (at most 16777215 bytes); shorten it, then run egress again");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(AltersIn(schema), 1);  // the test's own

  // planAlter() itself succeeds here: a statement that would fail is a finding, kept in its
  // entry's |failure|. The text is the one alter() returns, without the leading "check ".
  std::vector<PlannedFixup> plan;
  ASSERT_TRUE(planAlter(&plan).ok());
  ASSERT_GE(plan.size(), 3u);
  EXPECT_EQ(plan[1].failure,
            "kvt_ad_objects.ad_email: a value of 18000000 bytes in utf8mb4 would not fit "
            "mediumtext (at most 16777215 bytes); shorten it, then run egress again");
}

// "table: change" or "table: fails: failure" of each planned statement.
std::vector<std::string> Describe(const std::vector<PlannedFixup>& plan) {
  // A step that would change nothing and would not fail comes out as "table: " with nothing after
  // it, which the tests below expect for idle updates.
  std::vector<std::string> out;
  for (const PlannedFixup& step : plan) {
    out.push_back(step.table + ": " +
                  (step.failure.empty() ? step.change : "fails: " + step.failure));
  }
  return out;
}

TEST_F(FixupsTest, PlanListsWhatAlterWouldDoAndChangesNothing) {
  std::string schema = testing_support::CreateSchema("fixups", "tests/fixtures/fixups/legacy.sql");
  Use(schema);
  std::vector<std::string> before = Snapshot();
  std::vector<PlannedFixup> plan;
  base::Error err = planAlter(&plan);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Snapshot(), before);

  // An ASSERT, since the iterator range and the indexes below would run past the end of a shorter
  // plan.
  ASSERT_GE(plan.size(), 6u);
  std::vector<std::string> steps = Describe(plan);
  // The first six steps have a fixed order and are compared in sequence; the conversions after
  // them are collected into a set.
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 6),
            (std::vector<std::string>{
                "kvt_account_settings: kvt_account_settings.value is text, not longtext",
                "kvt_ad_objects: kvt_ad_objects is in latin1_swedish_ci, not utf8mb4",
                "kvt_ad_objects: kvt_ad_objects.ad_email is varchar in latin1, not mediumtext in "
                "utf8mb4",
                "kvt_driver_packages: kvt_driver_packages.hash is NOT NULL",
                "kvt_driver_packages: 7 rows with a missing or malformed driver_date",
                "kvt_driver_packages: 3 rows with a missing or empty driver_version",
            }));
  EXPECT_EQ(plan[0].statement,
            "alter table kvt_account_settings convert to character set utf8mb4, modify `value` "
            "longtext default null");
  EXPECT_EQ(plan[0].privileges, (std::vector<std::string>{"ALTER", "CREATE", "INSERT"}));
  // The character set and the type of ad_email are changed by two statements in this order.
  // CONVERT TO may itself widen a text type to hold as many characters as before, so the modify
  // that settles on mediumtext has to come last.
  EXPECT_EQ(plan[1].statement, "alter table kvt_ad_objects convert to character set utf8mb4");
  EXPECT_EQ(plan[2].statement,
            "alter table kvt_ad_objects modify `ad_email` mediumtext default null");
  // rfind with position 0 can match at the very start alone, so this tests a prefix; the rest of
  // the statement is left open.
  EXPECT_EQ(plan[4].statement.rfind("\n\t\tupdate kvt_driver_packages\n\t\tset driver_date", 0),
            0u);
  EXPECT_EQ(plan[4].privileges, (std::vector<std::string>{"UPDATE", "SELECT"}));
  // The conversions, in no particular order; not those of the tables the
  // first two statements convert already.
  std::set<std::string> conversions;
  // |table| carries the plain name while the statement carries the escaped one, so a backquote in
  // the name is doubled in the statement only. kvt_driver_packages is expected here because its
  // earlier steps change a column and rows, not the table's character set.
  for (size_t i = 6; i < plan.size(); ++i) {
    conversions.insert(steps[i]);
    EXPECT_EQ(plan[i].statement,
              fmt::format("alter table `{}`.`{}` convert to character set "
                          "utf8mb4;",
                          schema, plan[i].table == "we`ird-name" ? "we``ird-name" : plan[i].table));
  }
  EXPECT_EQ(conversions,
            (std::set<std::string>{
                "kv_ms_user_x: kv_ms_user_x is in latin1_swedish_ci, not utf8mb4",
                "kvt_driver_packages: kvt_driver_packages is in latin1_swedish_ci, not utf8mb4",
                "order: order is in latin1_swedish_ci, not utf8mb4",
                "plain_latin1: plain_latin1 is in latin1_swedish_ci, not utf8mb4",
                "we`ird-name: we`ird-name is in latin1_swedish_ci, not utf8mb4",
            }));

  // Once applied, only the two updates are left, changing nothing.
  ASSERT_TRUE(alter().ok());
  // Reuses the filled vector and expects exactly two entries, so planAlter() has to replace the
  // old contents, not append to them.
  ASSERT_TRUE(planAlter(&plan).ok());
  EXPECT_EQ(Describe(plan),
            (std::vector<std::string>{"kvt_driver_packages: ", "kvt_driver_packages: "}));
}

// kvt_account_settings is missing altogether, yet the plan reports its column. kvt_ad_objects and
// the hash column are already right and give no entry. driver_date is missing, so its counting
// select brings back the server's error, while the version update finds no rows in the empty
// table. That makes three entries.
TEST_F(FixupsTest, PlanNamesTheStatementsThatWouldFail) {
  std::string schema = testing_support::CreateSchema("fixups");
  testing_support::RunSQL(
      "create table kvt_ad_objects (id int, ad_email mediumtext) default charset=utf8mb4;"
      "create table kvt_driver_packages (id int, hash char(64) null, driver_version text) "
      "default charset=utf8mb4;",
      schema);
  Use(schema);
  std::vector<PlannedFixup> plan;
  ASSERT_TRUE(planAlter(&plan).ok());
  ASSERT_EQ(plan.size(), 3u) << testing::PrintToString(Describe(plan));
  EXPECT_EQ(Describe(plan)[0],
            "kvt_account_settings: fails: kvt_account_settings.value does not exist");
  // The server's own words follow.
  EXPECT_EQ(Describe(plan)[1].rfind("kvt_driver_packages: fails: Error 1054 (42S22): Unknown "
                                    "column 'driver_date'",
                                    0),
            0u)
      << Describe(plan)[1];
  EXPECT_EQ(Describe(plan)[2], "kvt_driver_packages: ");
}

// An ALTER TABLE that waits (here for a lock another session holds, as it
// would work through a big table) sends nothing for longer than the
// time-out, and is not cut by it.
TEST_F(FixupsTest, ChangesThatTakeLongAreNotCutByTheTimeOut) {
  std::string schema = testing_support::CreateSchema("fixups", "tests/fixtures/fixups/legacy.sql");
  std::shared_ptr<Pool> other;
  ASSERT_TRUE(dbinit(testing_support::MySQL8Connection(schema), &other).ok());
  std::unique_ptr<Conn> locker;
  ASSERT_TRUE(other->Get(&locker).ok());
  // The write lock makes the ALTER on this table wait. It belongs to the session, so the same
  // connection has to release it.
  ASSERT_TRUE(locker->Exec("LOCK TABLES kvt_account_settings WRITE").ok());
  // Set before Use, so that the pool alter() works on is created under the one-second time-out.
  // The lock is held for three seconds, well past it.
  testing_support::ScopedEnv timeout("EGRESS_DB_TIMEOUT", "1");
  Use(schema);
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(locker->Exec("UNLOCK TABLES").ok());
  });
  base::Error err = alter();
  // Joined before the ASSERT: returning from the test with the thread still joinable would end the
  // whole program.
  unlock.join();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Column("kvt_account_settings", "value"), "longtext|YES");
}

TEST_F(FixupsTest, ColumnsAlreadyRightAreNotModified) {
  std::string schema = testing_support::CreateSchema("fixups", "tests/fixtures/fixups/current.sql");
  Use(schema);
  ASSERT_TRUE(alter().ok());
  // A modify would have made value nullable and hash a char(64).
  EXPECT_EQ(Column("kvt_account_settings", "value"), "longtext|NO");
  EXPECT_EQ(Column("kvt_ad_objects", "ad_email"), "mediumtext|NO");
  // The hash column is judged by nullability alone, so a nullable varchar(64) stays as it is
  // although the fix-up would write char(64).
  EXPECT_EQ(Column("kvt_driver_packages", "hash"), "varchar(64)|YES");
  // The latin1 table is still converted, by the last step.
  EXPECT_EQ(Collations()["kvt_account_settings"].rfind("utf8mb4", 0), 0u);
  // A well-formed date and a non-empty version pass through the updates unchanged.
  EXPECT_EQ(Select("select driver_date, driver_version from kvt_driver_packages"),
            std::vector<std::string>{"06/15/2021|5"});
}

TEST_F(FixupsTest, ColumnTests) {
  std::string schema = testing_support::CreateSchema("fixups", "tests/fixtures/fixups/current.sql");
  Use(schema);
  // The type is compared without its length: "varchar" matches the varchar(64) column. A missing
  // table or column reads as needing the change and as not nullable. The table name with quotes in
  // it has to be looked up as a plain name, so it finds nothing and gives that same pair.
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    bool needs;
    bool nullable;
  } cases[] = {
      {"kvt_account_settings", "value", "longtext", false, false},
      {"kvt_account_settings", "value", "LongText", false, false},
      {"kvt_account_settings", "value", "text", true, false},
      {"kvt_driver_packages", "hash", "varchar", false, true},
      {"kvt_driver_packages", "missing", "varchar", true, false},
      {"missing", "hash", "varchar", true, false},
      {"kvt_driver_packages' or '1'='1", "hash", "varchar", true, false},
  };
  for (const Case& c : cases) {
    // Starts both flags at the wrong answer, so a call that leaves its output unset fails the
    // comparison.
    bool needs = !c.needs, nullable = !c.nullable;
    ASSERT_TRUE(columnNeedsAlter(c.table, c.column, c.type, &needs).ok());
    EXPECT_EQ(needs, c.needs) << c.table << "." << c.column << " " << c.type;
    ASSERT_TRUE(columnIsNullable(c.table, c.column, &nullable).ok());
    EXPECT_EQ(nullable, c.nullable) << c.table << "." << c.column;
  }
}

// The cases get one step further each time: the SQL provides what the earlier steps need and
// leaves out something the next one uses, so the error has to come from that step.
TEST_F(FixupsTest, FailuresNameTheStep) {
  const std::string settings =
      "create table kvt_account_settings (id int, `value` text) default charset=latin1;";
  const std::string ad = "create table kvt_ad_objects (id int, ad_email varchar(9));";
  // A missing column is not skipped by the checks: it counts as needing the change, the ALTER is
  // sent, and the server's error 1054 comes back. In the last case the key takes 1000 bytes in
  // latin1 but up to 4000 in utf8mb4, above the 3072 the server allows.
  struct Case {
    std::string sql;
    std::string want_prefix;
  } cases[] = {
      {"",
       "alter kvt_account_settings.value: Error 1146 (42S02): Table '{}.kvt_account_settings' "
       "doesn't exist"},
      {"create table kvt_account_settings (id int);",
       "alter kvt_account_settings.value: Error 1054 (42S22): Unknown column 'value'"},
      {settings,
       "alter kvt_ad_objects.ad_email: Error 1146 (42S02): Table "
       "'{}.kvt_ad_objects' doesn't exist"},
      {settings + ad +
           "create table kvt_driver_packages (id int, driver_date text, "
           "driver_version text);",
       "alter kvt_driver_packages.hash: Error 1054 (42S22): Unknown column 'hash'"},
      {settings + ad +
           "create table kvt_driver_packages (id int, hash char(64) null, "
           "driver_version text);",
       "update driver_date: Error 1054 (42S22): Unknown column 'driver_date'"},
      {settings + ad +
           "create table kvt_driver_packages (id int, hash char(64) null, "
           "driver_date text);",
       "update driver_version: Error 1054 (42S22): Unknown column 'driver_version'"},
      // A conversion the server refuses (the key grows past its limit) is
      // passed on as it is.
      {settings + ad +
           "create table kvt_driver_packages (id int, hash char(64) null, "
           "driver_date text, driver_version text);"
           "create table wide (k varchar(1000) primary key) default "
           "charset=latin1;",
       "Error 3886 (HY000): Could not change column 'k' of table 'wide'. The resulting size of "
       "index 'PRIMARY' would exceed the max key length of 3072 bytes."},
  };
  for (const Case& c : cases) {
    std::string schema = testing_support::CreateSchema("fixups");
    if (!c.sql.empty()) testing_support::RunSQL(c.sql, schema);
    Use(schema);
    base::Error err = alter();
    // Fills in the schema name, which is known only once the schema exists; texts without a
    // placeholder ignore the argument.
    std::string want = fmt::format(fmt::runtime(c.want_prefix), schema);
    EXPECT_EQ(err.message().rfind(want, 0), 0u) << c.sql << " -> " << err.message();
    // The conversion error begins with the server's own "Error" and has no step name in front, so
    // the check of prefix and cause does not apply to it.
    if (c.want_prefix.rfind("Error", 0) != 0) {
      // The prefix is added in front of the cause, which stays attached.
      EXPECT_FALSE(err.cause().ok());
      // The step name contains no ": " of its own, so cutting after the first one separates it
      // from the cause.
      EXPECT_EQ(err.message(),
                err.message().substr(0, err.message().find(": ") + 2) + err.cause().message());
    }
  }
  // Changes of the steps before a failure stay.
  std::string schema = testing_support::CreateSchema("fixups");
  // With just the settings table present, the first step succeeds and the run fails at
  // kvt_ad_objects.
  testing_support::RunSQL(settings, schema);
  Use(schema);
  EXPECT_FALSE(alter().ok());
  EXPECT_EQ(Column("kvt_account_settings", "value"), "longtext|YES");
}

// dbinit succeeds although nothing is expected to listen on that port, so the failure first shows
// in alter(), under the name of its first check.
TEST_F(FixupsTest, UnreachableServerFailsTheFirstCheck) {
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(dbinit(Connection{"u", "p", "127.0.0.1", "1", "d"}, &pool).ok());
  SetDB(pool);
  base::Error err = alter();
  EXPECT_EQ(err.message().rfind("check kvt_account_settings.value: ", 0), 0u) << err.message();
  SetDB(nullptr);
  // With no pool published, alter() has to return an error instead of using the null pointer.
  EXPECT_EQ(alter().message(), "no database connection");
}

}  // namespace
}  // namespace source
