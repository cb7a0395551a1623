#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex log_mu;
// Guarded by log_mu. Non-null while a LogCapture lives.
std::vector<std::string>* captured = nullptr;
// Guarded by log_mu. The status line on screen, when |status_shown|.
std::string status;
bool status_shown = false;

// Carriage return, then erase to the end of the row: the status line's row
// becomes empty and the cursor stays at its start.
constexpr std::string_view kEraseRow = "\r\x1b[K";

void WriteRaw(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Write(std::string_view level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}\n",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min, local.tm_sec, level, message);
  std::lock_guard<std::mutex> lock(log_mu);
  if (captured) {
    captured->push_back(fmt::format("{} {}", level, message));
    return;
  }
  if (status_shown) line = std::string(kEraseRow) + line + status;
  WriteRaw(line);
}

}  // namespace

void LogInfo(std::string_view message) { Write("INFO", message); }
void LogError(std::string_view message) { Write("ERROR", message); }

void ShowStatus(std::string_view line) {
  std::lock_guard<std::mutex> lock(log_mu);
  status.assign(line);
  status_shown = true;
  WriteRaw(std::string(kEraseRow) + status);
}

void ClearStatus() {
  std::lock_guard<std::mutex> lock(log_mu);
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
