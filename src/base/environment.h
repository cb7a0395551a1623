// The process's environment variables, in UTF-8 on every system (Windows
// hands the narrow C functions its variables in the ANSI code page, which
// cannot hold every password or path): environment_posix.cc,
// environment_windows.cc.
#ifndef EGRESS_BASE_ENVIRONMENT_H_
#define EGRESS_BASE_ENVIRONMENT_H_

#include <optional>
#include <string>

namespace base {

// The value of |name|, or nullopt when it is not set.
std::optional<std::string> GetEnvironment(const char* name);

}  // namespace base

#endif  // EGRESS_BASE_ENVIRONMENT_H_
