#include "export/extract.h"

#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/semaphore.h"
#include "state/state_file.h"
#include "cloud/upload.h"

namespace database {
namespace {

constexpr std::string_view kZeroEpoch = "1970-01-01 00:00:00";
constexpr std::string_view kFirstSecond = "1970-01-01 00:00:01";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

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
  scratch->append(data.substr(from));
  return *scratch;
}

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
    case valueForm::kUUID:
      return "a 16-byte UUID";
    default:
      return "text";
  }
}

// The form of the values of a column the catalogue describes by |dataType|
// and |columnType| when the server's field type does not decide it. The
// binary types are selected as they are and written here as the text the
// importer reads: a binary(16) as a UUID, the other binary strings and blobs
// (tinyblob aside) as base64.
columnForm catalogueForm(std::string_view dataType, std::string_view columnType) {
  if (isTimeType(dataType)) return columnForm::kTime;
  std::string dt = lower(dataType);
  if (dt == "binary" && lower(trimSpace(columnType)).starts_with("binary(16)")) {
    return columnForm::kUUID;
  }
  if (dt == "longblob" || dt == "mediumblob" || dt == "blob" || dt == "varbinary" ||
      dt == "binary") {
    return columnForm::kBase64;
  }
  return columnForm::kBytes;
}

// An optional minus and decimal digits; with |fraction|, optionally a point
// and more digits.
bool isNumber(std::string_view text, bool fraction) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (fraction && i < text.size() && text[i] == '.') {
    size_t from = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == from) return false;
  }
  return i == text.size();
}

// Raised for every batch's connection: the server drops a client that reads
// no row for this long, and a worker waiting for fragment budget reads none.
constexpr std::string_view kSessionSettings = "SET SESSION net_write_timeout = 3600";

// The unique indexes of a table and its columns' types, read apart: a join
// of the two views makes the server fill the columns view without its
// table-name lookup, reading every table's definition.
constexpr std::string_view kKeyQuery =
    "select index_name, column_name from information_schema.statistics"
    " where table_schema = database() and table_name = ? and non_unique = 0"
    " order by index_name, seq_in_index";
constexpr std::string_view kKeyColumnsQuery =
    "select column_name, is_nullable, data_type from information_schema.columns"
    " where table_schema = database() and table_name = ?";

}  // namespace

std::string Columns::Select() const {
  std::string out;
  for (size_t j = 0; j < Name.size(); ++j) {
    if (j > 0) out += ", ";
    out += quoteIdentifier(Name[j]);
  }
  return out;
}

std::string formatDataType(std::string_view dataType, std::string_view data) {
  if (!isTimeType(dataType)) return std::string(data);
  std::string scratch;
  return std::string(shiftZeroEpoch(data, &scratch));
}

batchPlan::batchPlan(const Tables& table, std::vector<std::string> key)
    : batchPlan(table, std::move(key), {}) {}

batchPlan::batchPlan(const Tables& table, std::vector<std::string> key,
                     const std::vector<std::string>& keyTypes)
    : name_(quoteIdentifier(table.Name)), limit_(table.Limit), key_(std::move(key)) {
  for (size_t k = 0; k < key_.size(); ++k) {
    quoted_key_.push_back(quoteIdentifier(key_[k]));
    if (k > 0) key_list_ += ", ";
    key_list_ += quoted_key_[k];
  }
  if (!key_.empty()) order_ = " order by " + key_list_;
  by_key_ = !key_.empty() && keyTypes.size() == key_.size();
  for (size_t k = 0; by_key_ && k < key_.size(); ++k) {
    forms_.push_back(literalFormOf(keyTypes[k]));
    by_key_ = forms_.back() != literalForm::kNone;
  }
  prefix_ = "select " + table.Columns.Select();
  const std::vector<std::string>& names = table.Columns.Name;
  result_columns_ = names.size();
  if (by_key_) {
    // A key column the select list holds is read from there; one that is
    // not exported is added.
    for (size_t k = 0; k < key_.size(); ++k) {
      auto it = std::find(names.begin(), names.end(), key_[k]);
      if (it != names.end()) {
        key_positions_.push_back(static_cast<size_t>(it - names.begin()));
        continue;
      }
      prefix_ += ", " + quoted_key_[k];
      key_positions_.push_back(result_columns_++);
    }
  }
  prefix_ += " from " + name_;
}

