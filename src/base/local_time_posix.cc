/*
 * Uses localtime_r, which fills the caller's tm instead of shared storage.
 */
#include "base/local_time.h"

namespace base {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace base
