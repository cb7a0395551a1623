/*
 * Copies getenv's result; a variable set to nothing gives "", not nullopt.
 */
#include <cstdlib>

#include "base/environment.h"

namespace base {

std::optional<std::string> GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace base
