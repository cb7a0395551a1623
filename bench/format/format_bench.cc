// The row formatting path: values as the server sends them (text, NULL
// absent) turned into CSV bytes, one batch of rows at a time, on one thread.
// Reports the CSV produced per second (csv_MBps, decimal megabytes) next to
// Google Benchmark's own bytes_per_second (binary MiB).
//
// Each row goes through CSVWriter::Record, the extractor's per-record path
// (NULL is the field NULL, integers and floats are re-printed, time values get
// the zero-epoch shift, binary values become base64 or UUID text, everything
// else is written as it is), driven from
// plain values instead of a live result, which needs a server.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/csv.h"

namespace {

using Form = exporter::ValueForm;

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct Table {
  std::vector<Form> forms;
  std::vector<Row> rows;
};

bool writeRecord(const Row& row, const std::vector<Form>& forms, exporter::CSVWriter* writer) {
  size_t bad_column;
  return writer->Record(
      forms,
      [&row](size_t j) { return row[j] ? std::optional<std::string_view>(*row[j]) : std::nullopt; },
      &bad_column);
}

// A small deterministic generator, so that every run formats the same bytes.
struct Rand {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

std::string DateTime(uint64_t seconds, bool micros, Rand& r) {
  // 2023-01-01 plus |seconds|, well inside one year.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint64_t day = (seconds / 86400) % 365, rest = seconds % 86400;
  int month = 0;
  while (day >= static_cast<uint64_t>(kDays[month])) day -= kDays[month++];
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "2023-%02d-%02d %02d:%02d:%02d", month + 1,
                        static_cast<int>(day) + 1, static_cast<int>(rest / 3600),
                        static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (micros) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(r.Below(1000000)));
    out += buf;
  }
  return out;
}

