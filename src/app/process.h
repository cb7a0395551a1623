// What main asks of the system before anything else: one implementation per
// system (process_posix.cc, process_windows.cc).
#ifndef EGRESS_APP_PROCESS_H_
#define EGRESS_APP_PROCESS_H_

#include <string>
#include <utility>

namespace app {

// Process-wide settings, made once at the start of main.
void SetUpProcess();

// Points |*argv| at the command line in UTF-8, as the rest of egress takes
// every text. Windows hands main its arguments in the ANSI code page, which
// cannot hold every password; there they are read again from the wide
// command line. Elsewhere leaves both as they are. Call once.
void UTF8Arguments(int* argc, char*** argv);

// The C runtime linked in and its version, for -version: {"glibc", "2.36"},
// {"mingw-w64", "10.0.0"}.
std::pair<std::string, std::string> CRuntimeVersion();

}  // namespace app

#endif  // EGRESS_APP_PROCESS_H_
