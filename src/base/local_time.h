// The machine's local time, as the C library knows it on each system
// (local_time_posix.cc, local_time_windows.cc).
#ifndef EGRESS_BASE_LOCAL_TIME_H_
#define EGRESS_BASE_LOCAL_TIME_H_

#include <ctime>

namespace base {

// |t| broken down in the local time zone; safe to call from any thread.
std::tm LocalTime(std::time_t t);

}  // namespace base

#endif  // EGRESS_BASE_LOCAL_TIME_H_
