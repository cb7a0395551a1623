// The console of a Windows process. On a console, answers are read as UTF-16
// (ReadConsoleW) and handed on in UTF-8, so a password outside the console's
// code page arrives intact; redirected input is read as the bytes it is.
#include "frontend/console_windows.h"

#include "base/wide.h"
#include "frontend/console.h"

namespace frontend {
namespace {

// The input mode to put back; valid while input_mode_saved is set. Also read
// by the control handler, on a thread of the system's.
DWORD saved_input_mode = 0;
volatile LONG input_mode_saved = 0;
DWORD saved_error_mode = 0;
bool error_mode_saved = false;

// The console's input mode outlives the process: if Ctrl-C or a closed
// window ends egress while the echo is off, the echo is put back first. The
// handler passes the event on (FALSE), so whatever was to happen happens.
BOOL WINAPI RestoreInputMode(DWORD) {
  if (InterlockedCompareExchange(&input_mode_saved, 0, 1) == 1) {
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_input_mode);
  }
  return FALSE;
}

}  // namespace

DWORD HiddenInputMode(DWORD mode) {
  return (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT;
}

bool ConsoleLineToUTF8(std::wstring_view line, std::string* out) {
  // The console's end of file: Ctrl-Z at the start of a line.
  if (line.empty() || line.front() == L'\x1a') return false;
  *out = base::Narrow(line);
  return true;
}

RealConsole::RealConsole() = default;

RealConsole::~RealConsole() {
  SetEcho(true);
  if (error_mode_saved) {
    SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), saved_error_mode);
    error_mode_saved = false;
  }
}

int RealConsole::ReadByte() {
  if (ended_) return -1;
  if (pending_at_ < pending_.size()) return static_cast<unsigned char>(pending_[pending_at_++]);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (GetConsoleMode(in, &mode)) {
    std::wstring line;
    wchar_t buf[512];
    while (line.empty() || line.back() != L'\n') {
      DWORD n = 0;
      if (!ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr) || n == 0) {
        break;
      }
      line.append(buf, n);
    }
    pending_.clear();
    pending_at_ = 0;
    if (!ConsoleLineToUTF8(line, &pending_)) {
      ended_ = true;
      return -1;
    }
    return static_cast<unsigned char>(pending_[pending_at_++]);
  }
  unsigned char c;
  DWORD n = 0;
  if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) {
    ended_ = true;  // end of input, or a broken pipe
    return -1;
  }
  return c;
}

void RealConsole::SetEcho(bool on) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!on && !echo_off_) {
    DWORD mode;
    if (!GetConsoleMode(in, &mode)) return;  // not a console: nothing is echoed
    saved_input_mode = mode;
    InterlockedExchange(&input_mode_saved, 1);
    SetConsoleCtrlHandler(RestoreInputMode, TRUE);
    if (!SetConsoleMode(in, HiddenInputMode(mode))) {
      InterlockedExchange(&input_mode_saved, 0);
      SetConsoleCtrlHandler(RestoreInputMode, FALSE);
      return;
    }
    echo_off_ = true;
  } else if (on && echo_off_) {
    if (InterlockedCompareExchange(&input_mode_saved, 0, 1) == 1) {
      SetConsoleMode(in, saved_input_mode);
    }
    SetConsoleCtrlHandler(RestoreInputMode, FALSE);
    echo_off_ = false;
    // The console shows no Enter of a hidden answer; the line end is shown
    // as on a POSIX terminal.
    Write("\n");
  }
}

// A console that takes virtual-terminal sequences; an older one that refuses
// them gets no status line rather than escape codes in its text.
bool RealConsole::ErrorIsTerminal() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (!GetConsoleMode(err, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  if (!SetConsoleMode(err, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return false;
  }
  if (!error_mode_saved) {
    saved_error_mode = mode;
    error_mode_saved = true;
  }
  return true;
}

}  // namespace frontend
