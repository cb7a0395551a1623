// The server's own idea of how big each table of the schema is, from
// information_schema.tables. For InnoDB the row count is an estimate that is
// often off by tens of percent, and the data length counts allocated pages,
// not the CSV an export writes: good for a time estimate and a preflight
// report, never for a check of what was exported.
#ifndef EGRESS_SOURCE_TABLE_SIZES_H_
#define EGRESS_SOURCE_TABLE_SIZES_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "source/pool.h"

namespace source {

struct TableSize {
  int64_t rows = 0;   // table_rows
  int64_t bytes = 0;  // data_length
};

// By table name, as the catalogue names the tables.
using TableSizes = std::map<std::string, TableSize>;

// The sizes of every table of the connection's schema, as the storage engine
// has them now (not MySQL 8's copy cached for a day); views, whose sizes are
// NULL, count as empty. One query; changes nothing in the schema.
base::Error EstimateTableSizes(Pool& db, TableSizes* out);

}  // namespace source

#endif  // EGRESS_SOURCE_TABLE_SIZES_H_
