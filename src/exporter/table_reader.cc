#include "exporter/table_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "exporter/batch_plan.h"
#include "exporter/fragment.h"
#include "exporter/limits.h"
#include "exporter/part_recorder.h"
#include "exporter/value_forms.h"

namespace exporter {
namespace {

// A table cut into batches of at most this many rows (the catalogue gives
// them to the tables of blobs) reads its next batches on connections of their
// own while the current one is read, as many as the run's read-ahead streams
// allow, up to kAheadBatches. A server reading blobs mostly waits for their
// pages, so several streams read such a table several times as fast; for
// ordinary rows more streams only add work.
constexpr int64_t kReadAheadRows = 500;

// The rows a query reads for a table of larger batches (below).
constexpr int64_t kQueryRows = 100000;

// The first |n| values of the current row of |rows| (the key columns of a
// query over the key alone), copied.
std::vector<std::optional<std::string>> rowValues(const source::Rows& rows, size_t n) {
  std::vector<std::optional<std::string>> out(n);
  for (size_t k = 0; k < n; ++k) {
    if (auto value = rows.Get(k)) out[k].emplace(*value);
  }
  return out;
}

base::Error queryError(const std::string& table, const base::Error& err) {
  return base::Error::New(fmt::format("unable to determine limit/offset for table: {}, error: {}",
                                      table, err.message()));
}

// What the threads of one table share.
struct TableRun {
  TableRun(RunContext& r, const source::Tables& t)
      : run(r), table(t), stop(&r.stop), uploads(r.uploadsFor(stop)) {}