batchPlan::literalForm batchPlan::literalFormOf(std::string_view dataType) {
  static const std::map<std::string, literalForm, std::less<>> kForms = {
      {"tinyint", literalForm::kInteger},   {"smallint", literalForm::kInteger},
      {"mediumint", literalForm::kInteger}, {"int", literalForm::kInteger},
      {"bigint", literalForm::kInteger},    {"decimal", literalForm::kDecimal},
      {"char", literalForm::kText},         {"varchar", literalForm::kText},
      {"tinytext", literalForm::kText},     {"text", literalForm::kText},
      {"mediumtext", literalForm::kText},   {"longtext", literalForm::kText},
      {"date", literalForm::kText},         {"datetime", literalForm::kText},
      {"time", literalForm::kText},         {"binary", literalForm::kBytes},
      {"varbinary", literalForm::kBytes},   {"tinyblob", literalForm::kBytes},
      {"blob", literalForm::kBytes},        {"mediumblob", literalForm::kBytes},
      {"longblob", literalForm::kBytes},
  };
  auto it = kForms.find(lower(dataType));
  return it == kForms.end() ? literalForm::kNone : it->second;
}

base::Error batchPlan::make(Pool& db, const Tables& table, batchPlan* out) {
  std::vector<std::string> key, types;
  if (base::Error err = orderingKey(db, table.Name, &key, &types)) return err;
  *out = batchPlan(table, std::move(key), types);
  return base::Error();
}

std::string batchPlan::queryText(int64_t iteration, int64_t batches) const {
  return fmt::format("{}{} limit {} offset {}", prefix_, order_, limit_ * batches,
                     iteration * limit_);
}

std::string batchPlan::afterKey(const std::vector<std::string>& after) const {
  if (after.empty() || after.size() != key_.size()) return "";
  std::string cond;
  for (size_t k = 0; k < key_.size(); ++k) {
    std::string term;
    for (size_t e = 0; e < k; ++e) term += quoted_key_[e] + " = " + after[e] + " and ";
    term += quoted_key_[k] + " > " + after[k];
    cond += k == 0 ? term : " or (" + term + ")";
  }
  return key_.size() == 1 ? " where " + cond : " where (" + cond + ")";
}

std::string batchPlan::keysetQueryText(const std::vector<std::string>& after,
                                       int64_t batches) const {
  return fmt::format("{}{}{} limit {}", prefix_, afterKey(after), order_, limit_ * batches);
}

std::string batchPlan::boundsQueryText(const std::vector<std::string>& after, int batches) const {
  return fmt::format("select {} from {}{}{} limit {}", key_list_, name_, afterKey(after), order_,
                     limit_ * batches);
}

std::string batchPlan::boundQueryText(int64_t iteration) const {
  return fmt::format("select {} from {}{} limit 1 offset {}", key_list_, name_, order_,
                     iteration * limit_ - 1);
}

bool batchPlan::keyLiteral(Conn& conn, size_t k, std::string_view value, std::string* out) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (k < forms_.size() ? forms_[k] : literalForm::kNone) {
    case literalForm::kInteger:
    case literalForm::kDecimal: {
      if (!isNumber(value, forms_[k] == literalForm::kDecimal)) return false;
      *out = value;
      return true;
    }
    case literalForm::kText:
      *out = conn.QuoteString(value);
      return true;
    case literalForm::kBytes:
      out->assign("X'");
      for (unsigned char c : value) {
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
      }
      out->push_back('\'');
      return true;
    case literalForm::kNone:
      break;
  }
  return false;
}

