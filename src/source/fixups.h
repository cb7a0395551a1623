// The fix-ups that every export run applies to the source schema, in place,
// before the catalogue is read: two text columns get a fixed type, the driver
// package hash becomes nullable, malformed driver dates and empty versions get
// fixed values, and the tables not yet in utf8mb4 (bar a few) are converted.
// The changes are permanent and committed statement by statement; a second
// run finds nothing left to do.
#ifndef EGRESS_SOURCE_FIXUPS_H_
#define EGRESS_SOURCE_FIXUPS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace source {

// Applies the fix-ups in order on DB(); the first failure ends it and what
// earlier steps changed stays. Runs before any table worker exists. Its
// changes run on connections without a read time-out (Pool::ExecLong), one
// of them beside a pooled one while the tables are converted.
base::Error alter();

// One statement that alter() would send, found without sending it.
struct PlannedFixup {
  std::string statement;  // exactly as alter() sends it
  std::string table;      // the table it changes
  // What the statement needs on |table|: ALTER, CREATE and INSERT for an
  // ALTER TABLE, UPDATE and SELECT for an update.
  std::vector<std::string> privileges;
  // What it would change ("kvt_account_settings.value is text, not
  // longtext", "3 rows with a missing or malformed driver_date"); empty for
  // an update that would change no row, which alter() sends all the same.
  std::string change;
  // Why it would fail and end the run instead (a table or column missing);
  // empty when it would not.
  std::string failure;
};

// What alter() would do on DB() now, in the order it would do it, read from
// the information schema and with counting selects: nothing is changed.
// Tables that an earlier step converts to utf8mb4 are not listed again by
// the conversion step, as alter() would not find them any more.
base::Error planAlter(std::vector<PlannedFixup>* out);

// Whether |table|.|column| of the current schema is not of |targetType|
// (compared ignoring case); a missing table or column needs it too.
base::Error columnNeedsAlter(std::string_view table, std::string_view column,
                             std::string_view targetType, bool* needs);

// Whether |table|.|column| of the current schema is nullable; a missing table
// or column is not.
base::Error columnIsNullable(std::string_view table, std::string_view column, bool* nullable);

}  // namespace source

#endif  // EGRESS_SOURCE_FIXUPS_H_
