// What tests ask of the system that POSIX and Windows spell differently:
// environment variables (setenv and unsetenv, which Windows' C runtime
// lacks) and fresh temporary folders (environment_posix.cc,
// environment_windows.cc).
#ifndef EGRESS_TESTS_ENVIRONMENT_H_
#define EGRESS_TESTS_ENVIRONMENT_H_

#include <string>

namespace testing_support {

// Sets |name| to |value| (UTF-8), replacing any value.
void SetVariable(const char* name, const char* value);
void UnsetVariable(const char* name);

// Creates a new, empty folder named |prefix| and a unique suffix in the
// system's temporary folder and returns its path (UTF-8); "" on failure.
std::string MakeTempDir(const std::string& prefix);

}  // namespace testing_support

#endif  // EGRESS_TESTS_ENVIRONMENT_H_
