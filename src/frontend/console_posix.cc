// The console of a POSIX process: file descriptors 0, 1 and 2, the echo set
// through termios.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "frontend/console.h"

namespace frontend {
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

RealConsole::RealConsole() = default;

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

bool RealConsole::ErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace frontend
