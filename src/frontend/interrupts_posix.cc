#include <signal.h>

#include "frontend/interrupt_handlers.h"
#include "frontend/interrupts.h"

namespace frontend {
namespace {

const int kSignals[] = {SIGINT, SIGTERM};
constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);

// The handler sees these. A lock-free atomic is safe to use in a signal
// handler.
struct sigaction savedActions[kCount];
bool installed[kCount];

extern "C" void onInterrupt(int sig) {
  int none = 0;
  if (first_interrupt.compare_exchange_strong(none, sig)) return;
  // The second: end now, through the handler that was in force before the
  // watch (which may tidy the terminal), then by the default action, which
  // takes effect once this handler returns.
  for (size_t i = 0; i < kCount; ++i) {
    if (kSignals[i] != sig || !installed[i]) continue;
    void (*before)(int) = savedActions[i].sa_handler;
    if ((savedActions[i].sa_flags & SA_SIGINFO) == 0 && before != SIG_DFL && before != SIG_IGN) {
      before(sig);
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallInterruptHandlers() {
  first_interrupt.store(0);
  for (size_t i = 0; i < kCount; ++i) {
    struct sigaction current;
    installed[i] = false;
    if (sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    installed[i] = sigaction(kSignals[i], &action, &savedActions[i]) == 0;
  }
}

void RemoveInterruptHandlers() {
  for (size_t i = 0; i < kCount; ++i) {
    if (installed[i]) sigaction(kSignals[i], &savedActions[i], nullptr);
    installed[i] = false;
  }
}

std::string SignalName(int signo) {
  if (signo == SIGINT) return "SIGINT";
  if (signo == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signo);
}

}  // namespace frontend
