/*
 * Reads the list of tables with their batch sizes, then fetches the columns and the create
 * statement of each entry and turns the latter into drop-and-create text. tables() drives this: it
 * reads the whole list first, then calls columns() and getCreateTable() per record and hands the
 * list out only when every step succeeded. A kvt_tree with st_line travels under
 * kSyntheticTreeName: columns() maps the name back for its query, while getCreateTable() renames
 * the record and uses kTreeDefinition. Result rows pass through scanTexts().
 */
#include "source/catalogue.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/log.h"
#include "source/connection.h"

namespace source {

// The subquery yields kvt_tree or nothing, so the first branch drops that name exactly when the
// second adds the synthetic one. Table types are not filtered, so views are listed too. The "--"
// line needs its line feed, or the rest of the query would be part of the comment.
const std::string_view kCatalogueQuery =
    "\n"
    "\tselect\n"
    "\t\tt.table_name\n"
    "\t\t, case\n"
    "\t\t\twhen table_name in ('kvt_driver_package_fragments') then 500\n"
    "\t\t\twhen table_name in (\n"
    "\t\t\t\t'api_files'\n"
    "\t\t\t\t, 'kvt_account_logo'\n"
    "\t\t\t\t, 'kvt_account_settings'\n"
    "\t\t\t\t, 'kvt_driver_profile_fragments'\n"
    "\t\t\t\t, 'kvt_ldapsettings'\n"
    "\t\t\t\t, 'kvt_map_bgimage'\n"
    "\t\t\t\t, 'kvt_migrator_adqueue'\n"
    "\t\t\t\t, 'kvt_migrator_drivermappings'\n"
    "\t\t\t\t, 'kvt_migrator_preferences'\n"
    "\t\t\t\t, 'kvt_migrator_queue'\n"
    "\t\t\t\t, 'kvt_mover_queue'\n"
    "\t\t\t\t, 'kvt_printers'\n"
    "\t\t\t\t, 'kvt_snmp_settings'\n"
    "\t\t\t\t, 'kvt_upload_fragments'\n"
    "\t\t\t\t) then 1000\n"
    "\t\t\telse 1000000\n"
    "\t\tend as batch_size\n"
    "\tfrom \n"
    "\t\tinformation_schema.tables t\n"
    "\twhere \n"
    "\t\tt.table_schema = database()\n"
    "\t\t-- if kvt_tree has st_line, use the synthetic kvt_tree_default path below\n"
    "\tand t.table_name not in (select table_name from information_schema.columns c "
    "where c.table_schema = database() and c.table_name = 'kvt_tree' and c.column_name = "
    "'st_line')\n"
    "\tunion all\n"
    "\tselect \n"
    "\t\t'kvt_tree_default' as table_name \n"
    "\t\t, 1000000 as batch_size\n"
    "\tfrom \n"
    "\t\tinformation_schema.columns c\n"
    "\twhere\n"
    "\t\tc.table_schema = database()\n"
    "\t\tand c.table_name = 'kvt_tree'\n"
    "\t\tand c.column_name = 'st_line';";

// Has no st_line, and starts with the upper-case "CREATE TABLE" that tableCreateText() looks for.
const std::string_view kTreeDefinition =
    "CREATE TABLE kvt_tree (\n"
    "  id int NOT NULL AUTO_INCREMENT,\n"
    "  parent_id int NOT NULL DEFAULT '0',\n"
    "  object_sort_order int NOT NULL DEFAULT '0',\n"
    "  lft int NOT NULL DEFAULT '0',\n"
    "  rgt int NOT NULL DEFAULT '0',\n"
    "  node_title varchar(255) NOT NULL DEFAULT '',\n"
    "  node_type int NOT NULL DEFAULT '0',\n"
    "  object_id int DEFAULT NULL,\n"
    "  postop int NOT NULL DEFAULT '0',\n"
    "  posleft int NOT NULL DEFAULT '0',\n"
    "  sub_folder_as_floor tinyint(1) NOT NULL DEFAULT '0',\n"
    "  bgimage varchar(255) DEFAULT 'default.png',\n"
    "  account_id int NOT NULL DEFAULT '0',\n"
    "  inherited_security tinyint(1) NOT NULL DEFAULT '1',\n"
    "  is_hidden tinyint(1) NOT NULL DEFAULT '0',\n"
    "  is_migrating_printer tinyint(1) NOT NULL DEFAULT '0',\n"
    "  map_icon_size varchar(24) NOT NULL DEFAULT 'small',\n"
    "  contact_name varchar(255) DEFAULT NULL,\n"
    "  contact_email varchar(255) DEFAULT NULL,\n"
    "  PRIMARY KEY (id),\n"
    "  KEY lft (account_id,lft,rgt),\n"
    "  KEY node_search (account_id,node_title,node_type),\n"
    "  KEY rgt (account_id,rgt),\n"
    "  KEY account_id (account_id,node_type,object_id),\n"
    "  KEY ix_parent_id (parent_id,object_sort_order,node_title,id)\n"
    ")";

namespace {

// Generated columns (VIRTUAL GENERATED, STORED GENERATED) and st_line are
// never exported. MySQL 8 marks a column whose default is an expression,
// CURRENT_TIMESTAMP included, DEFAULT_GENERATED: it holds data like any other
// and is exported.
constexpr std::string_view kColumnsQuery =
    "select column_name, data_type, column_type from information_schema.columns "
    "where table_schema = database() and table_name = ? "
    "and column_name <> 'st_line' and extra not like '%VIRTUAL GENERATED%' "
    "and extra not like '%STORED GENERATED%' "
    "order by ordinal_position";

}  // namespace

std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    // Without the doubling an inner backtick would end the identifier early: we`ird becomes
    // `we``ird`.
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return quoted;
}

