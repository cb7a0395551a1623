#include "source/fixups.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "source/connection.h"
#include "source/pool.h"

namespace source {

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

// The two updates always run. Their conditions are kept apart so that a plan
// can count the rows they would change.
constexpr std::string_view kDriverDateCondition =
    "\t\twhere driver_date is null\n"
    "\t\tor driver_date = ''\n"
    "\t\tor driver_date not regexp "
    "'^(0[1-9]|1[0-2])/([0][1-9]|[12][0-9]|3[01])/([0-9]{4})$'\n"
    "\t";
const std::string kDriverDateUpdate =
    std::string("\n\t\tupdate kvt_driver_packages\n\t\tset driver_date = '01/01/1999'\n") +
    std::string(kDriverDateCondition);

constexpr std::string_view kDriverVersionCondition =
    "\t\twhere driver_version is null\n"
    "\t\tor driver_version = ''\n"
    "\t";
const std::string kDriverVersionUpdate =
    std::string("\n\t\tupdate kvt_driver_packages\n\t\tset driver_version = 0\n") +
    std::string(kDriverVersionCondition);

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

// The single value of |query| about |table|.|column|; nullopt when there is
// no such column.
base::Error columnValue(Pool& pool, std::string_view query, std::string_view table,
                        std::string_view column, std::optional<std::string>* value) {
  std::string text;
  base::Error err = queryString(pool, query, {std::string(table), std::string(column)}, &text);
  if (err.Is(ErrNoRows)) {
    value->reset();
    return {};
  }
  if (err) return err;
  *value = std::move(text);
  return {};
}

// kvt_account_settings.value becomes longtext, its table converted to
// utf8mb4 by the same statement.
constexpr std::string_view kValueStatement =
    "alter table kvt_account_settings convert to character set utf8mb4, modify `value` "
    "longtext default null";

// kvt_ad_objects.ad_email becomes mediumtext in utf8mb4. One statement that
// both converts the table and modifies the column does not get there: MySQL
// sizes the converted text type from the column as it was (a utf8mb4
// varchar(255) becomes tinytext, a latin1 mediumtext longtext), so the
// column never settled, every run rebuilt the table, and a non-strict
// sql_mode cut the values that no longer fit. So the table is converted
// first, when it is not in utf8mb4 yet, and the column is then modified in
// the table's new character set.
constexpr std::string_view kAdEmailConvert =
    "alter table kvt_ad_objects convert to character set utf8mb4";
constexpr std::string_view kAdEmailModify =
    "alter table kvt_ad_objects modify `ad_email` mediumtext default null";
constexpr int64_t kMediumTextBytes = 16777215;

// The type and character set of kvt_ad_objects.ad_email, and its table's
// collation.
constexpr std::string_view kAdEmailQuery =
    "select c.data_type, coalesce(c.character_set_name, ''), coalesce(t.table_collation, '') "
    "from information_schema.columns c join information_schema.tables t "
    "on t.table_schema = c.table_schema and t.table_name = c.table_name "
    "where c.table_schema = database() and c.table_name = 'kvt_ad_objects' "
    "and c.column_name = 'ad_email'";

struct AdEmail {
  bool exists = false;
  std::string type, charset, table_collation;

