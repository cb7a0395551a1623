// The command line of a Windows process as one text, split into arguments.
// Windows hands a program its command line whole; main's argv is the C
// runtime's split of it in the ANSI code page, which cannot hold every
// password, so egress splits the UTF-8 form of the wide command line itself,
// by the rules of the C runtime (and of CommandLineToArgvW, whose library
// would cost egress the console's log-off and shutdown events).
#ifndef EGRESS_FRONTEND_COMMAND_LINE_H_
#define EGRESS_FRONTEND_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace frontend {

// The program's name runs to the first blank, or between quotes to the next
// quote. Then arguments are separated by blanks (space, tab); between quotes
// blanks are kept; 2n backslashes before a quote give n backslashes and the
// quote opens or closes; 2n+1 give n and a literal quote; "" inside quotes
// gives a literal quote; other backslashes are kept as they are.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace frontend

#endif  // EGRESS_FRONTEND_COMMAND_LINE_H_
