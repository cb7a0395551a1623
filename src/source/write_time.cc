#include "source/write_time.h"

#include <fmt/format.h>

#include <charconv>

namespace source {
namespace {

// update_time and its seconds, from columns |at| and |at| + 1 of |rows|.
std::optional<WriteTime> WriteTimeOf(const Rows& rows, size_t at) {
  std::optional<std::string_view> text = rows.Get(at), seconds = rows.Get(at + 1);
  if (!text || !seconds) return std::nullopt;
  WriteTime t;
  auto [end, ec] = std::from_chars(seconds->data(), seconds->data() + seconds->size(), t.seconds);
  if (ec != std::errc() || end != seconds->data() + seconds->size()) return std::nullopt;
  t.text = std::string(*text);
  return t;
}

// Runs |read| with the session's time zone set to UTC, and sets it back
// after: the session may be a batch session, whose TIMESTAMP values are read
// in its own zone, and a pooled one serves others later. |settings| (session
// variables for SET, each followed by a comma) are made on the way.
template <typename Read>
base::Error InUTC(Conn& conn, std::string_view settings, Read read) {
  if (base::Error err = conn.Exec(fmt::format(
          "set @egress_time_zone = @@session.time_zone, {}time_zone = '+00:00'", settings))) {
    return err;
  }
  base::Error err = read();
  base::Error back = conn.Exec("set session time_zone = @egress_time_zone");
  return err ? err : back;
}

}  // namespace

base::Error ReadWriteTime(Conn& conn, std::string_view table, std::optional<WriteTime>* out) {
  out->reset();
  return InUTC(conn, "", [&] {
    Rows rows;
    if (base::Error err = conn.Query("select update_time, unix_timestamp(update_time) "
                                     "from information_schema.tables "
                                     "where table_schema = database() and table_name = ?",
                                     {std::string(table)}, &rows)) {
      return err;
    }
    if (rows.Next()) *out = WriteTimeOf(rows, 0);
    return rows.Close();
  });
}

base::Error ReadWriteTimes(Conn& conn, WriteTimes* out) {
  out->clear();
  return InUTC(conn, fmt::format("{}, ", kFreshStatistics), [&] {
    Rows rows;
    if (base::Error err = conn.Query("select table_name, update_time, unix_timestamp(update_time) "
                                     "from information_schema.tables "
                                     "where table_schema = database()",
                                     {}, &rows)) {
      return err;
    }
    while (rows.Next()) {
      if (std::optional<std::string_view> name = rows.Get(0)) {
        (*out)[std::string(*name)] = WriteTimeOf(rows, 1);
      }
    }
    return rows.Close();
  });
}

}  // namespace source
