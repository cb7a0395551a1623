/*
 * Writes timestamped log lines to stderr and, once StartLogFile has succeeded, to a file as well.
 * A status line can sit at the bottom of the terminal: Write erases it, prints the message and
 * draws it again below. While a LogCapture lives, messages go to its list instead of both outputs.
 * One mutex covers all this state and the writing, so lines from different threads don't mix.
 */
#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/local_time.h"
#include "base/paths.h"

namespace base {
namespace {

std::mutex log_mu;
// Guarded by log_mu. Non-null while a LogCapture lives.
std::vector<std::string>* captured = nullptr;
// Guarded by log_mu. The status line on screen, when |status_shown|.
std::string status;
bool status_shown = false;
// Guarded by log_mu. The log file, when one is open.
std::ofstream* file = nullptr;
// Guarded by log_mu. Empty until a log file has been opened.
std::string file_path;

// Carriage return, then erase to the end of the row: the status line's row
// becomes empty and the cursor stays at its start.
constexpr std::string_view kEraseRow = "\r\x1b[K";

void WriteRaw(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string Line(std::string_view level, std::string_view message) {
  const std::tm local = LocalTime(std::time(nullptr));
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     level, message);
}

// REQUIRES: log_mu is held.
void WriteFile(std::string_view line) {
  file->write(line.data(), static_cast<std::streamsize>(line.size()));
  file->flush();
}

void Write(std::string_view level, std::string_view message) {
  std::string line = Line(level, message);
  std::lock_guard<std::mutex> lock(log_mu);
  if (captured) {
    // Kept without the time, so that tests can compare whole lines.
    captured->push_back(fmt::format("{} {}", level, message));
    return;
  }
  if (file) WriteFile(line);
  // Done after the file write, which keeps the escape codes and the status out of the log file.
  if (status_shown) line = std::string(kEraseRow) + line + status;
  WriteRaw(line);
}

}  // namespace

void LogInfo(std::string_view message) { Write("INFO", message); }
void LogWarn(std::string_view message) { Write("WARN", message); }
void LogError(std::string_view message) { Write("ERROR", message); }

Error StartLogFile(const std::string& path) {
  // Cleared first because opening a stream needn't set errno; a value left by an earlier call
  // would be reported as the reason.
  errno = 0;
  auto f = std::make_unique<std::ofstream>(PathFromUTF8(path), std::ios::binary | std::ios::app);
  if (!f->is_open()) {
    return Error::New(
        fmt::format("cannot create {}: {}", path, errno ? std::strerror(errno) : "unknown error"));
  }
  std::lock_guard<std::mutex> lock(log_mu);
  // Reached only once the new file is open, so a failed call leaves the previous log in use.
  delete file;
  file = f.release();
  file_path = path;
  return Error();
}

std::string LogFilePath() {
  std::lock_guard<std::mutex> lock(log_mu);
  return file_path;
}

void LogToFileOnly(std::string_view message) {
  const std::string line = Line("INFO", message);
  std::lock_guard<std::mutex> lock(log_mu);
  if (captured) {
    captured->push_back(fmt::format("INFO {}", message));
  } else if (file) {
    WriteFile(line);
  }
}

void ShowStatus(std::string_view line) {
  std::lock_guard<std::mutex> lock(log_mu);
  status.assign(line);
  status_shown = true;
  // Erasing first removes the tail of a longer previous status.
  WriteRaw(std::string(kEraseRow) + status);
}

void ClearStatus() {
  std::lock_guard<std::mutex> lock(log_mu);
  // Keeps the escape code out of stderr when no status was drawn.
  if (!status_shown) return;
  status_shown = false;
  status.clear();
  WriteRaw(kEraseRow);
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(log_mu);
  captured = new std::vector<std::string>();
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(log_mu);
  delete captured;
  captured = nullptr;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(log_mu);
  // Copied while the lock is held, as other threads may still be appending.
  return *captured;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace base
