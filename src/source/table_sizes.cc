#include "source/table_sizes.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "source/write_time.h"

namespace source {
namespace {

int64_t ParseCount(std::optional<std::string_view> value) {
  int64_t n = 0;
  if (value) std::from_chars(value->data(), value->data() + value->size(), n);
  return n;
}

}  // namespace

base::Error EstimateTableSizes(Pool& db, TableSizes* out) {
  std::unique_ptr<Conn> conn;
  if (base::Error err = db.Get(&conn); err) return base::Error::Prefix("table sizes: ", err);
  // From MySQL 8's copy of the statistics, a table loaded since it was first
  // asked about would read as empty. MariaDB has no such copy and no such
  // variable, so a refusal here changes nothing.
  conn->Exec(fmt::format("set session {}", kFreshStatistics));
  Rows rows;
  if (base::Error err = conn->Query("select table_name, table_rows, data_length "
                                    "from information_schema.tables "
                                    "where table_schema = database()",
                                    {}, &rows);
      err) {
    return base::Error::Prefix("table sizes: ", err);
  }
  TableSizes sizes;
  while (rows.Next()) {
    std::optional<std::string_view> name = rows.Get(0);
    if (!name) continue;
    sizes[std::string(*name)] = TableSize{ParseCount(rows.Get(1)), ParseCount(rows.Get(2))};
  }
  if (base::Error err = rows.Close(); err) return base::Error::Prefix("table sizes: ", err);
  *out = std::move(sizes);
  return {};
}

}  // namespace source
