// Row extraction: the rows of one table, read in batches, each batch written
// as one CSV fragment and uploaded as one numbered part of the table, the
// table's progress recorded in the resume state file after every part. A
// batch's connection has net_write_timeout raised, since a worker waiting for
// fragment budget reads its result slowly.
//
// A table worker runs extractWithResume on its own table; up to 50 run at
// once. Within one call, the parts are completed and recorded on threads of
// their own behind the reading, and the batches of a blob table are read on
// up to three more connections; everything built here belongs to that call,
// and the Tables record is only read.
#ifndef EGRESS_EXPORT_EXTRACT_H_
#define EGRESS_EXPORT_EXTRACT_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/upload.h"
#include "export/csv.h"
#include "source/pool.h"
#include "source/catalogue.h"

namespace database {

// The text written for one non-NULL value of a column whose data type (as the
// catalogue holds it) is |dataType|: for exactly "time", "datetime" and
// "timestamp" every "1970-01-01 00:00:00" becomes "1970-01-01 00:00:01"
// (the importer takes the zero epoch for a missing value); anything else is
// written unchanged.
std::string formatDataType(std::string_view dataType, std::string_view data);

// How the rows of one table are cut into batches. Batch i holds the rows that
// the query skipping i × Limit rows and taking Limit would give. Without an
// order a server may return the rows of two queries in different orders, so
// that batches overlap or miss rows; the batches are therefore taken in the
// order of the table's primary key, else of a unique index whose columns are
// all NOT NULL. A table with neither (a view, say) is read in the order the
// server returns its rows, by offset.
//
// Skipping by offset makes the server read every earlier row again, so a
// keyed table is read by key instead: batch i+1 is the Limit rows after the
// last key of batch i, which are the same rows. That needs each key value
// written back as a literal the server compares under the column's own type
// and collation: integers and decimals as numbers, text, dates and times as
// escaped string literals, binary strings as hex literals. A key with a
// column of any other type (float, enum, bit, timestamp, ...) is read by
// offset. A key column that is not exported is selected after the table's
// columns and not written.
class batchPlan {
 public:
  // Looks up the ordering key of |table| and the data types of its columns.
  static base::Error make(Pool& db, const Tables& table, batchPlan* out);
  // A plan over the given key columns (empty: no order), read by offset.
  batchPlan(const Tables& table, std::vector<std::string> key);
  // Read by key when every key column's data type has a literal form.
  batchPlan(const Tables& table, std::vector<std::string> key,
            const std::vector<std::string>& keyTypes);
  batchPlan() = default;

  // select LIST from `NAME` [order by `K1`, `K2`] limit LIMIT offset i×LIMIT
  // (LIST followed by the unexported key columns when read by key). With
  // |batches| > 1 the limit is LIMIT×batches: batches i, i+1, ... in one
  // result.
  std::string queryText(int64_t iteration, int64_t batches = 1) const;
  // The batch after the key whose literals are |after| (the first batch when
  // empty): select LIST[, keys] from `NAME` where (`K1` > v1 or (`K1` =
  // v1 and `K2` > v2)) order by `K1`, `K2` limit LIMIT (LIMIT×batches for
  // that many batches in one result)
  std::string keysetQueryText(const std::vector<std::string>& after, int64_t batches = 1) const;
  // The key of the last row before batch |iteration| > 0:
  // select `K1`, `K2` from `NAME` order by `K1`, `K2` limit 1 offset i×LIMIT−1
  std::string boundQueryText(int64_t iteration) const;
  // The keys of the |batches| batches after the key whose literals are
  // |after| (from the first batch when empty), so that every LIMIT-th ends a
  // batch: select `K1`, `K2` from `NAME` [where ...] order by `K1`, `K2`
  // limit LIMIT×batches
  std::string boundsQueryText(const std::vector<std::string>& after, int batches) const;

  const std::vector<std::string>& key() const { return key_; }
  bool byKey() const { return by_key_; }
  // The number of columns of a batch's result, and where in it the raw value
  // of each key column is.
  size_t resultColumns() const { return result_columns_; }
  const std::vector<size_t>& keyPositions() const { return key_positions_; }
  // The literal of |value| for key column |k|, escaped for |conn|; false when
  // the value has none (not a number of the column's type).
  bool keyLiteral(Conn& conn, size_t k, std::string_view value, std::string* out) const;

 private:
  enum class literalForm : uint8_t { kNone, kInteger, kDecimal, kText, kBytes };
  static literalForm literalFormOf(std::string_view dataType);
  // " where ..." selecting the rows after the key |after|; "" when empty.
  std::string afterKey(const std::vector<std::string>& after) const;

