// Interrupts while an export runs: SIGINT and SIGTERM on POSIX systems;
// Ctrl-C, Ctrl-Break, the console window closed, log-off and shutdown on
// Windows (interrupts_windows.h). The first one stops the export through its
// one stop path (every open multipart upload aborted, the state file kept as
// recorded), so that the front end can report the failure and tell the
// gateway; a second one ends the process at once. Outside an InterruptWatch
// the interrupts keep whatever behaviour they had.
//
// An interrupt is a number: the signal's on POSIX systems; on Windows the
// signal's a POSIX user would know for the same event: 2 (SIGINT) for
// Ctrl-C, 3 (SIGQUIT) for Ctrl-Break, 1 (SIGHUP) for the console window
// closed, 15 (SIGTERM) for log-off and shutdown.
#ifndef EGRESS_FRONTEND_INTERRUPTS_H_
#define EGRESS_FRONTEND_INTERRUPTS_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace frontend {

class InterruptWatch {
 public:
  // Takes over the interrupts (a signal the process ignores, as under
  // nohup, stays ignored) and starts a thread that calls |stop| with the
  // first signal's number, again every 100 ms until the watch ends, so that
  // a stop asked for before the export could take it is not lost. |stop|
  // must be safe to call repeatedly.
  explicit InterruptWatch(std::function<void(int signo)> stop);
  // Joins the thread and puts the previous handlers back.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first interrupt received, 0 while none has been.
  int received() const;

 private:
  std::function<void(int)> stop_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// The interrupt as the ERROR line names it: "SIGINT", "SIGTERM", else
// "signal N"; on Windows "Ctrl-C", "Ctrl-Break", "closing the console
// window", "log-off or shutdown".
std::string SignalName(int signo);

// The exit status after an export that |signo| stopped: 128 + signo, as a
// shell reports a process that a signal ended.
int InterruptExitStatus(int signo);

}  // namespace frontend

#endif  // EGRESS_FRONTEND_INTERRUPTS_H_
