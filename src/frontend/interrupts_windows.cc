#include "frontend/interrupts_windows.h"

#include <thread>

#include "frontend/interrupt_handlers.h"
#include "frontend/interrupts.h"

namespace frontend {
namespace {

constexpr int kHangUp = 1;      // the console window closed
constexpr int kInterrupt = 2;   // Ctrl-C
constexpr int kQuit = 3;        // Ctrl-Break
constexpr int kTerminate = 15;  // log-off, shutdown

void EndProcess(UINT status) { ExitProcess(status); }

BOOL WINAPI OnConsoleEvent(DWORD event) {
  return HandleConsoleEvent(event, kCloseGrace, EndProcess);
}

}  // namespace

int InterruptOfEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kInterrupt;
    case CTRL_BREAK_EVENT:
      return kQuit;
    case CTRL_CLOSE_EVENT:
      return kHangUp;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kTerminate;
  }
  return 0;
}

BOOL HandleConsoleEvent(DWORD event, std::chrono::milliseconds grace,
                        void (*end_process)(UINT status)) {
  const int interrupt = InterruptOfEvent(event);
  if (interrupt == 0) return FALSE;
  int none = 0;
  const bool first = first_interrupt.compare_exchange_strong(none, interrupt);
  const bool keyboard = interrupt == kInterrupt || interrupt == kQuit;
  if (!first) {
    if (keyboard) end_process(static_cast<UINT>(InterruptExitStatus(interrupt)));
    return TRUE;
  }
  if (keyboard) return TRUE;
  // Returning would end the process now, before the stop path has aborted
  // the uploads and told the gateway: wait on this thread of the system's
  // while the watch's thread and the main thread do that and exit.
  std::this_thread::sleep_for(grace);
  end_process(static_cast<UINT>(InterruptExitStatus(interrupt)));
  return TRUE;
}

void InstallInterruptHandlers() {
  first_interrupt.store(0);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RemoveInterruptHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

std::string SignalName(int signo) {
  switch (signo) {
    case kInterrupt:
      return "Ctrl-C";
    case kQuit:
      return "Ctrl-Break";
    case kHangUp:
      return "closing the console window";
    case kTerminate:
      return "log-off or shutdown";
  }
  return "signal " + std::to_string(signo);
}

}  // namespace frontend
