#!/usr/bin/env bash
# Cross-builds, with Debian's mingw-w64, the libraries egress.exe and its
# tests link in, from Debian 12's source packages at pinned versions, with
# the features the Linux release has: OpenSSL, libcurl, the MariaDB
# Connector/C (OpenSSL for TLS, the MySQL 8 authentication plugins built in),
# RE2, fmt, and GoogleTest for the tests. zlib is Debian's mingw-w64 package;
# the header-only nlohmann/json is copied from Debian's, and cpp-httplib (for the
# tests) is taken whole from its source package.
# Static libraries only. The prefix is cached per versions and settings in
# $EGRESS_PACKAGE_CACHE (default ~/.cache/egress-package), as the Linux
# release's libraries are (scripts/package.sh).
#
#   scripts/windows_deps.sh    # prints the prefix's path on its last line
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cache=${EGRESS_PACKAGE_CACHE:-$HOME/.cache/egress-package}
jobs=$(nproc)
log() { echo "windows-deps: $*" >&2; }
# shellcheck source=scripts/lib/sources.sh
source "$root/scripts/lib/sources.sh"

openssl_version=3.0.20-1~deb12u2
re2_version=20220601+dfsg-1
httplib_version=0.11.4+ds-1+deb12u1

host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake
# The cross tools of the posix thread model (std::thread in C++).
cross_env=(CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
           RC=$host-windres)

# OpenSSL without its shared libraries, loadable modules (the providers are
# built in), DLL loading and tests. The folders compiled in are Windows
# paths only administrators can write: a folder named by a Unix path (the
# build's prefix) would be a relative path on the Windows drive, one any
# user could create to put a configuration file there.
openssl_flags=(mingw64 no-shared no-module no-dso no-tests)
openssl_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
              "ENGINESDIR=C:/Program Files/Common Files/SSL/engines-3"
              "MODULESDIR=C:/Program Files/Common Files/SSL/ossl-modules")

# libcurl as on Linux; the Windows certificate store is reached through
# CURLSSLOPT_NATIVE_CA at run time, with no build option.
windows_curl_flags=("${curl_flags[@]/#--with-openssl/--with-openssl=PREFIX}")

# The Connector/C as on Linux. Its Windows-only named-pipe and shared-memory
# transports cannot be left out; egress connects over TCP.
windows_connector_flags=("${connector_flags[@]}")

re2_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRE2_BUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF)
gtest_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)

# cmake_build NAME SOURCE_DIR FLAGS...: configures, builds and installs a
# CMake project for Windows into $prefix.
cmake_build() {
  local name=$1 src=$2; shift 2
  cmake -S "$src" -B "$work/$name-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DEGRESS_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib "$@" >"$work/$name-cmake.log" 2>&1 ||
    { tail -30 "$work/$name-cmake.log" >&2; return 1; }
  cmake --build "$work/$name-build" -j "$jobs" >"$work/$name-build.log" 2>&1 ||
    { tail -30 "$work/$name-build.log" >&2; return 1; }
  cmake --install "$work/$name-build" >/dev/null
}

# OpenSSL, the longest build by far, is cached on its own, so that a change
# to the other libraries' settings does not build it again; the prefix of
# the rest starts as a copy of it.
build_openssl() {
  local prefix=$1 work=$2
  fetch_source openssl "$openssl_version"
  log "building OpenSSL $openssl_version"
  unpack_source "$cache/src/openssl_${openssl_version}.dsc" "$work/openssl"
  (cd "$work/openssl" && env "${cross_env[@]}" ./Configure "${openssl_flags[@]}" \
    --prefix="$prefix" --libdir=lib >configure.log 2>&1 ||
    { tail -30 configure.log >&2; exit 1; })
  # Configure takes Windows paths for relative ones; set at make time, they
  # are compiled in as given.
  make -C "$work/openssl" -j "$jobs" "${openssl_dirs[@]}" build_libs \
    >"$work/openssl-build.log" 2>&1 ||
    { tail -30 "$work/openssl-build.log" >&2; return 1; }
  make -C "$work/openssl" install_dev >/dev/null
  mkdir -p "$prefix/licenses/openssl"
  cp "$work/openssl/LICENSE.txt" "$prefix/licenses/openssl/LICENSE.txt"
  cp "$work/openssl/debian/copyright" "$prefix/licenses/openssl/debian-copyright"
}