  RunContext& run;
  const source::Tables& table;
  base::StopSource stop;               // below the run's
  const cloud::UploadContext uploads;  // stopped by |stop|
  BatchPlan plan;
};

// One batch as read: its records, its fragment and the raw key of its last
// row.
struct BatchRead {
  int64_t records = 0;
  std::unique_ptr<Fragment> part;
  std::vector<std::optional<std::string>> last_key;
};

// Reads batch |i|, the next Limit rows of |rows|, into a fragment. The result
// is read to its end (and closed) when it ends within them or when |last|;
// |ended| tells whether it was. Errors are final.
base::Error readBatch(TableRun& t, source::Rows& rows, int64_t i, bool last, BatchRead* out,
                      bool* ended) {
  const std::string& name = t.table.Name;
  const source::Columns& columns = t.table.Columns;
  const BatchPlan& plan = t.plan;
  if (t.stop.stopped()) return t.stop.reason();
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
  const std::vector<source::Field> written_fields(rows.fields().begin(),
                                                  rows.fields().begin() + selected);
  const std::vector<ValueForm> forms = valueForms(written_fields, columns);
  const std::vector<size_t>& key_positions = plan.keyPositions();
  out->part = std::make_unique<Fragment>(name, i, t.uploads, &t.run.budget);
  out->last_key.assign(plan.key().size(), std::nullopt);
  CSVWriter writer(out->part->buffer(), out->part.get());
  *ended = true;
  for (;;) {
    if (out->records == t.table.Limit) {
      if (last) break;
      *ended = false;
      return base::Error();
    }
    if (!rows.Next()) break;
    if (base::Error err = writeRecord(rows, forms, columns.Name, &writer)) {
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

// One batch read ahead on a connection of its own, from the key |start|,
// and handed to the recorder into its reserved place as soon as it is read
// (or has failed), so that a finished fragment never holds budget while it
// waits for another. Errors are final.
struct ReadAhead {
  base::Error err;
  BatchRead read;

  void run(TableRun& t, PartRecorder& recorder, source::Conn& conn,
           const std::vector<std::string>& start, int64_t i) {
    read1(t, conn, start, i);
    const int64_t bytes = read.part ? read.part->bytes() : 0;
    recorder.fill(i, std::move(read.part), read.records, bytes, err);
  }

 private:
  void read1(TableRun& t, source::Conn& conn, const std::vector<std::string>& start, int64_t i) {
    if (t.stop.stopped()) {
      err = t.stop.reason();
      return;
    }
    base::StopCallback cancel(t.stop, [&conn] { conn.Cancel(); });
    source::Rows rows;
    if (base::Error e = conn.Query(t.plan.keysetQueryText(start), {}, &rows)) {
      err = queryError(t.table.Name, e);
      return;
    }
    bool ended;
    err = readBatch(t, rows, i, true, &read, &ended);
  }
};

// The batches read ahead while batch i is read: reader j reads batch i+1+j on
// the read-ahead lane. Its streams go back, and its readers are waited for,
// however the round ends.
struct AheadRound {
  explicit AheadRound(RunContext& r) : run(r) {}
  AheadRound(const AheadRound&) = delete;
  AheadRound& operator=(const AheadRound&) = delete;
  ~AheadRound() {
    join();
    for (; streams > 0; --streams) run.read_ahead_streams.Release();
  }
  void join() { running.Wait(); }

  RunContext& run;
  std::vector<std::unique_ptr<ReadAhead>> readers;
  base::TaskCounter running;
  int streams = 0;  // taken from the run's read-ahead streams
};

// The export of one table: its connections, its recorder and its round of
// batches read ahead, in the order they are torn down (last first).
class TableExport {
 public:
  TableExport(RunContext& run, const source::Tables& table)
      : running_(run), t_(run, table), recorder_(table.Name, run, t_.stop) {}

  base::Error run(int64_t iteration);
  // Stops the table's threads after its first failure, before the
  // destructor waits for them.
  base::Error stop(base::Error err) {
    t_.stop.Stop(err);
    return t_.stop.reason();
  }

 private:
  // The next batches' first keys come from one query over the key alone, so
  // that they follow one another.
  void startRound(int64_t i, AheadRound* round);
  base::Error batchQuery(int64_t i) {
    return conn_->SendQuery(by_key_ ? t_.plan.keysetQueryText(after_, span_)
                                    : t_.plan.queryText(i, span_));
  }
  base::Error receive(source::Rows* rows) {
    t_.run.progress.DatabaseWait(t_.table.Name, true);
    base::Error err = conn_->ReceiveQuery(rows);
    t_.run.progress.DatabaseWait(t_.table.Name, false);
    return err;
  }
  // A failure of the reading is returned once the parts before it are
  // recorded, unless one of those failed first.
  base::Error fail(base::Error err) {
    base::Error before = recorder_.wait();
    return before ? before : err;
  }
  // Records the table as exported up to the empty batch |i| and says so.
  base::Error end(int64_t i);

  RunContext::TableRunning running_;
  TableRun t_;
  // One connection serves every batch of the table; others may read ahead.
  std::unique_ptr<source::Conn> conn_;
  std::vector<std::unique_ptr<source::Conn>> ahead_conns_;
  std::optional<base::StopCallback> cancel_;  // shuts conn_ on a stop
  PartRecorder recorder_;
  std::unique_ptr<AheadRound> round_;
  // Read by key: |after_| holds the literals of the last key before the
  // next batch (none before the first). Should a key value have no literal,
  // the rest of the table is read by offset, which gives the same batches.
  bool by_key_ = false;
  std::vector<std::string> after_;
  int64_t span_ = 1;
};

base::Error TableExport::end(int64_t i) {
  if (base::Error before = recorder_.wait()) return before;
  const std::string& name = t_.table.Name;
  if (t_.stop.stopped()) return t_.stop.reason();
  if (base::Error err =
          t_.run.writes.Ended(name, by_key_ ? t_.plan.beyondQueryText(after_) : "", i)) {
    return err;
  }
  base::LogInfof("Completed upload of table: {}", name);
  t_.run.writes.CheckAtTheEnd(*conn_, name);
  t_.run.progress.TableCompleted(name);
  return base::Error();
}

void TableExport::startRound(int64_t i, AheadRound* round) {
  const source::Tables& table = t_.table;
  if (!by_key_ || table.Limit > kReadAheadRows || t_.stop.stopped()) return;
  base::Semaphore& streams = t_.run.read_ahead_streams;
  while (round->streams < kAheadBatches && streams.TryAcquire()) ++round->streams;
  while (static_cast<int>(ahead_conns_.size()) < round->streams) {
    std::unique_ptr<source::Conn> c;
    base::Error err = t_.run.db().Get(&c);
    if (!err) err = PrepareBatchSession(*c);
    if (err) break;
    ahead_conns_.push_back(std::move(c));
  }
  const int n = std::min(round->streams, static_cast<int>(ahead_conns_.size()));
  std::vector<std::vector<std::string>> starts;
  source::Rows keys;
  if (n > 0 && !ahead_conns_[0]->Query(t_.plan.boundsQueryText(after_, n), {}, &keys)) {
    for (int64_t row = 1; keys.Next(); ++row) {
      if (row % table.Limit != 0) continue;
      if (!t_.plan.keyLiterals(*ahead_conns_[0], rowValues(keys, t_.plan.key().size()),
                               &starts.emplace_back())) {
        starts.pop_back();
        break;
      }
    }
    // A failed lookup only means reading without help: the batch query
    // reports a server that went away.
    if (keys.Close()) starts.clear();
  } else if (n > 0) {
    ahead_conns_.erase(ahead_conns_.begin());
  }
  // Batch i and the ones read ahead take their places among the parts now,
  // in order.
  if (!starts.empty() && recorder_.reserve(i, 1 + static_cast<int>(starts.size()))) {
    starts.clear();
  }
  for (; round->streams > static_cast<int>(starts.size()); --round->streams) streams.Release();
  for (size_t j = 0; j < starts.size(); ++j) {
    round->readers.push_back(std::make_unique<ReadAhead>());
    round->running.Add();
    t_.run.lane(RunContext::kReadAheadLane)
        .Post([this, round, reader = round->readers.back().get(), c = ahead_conns_[j].get(),
               start = std::move(starts[j]), b = i + 1 + static_cast<int64_t>(j)] {
          reader->run(t_, recorder_, *c, start, b);
          round->running.Done();
        });
  }
}

base::Error TableExport::run(int64_t iteration) {
  const source::Tables& table = t_.table;
  const std::string& name = table.Name;
  t_.run.progress.TableStarted(name);
  if (base::Error err = BatchPlan::make(t_.run.db(), table, &t_.plan)) {
    return queryError(name, err);
  }
  if (base::Error err = t_.run.db().Get(&conn_)) return queryError(name, err);
  cancel_.emplace(t_.stop, [c = conn_.get()] { c->Cancel(); });
  int64_t began = 0;
  if (base::Error err = PrepareBatchSession(*conn_, &began)) return queryError(name, err);
  t_.run.writes.Began(name, iteration, began);
  by_key_ = t_.plan.byKey();
  if (by_key_ && iteration > 0) {
    source::Rows rows;
    if (base::Error err = conn_->Query(t_.plan.boundQueryText(iteration), {}, &rows)) {
      return queryError(name, err);
    }
    const bool found = rows.Next();
    const auto last_key = rowValues(rows, t_.plan.key().size());
    if (base::Error err = rows.Close()) return queryError(name, err);
    // No row: the table ends before batch i, which the offset query tells.
    by_key_ = found && t_.plan.keyLiterals(*conn_, last_key, &after_);
  }
  // A table of larger batches reads several per query, about kQueryRows
  // rows: they arrive in order and are cut into batches as they come, the
  // same batches as one query each, with fewer queries for the server to
  // run and to wait for.
  span_ = table.Limit > kReadAheadRows && table.Limit < kQueryRows ? kQueryRows / table.Limit : 1;
  // The next query goes out as soon as the last batch of a result has been
  // read (unless the batch after it was read ahead), and its answer is
  // awaited only once that batch's part is handed over, so that the server
  // works on it meanwhile.
  source::Rows rows;
  int64_t left = span_;  // the batches the current result may still hold
  round_ = std::make_unique<AheadRound>(t_.run);
  base::Error query_err = batchQuery(iteration);
  if (!query_err) {
    startRound(iteration, round_.get());
    query_err = receive(&rows);
  }
  for (int64_t i = iteration;;) {
    if (query_err) return fail(queryError(name, query_err));
    BatchRead current;
    bool ended;
    if (base::Error err = readBatch(t_, rows, i, --left == 0, &current, &ended)) {
      return fail(err);
    }
    if (current.records == 0) return end(i);
    if (by_key_) by_key_ = t_.plan.keyLiterals(*conn_, current.last_key, &after_);
    const bool ahead = !round_->readers.empty();
    if (!ahead && ended) query_err = batchQuery(i + 1);
    const int64_t bytes = current.part->bytes();
    if (ahead) {
      recorder_.fill(i, std::move(current.part), current.records, bytes);  // its place is kept
    } else if (base::Error err =
                   recorder_.add(i, std::move(current.part), current.records, bytes)) {
      return err;
    }
    ++i;
    if (!ended) continue;  // the result goes on with batch i
    if (ahead) {
      // The batches read ahead follow, in order; their parts are with the
      // recorder already.
      round_->join();
      for (const auto& reader : round_->readers) {
        if (reader->err) return fail(reader->err);
        if (reader->read.records == 0) return end(i);
        if (by_key_) by_key_ = t_.plan.keyLiterals(*conn_, reader->read.last_key, &after_);
        ++i;
      }
      query_err = batchQuery(i);
    }
    round_ = std::make_unique<AheadRound>(t_.run);
    left = span_;
    if (!query_err) {
      startRound(i, round_.get());
      query_err = receive(&rows);
    }
  }
}

}  // namespace

base::Error extractWithResume(RunContext& run, const source::Tables& table, int64_t iteration) {
  for (;;) {
    base::Error err;
    {
      TableExport e(run, table);
      err = e.run(iteration);
      if (err) err = e.stop(err);
    }
    // A part read through to be compared with the bucket's object, and found
    // to differ, is read again and sent: the table goes on from its last
    // recorded part, as a resumed table would. That part is compared no
    // more, so each part causes this at most once.
    if (!err.Is(cloud::ErrPartChanged) || run.stop.stopped()) return err;
    bool completed = false;
    if (run.state.load(table.Name, &iteration, &completed)) return err;
  }
}

}  // namespace exporter
