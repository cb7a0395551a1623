/*
 * Turns a table into the SELECT statements that read it batch by batch, and finds the column order
 * that makes those batches repeatable. make asks orderingKey for a key and its types, and the
 * constructor then builds the SQL fragments that the query methods only join together. Reading by
 * key is a loop the caller drives: the raw key values of the last row, found at keyPositions, go
 * through keyLiterals, and the literals return as |after| of the next query. A key type without a
 * literal form leaves the plan on offsets. PrepareBatchSession belongs before these queries, since
 * it sets the sql_mode that the date literals rely on.
 */
#include "exporter/batch_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/strings.h"
#include "exporter/value_forms.h"
#include "source/write_time.h"

namespace exporter {
namespace {

// An optional minus and decimal digits; with |fraction|, optionally a point
// and more digits.
bool isNumber(std::string_view text, bool fraction) {
  // The whole text must match, because keyLiteral puts it into the SQL without quotes: "-5"
  // passes, while "", "+5", " 5" and "1e5" do not.
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (fraction && i < text.size() && text[i] == '.') {
    size_t from = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A point needs digits on both sides: "1." stops here, and ".5" has already failed for want of
    // leading digits.
    if (i == from) return false;
  }
  return i == text.size();
}

// The unique indexes of a table and its columns' types, read apart: a join
// of the two views makes the server fill the columns view without its
// table-name lookup, reading every table's definition.
constexpr std::string_view kKeyQuery =
    "select index_name, column_name from information_schema.statistics"
    " where table_schema = database() and table_name = ? and non_unique = 0"
    " order by index_name, seq_in_index";
// No order is asked for, as orderingKey files these rows in a map by column name.
constexpr std::string_view kKeyColumnsQuery =
    "select column_name, is_nullable, data_type from information_schema.columns"
    " where table_schema = database() and table_name = ?";

// The select list of a batch: every column by its quoted name, a FLOAT
// column widened to DOUBLE (by a product: CAST AS DOUBLE needs MySQL
// 8.0.17). A server sends a FLOAT value as text of six significant digits
// (16777216 as "16777200", 1/7 as "0.142857"), which reads back as another
// float; the DOUBLE's text holds the float exactly, and it is written as the
// float it is (value_forms.h).
std::string selectList(const source::Columns& columns) {
  std::string out;
  for (size_t j = 0; j < columns.Name.size(); ++j) {
    if (j > 0) out += ", ";
    const std::string name = source::quoteIdentifier(columns.Name[j]);
    // A column without a recorded data type is selected as it is.
    const bool single = j < columns.DataType.size() && isFloatColumn(columns.DataType[j]);
    out += single ? name + " * 1e0" : name;
  }
  return out;
}

}  // namespace

BatchPlan::BatchPlan(const source::Tables& table, std::vector<std::string> key)
    : BatchPlan(table, std::move(key), {}) {}

BatchPlan::BatchPlan(const source::Tables& table, std::vector<std::string> key,
                     const std::vector<std::string>& keyTypes)
    : name_(source::quoteIdentifier(table.Name)), limit_(table.Limit), key_(std::move(key)) {
  for (size_t k = 0; k < key_.size(); ++k) {
    quoted_key_.push_back(source::quoteIdentifier(key_[k]));
    if (k > 0) key_list_ += ", ";
    key_list_ += quoted_key_[k];
  }
  if (!key_.empty()) order_ = " order by " + key_list_;
  // An empty key and an empty type list have equal sizes too, so the first test keeps a table
  // without a key from counting as keyed.
  by_key_ = !key_.empty() && keyTypes.size() == key_.size();
  // Stops at the first type without a form, so forms_ can end up shorter than key_; keyLiteral
  // checks its index for that reason.
  for (size_t k = 0; by_key_ && k < key_.size(); ++k) {
    forms_.push_back(LiteralFormOf(keyTypes[k]));
    by_key_ = forms_.back() != LiteralForm::kNone;
  }
  prefix_ = "select " + selectList(table.Columns);
  const std::vector<std::string>& names = table.Columns.Name;
  result_columns_ = names.size();
  if (by_key_) {
    // A key column the select list holds is read from there; one that is
    // not exported is added.
    for (size_t k = 0; k < key_.size(); ++k) {
      auto it = std::find(names.begin(), names.end(), key_[k]);
      if (it != names.end()) {
        // The value at this position is the bare column: only a FLOAT is widened in the select
        // list, and a float key has no literal form, so it does not get this far.
        key_positions_.push_back(static_cast<size_t>(it - names.begin()));
        continue;
      }
      prefix_ += ", " + quoted_key_[k];
      // Positions must follow the order in which columns are appended to prefix_. With three
      // exported columns, the first added key column gets position 3 and result_columns_ becomes
      // 4.
      key_positions_.push_back(result_columns_++);
    }
  }
  prefix_ += " from " + name_;
}

BatchPlan::LiteralForm BatchPlan::LiteralFormOf(std::string_view dataType) {
  static const std::map<std::string, LiteralForm, std::less<>> kForms = {
      {"tinyint", LiteralForm::kInteger},   {"smallint", LiteralForm::kInteger},
      {"mediumint", LiteralForm::kInteger}, {"int", LiteralForm::kInteger},
      {"bigint", LiteralForm::kInteger},    {"decimal", LiteralForm::kDecimal},
      {"char", LiteralForm::kText},         {"varchar", LiteralForm::kText},
      {"tinytext", LiteralForm::kText},     {"text", LiteralForm::kText},
      {"mediumtext", LiteralForm::kText},   {"longtext", LiteralForm::kText},
      {"date", LiteralForm::kText},         {"datetime", LiteralForm::kText},
      {"time", LiteralForm::kText},         {"binary", LiteralForm::kBytes},
      {"varbinary", LiteralForm::kBytes},   {"tinyblob", LiteralForm::kBytes},
      {"blob", LiteralForm::kBytes},        {"mediumblob", LiteralForm::kBytes},
      {"longblob", LiteralForm::kBytes},
  };
  // Matches the bare type name in any letter case: "INT" is found, but "int unsigned" or
  // "varchar(10)" would give kNone and put the table on offsets.
  auto it = kForms.find(base::AsciiLower(dataType));
  return it == kForms.end() ? LiteralForm::kNone : it->second;
}

base::Error BatchPlan::make(source::Pool& db, const source::Tables& table, BatchPlan* out) {
  std::vector<std::string> key, types;
  // |out| is assigned only after the lookup succeeds. Finding no key is no error: the plan then
  // has neither an order nor key reading.
  if (base::Error err = orderingKey(db, table.Name, &key, &types)) return err;
  *out = BatchPlan(table, std::move(key), types);
  return base::Error();
}

std::string BatchPlan::queryText(int64_t iteration, int64_t batches) const {
  // |batches| widens the limit only; the offset still counts single batches. With Limit 500,
  // iteration 2 and 3 batches, this reads 1500 rows from offset 1000, which are batches 2, 3 and
  // 4.
  return fmt::format("{}{} limit {} offset {}", prefix_, order_, limit_ * batches,
                     iteration * limit_);
}

std::string BatchPlan::afterKey(const std::vector<std::string>& after) const {
  // Without exactly one literal per key column there is no condition, and the query starts at the
  // table's first row.
  if (after.empty() || after.size() != key_.size()) return "";
  std::string cond;
  for (size_t k = 0; k < key_.size(); ++k) {
    std::string term;
    // Term k holds the earlier columns equal and moves column k on. For key (a, b) after (1, 2)
    // the terms are a > 1, then a = 1 and b > 2, so the rows (1, 3) and (2, 0) match and (1, 2)
    // itself does not.
    for (size_t e = 0; e < k; ++e) term += quoted_key_[e] + " = " + after[e] + " and ";
    term += quoted_key_[k] + " > " + after[k];
    cond += k == 0 ? term : " or (" + term + ")";
  }
  return key_.size() == 1 ? " where " + cond : " where (" + cond + ")";
}

std::string BatchPlan::keysetQueryText(const std::vector<std::string>& after,
                                       int64_t batches) const {
  return fmt::format("{}{}{} limit {}", prefix_, afterKey(after), order_, limit_ * batches);
}

std::string BatchPlan::boundsQueryText(const std::vector<std::string>& after, int batches) const {
  return fmt::format("select {} from {}{}{} limit {}", key_list_, name_, afterKey(after), order_,
                     limit_ * batches);
}

std::string BatchPlan::beyondQueryText(const std::vector<std::string>& after) const {
  // Needs no order, since one matching row, whichever it is, answers the question.
  return fmt::format("select 1 from {}{} limit 1", name_, afterKey(after));
}

std::string BatchPlan::boundQueryText(int64_t iteration) const {
  // Needs a key, or the select list would be empty, and an iteration of at least 1, or the offset
  // would be negative. For iteration 3 and Limit 500 the offset is 1499, the last row of batch 2
  // counted from zero.
  return fmt::format("select {} from {}{} limit 1 offset {}", key_list_, name_, order_,
                     iteration * limit_ - 1);
}

bool BatchPlan::keyLiteral(source::Conn& conn, size_t k, std::string_view value,
                           std::string* out) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A plan read by offset may hold no form for |k|; such a column is treated as kNone and gets no
  // literal.
  switch (k < forms_.size() ? forms_[k] : LiteralForm::kNone) {
    case LiteralForm::kInteger:
    case LiteralForm::kDecimal: {
      if (!isNumber(value, forms_[k] == LiteralForm::kDecimal)) return false;
      *out = value;
      return true;
    }
    case LiteralForm::kText:
      *out = conn.QuoteString(value);
      return true;
    case LiteralForm::kBytes:
      out->assign("X'");
      // The bytes are taken as unsigned so that the shift gives 0 to 15 for bytes from 0x80 up as
      // well. The bytes 01 AB become X'01AB', and an empty value becomes X''.
      for (unsigned char c : value) {
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
      }
      out->push_back('\'');
      return true;
    case LiteralForm::kNone:
      break;
  }
  return false;
}

