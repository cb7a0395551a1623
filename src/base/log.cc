#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex log_mu;
// Guarded by log_mu. Non-null while a LogCapture lives.
std::vector<std::string>* captured = nullptr;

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
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogInfo(std::string_view message) { Write("INFO", message); }
void LogError(std::string_view message) { Write("ERROR", message); }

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
