#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/wide.h"
#include "environment.h"

namespace testing_support {

// Both copies: the C runtime's, which std::getenv reads, and the process's
// own block, which base::GetEnvironment and child processes read. |value|
// may be what std::getenv returned, which the C runtime's change frees: it
// is copied first.
void SetVariable(const char* name, const char* value) {
  const std::string copy = value;
  _putenv_s(name, copy.c_str());
  SetEnvironmentVariableW(base::Widen(name).c_str(), base::Widen(copy).c_str());
}

void UnsetVariable(const char* name) {
  _putenv_s(name, "");
  SetEnvironmentVariableW(base::Widen(name).c_str(), nullptr);
}

std::string MakeTempDir(const std::string& prefix) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0) return "";
  const std::string base = base::Narrow(std::wstring_view(temp, n)) + prefix + "-";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string path = base + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(GetTickCount64() + attempt);
    if (CreateDirectoryW(base::Widen(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

}  // namespace testing_support