base::Error orderingKey(source::Pool& db, std::string_view table, std::vector<std::string>* key,
                        std::vector<std::string>* types) {
  // Cleared before the first query, so a failed lookup or a table without a usable index leaves
  // both lists empty.
  key->clear();
  if (types) types->clear();
  struct Column {
    bool nullable;
    std::string type;
  };
  std::map<std::string, Column, std::less<>> table_columns;
  source::Rows rows;
  if (base::Error err = db.Query(kKeyColumnsQuery, {std::string(table)}, &rows)) return err;
  while (rows.Next()) {
    auto name = rows.Get(0), nullable = rows.Get(1), type = rows.Get(2);
    if (!name) continue;
    // A column counts as nullable unless the server plainly says "NO"; a wrong guess this way
    // costs only an index.
    table_columns[std::string(*name)] = {!nullable || *nullable != "NO",
                                         type ? std::string(*type) : ""};
  }
  // A result cut short would leave columns out of the map and make a good index look unusable, so
  // a failure ends the lookup.
  if (base::Error err = rows.Close()) return err;

  struct Index {
    std::vector<std::string> columns;
    std::vector<std::string> types;
    bool usable = true;
  };
  std::map<std::string, Index> indexes;
  source::Rows keys;
  if (base::Error err = db.Query(kKeyQuery, {std::string(table)}, &keys)) return err;
  while (keys.Next()) {
    auto name = keys.Get(0), column = keys.Get(1);
    if (!name) continue;
    // The query sorts by seq_in_index, so appending keeps the columns in index order, which the
    // key's comparisons and order by depend on.
    Index& index = indexes[std::string(*name)];
    auto found = column ? table_columns.find(*column) : table_columns.end();
    if (found == table_columns.end() || found->second.nullable) {
      index.usable = false;  // an expression, or a column that admits NULL
      continue;
    }
    index.columns.emplace_back(*column);
    index.types.push_back(found->second.type);
  }
  if (base::Error err = keys.Close()) return err;
  const Index* best = nullptr;
  if (auto primary = indexes.find("PRIMARY"); primary != indexes.end() && primary->second.usable) {
    best = &primary->second;
  } else {
    for (const auto& [name, index] : indexes) {
      // The map runs in name order and the comparison is strict, so the first name wins a tie: of
      // a (2 columns), b (1) and c (1), b is chosen.
      if (index.usable && (!best || index.columns.size() < best->columns.size())) best = &index;
    }
  }
  if (best) {
    *key = best->columns;
    if (types) *types = best->types;
  }
  return base::Error();
}

