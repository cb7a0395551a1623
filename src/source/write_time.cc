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

}  // namespace

base::Error ReadWriteTime(Conn& conn, std::string_view table, std::optional<WriteTime>* out) {
  Rows rows;
  if (base::Error err = conn.Query("select update_time, unix_timestamp(update_time) "
                                   "from information_schema.tables "
                                   "where table_schema = database() and table_name = ?",
                                   {std::string(table)}, &rows)) {
    return err;
  }
  out->reset();
  if (rows.Next()) *out = WriteTimeOf(rows, 0);
  return rows.Close();
}

base::Error ReadWriteTimes(Conn& conn, WriteTimes* out, double* server_now) {
  if (base::Error err = conn.Exec(fmt::format("set session {}", kFreshStatistics))) return err;
  Rows rows;
  if (base::Error err = conn.Query("select unix_timestamp(now(6)), table_name, update_time, "
                                   "unix_timestamp(update_time) from information_schema.tables "
                                   "where table_schema = database()",
                                   {}, &rows)) {
    return err;
  }
  out->clear();
  *server_now = 0;
  while (rows.Next()) {
    if (std::optional<std::string_view> now = rows.Get(0)) {
      std::from_chars(now->data(), now->data() + now->size(), *server_now);
    }
    if (std::optional<std::string_view> name = rows.Get(1)) {
      (*out)[std::string(*name)] = WriteTimeOf(rows, 2);
    }
  }
  return rows.Close();
}

}  // namespace source
