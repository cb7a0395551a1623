// The batches of one table: the queries that read them, in the order of the
// table's ordering key when it has one.
#ifndef EGRESS_EXPORTER_BATCH_PLAN_H_
#define EGRESS_EXPORTER_BATCH_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "source/catalogue.h"
#include "source/pool.h"

namespace exporter {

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
// columns and not written. The table's columns are selected by name, a FLOAT
// column widened to DOUBLE so that the server sends every digit of it.
class BatchPlan {
 public:
  // Looks up the ordering key of |table| and the data types of its columns.
  static base::Error make(source::Pool& db, const source::Tables& table, BatchPlan* out);
  // A plan over the given key columns (empty: no order), read by offset.
  BatchPlan(const source::Tables& table, std::vector<std::string> key);
  // Read by key when every key column's data type has a literal form.
  BatchPlan(const source::Tables& table, std::vector<std::string> key,
            const std::vector<std::string>& keyTypes);
  BatchPlan() = default;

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

  // Whether a row lies beyond the key whose literals are |after| (any row
  // when empty): select 1 from `NAME` [where ...] limit 1
  std::string beyondQueryText(const std::vector<std::string>& after) const;

  const std::vector<std::string>& key() const { return key_; }
  bool byKey() const { return by_key_; }
  // The number of columns of a batch's result, and where in it the raw value
  // of each key column is.
  size_t resultColumns() const { return result_columns_; }
  const std::vector<size_t>& keyPositions() const { return key_positions_; }
  // The literal of |value| for key column |k|, escaped for |conn|; false when
  // the value has none (not a number of the column's type).
  bool keyLiteral(source::Conn& conn, size_t k, std::string_view value, std::string* out) const;
  // The literals of the raw key values |raw| (one per key column, as read);
  // false when one has none (or is NULL).
  bool keyLiterals(source::Conn& conn, const std::vector<std::optional<std::string>>& raw,
                   std::vector<std::string>* out) const;

 private:
  enum class LiteralForm : uint8_t { kNone, kInteger, kDecimal, kText, kBytes };
  static LiteralForm LiteralFormOf(std::string_view dataType);
  // " where ..." selecting the rows after the key |after|; "" when empty.
  std::string afterKey(const std::vector<std::string>& after) const;

  std::string name_;      // quoted
  std::string prefix_;    // select LIST[, keys] from `NAME`
  std::string key_list_;  // "`K1`, `K2`"
  std::string order_;     // " order by `K1`, `K2`" or ""
  int64_t limit_ = 0;
  std::vector<std::string> key_;
  std::vector<std::string> quoted_key_;
  std::vector<LiteralForm> forms_;
  bool by_key_ = false;
  size_t result_columns_ = 0;
  std::vector<size_t> key_positions_;
};

// The session's sql_mode for the plan's queries, as an assignment for SET
// SESSION: the server's own mode without NO_ZERO_DATE and NO_ZERO_IN_DATE
// (and TRADITIONAL, which would bring them back; its other modes are listed
// on their own). A table loaded under a laxer mode may hold dates such as
// "0000-00-00" or "2024-00-15", and MySQL 8's default mode refuses such a
// key literal in a comparison (error 1525), which would fail the table at its
// first batch after one ending on such a date.
inline constexpr std::string_view kKeySQLMode =
    "sql_mode = trim(both ',' from replace(replace(replace(concat(',', @@sql_mode, ','), "
    "',NO_ZERO_IN_DATE,', ','), ',NO_ZERO_DATE,', ','), ',TRADITIONAL,', ','))";

// Readies a connection for a plan's queries, as every connection that runs
// them is readied: net_write_timeout raised, as the server drops a client
// that reads no row for that long and a worker waiting for fragment budget
// reads none; kKeySQLMode; fresh statistics (source/write_time.h), for the
// table's write time at its end. With |server_now|, the same round trip
// reads the server's clock (whole seconds since 1970) before the settings.
base::Error PrepareBatchSession(source::Conn& conn, int64_t* server_now = nullptr);

// The columns of the table's primary key, else of its first unique index (by
// number of columns, then name) whose columns are all NOT NULL and none an
// expression; empty when there is none. |types| (when given) receives the
// data type of each key column.
base::Error orderingKey(source::Pool& db, std::string_view table, std::vector<std::string>* key,
                        std::vector<std::string>* types = nullptr);

}  // namespace exporter

#endif  // EGRESS_EXPORTER_BATCH_PLAN_H_
