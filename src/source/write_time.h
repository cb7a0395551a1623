// When tables were last written, as the server tells it: UPDATE_TIME of
// information_schema.tables, the time of the last committed INSERT, UPDATE
// or DELETE, to the second. InnoDB keeps it in memory only, so it is NULL
// until the table's first write after the server started (or after the
// server dropped the table from its cache); MyISAM takes it from its data
// file; MEMORY tables and views have none.
//
// MySQL 8 answers from a copy of the statistics that it keeps for a day,
// unless the session sets information_schema_stats_expiry = 0 (see
// kFreshStatistics): these readings are only worth anything so.
#ifndef EGRESS_SOURCE_WRITE_TIME_H_
#define EGRESS_SOURCE_WRITE_TIME_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "source/pool.h"

namespace source {

// The assignment, for SET SESSION, that makes the session read the
// statistics (write times, sizes) as the engine has them now.
inline constexpr std::string_view kFreshStatistics = "information_schema_stats_expiry = 0";

// A table's write time: seconds since the epoch, and as the server shows it
// in UTC ("2026-12-17 23:40:12"). Unknown (nullopt) when the server cannot
// tell. Both are read with the session's time zone set to UTC for the
// reading, and set back after it: in a zone that turns its clocks back, the
// repeated hour would otherwise come back as either of the two.
struct WriteTime {
  int64_t seconds = 0;
  std::string text;
};

// The write time of |table| in the connection's schema (nullopt also when
// there is no such table). The session must read fresh statistics.
base::Error ReadWriteTime(Conn& conn, std::string_view table, std::optional<WriteTime>* out);

// The write times of every table of the connection's schema, by name; one
// query. Sets the session to read fresh statistics.
using WriteTimes = std::map<std::string, std::optional<WriteTime>, std::less<>>;
base::Error ReadWriteTimes(Conn& conn, WriteTimes* out);

}  // namespace source

#endif  // EGRESS_SOURCE_WRITE_TIME_H_
