#include "source/fixups.h"

#include <memory>
#include <string>

#include "source/connection.h"
#include "source/pool.h"

namespace database {

namespace {

constexpr std::string_view kDataTypeQuery =
    "\n"
    "\t\tSELECT data_type FROM information_schema.columns\n"
    "\t\tWHERE table_schema = database()\n"
    "\t\tAND table_name = ?\n"
    "\t\tAND column_name = ?";

constexpr std::string_view kNullableQuery =
    "\n"
    "\t\tSELECT is_nullable FROM information_schema.columns\n"
    "\t\tWHERE table_schema = database()\n"
    "\t\tAND table_name = ?\n"
    "\t\tAND column_name = ?";

constexpr std::string_view kDriverDateUpdate =
    "\n"
    "\t\tupdate kvt_driver_packages\n"
    "\t\tset driver_date = '01/01/1999'\n"
    "\t\twhere driver_date is null\n"
    "\t\tor driver_date = ''\n"
    "\t\tor driver_date not regexp "
    "'^(0[1-9]|1[0-2])/([0][1-9]|[12][0-9]|3[01])/([0-9]{4})$'\n"
    "\t";

constexpr std::string_view kDriverVersionUpdate =
    "\n"
    "\t\tupdate kvt_driver_packages\n"
    "\t\tset driver_version = 0\n"
    "\t\twhere driver_version is null\n"
    "\t\tor driver_version = ''\n"
    "\t";

// Yields one "alter table `schema`.`table` convert to character set utf8mb4;"
// per table to convert. Names come from the customer's database and the
// statements run with several statements allowed per call, so backticks in
// them are doubled. The percent signs go to the server as written.
constexpr std::string_view kConversionQuery =
    "select distinct concat('alter table `',replace(t.table_schema,'`','``'),'`.`', "
    "replace(t.table_name,'`','``'), '` convert to character set utf8mb4;')\n"
    "\tfrom information_schema.columns c\n"
    "\tjoin information_schema.tables t\n"
    "\t\ton c.table_schema = t.table_schema\n"
    "\t\tand c.table_name = t.table_name\n"
    "\twhere t.table_collation not like 'utf8mb4%'\n"
    "\tand t.table_name not like 'kv_ms_users%%'\n"
    "\tand t.table_name not like 'oauth%'\n"
    "\tand t.table_name not in ('license', 'kvt_print_stats_pre_16_1','kvt_print_stats')\n"
    "\tand t.table_schema = database();";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Error Pooled(std::shared_ptr<Pool>* out) {
  *out = DB();
  if (*out == nullptr) return base::Error::New("no database connection");
  return {};
}

// Runs the conversion query and each statement it yields, the statement on
// a second connection while the query's result is still arriving. The
// fix-ups' statements run through ExecLong: an ALTER TABLE or UPDATE of a big
// table works for long before it answers, which is no sign of a silent
// server.
base::Error convertTables(Pool& pool) {
  Rows rows;
  if (base::Error err = pool.Query(kConversionQuery, {}, &rows); err) return err;
  while (rows.Next()) {
    std::optional<std::string_view> stmt = rows.Get(0);
    if (!stmt) {
      rows.Close();
      return base::Error::New("converting NULL to string is unsupported");
    }
    if (base::Error err = pool.ExecLong(*stmt); err) {
      rows.Close();
      return err;
    }
  }
  return rows.Close();  // the error that ended the rows, if any
}

}  // namespace

base::Error columnNeedsAlter(std::string_view table, std::string_view column,
                             std::string_view targetType, bool* needs) {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pooled(&pool); err) return err;
  std::string dataType;
  base::Error err =
      queryString(*pool, kDataTypeQuery, {std::string(table), std::string(column)}, &dataType);
  if (err.Is(ErrNoRows)) {
    *needs = true;
    return {};
  }
  if (err) return err;
  *needs = Lower(dataType) != Lower(targetType);
  return {};
}

base::Error columnIsNullable(std::string_view table, std::string_view column, bool* nullable) {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pooled(&pool); err) return err;
  std::string value;
  base::Error err =
      queryString(*pool, kNullableQuery, {std::string(table), std::string(column)}, &value);
  if (err.Is(ErrNoRows)) {
    *nullable = false;
    return {};
  }
  if (err) return err;
  *nullable = value == "YES";
  return {};
}

base::Error alter() {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pooled(&pool); err) return err;

  struct TypeFix {
    std::string_view table, column, type, statement;
  };
  static constexpr TypeFix kTypeFixes[] = {
      {"kvt_account_settings", "value", "longtext",
       "alter table kvt_account_settings convert to character set utf8mb4, modify `value` "
       "longtext default null"},
      {"kvt_ad_objects", "ad_email", "mediumtext",
       "alter table kvt_ad_objects convert to character set utf8mb4, modify `ad_email` "
       "mediumtext default null"},
  };
  for (const TypeFix& fix : kTypeFixes) {
    std::string name = std::string(fix.table) + "." + std::string(fix.column);
    bool needs = false;
    if (base::Error err = columnNeedsAlter(fix.table, fix.column, fix.type, &needs); err) {
      return base::Error::Prefix("check " + name + ": ", err);
    }
    if (!needs) continue;
    if (base::Error err = pool->ExecLong(fix.statement); err) {
      return base::Error::Prefix("alter " + name + ": ", err);
    }
  }

  bool nullable = false;
  if (base::Error err = columnIsNullable("kvt_driver_packages", "hash", &nullable); err) {
    return base::Error::Prefix("check kvt_driver_packages.hash: ", err);
  }
  if (!nullable) {
    if (base::Error err = pool->ExecLong(
            "alter table kvt_driver_packages modify column hash char(64) null default null, "
            "algorithm=inplace, lock=none");
        err) {
      return base::Error::Prefix("alter kvt_driver_packages.hash: ", err);
    }
  }

  if (base::Error err = pool->ExecLong(kDriverDateUpdate); err) {
    return base::Error::Prefix("update driver_date: ", err);
  }
  if (base::Error err = pool->ExecLong(kDriverVersionUpdate); err) {
    return base::Error::Prefix("update driver_version: ", err);
  }
  return convertTables(*pool);
}

}  // namespace database