  std::string name_;      // quoted
  std::string prefix_;    // select LIST[, keys] from `NAME`
  std::string key_list_;  // "`K1`, `K2`"
  std::string order_;     // " order by `K1`, `K2`" or ""
  int64_t limit_ = 0;
  std::vector<std::string> key_;
  std::vector<std::string> quoted_key_;
  std::vector<literalForm> forms_;
  bool by_key_ = false;
  size_t result_columns_ = 0;
  std::vector<size_t> key_positions_;
};

// The columns of the table's primary key, else of its first unique index (by
// number of columns, then name) whose columns are all NOT NULL and none an
// expression; empty when there is none. |types| (when given) receives the
// data type of each key column.
base::Error orderingKey(Pool& db, std::string_view table, std::vector<std::string>* key,
                        std::vector<std::string>* types = nullptr);

// The bytes that fragments may hold at once across all table workers: the
// text not yet sent and the pieces being sent. A fragment that needs more
// waits until others release some, so that its query is read more slowly,
// but never fails for it: whenever the budget is spent, one holder at a time
// may go beyond it until it holds nothing again, and that one always advances
// (its own pieces and its query never wait for another fragment).
class fragmentBudget {
 public:
  struct holder {
    int64_t held = 0;  // GUARDED_BY(the budget's lock)
  };

  explicit fragmentBudget(int64_t capacity) : capacity_(capacity) {}

  // Adds |n| bytes to |h|, waiting while the budget is spent.
  void acquire(holder* h, int64_t n);
  void release(holder* h, int64_t n);
  int64_t used() const;
  // For tests; call while nothing is held.
  void setCapacity(int64_t capacity);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t capacity_;                // GUARDED_BY(mu_)
  int64_t used_ = 0;                // GUARDED_BY(mu_)
  const holder* beyond_ = nullptr;  // GUARDED_BY(mu_) the holder allowed past the capacity
};

// The budget of every fragment of the process: 128 MiB.
fragmentBudget& fragmentMemory();

// Where a batch's CSV text goes. Up to kPieceSize bytes it is held in memory
// and uploaded whole as part |part| of the table (client::Upload). Past that
// it becomes a multipart upload (client::PartStream) whose pieces of
// kPieceSize (larger after the first 1000) leave while the batch is still
// being read, and the rest goes as the last piece at commit. Either way the
// object exists, and the ledger records it, only once commit succeeds. The
// text held and the pieces being sent count against |budget|; a fragment
// dropped before its commit succeeds aborts its upload.
class fragment {
 public:
  static constexpr int64_t kPieceSize = 5 << 20;

  fragment(std::string_view table, int64_t part, fragmentBudget* budget = &fragmentMemory());
  ~fragment();
  fragment(const fragment&) = delete;
  fragment& operator=(const fragment&) = delete;

  std::string* buffer() { return &text_; }
  // To be called after each record: accounts for the text written, waiting
  // for budget when it is spent, and sends the full pieces ahead. "unable to
  // upload table %s: %s" once the upload has failed.
  base::Error written() {
    if (text_.size() <= check_at_) return base::Error();
    return advance();
  }
  // Uploads the text, or ends the multipart upload; "unable to upload table
  // %s: %s" on failure.
  base::Error commit();

 private:
  // Budget is taken in steps of this size.
  static constexpr int64_t kStep = 256 << 10;

  base::Error advance();
  int64_t pieceSize() const;
  base::Error uploadError(const base::Error& cause) const;

  std::string table_;
  int64_t part_;
  fragmentBudget* budget_;
  fragmentBudget::holder holder_;
  std::string text_;
  int64_t reserved_ = 0;  // budget held for text_, at least its size
  size_t check_at_ = 0;   // written() does nothing while the text is no longer
  int64_t pieces_ = 0;    // sent ahead
  std::unique_ptr<client::PartStream> stream_;  // destroyed before holder_
};

// How the values of one result column are turned into field text.
using valueForm = columnForm;

// The form of each column of a batch's result, from its field metadata (the
// server's integer and floating-point types) and the catalogue's types (time
// values; binary values, which are selected raw and written as UUID or base64
// text).
std::vector<valueForm> valueForms(const std::vector<Field>& fields, const Columns& columns);

// Writes the current row of |rows| as one record: NULL as the field NULL,
// other values in the form of their column. Fails on a numeric value that is
// not a number of its type (the cause names the column).
base::Error writeRecord(const Rows& rows, const std::vector<valueForm>& forms,
                        const std::vector<std::string>& names, CSVWriter* writer,
                        std::string* scratch);

// Exports |table| from batch |iteration| on (0 for a table without recorded
// progress): each non-empty batch is uploaded as part i and recorded as
// (i, not completed), in order (several parts completed together may share
// one write of the state file, which then holds the last of them); the first
// empty batch n records (n, completed). No error when the table has been
// exported to its end.
base::Error extractWithResume(Pool& db, const Tables& table, int64_t iteration);

}  // namespace database

#endif  // EGRESS_EXPORT_EXTRACT_H_