  bool settled() const {
    return exists && Lower(type) == "mediumtext" && Lower(charset) == "utf8mb4";
  }
  bool tableConverted() const { return Lower(table_collation).starts_with("utf8mb4"); }
  // Only a column that can hold more than mediumtext can hold a value that
  // would not fit it once in utf8mb4 (a text holds 65,535 bytes, at most
  // 4 bytes a character in utf8mb4).
  bool mayOverflow() const {
    return exists && (Lower(type) == "mediumtext" || Lower(type) == "longtext");
  }
  // The statements that bring the column to mediumtext in utf8mb4. A missing
  // table fails the first; a missing column fails the modify, and the table
  // is then left as it is.
  std::vector<std::string_view> statements() const {
    if (settled()) return {};
    if (exists && tableConverted()) return {kAdEmailModify};
    if (exists) return {kAdEmailConvert, kAdEmailModify};
    return {kAdEmailModify};
  }
};

base::Error readAdEmail(Pool& pool, AdEmail* out) {
  *out = AdEmail{};
  Rows rows;
  if (base::Error err = pool.Query(kAdEmailQuery, {}, &rows); err) return err;
  if (rows.Next()) {
    out->exists = true;
    out->type = std::string(rows.Get(0).value_or(""));
    out->charset = std::string(rows.Get(1).value_or(""));
    out->table_collation = std::string(rows.Get(2).value_or(""));
  }
  return rows.Close();
}

// Fails, before anything is changed, when a value of ad_email would be
// longer in utf8mb4 than mediumtext holds: the modify would cut it (or, in
// a strict sql_mode, refuse it halfway through the fix-ups).
base::Error checkAdEmailFits(Pool& pool, const AdEmail& column) {
  if (column.settled() || !column.mayOverflow()) return {};
  std::string longest;
  if (base::Error err = queryString(
          pool,
          "select coalesce(max(length(convert(ad_email using utf8mb4))), 0) from kvt_ad_objects",
          {}, &longest);
      err) {
    return err;
  }
  if (std::stoll(longest) > kMediumTextBytes) {
    return base::Error::New(fmt::format(
        "a value of {} bytes in utf8mb4 would not fit mediumtext (at most {} bytes); shorten "
        "it, then run egress again",
        longest, kMediumTextBytes));
  }
  return {};
}

constexpr std::string_view kHashFix =
    "alter table kvt_driver_packages modify column hash char(64) null default null, "
    "algorithm=inplace, lock=none";

struct Update {
  std::string_view column;
  const std::string& statement;
  std::string_view condition;
  std::string_view what;  // the rows it changes
};
const Update kUpdates[] = {
    {"driver_date", kDriverDateUpdate, kDriverDateCondition, "a missing or malformed driver_date"},
    {"driver_version", kDriverVersionUpdate, kDriverVersionCondition,
     "a missing or empty driver_version"},
};

// What ALTER TABLE needs on its table, and an update on kvt_driver_packages
// (whose condition reads the columns it changes).
const std::vector<std::string> kAlterPrivileges = {"ALTER", "CREATE", "INSERT"};
const std::vector<std::string> kUpdatePrivileges = {"UPDATE", "SELECT"};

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

// Reads a backtick-quoted name (inner backticks doubled) at text[*pos].
bool readQuoted(std::string_view text, size_t* pos, std::string* name) {
  if (*pos >= text.size() || text[*pos] != '`') return false;
  name->clear();
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      name->push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      name->push_back('`');
      ++i;
    } else {
      *pos = i + 1;
      return true;
    }
  }
  return false;
}

// The table of a statement of the conversion query:
// "alter table `schema`.`table` convert to character set utf8mb4;".
bool conversionTable(std::string_view statement, std::string* table) {
  constexpr std::string_view kPrefix = "alter table ";
  if (!statement.starts_with(kPrefix)) return false;
  size_t pos = kPrefix.size();
  std::string schema;
  if (!readQuoted(statement, &pos, &schema) || statement.substr(pos, 1) != ".") return false;
  ++pos;
  return readQuoted(statement, &pos, table);
}

// Plans the conversion step: every statement of the conversion query but
// those for |converted| tables.
base::Error planConversions(Pool& pool, const std::set<std::string>& converted,
                            std::vector<PlannedFixup>* plan) {
  std::map<std::string, std::string> collations;
  Rows rows;
  if (base::Error err = pool.Query("select table_name, table_collation from "
                                   "information_schema.tables where table_schema = database()",
                                   {}, &rows);
      err) {
    return err;
  }
  while (rows.Next()) {
    if (rows.Get(0) && rows.Get(1)) collations[std::string(*rows.Get(0))] = *rows.Get(1);
  }
  if (base::Error err = rows.Close(); err) return err;

  if (base::Error err = pool.Query(kConversionQuery, {}, &rows); err) return err;
  while (rows.Next()) {
    std::optional<std::string_view> stmt = rows.Get(0);
    std::string table;
    if (!stmt || !conversionTable(*stmt, &table)) continue;
    if (converted.count(table)) continue;
    plan->push_back({std::string(*stmt), table, kAlterPrivileges,
                     fmt::format("{} is in {}, not utf8mb4", table, collations[table]), ""});
  }
  return rows.Close();
}

std::string RowCount(int64_t n) { return n == 1 ? "1 row" : fmt::format("{} rows", n); }

}  // namespace

base::Error columnNeedsAlter(std::string_view table, std::string_view column,
                             std::string_view targetType, bool* needs) {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pooled(&pool); err) return err;
  std::optional<std::string> dataType;
  if (base::Error err = columnValue(*pool, kDataTypeQuery, table, column, &dataType); err) {
    return err;
  }
  *needs = !dataType || Lower(*dataType) != Lower(targetType);
  return {};
}

base::Error columnIsNullable(std::string_view table, std::string_view column, bool* nullable) {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pooled(&pool); err) return err;
  std::optional<std::string> value;
  if (base::Error err = columnValue(*pool, kNullableQuery, table, column, &value); err) {
    return err;
  }
  *nullable = value == "YES";
  return {};
}

