/*
 * Sets environment variables through setenv and unsetenv, and has mkdtemp fill in a template to
 * create a fresh folder.
 */
#include <cstdlib>

#include "environment.h"

namespace testing_support {

void SetVariable(const char* name, const char* value) { setenv(name, value, 1); }
void UnsetVariable(const char* name) { unsetenv(name); }

std::string MakeTempDir(const std::string& prefix) {
  std::string path = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(path.data()) ? path : "";
}

}  // namespace testing_support
