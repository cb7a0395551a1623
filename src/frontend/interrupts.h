// SIGINT and SIGTERM while an export runs. The first one stops the export
// through its one stop path (every open multipart upload aborted, the state
// file kept as recorded), so that the front end can report the failure and
// tell the gateway; a second one ends the process at once. Outside an
// InterruptWatch the signals keep whatever behaviour they had.
#ifndef EGRESS_FRONTEND_INTERRUPTS_H_
#define EGRESS_FRONTEND_INTERRUPTS_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace frontend {

class InterruptWatch {
 public:
  // Takes over SIGINT and SIGTERM (a signal the process ignores, as under
  // nohup, stays ignored) and starts a thread that calls |stop| with the
  // first signal's number, again every 100 ms until the watch ends, so that
  // a stop asked for before the export could take it is not lost. |stop|
  // must be safe to call repeatedly.
  explicit InterruptWatch(std::function<void(int signo)> stop);
  // Joins the thread and puts the previous handlers back.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal received, 0 while none has been.
  int received() const;

 private:
  std::function<void(int)> stop_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// "SIGINT", "SIGTERM", else "signal N".
std::string SignalName(int signo);

}  // namespace frontend

#endif  // EGRESS_FRONTEND_INTERRUPTS_H_