// kvt_print_jobs: bigint, ints, a document name (now and then NULL or with a
// comma), a datetime and a decimal: the shape of the largest table.
Table PrintJobs(int n) {
  Table t;
  t.forms = {Form::kSigned, Form::kSigned, Form::kSigned, Form::kBytes,
             Form::kSigned, Form::kSigned, Form::kTime,   Form::kBytes};
  Rand r;
  for (int i = 1; i <= n; ++i) {
    Row row;
    row.emplace_back(std::to_string(1000000 + i));
    row.emplace_back(std::to_string(1 + r.Below(5000)));
    row.emplace_back(std::to_string(1 + r.Below(20000)));
    if (i % 13 == 0) {
      row.emplace_back(std::nullopt);
    } else if (i % 17 == 0) {
      row.emplace_back("Invoice " + std::to_string(r.Below(100000)) + ", copy.pdf");
    } else {
      row.emplace_back("Quarterly report " + std::to_string(r.Below(977)) + ".pdf");
    }
    row.emplace_back(std::to_string(1 + r.Below(40)));
    row.emplace_back(std::to_string(r.Below(2)));
    row.emplace_back(DateTime(i * 7ull, false, r));
    uint64_t cost = r.Below(40000);
    row.emplace_back(std::to_string(cost / 1000) + "." +
                     std::to_string(1000 + cost % 1000).substr(1));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// kvt_printers: the 1000-row-batch table; unsigned bigint, float, double,
// datetime(6), a nullable timestamp, a location that sometimes needs quotes.
Table Printers(int n) {
  Table t;
  t.forms = {Form::kSigned, Form::kSigned,   Form::kBytes,   Form::kBytes,
             Form::kBytes,  Form::kUnsigned, Form::kFloat32, Form::kFloat64,
             Form::kTime,   Form::kTime,     Form::kSigned};
  Rand r;
  for (int i = 1; i <= n; ++i) {
    Row row;
    row.emplace_back(std::to_string(i));
    row.emplace_back(std::to_string(1 + r.Below(3)));
    row.emplace_back("PRN-" + std::to_string(i));
    row.emplace_back(i % 7 == 0 ? " Floor " + std::to_string(i % 5) + ", east"
                                : "Floor " + std::to_string(i % 5));
    std::string serial = std::to_string(i);
    row.emplace_back(std::string(20 - serial.size(), '0') + serial);
    row.emplace_back(std::to_string(r.Next() >> 24));
    // The server's text of a float and a double.
    row.emplace_back(std::to_string(r.Below(100)) + "." + std::to_string(r.Below(10)));
    row.emplace_back("0." + std::to_string(100000000000000ull + r.Below(899999999999999ull)));
    row.emplace_back(DateTime(i * 60ull, true, r));
    if (i % 11 == 0) {
      row.emplace_back(std::nullopt);
    } else {
      row.emplace_back(DateTime(i * 31ull, false, r));
    }
    row.emplace_back(std::to_string(i % 2));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// kvt_driver_package_fragments: ints and a 32 KiB blob, selected as it is
// stored and written as base64.
Table Fragments(int n) {
  Table t;
  t.forms = {Form::kSigned, Form::kSigned, Form::kSigned, Form::kBase64};
  Rand r;
  for (int i = 1; i <= n; ++i) {
    std::string data(32768, '\0');
    for (char& c : data) c = static_cast<char>(r.Below(256));
    Row row{std::to_string(i), std::to_string(1 + i / 100), std::to_string(i % 100), data};
    t.rows.push_back(std::move(row));
  }
  return t;
}

// kvt_users-like rows: a UUID key selected as its 16 bytes, ints, text.
Table Users(int n) {
  Table t;
  t.forms = {Form::kUUID, Form::kSigned, Form::kBytes, Form::kBytes};
  Rand r;
  for (int i = 1; i <= n; ++i) {
    std::string uuid(16, '\0');
    for (char& c : uuid) c = static_cast<char>(r.Below(256));
    Row row{uuid, std::to_string(i), "user" + std::to_string(i) + "@example.com",
            "User number " + std::to_string(i)};
    t.rows.push_back(std::move(row));
  }
  return t;
}

// kvt_account_settings-like text: free text with commas, quotes, line breaks.
Table Settings(int n) {
  Table t;
  t.forms = {Form::kSigned, Form::kSigned, Form::kBytes, Form::kBytes};
  Rand r;
  for (int i = 1; i <= n; ++i) {
    Row row;
    row.emplace_back(std::to_string(i));
    row.emplace_back(std::to_string(1 + r.Below(50)));
    row.emplace_back("setting_" + std::to_string(i % 200));
    switch (i % 4) {
      case 0:
        row.emplace_back("{\"theme\": \"dark\", \"size\": " + std::to_string(i) + "}");
        break;
      case 1:
        row.emplace_back("Welcome,\nplease print responsibly (" + std::to_string(i) + ")");
        break;
      case 2:
        row.emplace_back(std::string(200, 'x'));
        break;
      default:
        row.emplace_back(std::nullopt);
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

void Format(benchmark::State& state, const Table& table) {
  std::string out;
  int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    exporter::CSVWriter writer(&out);
    for (const Row& row : table.rows) {
      if (!writeRecord(row, table.forms, &writer)) {
        state.SkipWithError("a value was not a number of its type");
        return;
      }
    }
    benchmark::DoNotOptimize(out.data());
    bytes += static_cast<int64_t>(out.size());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(table.rows.size()));
  state.counters["csv_MBps"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["row_bytes"] =
      static_cast<double>(out.size()) / static_cast<double>(table.rows.size());
}

void BM_PrintJobs(benchmark::State& state) {
  static const Table table = PrintJobs(10000);
  Format(state, table);
}
void BM_Printers(benchmark::State& state) {
  static const Table table = Printers(1000);  // one batch
  Format(state, table);
}
void BM_Fragments(benchmark::State& state) {
  static const Table table = Fragments(100);
  Format(state, table);
}
void BM_Users(benchmark::State& state) {
  static const Table table = Users(10000);
  Format(state, table);
}
void BM_Settings(benchmark::State& state) {
  static const Table table = Settings(1000);
  Format(state, table);
}

// The benchmark dataset's mix by rows: five print-job rows per printer row,
// one fragment row per 160 print-job rows (bench/dataset.sh).
void BM_DatasetMix(benchmark::State& state) {
  static const Table jobs = PrintJobs(8000), printers = Printers(1600), fragments = Fragments(50);
  const Table* parts[] = {&jobs, &printers, &fragments};
  std::string out;
  int64_t bytes = 0, rows = 0;
  for (auto _ : state) {
    out.clear();
    for (const Table* t : parts) {
      exporter::CSVWriter writer(&out);
      for (const Row& row : t->rows) writeRecord(row, t->forms, &writer);
      rows += static_cast<int64_t>(t->rows.size());
    }
    benchmark::DoNotOptimize(out.data());
    bytes += static_cast<int64_t>(out.size());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(rows);
  state.counters["csv_MBps"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PrintJobs);
BENCHMARK(BM_Printers);
BENCHMARK(BM_Fragments);
BENCHMARK(BM_Users);
BENCHMARK(BM_Settings);
BENCHMARK(BM_DatasetMix);

}  // namespace

BENCHMARK_MAIN();