base::Error orderingKey(Pool& db, std::string_view table, std::vector<std::string>* key,
                        std::vector<std::string>* types) {
  key->clear();
  if (types) types->clear();
  struct Column {
    bool nullable;
    std::string type;
  };
  std::map<std::string, Column, std::less<>> table_columns;
  Rows rows;
  if (base::Error err = db.Query(kKeyColumnsQuery, {std::string(table)}, &rows)) return err;
  while (rows.Next()) {
    auto name = rows.Get(0), nullable = rows.Get(1), type = rows.Get(2);
    if (!name) continue;
    table_columns[std::string(*name)] = {!nullable || *nullable != "NO",
                                         type ? std::string(*type) : ""};
  }
  if (base::Error err = rows.Close()) return err;

  struct Index {
    std::vector<std::string> columns;
    std::vector<std::string> types;
    bool usable = true;
  };
  std::map<std::string, Index> indexes;
  Rows keys;
  if (base::Error err = db.Query(kKeyQuery, {std::string(table)}, &keys)) return err;
  while (keys.Next()) {
    auto name = keys.Get(0), column = keys.Get(1);
    if (!name) continue;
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
      if (index.usable && (!best || index.columns.size() < best->columns.size())) best = &index;
    }
  }
  if (best) {
    *key = best->columns;
    if (types) *types = best->types;
  }
  return base::Error();
}

// ---------------------------------------------------------------------------

void fragmentBudget::acquire(holder* h, int64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    if (used_ + n <= capacity_ || beyond_ == h) return true;
    if (beyond_ != nullptr) return false;
    beyond_ = h;
    return true;
  });
  used_ += n;
  h->held += n;
}

void fragmentBudget::release(holder* h, int64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  used_ -= n;
  h->held -= n;
  if (h->held == 0 && beyond_ == h) beyond_ = nullptr;
  cv_.notify_all();
}

int64_t fragmentBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

void fragmentBudget::setCapacity(int64_t capacity) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
}

fragmentBudget& fragmentMemory() {
  static fragmentBudget budget(int64_t{128} << 20);
  return budget;
}

fragment::fragment(std::string_view table, int64_t part, fragmentBudget* budget)
    : table_(table), part_(part), budget_(budget) {}

fragment::~fragment() {
  stream_.reset();  // aborts an unfinished upload; every piece released
  std::string().swap(text_);
  budget_->release(&holder_, reserved_);
}

base::Error fragment::uploadError(const base::Error& cause) const {
  return base::Error::New(fmt::format("unable to upload table {}: {}", table_, cause.message()));
}

int64_t fragment::pieceSize() const {
  // S3 takes at most 10,000 parts: every 1000 pieces the size grows by one
  // step, so that an object may reach 268 GiB.
  return kPieceSize * (1 + pieces_ / 1000);
}

base::Error fragment::advance() {
  const int64_t size = static_cast<int64_t>(text_.size());
  if (size > reserved_) {
    int64_t n = (size - reserved_ + kStep - 1) / kStep * kStep;
    budget_->acquire(&holder_, n);
    reserved_ += n;
  }
  while (static_cast<int64_t>(text_.size()) > pieceSize()) {
    const int64_t piece_size = pieceSize();
    if (!stream_) {
      stream_ = std::make_unique<client::PartStream>(
          table_, part_, [budget = budget_, h = &holder_](int64_t n) { budget->release(h, n); });
    }
    // The piece takes the buffer, and its share of the budget, along; the
    // rest starts a buffer of its own.
    std::string piece = std::move(text_);
    text_ = std::string();
    text_.reserve(static_cast<size_t>(piece_size + kStep));
    text_.assign(piece, static_cast<size_t>(piece_size));
    piece.resize(static_cast<size_t>(piece_size));
    reserved_ -= piece_size;
    ++pieces_;
    if (base::Error err = stream_->Add(std::move(piece))) return uploadError(err);
  }
  check_at_ = static_cast<size_t>(std::min(reserved_, pieceSize()));
  return base::Error();
}

base::Error fragment::commit() {
  base::Error err = stream_ ? stream_->Complete(text_) : client::Upload(table_, part_, text_);
  return err ? uploadError(err) : base::Error();
}

std::vector<valueForm> valueForms(const std::vector<Field>& fields, const Columns& columns) {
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
    forms.push_back(j < columns.DataType.size()
                        ? catalogueForm(columns.DataType[j], j < columns.ColumnType.size()
                                                                 ? columns.ColumnType[j]
                                                                 : std::string_view())
                        : valueForm::kBytes);
  }
  return forms;
}