// Columns id and x-y give "`id`, `x-y`"; empty lists give an empty string.
std::string Columns::Select() const {
  std::string out;
  for (size_t j = 0; j < Name.size(); ++j) {
    if (j > 0) out += ", ";
    out += quoteIdentifier(Name[j]);
  }
  return out;
}

std::string resolveTableName(std::string_view tableName) {
  if (tableName == kSyntheticTreeName) return std::string(kTreeName);
  return std::string(tableName);
}

std::string tableCreateText(std::string_view name, std::string_view statement) {
  constexpr std::string_view kCreate = "CREATE TABLE";
  std::string extended(statement);
  // Only the first match is extended. A statement without the phrase follows the drop unchanged.
  if (size_t at = extended.find(kCreate); at != std::string::npos) {
    extended.insert(at + kCreate.size(), " IF NOT EXISTS");
  }
  return fmt::format("drop table if exists {}; {}", quoteIdentifier(name), extended);
}

// The count is checked first, so every index below n is in range for fields. After a NULL in
// column i, |out| holds the i values before it.
base::Error scanTexts(const Rows& rows, size_t n, std::vector<std::string>* out) {
  const std::vector<Field>& fields = rows.fields();
  if (fields.size() != n) {
    return base::Error::New(
        fmt::format("expected {} columns in the result, got {}", n, fields.size()));
  }
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    std::optional<std::string_view> value = rows.Get(i);
    if (!value) {
      return base::Error::New(fmt::format("column {} ({}) is NULL", i, fields[i].name));
    }
    out->emplace_back(*value);
  }
  return {};
}

base::Error tables(Pool& db, TableList* out) {
  TableList list;
  {
    // The rows are confined to this block: the list is read to its end and closed before the
    // per-table queries start.
    Rows rows;
    if (base::Error err = db.Query(kCatalogueQuery, {}, &rows)) {
      // The log gets the bare cause; the returned error carries it only as text behind the prefix.
      base::LogError(err.message());
      return base::Error::New("unable to query table meta data: " + err.message());
    }
    std::vector<std::string> row;
    while (rows.Next()) {
      base::Error err = scanTexts(rows, 2, &row);
      auto table = std::make_shared<Tables>();
      if (!err) {
        const std::string& size = row[1];
        auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), table->Limit);
        // Both checks are needed: ec catches text without leading digits or out of range, while
        // "1000x" parses as 1000 and shows only by end stopping short of the text's end.
        if (ec != std::errc() || end != size.data() + size.size()) {
          err = base::Error::New(fmt::format("column 1 ({}): {} is not an integer",
                                             rows.fields()[1].name, base::Quote(size)));
        }
      }
      if (err) {
        // The scan error is the one reported; what Close() returns here is dropped.
        rows.Close();
        return base::Error::New("unable to scan table meta data: " + err.message());
      }
      table->Name = std::move(row[0]);
      list.push_back(std::move(table));
    }
    if (base::Error err = rows.Close()) return err;
  }
  for (const std::shared_ptr<Tables>& table : list) {
    // Either order would work for the synthetic entry, since resolveTableName() gives kvt_tree
    // before and after the rename. The first failure ends the call with |out| untouched.
    base::Error err = columns(db, *table);
    if (check(err)) return err;
    err = getCreateTable(db, *table);
    if (check(err)) return err;
  }
  *out = std::move(list);
  return {};
}

// The lists are collected in a local and moved into |table| only after a clean close, so a failure
// leaves table.Columns as it was. No rows is not an error.
base::Error columns(Pool& db, Tables& table) {
  Rows rows;
  if (base::Error err = db.Query(kColumnsQuery, {resolveTableName(table.Name)}, &rows)) {
    return base::Error::New("unable to query column metadata: " + err.message());
  }
  ::source::Columns cols;
  std::vector<std::string> row;
  while (rows.Next()) {
    if (base::Error err = scanTexts(rows, 3, &row)) return err;
    // One entry goes to each list per row, which keeps the three parallel.
    cols.Name.push_back(std::move(row[0]));
    cols.DataType.push_back(std::move(row[1]));
    cols.ColumnType.push_back(std::move(row[2]));
  }
  if (base::Error err = rows.Close()) return err;
  table.Columns = std::move(cols);
  return {};
}

base::Error getCreateTable(Pool& db, Tables& table) {
  if (table.Name == kSyntheticTreeName) {
    // Renamed before the text is built, so that the drop statement names kvt_tree.
    table.Name = kTreeName;
    table.Create = tableCreateText(table.Name, kTreeDefinition);
    return {};
  }
  auto fail = [](const base::Error& cause) {
    return base::Error::New("unable to query table creation meta data: " + cause.message());
  };
  Rows rows;
  // The name is quoted into the text because a parameter would become a string literal in single
  // quotes, not an identifier.
  if (base::Error err = db.Query("SHOW CREATE TABLE " + quoteIdentifier(table.Name), {}, &rows)) {
    return fail(err);
  }
  if (!rows.Next()) {
    base::Error err = rows.Close();
    // An error from closing explains the missing row better, so ErrNoRows is used only when there
    // is none.
    return fail(err ? err : ErrNoRows);
  }
  std::vector<std::string> row;
  // Exactly two columns are expected, the name and the statement. A view answers with four and
  // fails here.
  if (base::Error err = scanTexts(rows, 2, &row)) {
    rows.Close();
    return fail(err);
  }
  if (base::Error err = rows.Close()) return fail(err);
  table.Create = tableCreateText(table.Name, row[1]);
  return {};
}

}  // namespace source