bool BatchPlan::keyLiterals(source::Conn& conn, const std::vector<std::optional<std::string>>& raw,
                            std::vector<std::string>* out) const {
  out->assign(raw.size(), std::string());
  for (size_t k = 0; k < raw.size(); ++k) {
    // |out| is usable only when this returns true; after a refusal it mixes finished literals with
    // empty strings.
    if (!raw[k] || !keyLiteral(conn, k, *raw[k], &(*out)[k])) return false;
  }
  return true;
}

base::Error PrepareBatchSession(source::Conn& conn, int64_t* server_now) {
  // The timeout is in seconds, so a worker may pause its reading for up to an hour.
  const std::string settings = fmt::format("SET SESSION net_write_timeout = 3600, {}, {}",
                                           kKeySQLMode, source::kFreshStatistics);
  if (server_now == nullptr) return conn.Exec(settings);
  // The result of the first statement; Close reports a failure of the
  // second.
  source::Rows rows;
  if (base::Error err = conn.Query("select unix_timestamp(); " + settings, {}, &rows)) return err;
  bool read = false;
  if (std::optional<std::string_view> now = rows.Next() ? rows.Get(0) : std::nullopt) {
    auto [end, ec] = std::from_chars(now->data(), now->data() + now->size(), *server_now);
    // The number must fill the whole text: "1700000000" is accepted, "1700000000.5" is not.
    read = ec == std::errc() && end == now->data() + now->size();
  }
  // Checked before |read|, so that the server's own error is returned rather than the general one
  // below. |server_now| may already be written when this fails.
  if (base::Error err = rows.Close()) return err;
  if (!read) return base::Error::New("the server's clock could not be read");
  return base::Error();
}

}  // namespace exporter