base::Error writeRecord(const Rows& rows, const std::vector<valueForm>& forms,
                        const std::vector<std::string>& names, CSVWriter* writer,
                        std::string* scratch) {
  size_t j = 0;
  if (writer->Record(
          forms, [&rows](size_t k) { return rows.Get(k); }, &j))
    return base::Error();
  return base::Error::New(fmt::format("column {}: the server's value is not {}",
                                      j < names.size() ? names[j] : std::to_string(j),
                                      formName(forms[j])));
}

namespace {

// The first |n| values of the current row of |rows| (the key columns of a
// query over the key alone), copied.
std::vector<std::optional<std::string>> rowValues(const Rows& rows, size_t n) {
  std::vector<std::optional<std::string>> out(n);
  for (size_t k = 0; k < n; ++k) {
    if (auto value = rows.Get(k)) out[k].emplace(*value);
  }
  return out;
}

// The literals of the key values in |raw|; false when one has none.
bool keyLiterals(const batchPlan& plan, Conn& conn,
                 const std::vector<std::optional<std::string>>& raw,
                 std::vector<std::string>* out) {
  out->assign(raw.size(), std::string());
  for (size_t k = 0; k < raw.size(); ++k) {
    if (!raw[k] || !plan.keyLiteral(conn, k, *raw[k], &(*out)[k])) return false;
  }
  return true;
}

base::Error queryError(const std::string& table, const base::Error& err) {
  return base::Error::New(fmt::format("unable to determine limit/offset for table: {}, error: {}",
                                      table, err.message()));
}

// One batch as read: its records, its fragment and the raw key of its last
// row.
struct batchRead {
  int64_t records = 0;
  std::unique_ptr<fragment> part;
  std::vector<std::optional<std::string>> last_key;
};

// Reads batch |i|, the next Limit rows of |rows|, into a fragment. The result
// is read to its end (and closed) when it ends within them or when |last|;
// |ended| tells whether it was. Errors are final.
base::Error readBatch(Rows& rows, const batchPlan& plan, const Tables& table, int64_t i,
                      bool last, batchRead* out, bool* ended) {
  const std::string& name = table.Name;
  const Columns& columns = table.Columns;
  // Each value is looked up by the column's position in the catalogue's
  // lists, so the result must have exactly their length (and then the key
  // columns the plan added).
  const int64_t added = static_cast<int64_t>(plan.resultColumns() - columns.Name.size());
  const int64_t selected = static_cast<int64_t>(rows.fields().size()) - added;
  if (selected != static_cast<int64_t>(columns.DataType.size())) {
    return base::Error::New(
        fmt::format("unable to obtain column naming (row may be closed): the result has {} "
                    "columns, the column list of table {} {}",
                    selected, name, columns.DataType.size()));
  }
  const std::vector<Field> written_fields(rows.fields().begin(), rows.fields().begin() + selected);
  const std::vector<valueForm> forms = valueForms(written_fields, columns);
  const std::vector<size_t>& key_positions = plan.keyPositions();
  out->part = std::make_unique<fragment>(name, i);
  out->last_key.assign(plan.key().size(), std::nullopt);
  CSVWriter writer(out->part->buffer());
  std::string scratch;
  *ended = true;
  for (;;) {
    if (out->records == table.Limit) {
      if (last) break;
      *ended = false;
      return base::Error();
    }
    if (!rows.Next()) break;
    if (base::Error err = writeRecord(rows, forms, columns.Name, &writer, &scratch)) {
      return base::Error::New(
          fmt::format("encountered an error when processing table {}: {}", name, err.message()));
    }
    if (plan.byKey()) {
      for (size_t k = 0; k < key_positions.size(); ++k) {
        auto value = rows.Get(key_positions[k]);
        if (value) {
          if (!out->last_key[k]) out->last_key[k].emplace();
          out->last_key[k]->assign(*value);
        } else {
          out->last_key[k].reset();
        }
      }
    }
    ++out->records;
    if (base::Error err = out->part->written()) return err;
  }
  // A stream cut short (a lost connection, a server silent past the
  // time-out) must not pass for the end of the table: the batch is dropped,
  // and the error says which table was being read.
  if (base::Error err = rows.Close()) {
    return base::Error::Prefix(fmt::format("unable to read table {}: ", name), err);
  }
  return base::Error();
}

// A table cut into batches of at most this many rows (the catalogue gives
// them to the tables of blobs) reads its next batches on connections of their
// own while the current one is read, as many as the process's spare streams
// allow, up to kAheadBatches. A server reading blobs mostly waits for their
// pages, so several streams read such a table several times as fast; for
// ordinary rows more streams only add work.
constexpr int64_t kReadAheadRows = 500;
constexpr int kAheadBatches = 3;

// The rows a query reads for a table of larger batches (below).
constexpr int64_t kQueryRows = 100000;

base::Semaphore& spareStreams() {
  static base::Semaphore streams(4);
  return streams;
}

// One batch read ahead on a connection of its own, from the key |start|. The
// batch is read and its object completed but not recorded, so that a
// finished fragment never holds budget while it waits for another; errors
// are final.
struct readAhead {
  base::Error err;
  batchRead read;

