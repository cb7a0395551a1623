// The parts of the Windows console that tests can reach without a console
// (none is attached to a test under Wine).
#ifndef EGRESS_FRONTEND_CONSOLE_WINDOWS_H_
#define EGRESS_FRONTEND_CONSOLE_WINDOWS_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace frontend {

// The input mode for a hidden answer: |mode| without the echo. Line input
// stays on (the echo cannot be off without it), and so does the handling of
// Ctrl-C.
DWORD HiddenInputMode(DWORD mode);

// One line as the console gives it (UTF-16, ending in CR LF unless the
// buffer ran out) in UTF-8 into |*out|; false when it is the end of input,
// the line Ctrl-Z, Enter.
bool ConsoleLineToUTF8(std::wstring_view line, std::string* out);

}  // namespace frontend

#endif  // EGRESS_FRONTEND_CONSOLE_WINDOWS_H_
