// Row extraction: the rows of one table, read in batches, each batch written
// as one CSV fragment and uploaded as one numbered part of the table, the
// table's progress recorded in the resume state file after every part.
//
// A table worker runs extractWithResume on its own table; up to 50 run at
// once. Everything built here belongs to one call; the Tables record is only
// read.
#ifndef EGRESS_DATABASE_DATA_H_
#define EGRESS_DATABASE_DATA_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/csv.h"
#include "database/pool.h"
#include "database/schema.h"

namespace database {

// The text written for one non-NULL value of a column whose data type (as the
// catalogue holds it) is |dataType|: for exactly "time", "datetime" and
// "timestamp" every "1970-01-01 00:00:00" becomes "1970-01-01 00:00:01"
// (the importer takes the zero epoch for a missing value); anything else is
// written unchanged.
std::string formatDataType(std::string_view dataType, std::string_view data);

// How the rows of one table are cut into batches. Batch i is Limit rows after
// skipping i × Limit. Without an order a server may return the rows of two
// queries in different orders, so that batches overlap or miss rows; the
// batches are therefore taken in the order of the table's primary key, else of
// a unique index whose columns are all NOT NULL. A table with neither (a view,
// say) is read in the order the server returns its rows.
class batchPlan {
 public:
  // Looks up the ordering key of |table|.
  static base::Error make(Pool& db, const Tables& table, batchPlan* out);
  // A plan over the given key columns (empty: no order).
  batchPlan(const Tables& table, std::vector<std::string> key);
  batchPlan() = default;

  // select LIST from `NAME` [order by `K1`, `K2`] limit LIMIT offset i×LIMIT
  std::string queryText(int64_t iteration) const;
  // Runs the query of batch |iteration|; its rows stream into |rows|.
  base::Error open(Pool& db, int64_t iteration, Rows* rows) const;

  const std::vector<std::string>& key() const { return key_; }

 private:
  std::string prefix_;  // up to and including the order clause
  int64_t limit_ = 0;
  std::vector<std::string> key_;
};

// The columns of the table's primary key, else of its first unique index (by
// number of columns, then name) whose columns are all NOT NULL and none an
// expression; empty when there is none.
base::Error orderingKey(Pool& db, std::string_view table, std::vector<std::string>* key);

// Where a batch's CSV text goes: built whole in memory, then uploaded as part
// |part| of the table (client::Upload records it in the ledger).
class fragment {
 public:
  fragment(std::string_view table, int64_t part) : table_(table), part_(part) {}

  std::string* buffer() { return &text_; }
  bool empty() const { return text_.empty(); }
  // Uploads the text; "unable to upload table %s: %s" on failure.
  base::Error commit() const;

 private:
  std::string table_;
  int64_t part_;
  std::string text_;
};

// How the values of one result column are turned into field text.
enum class valueForm : uint8_t { kBytes, kSigned, kUnsigned, kFloat32, kFloat64, kTime };

// The form of each column of a batch's result, from its field metadata (the
// server's integer and floating-point types) and the catalogue's data type.
std::vector<valueForm> valueForms(const std::vector<Field>& fields,
                                  const std::vector<std::string>& dataTypes);

// Writes the current row of |rows| as one record: NULL as the field NULL,
// other values in the form of their column. Fails on a numeric value that is
// not a number of its type (the cause names the column).
base::Error writeRecord(const Rows& rows, const std::vector<valueForm>& forms,
                        const std::vector<std::string>& names, CSVWriter* writer,
                        std::string* scratch);

// Exports |table| from batch |iteration| on (0 for a table without recorded
// progress): each non-empty batch is uploaded as part i and recorded as
// (i, not completed); the first empty batch n records (n, completed). No error
// when the table has been exported to its end.
base::Error extractWithResume(Pool& db, const Tables& table, int64_t iteration);

}  // namespace database

#endif  // EGRESS_DATABASE_DATA_H_
