// The table catalogue: which tables an export run works on, with the batch
// size of each, the columns that are exported and the drop-and-create text
// that goes into the schema script.
//
// Read once per run, on the run's own thread, after the column fix-ups and
// before the first table worker starts; the records are only read afterwards
// (by the workers, then by the schema script), so nothing guards them.
#ifndef EGRESS_SOURCE_CATALOGUE_H_
#define EGRESS_SOURCE_CATALOGUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "source/pool.h"

namespace source {

// The exported columns of one table, as three parallel lists in the table's
// column order: entry i of each list describes the i-th exported column.
struct Columns {
  std::vector<std::string> Name;        // column_name
  std::vector<std::string> DataType;    // data_type: the bare type name
  std::vector<std::string> ColumnType;  // column_type, e.g. varchar(255)

  // The select list of the extraction query: every column by its quoted
  // name, values as the server stores them (binary ones are encoded as they
  // are written).
  std::string Select() const;
};

// One table to export.
struct Tables {
  // The name used for extraction, object keys, resume state and the schema
  // script. The synthetic tree entry reads kSyntheticTreeName until
  // getCreateTable has run, kTreeName afterwards.
  std::string Name;
  // Rows per batch and per CSV fragment: 500, 1000 or 1000000.
  int64_t Limit = 0;
  // Set by columns(); possibly three empty lists.
  ::source::Columns Columns;
  // The drop-and-create text for the schema script, set by getCreateTable().
  std::string Create;
};

using TableList = std::vector<std::shared_ptr<Tables>>;

inline constexpr std::string_view kTreeName = "kvt_tree";
inline constexpr std::string_view kSyntheticTreeName = "kvt_tree_default";

// The query that lists the tables of the connection's schema with their batch
// sizes; kvt_tree appears as kSyntheticTreeName when it has a column st_line.
extern const std::string_view kCatalogueQuery;

// The create statement that stands in for the server's when kvt_tree has a
// column st_line.
extern const std::string_view kTreeDefinition;

// Reads the catalogue, then the columns and the create statement of every
// entry, one statement after the other. On success |out| holds the records in
// the order the server listed them; on error it is left untouched.
base::Error tables(Pool& db, TableList* out);

// Sets |table|.Columns: the columns of the table in ordinal order, without
// st_line and without generated columns.
base::Error columns(Pool& db, Tables& table);

// Sets |table|.Create; renames the synthetic tree entry to kTreeName (without
// a query: its statement is kTreeDefinition).
base::Error getCreateTable(Pool& db, Tables& table);

// The table whose columns are read for a catalogue name: kvt_tree for the
// synthetic entry, the name itself otherwise.
std::string resolveTableName(std::string_view tableName);

// |name| as a MySQL quoted identifier: in backticks, inner backticks doubled.
// Every name that comes from the customer's schema goes into SQL this way.
std::string quoteIdentifier(std::string_view name);

// The drop-and-create text of a table from its create statement: the table
// is dropped by its quoted name, and the first "CREATE TABLE" of the
// statement becomes "CREATE TABLE IF NOT EXISTS".
std::string tableCreateText(std::string_view name, std::string_view statement);

// Reads the current row of |rows| into |out| as exactly |n| texts; fails when
// the result has another number of columns or a value is NULL.
base::Error scanTexts(const Rows& rows, size_t n, std::vector<std::string>* out);

}  // namespace source

#endif  // EGRESS_SOURCE_CATALOGUE_H_
