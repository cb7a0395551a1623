/*
 * Checks BuildManifestMigrationStamp and two related lookups against a MySQL server, using schemas
 * made for each test. In the stamp tests CreateSchema loads an SQL fixture, a pool is opened on
 * that schema, and the resulting stamp or error text is compared. The schema prefix matters as
 * much as the fixture, since the same tables can be accepted under one prefix and refused under
 * the other.
 */
#include "source/migration_stamp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "testing.h"

namespace source {
namespace {

using testing_support::CreateSchema;

// EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, so they do not compile
// in a function that returns a pool.
std::shared_ptr<Pool> OpenPool(const std::string& schema) {
  std::shared_ptr<Pool> pool;
  base::Error err = Pool::Open(testing_support::MySQL8Connection(schema), &pool);
  EXPECT_TRUE(err.ok()) << err.message();
  return pool;
}

struct Stamped {
  base::Error err;
  cloud::ManifestMigrationStamp stamp;
};

// Returns the error beside the stamp so a test can check either. The temporary pool lives until
// the full expression ends, after the call.
Stamped Stamp(const std::string& schema) {
  Stamped s;
  s.err = BuildManifestMigrationStamp(*OpenPool(schema), schema, &s.stamp);
  return s;
}

TEST(MigrationStampTest, LatestRowByIDAndMaxVersion) {
  for (const char* prefix : {"stamp", "dk_stamp"}) {  // both profiles
    std::string schema = CreateSchema(prefix, "tests/fixtures/stamp/laravel_by_id.sql");
    Stamped s = Stamp(schema);
    ASSERT_TRUE(s.err.ok()) << s.err.message();
    EXPECT_EQ(s.stamp.Laravel.LatestName, "2024_01_01_000000_latest_by_id");
    EXPECT_EQ(s.stamp.Laravel.Batch, 0);  // NULL batch
    EXPECT_TRUE(s.stamp.Laravel.Ok);
    ASSERT_TRUE(s.stamp.Quorvel.has_value());
    EXPECT_EQ(s.stamp.Quorvel->SourceTable, "quorvel_migrations");
    // Larger than a 32-bit integer can hold, so a narrowing anywhere between the query and the
    // stamp shows up here.
    EXPECT_EQ(s.stamp.Quorvel->MaxVersion, 9000000000);
    EXPECT_TRUE(s.stamp.Quorvel->Ok);
  }
}

TEST(MigrationStampTest, LatestRowByNameThenBatchAndAllNullVersions) {
  std::string schema = CreateSchema("stamp", "tests/fixtures/stamp/laravel_by_name.sql");
  Stamped s = Stamp(schema);
  ASSERT_TRUE(s.err.ok()) << s.err.message();
  EXPECT_EQ(s.stamp.Laravel.LatestName, "2024_c");
  EXPECT_EQ(s.stamp.Laravel.Batch, 3);
  ASSERT_TRUE(s.stamp.Quorvel.has_value());
  // A maximum of 0 still comes with Ok true; a table without rows is an error instead, as the
  // quorvel_empty cases of Refusals show.
  EXPECT_EQ(s.stamp.Quorvel->MaxVersion, 0);
  EXPECT_TRUE(s.stamp.Quorvel->Ok);
}

// The in-house table may be absent under this prefix, and the call still succeeds. The same
// fixture under the prefix stamp is an error, which Refusals checks.
TEST(MigrationStampTest, DkSchemaWithoutInHouseTableHasLaravelOnly) {
  std::string schema = CreateSchema("dk_stamp", "tests/fixtures/stamp/without_quorvel.sql");
  Stamped s = Stamp(schema);
  ASSERT_TRUE(s.err.ok()) << s.err.message();
  EXPECT_EQ(s.stamp.Laravel.LatestName, "2024_01_01_000000_create_users");
  EXPECT_EQ(s.stamp.Laravel.Batch, 2);
  EXPECT_FALSE(s.stamp.Quorvel.has_value());
}

TEST(MigrationStampTest, Refusals) {
  struct Case {
    const char* prefix;
    const char* fixture;
    // {schema} and {table} are filled in.
    const char* want;
  } cases[] = {
      {"stamp", "",
       "manifest: schema \"{schema}\" must have Laravel table `migrations` (column "
       "migration) for Karvesta/web"},
      {"dk_stamp", "tests/fixtures/stamp/version_only_migrations.sql",
       "manifest: schema \"{schema}\" must have Laravel table `migrations` (column migration) "
       "for Karvesta/web"},
      {"stamp", "tests/fixtures/stamp/laravel_empty.sql",
       "manifest: Laravel migrations table must have at least one row in schema \"{schema}\""},
      {"stamp", "tests/fixtures/stamp/without_quorvel.sql",
       "manifest: tenant schema \"{schema}\" requires a corekit/quorvel migration table "
       "(`quorvel_migrations` or `migrations` with version and without Laravel migration "
       "column)"},
      {"stamp", "tests/fixtures/stamp/quorvel_empty.sql",
       "manifest: quorvel migration table \"{schema}\".\"quorvel_migrations\" must not be empty"},
      {"dk_stamp", "tests/fixtures/stamp/quorvel_empty.sql",
       "manifest: quorvel migration table \"{schema}\".\"quorvel_migrations\" is present but "
       "empty"},
  };
  for (const Case& c : cases) {
    std::string schema = CreateSchema(c.prefix, c.fixture);
    Stamped s = Stamp(schema);
    // The pattern is only known at run time, so fmt::runtime is needed to get past fmt's
    // compile-time format check. The whole message must match.
    EXPECT_EQ(s.err.message(), fmt::format(fmt::runtime(c.want), fmt::arg("schema", schema)))
        << c.fixture;
  }
}

TEST(MigrationStampTest, ReadFailuresKeepTheirCause) {
  std::string schema = CreateSchema("stamp", "tests/fixtures/stamp/faulty_values.sql");
  auto pool = OpenPool(schema);
  cloud::ManifestMigrationStamp stamp;
  base::Error err = BuildManifestMigrationStamp(*pool, schema, &stamp);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("manifest: read Laravel migrations row: "))
      << err.message();
  EXPECT_FALSE(err.cause().ok()) << err.message();

