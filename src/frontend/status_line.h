// The status line of an export on a terminal: one line below the log,
// redrawn a few times a second, e.g.
//   12/54 tables, 1,234,567 rows, 512.3 MiB, 8.2 MiB/s, about 4m10s left | kvt_printers: waiting
//   for the database for 12s
// and the one-line summary that ends the run.
//
// Implementation details: the events only update counters under mu_; a
// thread of its own (Start/Stop) turns them into the line and draws it
// through base::ShowStatus, so the log can write above it. The time left is
// the undone share of the planned work over the pace of the last minute,
// where a table's work is its data length (information_schema, asked once
// when the run is planned) and its share done is the rows exported over its
// estimated rows; so it is only as good as the server's estimates.
#ifndef EGRESS_FRONTEND_STATUS_LINE_H_
#define EGRESS_FRONTEND_STATUS_LINE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "source/table_sizes.h"

namespace frontend {

class StatusLine : public base::Progress {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the tables' estimated sizes; asked once, from RunPlanned.
  using SizeSource = std::function<base::Error(source::TableSizes*)>;

  static constexpr std::chrono::milliseconds kRedrawInterval{250};
  // A table waiting this long for the database gets a note.
  static constexpr std::chrono::seconds kDatabaseWaitNote{5};
  // A retry note stays this long after the last retry, unless a part of
  // its table is recorded first.
  static constexpr std::chrono::seconds kRetryNote{15};

  // |sizes| may be empty: then no time left is shown. |width| gives the
  // terminal's width in columns at each redraw; by default standard error's.
  explicit StatusLine(SizeSource sizes, std::function<int()> width = nullptr);
  // Stops the redrawing when Stop has not.
  ~StatusLine() override;
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Starts redrawing every kRedrawInterval on a thread of its own; the run's
  // time starts here. Until Stop, an interrupt or termination signal first
  // ends the status line's row, so that the shell's prompt starts on a row
  // of its own below the last status. Call once, on the main thread.
  void Start();
  // Stops redrawing and erases the line. The log then writes plainly again.
  void Stop();

  void RunPlanned(const std::vector<Table>& tables, int skipped) override;
  void TableStarted(const std::string& table) override;
  void PartRecorded(const std::string& table, int64_t part, int64_t rows, int64_t bytes) override;
  void PartKept(const std::string& table, int64_t part, int64_t bytes) override;
  void TableCompleted(const std::string& table) override;
  void TableWritten(const std::string& table) override;
  void DatabaseWait(const std::string& table, bool waiting) override;
  void UploadRetrying(const std::string& key, const std::string& reason, int attempt) override;

  // Takes a sample of the progress at |now| (for the rate and the time left)
  // and returns the line as it reads then, at most |width| - 1 columns (the
  // last column stays free so the terminal never wraps). What the redraw
  // thread draws; public for tests.
  std::string Tick(Clock::time_point now, int width);
  // "Exported 54 of 54 tables: 6,412,345 rows in 1,203 parts, 2.1 GiB in
  // 12m3s (2.9 MiB/s)", the time from Start to |now|; followed by "; 2
  // tables were written while they were exported (WARN above)" when any
  // was. A run that found parts in the bucket already (PartKept) says after
  // the rate "; 1.9 GiB kept, 12.0 MiB sent", and its line counts "1,190
  // parts kept, 13 sent" after the bytes.
  std::string Summary(Clock::time_point now) const;

 private:
  struct TableProgress {
    source::TableSize estimate;
    int64_t first_part = 0;
    int64_t rows = 0;
    int64_t most_rows_in_a_part = 0;
    bool completed = false;
    std::optional<Clock::time_point> waiting_since;
  };
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
    double done;  // share of the planned work, 0 to 1
  };
  struct Retry {
    std::string key;
    std::string table;  // "" when the key is not a table's part
    std::string reason;
    int attempt;
    Clock::time_point at;
  };

  // REQUIRES: mu_ is held.
  double DoneShare() const;
  std::string Note(Clock::time_point now) const;

  void Redraw();

  const SizeSource sizes_;
  const std::function<int()> width_;

  mutable std::mutex mu_;
  Clock::time_point start_;                      // GUARDED_BY(mu_)
  std::map<std::string, TableProgress> tables_;  // GUARDED_BY(mu_)
  bool sized_ = false;                           // GUARDED_BY(mu_): estimates known
  int planned_ = 0;                              // GUARDED_BY(mu_)
  int completed_ = 0;                            // GUARDED_BY(mu_)
  int written_ = 0;                              // GUARDED_BY(mu_)
  int64_t rows_ = 0;                             // GUARDED_BY(mu_)
  int64_t bytes_ = 0;                            // GUARDED_BY(mu_)
  int64_t parts_ = 0;                            // GUARDED_BY(mu_)
  int64_t kept_parts_ = 0;                       // GUARDED_BY(mu_): not sent
  int64_t kept_bytes_ = 0;                       // GUARDED_BY(mu_)
  std::deque<Sample> samples_;                   // GUARDED_BY(mu_): oldest first
  std::optional<Retry> retry_;                   // GUARDED_BY(mu_)

  std::mutex thread_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;     // GUARDED_BY(thread_mu_)
  bool planned_now_ = false;  // GUARDED_BY(thread_mu_) the plan came: redraw at once
  std::thread thread_;
};

}  // namespace frontend

#endif  // EGRESS_FRONTEND_STATUS_LINE_H_
