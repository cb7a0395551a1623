/*
 * Reads the width from the window size of standard error and, while switched on, swaps the default
 * action of the signals in kSignals for a handler that ends the row and then lets the signal end
 * the process.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

#include "frontend/terminal.h"

namespace frontend {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[std::size(kSignals)];

extern "C" void EndRowAndRaise(int sig) {
  (void)!write(STDERR_FILENO, "\n", 1);
  // The signal stays blocked while its handler runs, so the raised one is pending until the
  // handler returns and then takes the default action.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int TerminalWidth() {
  struct winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void EndRowOnEndingSignals(bool on) {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (on) {
      sigaction(kSignals[i], nullptr, &saved_actions[i]);
      if (saved_actions[i].sa_handler != SIG_DFL) continue;
      struct sigaction action = {};
      action.sa_handler = EndRowAndRaise;
      sigemptyset(&action.sa_mask);
      sigaction(kSignals[i], &action, nullptr);
    } else if (saved_actions[i].sa_handler == SIG_DFL) {
      sigaction(kSignals[i], &saved_actions[i], nullptr);
    }
  }
}

}  // namespace frontend
