#include "source/write_time.h"

namespace source {
namespace {

// MySQL 8 answers from a copy of the statistics kept for a day unless told
// otherwise. MariaDB keeps no copy and has no such variable: its refusal
// changes nothing.
void FreshStatistics(Conn& conn) { conn.Exec("set session information_schema_stats_expiry = 0"); }

}  // namespace

base::Error ReadWriteTime(Conn& conn, std::string_view table, std::optional<std::string>* out) {
  FreshStatistics(conn);
  Rows rows;
  if (base::Error err = conn.Query("select update_time from information_schema.tables "
                                   "where table_schema = database() and table_name = ?",
                                   {std::string(table)}, &rows)) {
    return err;
  }
  out->reset();
  if (rows.Next()) {
    if (std::optional<std::string_view> value = rows.Get(0)) out->emplace(*value);
  }
  return rows.Close();
}

base::Error ReadWriteTimes(Conn& conn, WriteTimes* out) {
  FreshStatistics(conn);
  Rows rows;
  if (base::Error err = conn.Query("select table_name, update_time from information_schema.tables "
                                   "where table_schema = database()",
                                   {}, &rows)) {
    return err;
  }
  out->clear();
  while (rows.Next()) {
    std::optional<std::string_view> name = rows.Get(0);
    if (!name) continue;
    std::optional<std::string>& when = (*out)[std::string(*name)];
    if (std::optional<std::string_view> value = rows.Get(1)) when.emplace(*value);
  }
  return rows.Close();
}

}  // namespace source