  void run(Conn& conn, const batchPlan& plan, const Tables& table,
           const std::vector<std::string>& start, int64_t i) {
    Rows rows;
    if (base::Error e = conn.Query(plan.keysetQueryText(start), {}, &rows)) {
      err = queryError(table.Name, e);
      return;
    }
    bool ended;
    if ((err = readBatch(rows, plan, table, i, true, &read, &ended))) return;
    if (read.records > 0) err = read.part->commit();
  }
};

// The batches read ahead while batch i is read: reader j reads batch i+1+j.
// Its spare streams go back, and its readers are waited for, however the
// round ends.
struct aheadRound {
  std::vector<std::unique_ptr<readAhead>> readers;
  std::vector<std::thread> threads;
  int spares = 0;

  aheadRound() = default;
  aheadRound(const aheadRound&) = delete;
  aheadRound& operator=(const aheadRound&) = delete;
  ~aheadRound() {
    join();
    for (; spares > 0; --spares) spareStreams().Release();
  }
  void join() {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// Completes the parts of one table and records them in order, behind the
// reading of the table's next batches: up to kBehind parts are completed at
// once, each on a thread of the finisher's, and whichever completes the
// oldest records it together with the completed ones after it, in one write
// of the state file (the record of a part stands for every part before it).
// Each part still gets its log line, once recorded. After the first failure
// nothing more is completed or recorded.
class partFinisher {
 public:
  explicit partFinisher(const std::string& name) : name_(name) {}
  // Waits for the parts being completed or recorded; the others are dropped
  // (their uploads aborted).
  ~partFinisher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
  }
  partFinisher(const partFinisher&) = delete;
  partFinisher& operator=(const partFinisher&) = delete;

  // Hands over part |i|: |part| to be completed, or null when its object is
  // already complete. Waits while kBehind parts are unrecorded; fails, and
  // drops the part, once an earlier one has failed.
  base::Error add(int64_t i, std::unique_ptr<fragment> part) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !err_.ok() || parts_.size() < kBehind; });
    if (err_) return err_;
    auto e = std::make_unique<entry>();
    e->i = i;
    e->part = std::move(part);
    parts_.push_back(std::move(e));
    if (threads_.size() < parts_.size()) threads_.emplace_back([this] { run(); });
    cv_.notify_all();
    return base::Error();
  }

  // Waits until every part handed over is recorded; the first failure.
  base::Error wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !err_.ok() || parts_.empty(); });
    return err_;
  }

 private:
  // Parts handed over and not yet recorded, at most. Each holds at most a
  // piece of text and the pieces it is still sending, within the fragment
  // budget.
  static constexpr size_t kBehind = 4;

  struct entry {
    int64_t i = 0;
    std::unique_ptr<fragment> part;
    bool taken = false;  // by a thread that completes it
    bool done = false;   // completed, or failed with |err|
    base::Error err;
  };

  entry* firstUntaken() {
    for (auto& e : parts_) {
      if (!e->taken) return e.get();
    }
    return nullptr;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      entry* e = nullptr;
      cv_.wait(lock, [&] { return stop_ || !err_.ok() || (e = firstUntaken()) != nullptr; });
      if (stop_ || err_) return;
      e->taken = true;
      lock.unlock();
      base::Error err = e->part ? e->part->commit() : base::Error();
      e->part.reset();  // its budget goes back now
      lock.lock();
      e->done = true;
      e->err = err;
      recordCompleted(lock);
    }
  }

  // Records the completed parts at the front, unless another thread is at
  // it (that one looks again once it is done). A failed record comes before
  // a failed completion, whose part follows the recorded ones.
  void recordCompleted(std::unique_lock<std::mutex>& lock) {
    while (!recording_ && err_.ok() && !parts_.empty() && parts_.front()->done) {
      recording_ = true;
      size_t n = 0;
      base::Error failed;
      for (; n < parts_.size() && parts_[n]->done; ++n) {
        if (parts_[n]->err) {
          failed = parts_[n]->err;
          break;
        }
      }
      base::Error err;
      if (n > 0) {
        const int64_t first = parts_.front()->i, last = parts_[n - 1]->i;
        lock.unlock();
        err = record(first, last);
        lock.lock();
        parts_.erase(parts_.begin(), parts_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (!err) err = failed;
      if (err) err_ = err;
      recording_ = false;
      cv_.notify_all();
    }
  }

  // Records parts |first| to |last| in the state file and says so.
  base::Error record(int64_t first, int64_t last) {
    if (base::Error err = bookkeeper::Save(name_, last, false)) {
      return base::Error::New(fmt::format("failed to save state for table {}, iteration {}: {}",
                                          name_, first, err.message()));
    }
    for (int64_t j = first; j <= last; ++j) {
      base::LogInfof("Uploaded table fragment {}:{}", name_, j);
    }
    return base::Error();
  }

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Handed over, not yet recorded, in order.
  std::deque<std::unique_ptr<entry>> parts_;  // GUARDED_BY(mu_)
  bool recording_ = false;                    // GUARDED_BY(mu_)
  bool stop_ = false;                         // GUARDED_BY(mu_)
  base::Error err_;                           // GUARDED_BY(mu_) the first failure
  std::vector<std::thread> threads_;          // GUARDED_BY(mu_)
};

// Records the table as exported up to the empty batch |i| and says so.
base::Error recordEnd(const std::string& name, int64_t i) {
  if (base::Error err = bookkeeper::Save(name, i, true)) {
    return base::Error::New(
        fmt::format("failed to clear saved state for table {}: {}", name, err.message()));
  }
  base::LogInfof("Completed upload of table: {}", name);
  return base::Error();
}

}  // namespace

