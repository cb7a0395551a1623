# The release build (EGRESS_PORTABLE, made by scripts/package.sh): one egress
# binary with every library linked in statically, the C library too, so that
# it has no dynamic section at all and runs on any x86-64 Linux.
#
# EGRESS_DEPS_PREFIX holds what scripts/package.sh built from Debian's
# sources (libcurl, the MariaDB Connector/C with its MySQL 8 authentication
# plugins built in, fmt), static libraries only; it is searched first. The
# other libraries are Debian's own static ones (libssl.a, libcrypto.a,
# libre2.a, libz.a, libc.a).
if(NOT EGRESS_DEPS_PREFIX)
  message(FATAL_ERROR "EGRESS_PORTABLE needs EGRESS_DEPS_PREFIX; scripts/package.sh sets it")
endif()
list(PREPEND CMAKE_PREFIX_PATH "${EGRESS_DEPS_PREFIX}")
set(ENV{PKG_CONFIG_PATH} "${EGRESS_DEPS_PREFIX}/lib/pkgconfig")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
add_compile_definitions(EGRESS_PORTABLE CURL_STATICLIB)

# Finishes the egress executable: static and not position-independent (a
# static PIE keeps a dynamic section), the libraries the static ones need
# after them, and the start-up that keeps egress off the host's shared
# objects (src/app/portable.cc).
function(egress_make_portable target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/app/portable.cc)
  target_link_options(${target} PRIVATE -static -no-pie -Wl,--wrap=dlopen -Wl,--wrap=dlerror)
  # Static libraries name none of their own dependencies; attached to the
  # imported targets, they follow them on the link line.
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
      OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  # pkg-config's target lists the library beside its dependencies, in no
  # order; a target of its own puts them after it.
  add_library(egress_static_mariadb STATIC IMPORTED)
  set_target_properties(egress_static_mariadb PROPERTIES
      IMPORTED_LOCATION "${MARIADB_LINK_LIBRARIES}"
      INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
  set_property(TARGET PkgConfig::MARIADB PROPERTY INTERFACE_LINK_LIBRARIES egress_static_mariadb)
endfunction()
