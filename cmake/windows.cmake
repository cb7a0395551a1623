# The Windows build (cross-compiled with cmake/mingw-w64.cmake): egress.exe
# and the unit tests, every library linked in statically, the C++ and
# thread runtimes too, so that the programs import only DLLs that every
# Windows 10 / Server 2016 has.
#
# EGRESS_WINDOWS_PREFIX holds what scripts/windows_deps.sh cross-built from
# Debian's sources (OpenSSL, libcurl, the MariaDB Connector/C, RE2, fmt,
# GoogleTest) and the header-only libraries; zlib is Debian's mingw-w64 one.
if(NOT EGRESS_WINDOWS_PREFIX)
  message(FATAL_ERROR "the Windows build needs EGRESS_WINDOWS_PREFIX (scripts/windows_deps.sh)")
endif()
list(PREPEND CMAKE_PREFIX_PATH "${EGRESS_WINDOWS_PREFIX}")
# Only the prefix's pkg-config files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${EGRESS_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
# Windows 10's API; no min/max macros from windows.h.
add_compile_definitions(CURL_STATICLIB _WIN32_WINNT=0x0A00 NOMINMAX)
add_link_options(-static -static-libgcc -static-libstdc++)
# Programs linked from their object files on one command line, as on Linux,
# not through a temporary archive and response files: the release's LGPL
# material repeats that line (scripts/package.sh).
set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_OBJECTS 0)
set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_LIBRARIES 0)
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
# ctest runs the tests, and lists them, under the toolchain's Wine, in a
# prefix of the build's own (cmake/wine_run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${CMAKE_BINARY_DIR}/wine
    ${CMAKE_CROSSCOMPILING_EMULATOR})

# Static libraries name none of their own dependencies; attached to the
# imported targets, they follow them on the link line. Called once the
# packages are found.
function(egress_windows_link_dependencies)
  set(system ws2_32 crypt32 bcrypt advapi32 user32)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${system})
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
      OpenSSL::SSL OpenSSL::Crypto ${system})
  add_library(egress_static_mariadb STATIC IMPORTED)
  set_target_properties(egress_static_mariadb PROPERTIES
      IMPORTED_LOCATION "${MARIADB_LINK_LIBRARIES}"
      INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;shlwapi;secur32;${system}")
  set_property(TARGET PkgConfig::MARIADB PROPERTY INTERFACE_LINK_LIBRARIES egress_static_mariadb)
endfunction()
