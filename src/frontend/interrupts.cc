#include "frontend/interrupts.h"

#include <signal.h>

#include <chrono>

namespace frontend {
namespace {

#ifndef _WIN32

const int kSignals[] = {SIGINT, SIGTERM};
constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);

// One watch at a time; the handler sees these. A lock-free atomic is safe to
// use in a signal handler.
std::atomic<int> firstSignal{0};
struct sigaction savedActions[kCount];
bool installed[kCount];

extern "C" void onInterrupt(int sig) {
  int none = 0;
  if (firstSignal.compare_exchange_strong(none, sig)) return;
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

void install() {
  firstSignal.store(0);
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

void uninstall() {
  for (size_t i = 0; i < kCount; ++i) {
    if (installed[i]) sigaction(kSignals[i], &savedActions[i], nullptr);
    installed[i] = false;
  }
}

#else

std::atomic<int> firstSignal{0};
void install() {}
void uninstall() {}

#endif

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> stop) : stop_(std::move(stop)) {
  install();
  watcher_ = std::thread([this] {
    while (!done_.load()) {
      if (int sig = firstSignal.load(); sig != 0) stop_(sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

InterruptWatch::~InterruptWatch() {
  done_.store(true);
  watcher_.join();
  uninstall();
}

int InterruptWatch::received() const { return firstSignal.load(); }

std::string SignalName(int signo) {
#ifndef _WIN32
  if (signo == SIGINT) return "SIGINT";
  if (signo == SIGTERM) return "SIGTERM";
#endif
  return "signal " + std::to_string(signo);
}

}  // namespace frontend