  // With this row readable, the Laravel read gets through and the same call stops at the quorvel
  // read instead, which shows the order of the two.
  testing_support::RunSQL("UPDATE migrations SET migration = 'later' WHERE id = 2;", schema);
  err = BuildManifestMigrationStamp(*pool, schema, &stamp);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(
      err.message().starts_with("manifest: read quorvel migrations from \"quorvel_migrations\": "))
      << err.message();
  EXPECT_FALSE(err.cause().ok()) << err.message();
}

TEST(MigrationStampTest, CatalogueErrorsAreWrapped) {
  std::string schema = CreateSchema("stamp", "tests/fixtures/stamp/without_quorvel.sql");
  // A pool whose server refuses the login: the first check's failure, wrapped.
  std::shared_ptr<Pool> bad;
  Connection details = testing_support::MySQL8Connection(schema);
  details.Password = "wrong";
  // Open succeeds with a bad password because it makes no connection; the login is refused when
  // the stamp first needs one.
  ASSERT_TRUE(Pool::Open(details, &bad).ok());
  cloud::ManifestMigrationStamp stamp;
  base::Error err = BuildManifestMigrationStamp(*bad, schema, &stamp);
  EXPECT_TRUE(err.message().starts_with("manifest: inspect Laravel migrations table: "))
      << err.message();
}

// Calls the two lookups directly, because a full stamp of this fixture is refused for want of a
// Laravel table, as in Refusals.
TEST(MigrationHeadsTest, VersionOnlyMigrationsIsTheInHouseTable) {
  std::string schema = CreateSchema("stamp", "tests/fixtures/stamp/version_only_migrations.sql");
  auto pool = OpenPool(schema);
  std::string table;
  ASSERT_TRUE(findQuorvelMigrationsTableName(*pool, schema, &table).ok());
  EXPECT_EQ(table, "migrations");
  int64_t max = 0, rows = 0;
  ASSERT_TRUE(quorvelMaxVersion(*pool, schema, table, &max, &rows).ok());
  EXPECT_EQ(max, 7);
  EXPECT_EQ(rows, 2);

  // A schema with neither table: no in-house table, no error.
  std::string empty = CreateSchema("stamp");
  // The pool's default schema is still the first one and table still holds "migrations", so this
  // passes only if the lookup goes by its argument and overwrites the output.
  ASSERT_TRUE(findQuorvelMigrationsTableName(*pool, empty, &table).ok());
  EXPECT_EQ(table, "");
}

TEST(MigrationHeadsTest, BackquoteInSchemaName) {
  // Each backquote is doubled by itself: the single one becomes two, and the pair becomes four.
  EXPECT_EQ(mysqlEscapeIdent("a`b``c"), "a``b````c");
  EXPECT_EQ(mysqlEscapeIdent("plain"), "plain");

  // The catalogue checks bind the name; the built statements double the
  // backquote, so a name that would close the identifier is read correctly.
  std::string schema = CreateSchema("stamp") + "`x'; --";
  testing_support::RunSQL(fmt::format(
      "CREATE DATABASE `{0}`; "
      "CREATE TABLE `{0}`.migrations (migration VARCHAR(64) NOT NULL, batch INT NOT NULL); "
      "INSERT INTO `{0}`.migrations VALUES ('m1', 4); "
      "CREATE TABLE `{0}`.quorvel_migrations (version BIGINT NOT NULL); "
      "INSERT INTO `{0}`.quorvel_migrations VALUES (11);",
      mysqlEscapeIdent(schema)));
  // This pool has no default database to fall back on, so the stamp's statements have to name the
  // schema themselves.
  auto pool = OpenPool("");
  cloud::ManifestMigrationStamp stamp;
  base::Error err = BuildManifestMigrationStamp(*pool, schema, &stamp);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(stamp.Laravel.LatestName, "m1");
  EXPECT_EQ(stamp.Laravel.Batch, 4);
  ASSERT_TRUE(stamp.Quorvel.has_value());
  EXPECT_EQ(stamp.Quorvel->MaxVersion, 11);
}

}  // namespace
}  // namespace source
