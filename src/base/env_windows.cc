// The Env of Windows. Paths arrive in UTF-8 and go to the wide functions of
// Windows, so names outside the ANSI code page (C:\Users\Zoë) work.
#include <fmt/format.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/stop.h"
#include "base/wide.h"

namespace base {
namespace {

// How long a replace of the state file is tried again while another process
// (a virus scanner, a backup agent, an editor) holds the file open, and how
// often.
constexpr std::chrono::seconds kReplaceRetryFor{5};
constexpr std::chrono::milliseconds kReplaceRetryEvery{50};

Error WindowsError(std::string_view op, const std::string& path, DWORD code) {
  return Error::New(fmt::format("{} {}: {}", op, path, WindowsErrorText(code)));
}

bool HeldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

class WindowsEnv : public SystemClockEnv {
 public:
  Error ReadFile(const std::string& path, std::string* contents, bool* exists) override {
    contents->clear();
    if (exists) *exists = true;
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (exists && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
        *exists = false;
      }
      return WindowsError("open", path, code);
    }
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        DWORD code = GetLastError();
        CloseHandle(h);
        return WindowsError("read", path, code);
      }
      if (n == 0) break;
      contents->append(buf, n);
    }
    CloseHandle(h);
    return Error();
  }

  // |mode| has no Windows counterpart: the file gets the folder's
  // permissions, as any file created there.
  Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t) override {
    static std::atomic<unsigned> counter{0};
    const std::string tmp = fmt::format("{}.{}.{}.tmp", path, GetCurrentProcessId(), counter++);
    const std::wstring wide_tmp = Widen(tmp);
    HANDLE h = CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return WindowsError("open", tmp, GetLastError());
    auto fail = [&](std::string_view op, DWORD code) {
      CloseHandle(h);
      DeleteFileW(wide_tmp.c_str());
      return WindowsError(op, tmp, code);
    };
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1 << 30));
      DWORD n = 0;
      if (!WriteFile(h, p, chunk, &n, nullptr)) return fail("write", GetLastError());
      p += n;
      left -= n;
    }
    if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
    CloseHandle(h);

    const std::wstring wide_path = Widen(path);
    const auto give_up = MonotonicNow() + kReplaceRetryFor;
    for (;;) {
      if (MoveFileExW(wide_tmp.c_str(), wide_path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Error();
      }
      DWORD code = GetLastError();
      if (!HeldByAnother(code) || MonotonicNow() >= give_up) {
        DeleteFileW(wide_tmp.c_str());
        return WindowsError("rename", path, code);
      }
      std::this_thread::sleep_for(kReplaceRetryEvery);
    }
  }

  Error RemoveFile(const std::string& path) override {
    if (!DeleteFileW(Widen(path).c_str())) return WindowsError("remove", path, GetLastError());
    return Error();
  }

  bool FileExists(const std::string& path) override {
    return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // The read-only attribute of a folder says nothing about writing in it;
  // creating a file does.
  bool DirectoryWritable(const std::string& dir) override {
    static std::atomic<unsigned> counter{0};
    std::string probe =
        fmt::format("{}\\.egress-probe.{}.{}", dir, GetCurrentProcessId(), counter++);
    HANDLE h = CreateFileW(Widen(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
};

}  // namespace

Env* Env::Default() {
  static WindowsEnv* env = new WindowsEnv;
  return env;
}

}  // namespace base
