/*
 * Cuts one table into numbered batches and carries each from query to uploaded CSV part.
 * extractWithResume drives this: batchPlan::make picks an order through orderingKey, open fetches
 * a slice, valueForms chooses a text form for each result column, and writeRecord fills a fragment
 * row by row. The stream is closed and checked before a non-empty fragment is uploaded, and only
 * then does bookkeeper::Save record the batch. Columns::Select shapes the query so that binary
 * data arrives as text. Resuming relies on batch i meaning the same rows, so limit and order must
 * not change between runs.
 */
#include "database/data.h"

#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/log.h"
#include "bookkeeper/storage.h"
#include "client/upload.h"

namespace database {
namespace {

constexpr std::string_view kZeroEpoch = "1970-01-01 00:00:00";
constexpr std::string_view kFirstSecond = "1970-01-01 00:00:01";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes from 0x80 up can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Compares exact lowercase names without a precision, so "datetime(6)" would not match.
bool isTimeType(std::string_view dataType) {
  return dataType == "time" || dataType == "datetime" || dataType == "timestamp";
}

// |data| with every zero epoch moved to the first second; a view of |data|
// itself when there is none, else of |scratch|.
std::string_view shiftZeroEpoch(std::string_view data, std::string* scratch) {
  size_t at = data.find(kZeroEpoch);
  if (at == std::string_view::npos) return data;
  scratch->clear();
  size_t from = 0;
  while (at != std::string_view::npos) {
    scratch->append(data.substr(from, at - from));
    scratch->append(kFirstSecond);
    from = at + kZeroEpoch.size();
    at = data.find(kZeroEpoch, from);
  }
  // The tail keeps whatever follows the last match: "1970-01-01 00:00:00.000" comes out as
  // "1970-01-01 00:00:01.000".
  scratch->append(data.substr(from));
  return *scratch;
}

// The wording completes writeRecord's message "the server's value is not ...", which is raised for
// the numeric forms only.
const char* formName(valueForm form) {
  switch (form) {
    case valueForm::kSigned:
      return "a signed 64-bit integer";
    case valueForm::kUnsigned:
      return "an unsigned 64-bit integer";
    case valueForm::kFloat32:
      return "a 32-bit float";
    case valueForm::kFloat64:
      return "a 64-bit float";
    default:
      return "text";
  }
}

// The left join keeps index parts that match no column, with NULL for is_nullable, so orderingKey
// can rule their index out. An inner join would drop such a part and make the index look shorter
// and usable. Sorting by seq_in_index lets the columns be collected in index order.
constexpr std::string_view kKeyQuery =
    "select s.index_name, s.column_name, c.is_nullable"
    " from information_schema.statistics s"
    " left join information_schema.columns c"
    " on c.table_schema = s.table_schema and c.table_name = s.table_name"
    " and c.column_name = s.column_name"
    " where s.table_schema = database() and s.table_name = ? and s.non_unique = 0"
    " order by s.index_name, s.seq_in_index";

}  // namespace

// Emits one expression per name, in the order of Name; writeRecord later matches values to columns
// by that position alone.
std::string Columns::Select() const {
  std::string out;
  for (size_t j = 0; j < Name.size(); ++j) {
    if (j > 0) out += ", ";
    std::string quoted = quoteIdentifier(Name[j]);
    std::string dt = j < DataType.size() ? lower(DataType[j]) : "";
    std::string full = j < ColumnType.size() ? lower(trimSpace(ColumnType[j])) : "";
    if (dt == "binary" && full.starts_with("binary(16)")) {
      out += "bin_to_uuid(" + quoted + ")";
    } else if (dt == "longblob" || dt == "mediumblob" || dt == "blob" || dt == "varbinary" ||
               dt == "binary") {
      // MySQL's to_base64 breaks its output into lines of 76 characters; removing the breaks keeps
      // the value on one line and free of characters that need quoting.
      out += "replace(replace(to_base64(" + quoted + "), '\\r', ''), '\\n', '')";
    } else {
      out += quoted;
    }
  }
  return out;
}

std::string formatDataType(std::string_view dataType, std::string_view data) {
  if (!isTimeType(dataType)) return std::string(data);
  std::string scratch;
  return std::string(shiftZeroEpoch(data, &scratch));
}

// Builds the part of the query that is the same for every batch. Key columns {a, b} give " order
// by `a`, `b`"; an empty key adds nothing.
batchPlan::batchPlan(const Tables& table, std::vector<std::string> key)
    : limit_(table.Limit), key_(std::move(key)) {
  prefix_ = "select " + table.Columns.Select() + " from " + quoteIdentifier(table.Name);
  for (size_t k = 0; k < key_.size(); ++k) {
    prefix_ += k == 0 ? " order by " : ", ";
    prefix_ += quoteIdentifier(key_[k]);
  }
}

// |out| is assigned only once the key lookup has succeeded.
base::Error batchPlan::make(Pool& db, const Tables& table, batchPlan* out) {
  std::vector<std::string> key;
  if (base::Error err = orderingKey(db, table.Name, &key)) return err;
  *out = batchPlan(table, std::move(key));
  return base::Error();
}

// With a limit of 1000, iteration 3 gives "limit 1000 offset 3000". The offset comes from the
// current limit, so a different limit on resuming would shift every batch.
std::string batchPlan::queryText(int64_t iteration) const {
  return fmt::format("{} limit {} offset {}", prefix_, limit_, iteration * limit_);
}

base::Error batchPlan::open(Pool& db, int64_t iteration, Rows* rows) const {
  return db.Query(queryText(iteration), {}, rows);
}

base::Error orderingKey(Pool& db, std::string_view table, std::vector<std::string>* key) {
  key->clear();
  Rows rows;
  if (base::Error err = db.Query(kKeyQuery, {std::string(table)}, &rows)) return err;
  struct Index {
    std::vector<std::string> columns;
    bool usable = true;
  };
  // Being sorted by name, the map makes the choice among equally short indexes the same on every
  // run.
  std::map<std::string, Index> indexes;
  while (rows.Next()) {
    auto name = rows.Get(0), column = rows.Get(1), nullable = rows.Get(2);
    if (!name) continue;
    Index& index = indexes[std::string(*name)];
    if (!column || !nullable || *nullable != "NO") {
      // One bad part rules out the whole index for good; its remaining rows may still add columns,
      // but they are not used.
      index.usable = false;  // an expression, or a column that admits NULL
      continue;
    }
    index.columns.emplace_back(*column);
  }
  // Next() also ends when the stream breaks, so the indexes are used only after Close reports no
  // error; a partial list could yield a wrong key.
  if (base::Error err = rows.Close()) return err;
  const Index* best = nullptr;
  if (auto primary = indexes.find("PRIMARY"); primary != indexes.end() && primary->second.usable) {
    best = &primary->second;
  } else {
    for (const auto& [name, index] : indexes) {
      // The strict comparison keeps the earlier name on a tie: with a(x, y), b(z) and c(w), b is
      // chosen.
      if (index.usable && (!best || index.columns.size() < best->columns.size())) best = &index;
    }
  }
  if (best) *key = best->columns;
  return base::Error();
}

base::Error fragment::commit() const {
  if (base::Error err = client::Upload(table_, part_, text_)) {
    return base::Error::New(fmt::format("unable to upload table {}: {}", table_, err.message()));
  }
  return base::Error();
}

// Returns exactly one form per field. In the numeric cases "continue" moves on to the next field,
// while "break" leads to the time-or-bytes choice below. DECIMAL takes that second path, so its
// text is kept and not rounded through a float.
std::vector<valueForm> valueForms(const std::vector<Field>& fields,
                                  const std::vector<std::string>& dataTypes) {
  std::vector<valueForm> forms;
  forms.reserve(fields.size());
  for (size_t j = 0; j < fields.size(); ++j) {
    const bool is_unsigned = (fields[j].flags & UNSIGNED_FLAG) != 0;
    switch (fields[j].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        forms.push_back(is_unsigned ? valueForm::kUnsigned : valueForm::kSigned);
        continue;
      case MYSQL_TYPE_FLOAT:
        forms.push_back(valueForm::kFloat32);
        continue;
      case MYSQL_TYPE_DOUBLE:
        forms.push_back(valueForm::kFloat64);
        continue;
      default:
        break;
    }
    forms.push_back(j < dataTypes.size() && isTimeType(dataTypes[j]) ? valueForm::kTime
                                                                     : valueForm::kBytes);
  }
  return forms;
}

// On failure the fields already written stay in the writer's buffer as an unfinished record, so
// the caller must discard the buffer.
base::Error writeRecord(const Rows& rows, const std::vector<valueForm>& forms,
                        const std::vector<std::string>& names, CSVWriter* writer,
                        std::string* scratch) {
  for (size_t j = 0; j < forms.size(); ++j) {
    std::optional<std::string_view> value = rows.Get(j);
    if (!value) {
      writer->Field("NULL");
      continue;
    }
    bool ok = true;
    switch (forms[j]) {
      case valueForm::kBytes:
        writer->Field(*value);
        continue;
      case valueForm::kTime:
        writer->Field(shiftZeroEpoch(*value, scratch));
        continue;
      case valueForm::kSigned:
      case valueForm::kUnsigned:
        // appendInteger appends, so the previous value has to be cleared first; the float case
        // does the same.
        scratch->clear();
        ok = appendInteger(*value, forms[j] == valueForm::kUnsigned, scratch);
        break;
      case valueForm::kFloat32:
      case valueForm::kFloat64:
        scratch->clear();
        ok = appendFloat(*value, forms[j] == valueForm::kFloat32, scratch);
        break;
    }
    if (!ok) {
      return base::Error::New(fmt::format("column {}: the server's value is not {}",
                                          j < names.size() ? names[j] : std::to_string(j),
                                          formName(forms[j])));
    }
    writer->Field(*scratch);
  }
  writer->EndRecord();
  return base::Error();
}

// The end is found by an empty batch, not a short one. With a limit of 100 and 250 rows, batches 0
// to 2 hold 100, 100 and 50 rows, and batch 3 is empty and marks the table completed.
base::Error extractWithResume(Pool& db, const Tables& table, int64_t iteration) {
  const std::string& name = table.Name;
  const Columns& columns = table.Columns;
  batchPlan plan;
  // The plan is made once, so every batch of this call shares one order.
  if (base::Error err = batchPlan::make(db, table, &plan)) {
    return base::Error::New(fmt::format("unable to determine limit/offset for table: {}, error: {}",
                                        name, err.message()));
  }
  for (int64_t i = iteration;; ++i) {
    Rows rows;
    if (base::Error err = plan.open(db, i, &rows)) {
      return base::Error::New(fmt::format(
          "unable to determine limit/offset for table: {}, error: {}", name, err.message()));
    }
    // Each value is looked up by the column's position in the catalogue's
    // lists, so the result must have exactly their length.
    if (rows.fields().size() != columns.DataType.size()) {
      return base::Error::New(fmt::format(
          "unable to obtain column naming (row may be closed): the result has {} columns, "
          "the column list of table {} {}",
          rows.fields().size(), name, columns.DataType.size()));
    }
    const std::vector<valueForm> forms = valueForms(rows.fields(), columns.DataType);
    fragment part(name, i);
    // The writer keeps a pointer to the text inside |part|, so |part| must stay in place while
    // rows are written.
    CSVWriter writer(part.buffer());
    std::string scratch;
    int64_t records = 0;
    while (rows.Next()) {
      if (base::Error err = writeRecord(rows, forms, columns.Name, &writer, &scratch)) {
        return base::Error::New(
            fmt::format("encountered an error when processing table {}: {}", name, err.message()));
      }
      ++records;
    }
    // A stream cut short (a lost connection, say) must not pass for the end
    // of the table: the batch is dropped and the error returned as it is.
    if (base::Error err = rows.Close()) return err;
    // This test must follow the Close check, or a stream that failed before its first row would
    // mark the table completed.
    if (records == 0) {
      if (base::Error err = bookkeeper::Save(name, i, true)) {
        return base::Error::New(
            fmt::format("failed to clear saved state for table {}: {}", name, err.message()));
      }
      base::LogInfof("Completed upload of table: {}", name);
      return base::Error();
    }
    // Uploading comes before saving so that the recorded progress never covers a part whose upload
    // failed.
    if (base::Error err = part.commit()) return err;
    if (base::Error err = bookkeeper::Save(name, i, false)) {
      return base::Error::New(fmt::format("failed to save state for table {}, iteration {}: {}",
                                          name, i, err.message()));
    }
    base::LogInfof("Uploaded table fragment {}:{}", name, i);
  }
}

}  // namespace database
