// The fix-ups that every export run applies to the source schema, in place,
// before the catalogue is read: two text columns get a fixed type, the driver
// package hash becomes nullable, malformed driver dates and empty versions get
// fixed values, and the tables not yet in utf8mb4 (bar a few) are converted.
// The changes are permanent and committed statement by statement; a second
// run finds nothing left to do.
#ifndef EGRESS_SOURCE_FIXUPS_H_
#define EGRESS_SOURCE_FIXUPS_H_

#include <string_view>

#include "base/error.h"

namespace database {

// Applies the fix-ups in order on DB(); the first failure ends it and what
// earlier steps changed stays. Runs before any table worker exists. Its
// changes run on connections without a read time-out (Pool::ExecLong), one
// of them beside a pooled one while the tables are converted.
base::Error alter();

// Whether |table|.|column| of the current schema is not of |targetType|
// (compared ignoring case); a missing table or column needs it too.
base::Error columnNeedsAlter(std::string_view table, std::string_view column,
                             std::string_view targetType, bool* needs);

// Whether |table|.|column| of the current schema is nullable; a missing table
// or column is not.
base::Error columnIsNullable(std::string_view table, std::string_view column, bool* nullable);

}  // namespace database

#endif  // EGRESS_SOURCE_FIXUPS_H_
