#include <windows.h>

#include "frontend/terminal.h"

namespace frontend {

int TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  return 80;
}

// The status line lives only while an export runs, and there the interrupt
// watch takes every console event (frontend/interrupts_windows.cc) and ends
// the run through the log; nothing is left to catch.
void EndRowOnEndingSignals(bool) {}

}  // namespace frontend
