/*
 * A handler only records a number in the shared atomic; the polling thread turns it into calls of
 * |stop|, which therefore run on an ordinary thread, outside the handler.
 */
#include "frontend/interrupts.h"

#include <chrono>

#include "frontend/interrupt_handlers.h"

namespace frontend {

std::atomic<int> first_interrupt{0};

InterruptWatch::InterruptWatch(std::function<void(int)> stop) : stop_(std::move(stop)) {
  InstallInterruptHandlers();
  watcher_ = std::thread([this] {
    while (!done_.load()) {
      if (int sig = first_interrupt.load(); sig != 0) stop_(sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

InterruptWatch::~InterruptWatch() {
  // Must precede the join, which waits for the polling loop to see it.
  done_.store(true);
  watcher_.join();
  RemoveInterruptHandlers();
}

int InterruptWatch::received() const { return first_interrupt.load(); }

int InterruptExitStatus(int signo) { return 128 + signo; }

}  // namespace frontend
