#include "source/table_sizes.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace source {
namespace {

int64_t ParseCount(std::optional<std::string_view> value) {
  int64_t n = 0;
  if (value) std::from_chars(value->data(), value->data() + value->size(), n);
  return n;
}

}  // namespace

base::Error EstimateTableSizes(Pool& db, TableSizes* out) {
  Rows rows;
  if (base::Error err = db.Query("select table_name, table_rows, data_length "
                                 "from information_schema.tables where table_schema = database()",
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
