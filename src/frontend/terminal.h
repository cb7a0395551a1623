// What the status line asks of the terminal that standard error shows on:
// one implementation per system (terminal_posix.cc, terminal_windows.cc).
#ifndef EGRESS_FRONTEND_TERMINAL_H_
#define EGRESS_FRONTEND_TERMINAL_H_

namespace frontend {

// The terminal's width in columns; 80 when it cannot be told.
int TerminalWidth();

// While on, a signal that ends the process (one the process neither ignores
// nor handles) first ends the status line's row, so that the shell's prompt
// starts on a row of its own. Call on the main thread, on then off.
void EndRowOnEndingSignals(bool on);

}  // namespace frontend

#endif  // EGRESS_FRONTEND_TERMINAL_H_
