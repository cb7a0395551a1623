#include "base/local_time.h"

namespace base {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);  // the C runtime's: arguments the other way round
  return local;
}

}  // namespace base