base::Error alter() {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pooled(&pool); err) return err;

  bool needs = false;
  if (base::Error err = columnNeedsAlter("kvt_account_settings", "value", "longtext", &needs);
      err) {
    return base::Error::Prefix("check kvt_account_settings.value: ", err);
  }
  AdEmail adEmail;
  if (base::Error err = readAdEmail(*pool, &adEmail); err) {
    return base::Error::Prefix("check kvt_ad_objects.ad_email: ", err);
  }
  if (base::Error err = checkAdEmailFits(*pool, adEmail); err) {
    return base::Error::Prefix("check kvt_ad_objects.ad_email: ", err);
  }
  if (needs) {
    if (base::Error err = pool->ExecLong(kValueStatement); err) {
      return base::Error::Prefix("alter kvt_account_settings.value: ", err);
    }
  }
  for (std::string_view statement : adEmail.statements()) {
    if (base::Error err = pool->ExecLong(statement); err) {
      return base::Error::Prefix("alter kvt_ad_objects.ad_email: ", err);
    }
  }

  bool nullable = false;
  if (base::Error err = columnIsNullable("kvt_driver_packages", "hash", &nullable); err) {
    return base::Error::Prefix("check kvt_driver_packages.hash: ", err);
  }
  if (!nullable) {
    if (base::Error err = pool->ExecLong(kHashFix); err) {
      return base::Error::Prefix("alter kvt_driver_packages.hash: ", err);
    }
  }

  for (const Update& update : kUpdates) {
    if (base::Error err = pool->ExecLong(update.statement); err) {
      return base::Error::Prefix("update " + std::string(update.column) + ": ", err);
    }
  }
  return convertTables(*pool);
}

base::Error planAlter(std::vector<PlannedFixup>* out) {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pooled(&pool); err) return err;
  std::vector<PlannedFixup> plan;
  std::set<std::string> converted;

  std::optional<std::string> valueType;
  if (base::Error err = columnValue(*pool, kDataTypeQuery, "kvt_account_settings", "value",
                                    &valueType);
      err) {
    return base::Error::Prefix("check kvt_account_settings.value: ", err);
  }
  if (!valueType || Lower(*valueType) != "longtext") {
    PlannedFixup step{std::string(kValueStatement), "kvt_account_settings", kAlterPrivileges,
                      "", ""};
    if (valueType) {
      step.change = fmt::format("kvt_account_settings.value is {}, not longtext", *valueType);
      converted.insert(step.table);
    } else {
      step.failure = "kvt_account_settings.value does not exist";
    }
    plan.push_back(std::move(step));
  }

  AdEmail adEmail;
  if (base::Error err = readAdEmail(*pool, &adEmail); err) {
    return base::Error::Prefix("check kvt_ad_objects.ad_email: ", err);
  }
  std::string overflow;
  if (base::Error err = checkAdEmailFits(*pool, adEmail); err) overflow = err.message();
  for (std::string_view statement : adEmail.statements()) {
    PlannedFixup step{std::string(statement), "kvt_ad_objects", kAlterPrivileges, "", ""};
    if (!adEmail.exists) {
      step.failure = "kvt_ad_objects.ad_email does not exist";
    } else if (!overflow.empty()) {
      step.failure = "kvt_ad_objects.ad_email: " + overflow;
    } else if (statement == kAdEmailConvert) {
      step.change = fmt::format("kvt_ad_objects is in {}, not utf8mb4", adEmail.table_collation);
    } else {
      step.change =
          fmt::format("kvt_ad_objects.ad_email is {} in {}, not mediumtext in utf8mb4",
                      adEmail.type, adEmail.charset);
    }
    if (statement == kAdEmailConvert) converted.insert(step.table);
    plan.push_back(std::move(step));
  }

  std::optional<std::string> nullable;
  if (base::Error err =
          columnValue(*pool, kNullableQuery, "kvt_driver_packages", "hash", &nullable);
      err) {
    return base::Error::Prefix("check kvt_driver_packages.hash: ", err);
  }
  if (nullable != "YES") {
    plan.push_back({std::string(kHashFix), "kvt_driver_packages", kAlterPrivileges,
                    nullable ? "kvt_driver_packages.hash is NOT NULL" : "",
                    nullable ? "" : "kvt_driver_packages.hash does not exist"});
  }

  for (const Update& update : kUpdates) {
    PlannedFixup step{update.statement, "kvt_driver_packages", kUpdatePrivileges, "", ""};
    std::string count;
    std::string query =
        "select count(*) from kvt_driver_packages\n" + std::string(update.condition);
    if (base::Error err = queryString(*pool, query, {}, &count); err) {
      step.failure = err.message();
    } else if (count != "0") {
      step.change = fmt::format("{} with {}", RowCount(std::stoll(count)), update.what);
    }
    plan.push_back(std::move(step));
  }

  if (base::Error err = planConversions(*pool, converted, &plan); err) return err;
  *out = std::move(plan);
  return {};
}

}  // namespace source
