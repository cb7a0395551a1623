#include "frontend/console.h"

#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace frontend {

const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");
const base::Error ErrUnexpectedNewline = base::Error::New("unexpected newline");
const base::Error ErrExpectedNewline = base::Error::New("expected newline");

Console::~Console() = default;

namespace {

void WriteStream(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Decodes the UTF-8 sequence at line[i]; *size gets its length (1 for an
// invalid byte, which then yields -1).
int32_t DecodeRune(std::string_view line, size_t i, size_t* size) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(line[k]); };
  unsigned char c = b(i);
  *size = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > line.size()) return -1;
  int32_t r = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static const int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *size = n;
  return r;
}

// White space: ASCII \t \v \f \r and space, and the Unicode spaces.
bool IsBlank(int32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The index of the first character at or after |i| that is not a blank.
size_t SkipBlanks(std::string_view line, size_t i) {
  size_t size;
  while (i < line.size() && IsBlank(DecodeRune(line, i, &size))) i += size;
  return i;
}

// The index of the first blank at or after |i|.
size_t SkipWord(std::string_view line, size_t i) {
  size_t size;
  while (i < line.size() && !IsBlank(DecodeRune(line, i, &size))) i += size;
  return i;
}

}  // namespace

base::Error ReadAnswer(Console& console, std::string* answer) {
  std::string line;
  bool newline = false;
  for (int c; (c = console.ReadByte()) >= 0;) {
    if (c == '\n') {
      newline = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  size_t begin = SkipBlanks(line, 0);
  if (begin == line.size()) return newline ? ErrUnexpectedNewline : ErrUnexpectedEOF;
  size_t end = SkipWord(line, begin);
  answer->assign(line, begin, end - begin);
  if (SkipBlanks(line, end) != line.size()) return ErrExpectedNewline;
  return {};
}

#ifdef _WIN32

namespace {
DWORD saved_mode = 0;
}  // namespace

RealConsole::~RealConsole() { SetEcho(true); }

int RealConsole::ReadByte() {
  if (ended_) return -1;
  unsigned char c;
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n == 0) {
    ended_ = true;
    return -1;
  }
  return c;
}

void RealConsole::SetEcho(bool on) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!on && !echo_off_) {
    DWORD mode;
    if (!GetConsoleMode(in, &mode)) return;  // not a console: nothing is echoed
    saved_mode = mode;
    if (SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) echo_off_ = true;
  } else if (on && echo_off_) {
    SetConsoleMode(in, saved_mode);
    echo_off_ = false;
    // The console does not show the Enter of a hidden answer.
    Write("\n");
  }
}

#else  // POSIX

namespace {

// The terminal settings to put back if a signal ends the process while the
// echo is off; valid while restore_on_signal is set.
struct termios saved_termios;
volatile sig_atomic_t restore_on_signal = 0;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[sizeof(kSignals) / sizeof(kSignals[0])];

extern "C" void RestoreAndRaise(int sig) {
  if (restore_on_signal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

RealConsole::~RealConsole() { SetEcho(true); }

int RealConsole::ReadByte() {
  if (ended_) return -1;
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    ended_ = true;  // end of input, or a terminal that went away
    return -1;
  }
}

void RealConsole::SetEcho(bool on) {
  if (!on && !echo_off_) {
    struct termios t;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t) != 0) return;
    saved_termios = t;
    restore_on_signal = 1;
    struct sigaction action = {};
    action.sa_handler = RestoreAndRaise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
      sigaction(kSignals[i], &action, &saved_actions[i]);
    }
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // the line end is still shown
    // TCSANOW, not TCSAFLUSH: an answer pasted ahead of the prompt is kept.
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    echo_off_ = true;
  } else if (on && echo_off_) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    restore_on_signal = 0;
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
      sigaction(kSignals[i], &saved_actions[i], nullptr);
    }
    echo_off_ = false;
  }
}

#endif

#ifdef _WIN32
bool RealConsole::ErrorIsTerminal() { return false; }
#else
bool RealConsole::ErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }
#endif

void RealConsole::Write(std::string_view text) { WriteStream(stdout, text); }
void RealConsole::WriteError(std::string_view text) { WriteStream(stderr, text); }

}  // namespace frontend
