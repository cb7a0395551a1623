// The console's control events on Windows, as the interrupt watch takes
// them (frontend/interrupts.h). Exposed for tests, which call the handler
// directly: a test under Wine has no console to send events to.
#ifndef EGRESS_FRONTEND_INTERRUPTS_WINDOWS_H_
#define EGRESS_FRONTEND_INTERRUPTS_WINDOWS_H_

#include <windows.h>

#include <chrono>

namespace frontend {

// After a close, log-off or shutdown event Windows ends the process as soon
// as the handler returns, and at the latest after 5 s (close) or the
// system's shutdown timeout: the handler waits this long for the stop path to
// end the process itself.
inline constexpr std::chrono::milliseconds kCloseGrace{4000};

// The interrupt number of |event| (see interrupts.h), 0 for an event that is
// not one.
int InterruptOfEvent(DWORD event);

// What the installed handler does with |event|:
//   - the first event records its interrupt for the watch and returns TRUE;
//     for Ctrl-C and Ctrl-Break at once, the export then stops and egress
//     exits by itself; for close, log-off and shutdown only after |grace|,
//     unless the stop path has ended the process before, and then through
//     |end_process| with the interrupt's exit status, so that the status is
//     the documented one even when the stop takes too long;
//   - a later Ctrl-C or Ctrl-Break ends the process at once through
//     |end_process|, as a second signal does on POSIX systems.
BOOL HandleConsoleEvent(DWORD event, std::chrono::milliseconds grace,
                        void (*end_process)(UINT status));

}  // namespace frontend

#endif  // EGRESS_FRONTEND_INTERRUPTS_WINDOWS_H_