base::Error extractWithResume(Pool& db, const Tables& table, int64_t iteration) {
  const std::string& name = table.Name;
  batchPlan plan;
  if (base::Error err = batchPlan::make(db, table, &plan)) return queryError(name, err);
  // One connection serves every batch of the table; others may read ahead
  // (above).
  std::unique_ptr<Conn> conn;
  std::vector<std::unique_ptr<Conn>> ahead_conns;
  if (base::Error err = db.Get(&conn)) return queryError(name, err);
  if (base::Error err = conn->Exec(kSessionSettings)) return queryError(name, err);
  // Read by key: |after| holds the literals of the last key before batch i
  // (none before the first). Should a key value have no literal, the rest of
  // the table is read by offset, which gives the same batches.
  bool by_key = plan.byKey();
  std::vector<std::string> after;
  if (by_key && iteration > 0) {
    Rows rows;
    if (base::Error err = conn->Query(plan.boundQueryText(iteration), {}, &rows)) {
      return queryError(name, err);
    }
    const bool found = rows.Next();
    const auto last_key = rowValues(rows, plan.key().size());
    if (base::Error err = rows.Close()) return queryError(name, err);
    // No row: the table ends before batch i, which the offset query tells.
    by_key = found && keyLiterals(plan, *conn, last_key, &after);
  }
  // A table of larger batches reads several per query, about kQueryRows
  // rows: they arrive in order and are cut into batches as they come, the
  // same batches as one query each, with fewer queries for the server to
  // run and to wait for.
  const int64_t span = table.Limit > kReadAheadRows && table.Limit < kQueryRows
                           ? kQueryRows / table.Limit
                           : 1;
  auto batchQuery = [&](int64_t i) {
    return by_key ? plan.keysetQueryText(after, span) : plan.queryText(i, span);
  };
  // Parts are completed and recorded behind the reading, in order. A failure
  // of the reading is returned once the parts before it are recorded, unless
  // one of those failed first.
  partFinisher finisher(name);
  auto fail = [&finisher](base::Error err) {
    base::Error before = finisher.wait();
    return before ? before : err;
  };
  auto end = [&finisher, &name](int64_t i) {
    base::Error before = finisher.wait();
    return before ? before : recordEnd(name, i);
  };
  // Starts reading ahead the batches after the one whose query was just sent
  // (batch i, after the key |after|): their first keys come from one query
  // over the key alone, so that they follow one another.
  auto startRound = [&](int64_t i, aheadRound* round) {
    if (!by_key || table.Limit > kReadAheadRows) return;
    while (round->spares < kAheadBatches && spareStreams().TryAcquire()) ++round->spares;
    while (static_cast<int>(ahead_conns.size()) < round->spares) {
      std::unique_ptr<Conn> c;
      base::Error err = db.Get(&c);
      if (!err) err = c->Exec(kSessionSettings);
      if (err) break;
      ahead_conns.push_back(std::move(c));
    }
    const int n = std::min(round->spares, static_cast<int>(ahead_conns.size()));
    std::vector<std::vector<std::string>> starts;
    Rows keys;
    if (n > 0 && !ahead_conns[0]->Query(plan.boundsQueryText(after, n), {}, &keys)) {
      for (int64_t row = 1; keys.Next(); ++row) {
        if (row % table.Limit != 0) continue;
        if (!keyLiterals(plan, *ahead_conns[0], rowValues(keys, plan.key().size()),
                         &starts.emplace_back())) {
          starts.pop_back();
          break;
        }
      }
      // A failed lookup only means reading without help: the batch query
      // reports a server that went away.
      if (keys.Close()) starts.clear();
    } else if (n > 0) {
      ahead_conns.erase(ahead_conns.begin());
    }
    for (; round->spares > static_cast<int>(starts.size()); --round->spares) {
      spareStreams().Release();
    }
    for (size_t j = 0; j < starts.size(); ++j) {
      round->readers.push_back(std::make_unique<readAhead>());
      round->threads.emplace_back([reader = round->readers.back().get(),
                                   c = ahead_conns[j].get(), &plan, &table,
                                   start = std::move(starts[j]), b = i + 1 + int64_t(j)] {
        reader->run(*c, plan, table, start, b);
      });
    }
  };
  // The next query goes out as soon as the last batch of a result has been
  // read (unless the batch after it was read ahead), and its answer is
  // awaited only once that batch's part is handed over, so that the server
  // works on it meanwhile.
  Rows rows;
  int64_t left = span;  // the batches the current result may still hold
  auto round = std::make_unique<aheadRound>();
  base::Error query_err = conn->SendQuery(batchQuery(iteration));
  if (!query_err) {
    startRound(iteration, round.get());
    query_err = conn->ReceiveQuery(&rows);
  }
  for (int64_t i = iteration;;) {
    if (query_err) return fail(queryError(name, query_err));
    batchRead current;
    bool ended;
    if (base::Error err = readBatch(rows, plan, table, i, --left == 0, &current, &ended)) {
      return fail(err);
    }
    if (current.records == 0) return end(i);
    if (by_key) by_key = keyLiterals(plan, *conn, current.last_key, &after);
    const bool ahead = !round->readers.empty();
    if (!ahead && ended) query_err = conn->SendQuery(batchQuery(i + 1));
    if (base::Error err = finisher.add(i, std::move(current.part))) return err;
    ++i;
    if (!ended) continue;  // the result goes on with batch i
    if (ahead) {
      // The parts read ahead follow, in order (unrecorded ones are dropped
      // with the round).
      round->join();
      for (const auto& reader : round->readers) {
        if (reader->err) return fail(reader->err);
        if (reader->read.records == 0) return end(i);
        if (base::Error err = finisher.add(i, nullptr)) return err;
        if (by_key) by_key = keyLiterals(plan, *conn, reader->read.last_key, &after);
        ++i;
      }
      query_err = conn->SendQuery(batchQuery(i));
    }
    round = std::make_unique<aheadRound>();
    left = span;
    if (!query_err) {
      startRound(i, round.get());
      query_err = conn->ReceiveQuery(&rows);
    }
  }
}

}  // namespace database
