// Text at the Windows API boundary: egress keeps every string, paths
// included, in UTF-8; the wide (UTF-16) functions of Windows take and give
// wchar_t. Used by the *_windows.cc files only.
#ifndef EGRESS_BASE_WIDE_H_
#define EGRESS_BASE_WIDE_H_

#include <string>
#include <string_view>

namespace base {

// UTF-8 to UTF-16; an invalid byte becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view wide);

// The text of a Windows error code (GetLastError), in the words the C
// library uses for the matching errno where there is one ("Permission
// denied", "No such file or directory"), so messages read as on Linux;
// otherwise the system's own message.
std::string WindowsErrorText(unsigned long code);

}  // namespace base

#endif  // EGRESS_BASE_WIDE_H_
