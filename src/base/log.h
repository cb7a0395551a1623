// The console log: one line per message on standard error,
//   2026/12/16 01:25:46 INFO message
// in local time. A message holding a line break simply continues on the next
// line. Safe to call from any number of threads; each message is written whole.
// A run also keeps its lines in a log file (StartLogFile), for the support
// ticket: a console's scroll-back is short.
//
// On a terminal a status line may be kept below the log (ShowStatus). While
// it is shown, every log line is written above it: the status line is
// erased, the log line written and the status line drawn again, in one write
// under the log's lock, so the two never mix. While none is shown the log
// writes exactly as it always does.
#ifndef EGRESS_BASE_LOG_H_
#define EGRESS_BASE_LOG_H_

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

void LogInfo(std::string_view message);
// Something the operator must act on, though the run goes on.
void LogWarn(std::string_view message);
void LogError(std::string_view message);

template <typename... Args>
void LogInfof(fmt::format_string<Args...> f, Args&&... args) {
  LogInfo(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogErrorf(fmt::format_string<Args...> f, Args&&... args) {
  LogError(fmt::format(f, std::forward<Args>(args)...));
}

// Also writes every later log line, as printed (without the status line), to
// the file |path| (UTF-8; created, or appended to when it exists), until the
// process ends. Returns why it cannot be opened; the log then goes on
// without a file. Call once, before other threads log.
Error StartLogFile(const std::string& path);
// The log file being written, "" when none.
std::string LogFilePath();
// Writes |message| as an INFO line to the log file alone, not to standard
// error: what support needs and the operator does not. Nothing happens while
// no log file is open.
void LogToFileOnly(std::string_view message);

// Draws |line| as the status line, replacing the one shown. |line| must fit
// on one row of the terminal (no line break, no wider than the terminal), or
// erasing it would leave rows behind.
void ShowStatus(std::string_view line);
// Erases the status line; later log lines are written plainly again. Does
// nothing when none is shown.
void ClearStatus();

// Collects what is logged while it lives, instead of writing it to standard
// error: for tests. Records are "LEVEL message" (no date). Not nestable.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // All records joined by "\n", for substring checks.
  std::string text() const;
};

}  // namespace base

#endif  // EGRESS_BASE_LOG_H_
