// The system's half of the interrupt watch (frontend/interrupts.h): one
// implementation per system (interrupts_posix.cc: SIGINT and SIGTERM;
// interrupts_windows.cc: the console's control events).
#ifndef EGRESS_FRONTEND_INTERRUPT_HANDLERS_H_
#define EGRESS_FRONTEND_INTERRUPT_HANDLERS_H_

#include <atomic>

namespace frontend {

// The first interrupt's number since the handlers were installed, 0 while
// none has come. Set by the handlers, read by the watch's thread.
extern std::atomic<int> first_interrupt;

// Clears first_interrupt and takes the interrupts over. One watch at a time.
void InstallInterruptHandlers();
// Puts back what was there before.
void RemoveInterruptHandlers();

}  // namespace frontend

#endif  // EGRESS_FRONTEND_INTERRUPT_HANDLERS_H_