openssl_key() {
  {
    echo "$openssl_version"
    printf '%s\n' "${openssl_flags[@]}" "${openssl_dirs[@]}" "${cross_env[@]}"
    dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    declare -f build_openssl
  } | sha256sum | cut -c1-12
}

# libcurl, the next longest, on top of OpenSSL, also cached on its own.
build_curl() {
  local prefix=$1 work=$2
  fetch_source curl "$curl_version"
  copy_prefix "$openssl_prefix" "$prefix"
  log "building libcurl $curl_version"
  unpack_source "$cache/src/curl_${curl_version}.dsc" "$work/curl"
  # The system libraries the static OpenSSL needs, for configure's link
  # tests.
  (cd "$work/curl" && env "${cross_env[@]}" LIBS="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
    ./configure --host="$host" --prefix="$prefix" \
    "${windows_curl_flags[@]/%=PREFIX/=$prefix}" >configure.log 2>&1 ||
    { tail -30 configure.log >&2; exit 1; })
  make -C "$work/curl/lib" -j "$jobs" >"$work/curl-build.log" 2>&1 ||
    { tail -30 "$work/curl-build.log" >&2; return 1; }
  make -C "$work/curl/lib" install >/dev/null
  make -C "$work/curl/include" install >/dev/null
  make -C "$work/curl" install-pkgconfigDATA >/dev/null
  mkdir -p "$prefix/licenses/curl"
  cp "$work/curl/COPYING" "$prefix/licenses/curl/COPYING"
  cp "$work/curl/debian/copyright" "$prefix/licenses/curl/debian-copyright"
}

curl_key() {
  {
    echo "$openssl_prefix $curl_version"
    printf '%s\n' "${windows_curl_flags[@]}"
    declare -f build_curl copy_prefix
  } | sha256sum | cut -c1-12
}

# copy_prefix FROM TO: a cached prefix copied to be built on, its own
# folder's name replaced in the files that name it.
copy_prefix() {
  local from=$1 to=$2
  mkdir -p "$to"
  cp -a "$from/." "$to/"
  rm -f "$to/.done"
  grep -rlF "$from" "$to" --exclude='*.a' | xargs -r sed -i "s|$from|$to|g"
}

