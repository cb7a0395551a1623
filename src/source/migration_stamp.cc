/*
 * Reads from a schema's migration tables the latest Laravel migration and the highest in-house
 * version, and puts them in the manifest stamp. BuildManifestMigrationStamp drives the work: it
 * checks the catalogue for the Laravel table, reads its latest row, then looks for the in-house
 * table and reads its row count and maximum. The queries go through QueryRow, which hands values
 * back as optional text, and ParseInt64 turns the numeric ones into integers. Errors travel up as
 * return values, and outputs are filled in once the reads behind them have succeeded.
 */
#include "source/migration_stamp.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

namespace source {

namespace {

// Looks for the column, not just the table: a `migrations` table without a migration column counts
// as no Laravel table.
constexpr std::string_view kLaravelTableQuery =
    "\n\t\tSELECT COUNT(*) FROM information_schema.columns"
    "\n\t\tWHERE table_schema = ? AND table_name = 'migrations' AND column_name = 'migration'";
constexpr std::string_view kIDColumnQuery =
    "\n\t\tselect count(*) from information_schema.columns"
    "\n\t\twhere table_schema = ? and table_name = 'migrations' and column_name = 'id'";
constexpr std::string_view kQuorvelTableQuery =
    "\n\t\tSELECT COUNT(*) FROM information_schema.tables"
    "\n\t\tWHERE table_schema = ? AND table_name = 'quorvel_migrations'";
// Used together with kLaravelTableQuery, since both kinds of table may be called `migrations` and
// their columns tell them apart.
constexpr std::string_view kVersionColumnQuery =
    "\n\t\tSELECT COUNT(*) FROM information_schema.columns"
    "\n\t\tWHERE table_schema = ? AND table_name = 'migrations' AND column_name = 'version'";

// The whole text has to be a number. "12a" stops before the end, and "", "+5" and " 5" do not
// parse at all, so these give "invalid syntax"; 9223372036854775808 gives "value out of range".
// |*out| is left alone on failure.
base::Error ParseInt64(std::string_view column, std::string_view text, int64_t* out) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
    *out = v;
    return {};
  }
  return base::Error::New(fmt::format(
      "read column {}: converting {} to a 64-bit integer: {}", column, base::Quote(text),
      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
}

// Runs |sql| and reads its single row. No row gives |*found| false.
base::Error QueryRow(Pool& pool, std::string_view sql, const std::vector<std::string>& params,
                     size_t columns, std::vector<std::optional<std::string>>* row, bool* found) {
  Rows rows;
  if (base::Error err = pool.Query(sql, params, &rows); err) return err;
  *found = rows.Next();
  if (*found) {
    // Checked before any value is read, so the loop below stays within the columns the result has.
    if (rows.fields().size() < columns) {
      rows.Close();
      return base::Error::New(
          fmt::format("expected {} columns, the result has {}", columns, rows.fields().size()));
    }
    row->clear();
    for (size_t i = 0; i < columns; i++) {
      std::optional<std::string_view> v = rows.Get(i);
      // Copied into strings because |row| outlives |rows|, which ends with this call. SQL NULL
      // stays apart from the empty text.
      row->push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    }
  }
  // The result is whatever closing reports, even when no row was found, so callers test the error
  // before they look at |*found|.
  return rows.Close();
}

// Runs one of the catalogue checks: true when its count is above 0.
base::Error CountAboveZero(Pool& pool, std::string_view sql, std::string_view schema, bool* yes) {
  std::vector<std::optional<std::string>> row;
  bool found = false;
  if (base::Error err = QueryRow(pool, sql, {std::string(schema)}, 1, &row, &found); err) {
    return err;
  }
  // COUNT(*) gives one non-NULL row even when nothing matches. A reply without one is therefore an
  // error and is not taken as "no".
  if (!found) return base::Error::New("sql: no rows in result set");
  if (!row[0]) return base::Error::New("read column COUNT(*): NULL is not an integer");
  int64_t n = 0;
  if (base::Error err = ParseInt64("COUNT(*)", *row[0], &n); err) return err;
  *yes = n > 0;
  return {};
}

}  // namespace

// Table and schema names cannot be bound as parameters, so they are written into the SQL between
// backquotes. Doubling keeps the name whole: we`ird becomes we``ird and does not end the quoting
// early.
std::string mysqlEscapeIdent(std::string_view ident) {
  std::string out;
  out.reserve(ident.size());
  for (char c : ident) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  return out;
}

base::Error schemaHasLaravelMigrationsTable(Pool& pool, std::string_view schema, bool* has) {
  return CountAboveZero(pool, kLaravelTableQuery, schema, has);
}

base::Error schemaMigrationsTableHasIDColumn(Pool& pool, std::string_view schema, bool* has) {
  return CountAboveZero(pool, kIDColumnQuery, schema, has);
}

base::Error LatestLaravelMigrationRow(Pool& pool, std::string_view schema, std::string* name,
                                      int64_t* batch, bool* found) {
  *name = "";
  *batch = 0;
  *found = false;
  bool has_id = false;
  if (base::Error err = schemaMigrationsTableHasIDColumn(pool, schema, &has_id); err) return err;
  // The sort depends on the id check because ordering by a missing column would fail. Without an
  // id the greatest name wins, and batch decides between rows of the same name.
  std::string sql =
      fmt::format("select migration, batch from `{}`.`migrations` order by {} limit 1",
                  mysqlEscapeIdent(schema), has_id ? "id DESC" : "migration DESC, batch DESC");
  std::vector<std::optional<std::string>> row;
  bool any = false;
  if (base::Error err = QueryRow(pool, sql, {}, 2, &row, &any); err) return err;
  // An empty table is not an error here; the outputs keep the "", 0 and false set at the top, and
  // the caller decides.
  if (!any) return {};
  if (!row[0]) return base::Error::New("read column migration: NULL is not a text");
  // Parsed into a local first, so a bad batch returns with the outputs still in their empty state.
  int64_t b = 0;
  if (row[1]) {
    if (base::Error err = ParseInt64("batch", *row[1], &b); err) return err;
  }
  *name = *row[0];
  *batch = b;
  *found = true;
  return {};
}

base::Error findQuorvelMigrationsTableName(Pool& pool, std::string_view schema,
                                           std::string* table) {
  *table = "";
  bool quorvel = false;
  if (base::Error err = CountAboveZero(pool, kQuorvelTableQuery, schema, &quorvel); err) {
    return err;
  }
  // This name settles the matter at once; `migrations` is not looked at when the table exists.
  if (quorvel) {
    *table = "quorvel_migrations";
    return {};
  }
  bool migration_column = false, version_column = false;
  if (base::Error err = CountAboveZero(pool, kLaravelTableQuery, schema, &migration_column); err) {
    return err;
  }
  if (base::Error err = CountAboveZero(pool, kVersionColumnQuery, schema, &version_column); err) {
    return err;
  }
  // A version column alone gives "migrations". With both columns the table counts as Laravel's,
  // and with neither it is unknown; both leave |*table| empty.
  if (version_column && !migration_column) *table = "migrations";
  return {};
}

base::Error quorvelMaxVersion(Pool& pool, std::string_view schema, std::string_view table,
                              int64_t* max_version, int64_t* rows) {
  // MAX is NULL for an empty table as well as for one whose versions are all NULL, and COALESCE
  // makes both 0. The row count is read alongside so that the caller can tell an empty table from
  // version 0.
  std::string sql = fmt::format("SELECT COUNT(*), COALESCE(MAX(version), 0) FROM `{}`.`{}`",
                                mysqlEscapeIdent(schema), mysqlEscapeIdent(table));
  std::vector<std::optional<std::string>> row;
  bool found = false;
  if (base::Error err = QueryRow(pool, sql, {}, 2, &row, &found); err) return err;
  if (!found) return base::Error::New("sql: no rows in result set");
  int64_t count = 0, max = 0;
  // A NULL becomes the empty text, which ParseInt64 refuses, so it ends as an error and not as 0.
  if (base::Error err = ParseInt64("COUNT(*)", row[0].value_or(""), &count); err) return err;
  if (base::Error err = ParseInt64("COALESCE(MAX(version), 0)", row[1].value_or(""), &max); err) {
    return err;
  }
  *rows = count;
  *max_version = max;
  return {};
}

// |*stamp| is cleared first and assigned only on the two successful returns, so after an error it
// is empty, never half filled.
base::Error BuildManifestMigrationStamp(Pool& pool, std::string_view schema,
                                        cloud::ManifestMigrationStamp* stamp) {
  *stamp = {};
  bool has_laravel = false;
  if (base::Error err = schemaHasLaravelMigrationsTable(pool, schema, &has_laravel); err) {
    return base::Error::Prefix("manifest: inspect Laravel migrations table: ", err);
  }
  if (!has_laravel) {
    return base::Error::New(fmt::format(
        "manifest: schema {} must have Laravel table `migrations` (column migration) for "
        "Karvesta/web",
        base::Quote(schema)));
  }

  std::string name;
  int64_t batch = 0;
  bool found = false;
  if (base::Error err = LatestLaravelMigrationRow(pool, schema, &name, &batch, &found); err) {
    return base::Error::Prefix("manifest: read Laravel migrations row: ", err);
  }
  if (!found) {
    return base::Error::New(
        fmt::format("manifest: Laravel migrations table must have at least one row in schema {}",
                    base::Quote(schema)));
  }
  cloud::ManifestMigrationStamp out;
  out.Laravel = {name, batch, true};

  std::string profile = cloud::SchemaProfileForMySQLSchema(schema);
  std::string table;
  if (base::Error err = findQuorvelMigrationsTableName(pool, schema, &table); err) {
    return base::Error::Prefix("manifest: inspect quorvel migration tables: ", err);
  }
  // The profile decides whether a missing in-house table is an error; how the table is found and
  // read does not depend on it.
  bool tenant = profile == "tenant";
  if (table.empty()) {
    if (tenant) {
      return base::Error::New(fmt::format(
          "manifest: tenant schema {} requires a corekit/quorvel migration table "
          "(`quorvel_migrations` or `migrations` with version and without Laravel migration "
          "column)",
          base::Quote(schema)));
    }
    *stamp = std::move(out);
    // Succeeds with the Laravel part alone; Quorvel stays as the default left it.
    return {};
  }
  int64_t max_version = 0, rows = 0;
  if (base::Error err = quorvelMaxVersion(pool, schema, table, &max_version, &rows); err) {
    return base::Error::Prefix(
        fmt::format("manifest: read quorvel migrations from {}: ", base::Quote(table)), err);
  }
  // An in-house table without rows fails for every profile, and only the wording differs.
  // Otherwise COALESCE's 0 would go into the manifest as if it were a real version.
  if (rows == 0) {
    return base::Error::New(fmt::format("manifest: quorvel migration table {}.{} {}",
                                        base::Quote(schema), base::Quote(table),
                                        tenant ? "must not be empty" : "is present but empty"));
  }
  out.Quorvel = cloud::QuorvelMigrationStamp{table, max_version, true};
  *stamp = std::move(out);
  return {};
}

}  // namespace source
