#include "app/process.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#include <malloc.h>
#endif

namespace app {

void SetUpProcess() {
#if defined(__GLIBC__)
  // Fragment buffers of a few MiB come and go all the time. Left to its
  // defaults, malloc gives them back to the system and takes them again,
  // and each new page costs a fault; keep them in the heap instead. The
  // fragment budget bounds what is kept.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Kept memory is per arena: a few arenas keep it bounded.
  mallopt(M_ARENA_MAX, 4);
#endif
}

void UTF8Arguments(int*, char***) {}

std::pair<std::string, std::string> CRuntimeVersion() {
#if defined(__GLIBC__)
  return {"glibc", gnu_get_libc_version()};
#else
  return {"C library", "unknown"};
#endif
}

}  // namespace app