build_windows_deps() {
  local prefix=$1 work=$2
  fetch_source mariadb "$mariadb_version"
  fetch_source fmtlib "$fmt_version"
  fetch_source re2 "$re2_version"
  fetch_source cpp-httplib "$httplib_version"
  copy_prefix "$curl_prefix" "$prefix"

  log "building the MariaDB Connector/C of mariadb $mariadb_version"
  unpack_connector "$work/connector"
  # Its DLL, built beside the static library and then dropped, links the
  # static OpenSSL, which needs these after it.
  cmake_build connector "$work/connector" -DOPENSSL_ROOT_DIR="$prefix" \
    "-DCMAKE_C_STANDARD_LIBRARIES=-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32 -lkernel32" \
    "${windows_connector_flags[@]}"

  log "building fmt $fmt_version"
  unpack_source "$cache/src/fmtlib_${fmt_version}.dsc" "$work/fmt"
  cmake_build fmt "$work/fmt" "${fmt_flags[@]}"

  log "building RE2 $re2_version"
  unpack_source "$cache/src/re2_${re2_version}.dsc" "$work/re2"
  # Debian's source leaves out the generated Unicode and Perl tables; they
  # are made from Debian's Unicode data, as Debian's own build does.
  (cd "$work/re2" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build re2 "$work/re2" "${re2_flags[@]}"

  log "building GoogleTest (libgtest-dev's source) for the tests"
  cmake_build googletest /usr/src/googletest "${gtest_flags[@]}"

  # The header-only libraries, Debian's.
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  # Debian's httplib.h is split from its compiled library; the source
  # package's own is the whole of it, header-only.
  unpack_source "$cache/src/cpp-httplib_${httplib_version}.dsc" "$work/httplib"
  cp "$work/httplib/httplib.h" "$prefix/include/"

  write_pkgconfig "$prefix"
  find "$prefix" \( -name '*.dll' -o -name '*.dll.a' \) -delete
  write_licenses "$prefix" "$work"
}

# pkg-config files for what egress finds through pkg-config and whose
# Windows builds install none.
write_pkgconfig() {
  local prefix=$1 pc=$1/lib/pkgconfig
  mkdir -p "$pc"
  local connector_version; connector_version=$(sed -n \
    's/^#define MARIADB_PACKAGE_VERSION "\(.*\)"/\1/p' "$prefix/include/mariadb/mariadb_version.h")
  cat >"$pc/libmariadb.pc" <<PC
prefix=$prefix
Name: libmariadb
Description: MariaDB Connector/C, static, for Windows
Version: $connector_version
Cflags: -I\${prefix}/include/mariadb
Libs: -L\${prefix}/lib/mariadb -lmariadbclient
PC
  if [[ ! -f $pc/re2.pc ]]; then
    cat >"$pc/re2.pc" <<PC
prefix=$prefix
Name: re2
Description: RE2, static, for Windows
Version: ${re2_version%%+*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
PC
  fi
  cat >"$pc/cpp-httplib.pc" <<PC
prefix=$prefix
Name: cpp-httplib
Description: cpp-httplib (header-only), for Windows, with HTTPS through OpenSSL as Debian's
Version: $httplib_version
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
PC
}

# The licence texts, as the sources and Debian's packages give them, of
# every library egress.exe carries.
write_licenses() {
  local prefix=$1 work=$2 l=$1/licenses
  mkdir -p "$l"/{mariadb-connector-c,fmt,re2,zlib,mingw-w64,gcc-runtime,nlohmann-json}
  cp "$work/connector/COPYING.LIB" "$l/mariadb-connector-c/COPYING.LIB"
  cp "$work/connector/debian-copyright" "$l/mariadb-connector-c/debian-copyright"
  cp "$work/fmt/LICENSE.rst" "$l/fmt/LICENSE.rst"
  cp "$work/fmt/debian/copyright" "$l/fmt/debian-copyright"
  cp "$work/re2/LICENSE" "$l/re2/LICENSE"
  cp "$work/re2/debian/copyright" "$l/re2/debian-copyright"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$l/zlib/debian-copyright"
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$l/mingw-w64/debian-copyright"
  cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$l/gcc-runtime/debian-copyright"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$l/nlohmann-json/debian-copyright"
}

# The cache key: the pinned versions, the flags, the toolchain file and the
# Debian packages whose compilers, libraries and headers the build uses.
windows_deps_key() {
  {
    echo "$curl_prefix $mariadb_version $fmt_version $re2_version $httplib_version"
    printf '%s\n' "${windows_connector_flags[@]}" "${fmt_flags[@]}" "${re2_flags[@]}" "${gtest_flags[@]}"
    cat "$toolchain"
    dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
      libz-mingw-w64-dev libgtest-dev nlohmann-json3-dev libcpp-httplib-dev unicode-data
    declare -f build_windows_deps copy_prefix cmake_build write_pkgconfig write_licenses \
      unpack_connector
  } | sha256sum | cut -c1-12
}

cached_prefix windows-openssl "$(openssl_key)" build_openssl
openssl_prefix=$prefix
cached_prefix windows-curl "$(curl_key)" build_curl
curl_prefix=$prefix
cached_prefix windows-deps "$(windows_deps_key)" build_windows_deps
echo "$prefix"
