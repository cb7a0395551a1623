# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, so std::thread works): egress.exe, its tests and the
# libraries scripts/windows_deps.sh builds for them.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
#
# EGRESS_WINDOWS_PREFIX (the cross-built libraries) is searched beside the
# compiler's own root (zlib from libz-mingw-w64-dev); nothing of the build
# machine's is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)
set(CMAKE_AR ${mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
if(DEFINED ENV{EGRESS_WINDOWS_PREFIX})
  set(EGRESS_WINDOWS_PREFIX "$ENV{EGRESS_WINDOWS_PREFIX}" CACHE PATH "")
endif()
if(EGRESS_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${EGRESS_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the program carries every library it uses.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Tests run under Wine (scripts/test.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
