#include <windows.h>

#include "base/environment.h"
#include "base/wide.h"

namespace base {

// The process's own block, read wide: the C runtime's copies are made in
// the ANSI code page.
std::optional<std::string> GetEnvironment(const char* name) {
  const std::wstring wide_name = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer is short
  }
}

}  // namespace base
