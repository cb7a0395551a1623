// When a table was last written, as the server tells it: UPDATE_TIME of
// information_schema.tables, the time of the last committed INSERT, UPDATE
// or DELETE, to the second, in the session's time zone. InnoDB keeps it in
// memory only, so it is NULL until the table's first write after the server
// started; MyISAM takes it from its data file; MEMORY tables and views have
// none.
#ifndef EGRESS_SOURCE_WRITE_TIME_H_
#define EGRESS_SOURCE_WRITE_TIME_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "source/pool.h"

namespace source {

// Reads the write time of |table| in the connection's schema, as the engine
// has it now rather than MySQL 8's copy of the statistics, which is kept for
// a day: "2026-12-17 23:40:12", or nullopt when the server cannot tell (or
// there is no such table). Leaves the session reading fresh statistics.
base::Error ReadWriteTime(Conn& conn, std::string_view table, std::optional<std::string>* out);

// The write times of every table of the connection's schema, by name; one
// query.
using WriteTimes = std::map<std::string, std::optional<std::string>, std::less<>>;
base::Error ReadWriteTimes(Conn& conn, WriteTimes* out);

}  // namespace source

#endif  // EGRESS_SOURCE_WRITE_TIME_H_
