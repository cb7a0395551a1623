#!/usr/bin/env bash
# Builds the release archive dist/egress-VERSION-linux-x86_64.tar.gz: one
# egress binary that runs on any x86-64 Linux, the operator's guide, the
# licence notices of every bundled library and SHA-256 sums.
#
# The binary is fully static (glibc, no dynamic section at all): every
# library is linked in, the MySQL 8 authentication plugins are built into the
# MariaDB Connector/C, and nothing is loaded from the system at run time.
# Debian's own static libraries serve where they fit (OpenSSL, RE2, zlib, the
# C and C++ runtimes); libcurl, the Connector/C and fmt are built here from
# Debian's source packages at the versions pinned in scripts/lib/sources.sh,
# with only the features egress uses. Those builds are cached per version
# and settings in $EGRESS_PACKAGE_CACHE (default ~/.cache/egress-package).
#
# With --windows it builds dist/egress-VERSION-windows-x86_64.zip instead:
# egress.exe, cross-built with mingw-w64 on the libraries of
# scripts/windows_deps.sh, statically linked and importing only DLLs that
# every Windows 10 / Server 2016 has, with the same papers.
#
#   scripts/package.sh [--windows]   # prints the archive's path on its last line
#
# EGRESS_PACKAGE_BUILD sets the build folder (default build-package, and
# build-package-windows for --windows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

target=linux
case ${1:-} in
  --windows) target=windows ;;
  "") ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

cache=${EGRESS_PACKAGE_CACHE:-$HOME/.cache/egress-package}
build=${EGRESS_PACKAGE_BUILD:-$root/build-package}
jobs=$(nproc)

log() { echo "package: $*" >&2; }
# The pinned source packages and the build cache.
# shellcheck source=scripts/lib/sources.sh
source "$root/scripts/lib/sources.sh"

# Same inputs, same bytes: the archives' files carry the commit's time.
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)

# ---- What LGPL 2.1 asks of statically linked libraries ---------------------

# lgpl_material BUILD TARGET OUT COMPILER STRIP: puts in OUT what relinks
# TARGET with a modified LGPL library (the Connector/C; the C library on
# Linux): egress's own object files and the other static libraries under
# OUT/lib, as CMake linked them (without debug information), and
# OUT/relink.sh, which links them again with $CXX (default COMPILER) into
# OUT/ and takes extra options (-L for a modified C library, say).
# Replacing the Connector/C's library in OUT/lib with a modified build of
# the same interface and running relink.sh gives egress with that library.
lgpl_material() {
  local build=$1 target=$2 out=$3 compiler=$4 strip=$5
  local words; read -ra words <"$build/CMakeFiles/$target.dir/link.txt"
  mkdir -p "$out/lib"
  local args=() word file base
  local -A copied=()  # by real path: the same library may be named twice
  for word in "${words[@]:1}"; do
    file=$word
    [[ $file == /* ]] || file=$build/$word
    if [[ $word == *.o || $word == *.obj || $word == *.a ]] && [[ -f $file ]]; then
      file=$(realpath "$file")
      base=${copied[$file]:-}
      if [[ -z $base ]]; then
        base=$(basename "$file")
        [[ -e $out/lib/$base ]] && base=$(basename "$(dirname "$file")")-$base
        cp "$file" "$out/lib/$base"
        "$strip" --strip-debug "$out/lib/$base"
        copied[$file]=$base
      fi
      args+=("lib/$base")
    else
      args+=("$word")
    fi
  done
  {
    echo '#!/bin/sh'
    echo "# Relinks $target from the object files and static libraries in lib/ (see"
    echo '# LGPL 2.1, section 6): replace the MariaDB Connector/C in lib/ (libmariadb.a'
    echo '# or libmariadbclient.a) with a modified build and run this script; it writes'
    echo '# the program here.'
    echo "# Options given to it are added to the link (e.g. -L for a modified C library)."
    echo 'set -e'
    echo 'cd "$(dirname "$0")"'
    printf 'exec "${CXX:-%s}"' "$compiler"
    printf " '%s'" "${args[@]}"
    printf ' "$@"\n'
  } >"$out/relink.sh"
  chmod +x "$out/relink.sh"
}

# ---- Windows ----------------------------------------------------------------

# The DLLs egress.exe may import: those of every Windows 10 / Server 2016
# and later (the C runtime is msvcrt.dll, part of Windows).
windows_dlls=(KERNEL32.dll msvcrt.dll WS2_32.dll ADVAPI32.dll CRYPT32.dll bcrypt.dll USER32.dll
             SHLWAPI.dll)

package_windows() {
  local prefix; prefix=$(scripts/windows_deps.sh | tail -1)
  build=${EGRESS_PACKAGE_BUILD:-$root/build-package-windows}
  log "building egress.exe"
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEGRESS_WINDOWS_PREFIX="$prefix" -DEGRESS_TESTS=OFF \
    >/dev/null
  cmake --build "$build" --target egress -j "$jobs" >&2
  local exe=$build/egress.exe dll
  for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
    if [[ " ${windows_dlls[*]} " != *" $dll "* ]]; then
      log "egress.exe imports $dll, which not every Windows has"
      exit 1
    fi
  done

  # The version, and a first start of the program, under Wine in a prefix
  # of its own. Through a file: Wine's services, started by the first
  # program of a prefix, keep its handles and would hold a pipe open.
  local versions
  WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$build/wine} DISPLAY='' \
    /usr/lib/wine/wine64 "$exe" -version </dev/null >"$build/version.txt"
  versions=$(tr -d '\r' <"$build/version.txt")
  local version; version=$(head -1 <<<"$versions" | cut -d' ' -f2)
  local name=egress-$version-windows-x86_64
  log "version $version"

  local stage=$build/stage
  rm -rf "$stage"
  mkdir -p "$stage/$name/licenses"
  x86_64-w64-mingw32-strip --strip-debug -o "$stage/$name/egress.exe" "$exe"
  cp docs/OPERATOR.md "$stage/$name/README.md"
  printf '%s\n' "$versions" >"$stage/$name/VERSIONS"
  cp -r "$prefix/licenses/." "$stage/$name/licenses/"
  lgpl_material "$build" egress "$stage/$name/lgpl" x86_64-w64-mingw32-g++-posix \
    x86_64-w64-mingw32-strip
  (cd "$stage/$name" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
    xargs sha256sum >SHA256SUMS)

  mkdir -p dist
  local archive=dist/$name.zip
  # Same inputs, same bytes: fixed order and times, no extra fields
  # (owners, Unix times), times in UTC.
  find "$stage" -exec touch -h -d "@$stamp" {} +
  rm -f "$archive.tmp"
  (cd "$stage" && find "$name" -print | LC_ALL=C sort |
    TZ=UTC zip -q -X -9 "$root/$archive.tmp" -@)
  mv "$archive.tmp" "$archive"
  (cd dist && sha256sum "$name.zip" >"$name.zip.sha256")
  log "$(du -h "$archive" | cut -f1) $archive"
  echo "$root/$archive"
}

if [[ $target == windows ]]; then
  package_windows
  exit 0
fi

# ---- Dependency builds ------------------------------------------------------

# The feature flags of libcurl, the Connector/C and fmt are in
# scripts/lib/sources.sh, shared with the Windows build.

build_deps() {
  local prefix=$1 work=$2
  fetch_source curl "$curl_version"
  fetch_source mariadb "$mariadb_version"
  fetch_source fmtlib "$fmt_version"

  log "building libcurl $curl_version"
  unpack_source "$cache/src/curl_${curl_version}.dsc" "$work/curl"
  (cd "$work/curl" && ./configure --prefix="$prefix" "${curl_flags[@]}" >configure.log 2>&1 ||
    { tail -30 configure.log >&2; exit 1; })
  make -C "$work/curl/lib" -j "$jobs" >/dev/null
  make -C "$work/curl/lib" install >/dev/null
  make -C "$work/curl/include" install >/dev/null
  make -C "$work/curl" install-pkgconfigDATA >/dev/null

  log "building the MariaDB Connector/C of mariadb $mariadb_version"
  unpack_connector "$work/connector"
  cmake -S "$work/connector" -B "$work/connector-build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${connector_flags[@]}" >"$work/connector-cmake.log" 2>&1 ||
    { tail -30 "$work/connector-cmake.log" >&2; exit 1; }
  cmake --build "$work/connector-build" -j "$jobs" >/dev/null
  cmake --install "$work/connector-build" >/dev/null

  log "building fmt $fmt_version"
  unpack_source "$cache/src/fmtlib_${fmt_version}.dsc" "$work/fmt"
  cmake -S "$work/fmt" -B "$work/fmt-build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib "${fmt_flags[@]}" >/dev/null
  cmake --build "$work/fmt-build" -j "$jobs" >/dev/null
  cmake --install "$work/fmt-build" >/dev/null

  # Only the static libraries stay, so nothing can link a shared one.
  find "$prefix" \( -name '*.so' -o -name '*.so.*' \) -delete

  # The licence texts, as the sources give them.
  mkdir -p "$prefix/licenses/curl" "$prefix/licenses/mariadb-connector-c" "$prefix/licenses/fmt"
  cp "$work/curl/COPYING" "$prefix/licenses/curl/COPYING"
  cp "$work/curl/debian/copyright" "$prefix/licenses/curl/debian-copyright"
  cp "$work/connector/COPYING.LIB" "$prefix/licenses/mariadb-connector-c/COPYING.LIB"
  cp "$work/connector/debian-copyright" "$prefix/licenses/mariadb-connector-c/debian-copyright"
  cp "$work/fmt/LICENSE.rst" "$prefix/licenses/fmt/LICENSE.rst"
  cp "$work/fmt/debian/copyright" "$prefix/licenses/fmt/debian-copyright"
}

# The cache key: the pinned versions, the feature flags and the Debian
# packages whose static libraries and headers the builds use.
deps_key() {
  {
    echo "$curl_version $mariadb_version $fmt_version"
    printf '%s\n' "${curl_flags[@]}" "${connector_flags[@]}" "${fmt_flags[@]}"
    dpkg-query -W -f='${Package} ${Version}\n' libssl-dev zlib1g-dev gcc-12 g++-12
    declare -f build_deps unpack_connector
  } | sha256sum | cut -c1-12
}

cached_prefix deps "$(deps_key)" build_deps
deps=$prefix

# ---- egress -----------------------------------------------------------------

log "building egress"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEGRESS_PORTABLE=ON \
  -DEGRESS_DEPS_PREFIX="$deps" -DEGRESS_TESTS=OFF >/dev/null
cmake --build "$build" --target egress -j "$jobs" >&2

binary=$build/egress
if readelf -d "$binary" 2>/dev/null | grep -q 'Dynamic section'; then
  log "$binary has a dynamic section; the build is not fully static"
  exit 1
fi
version=$("$binary" -version | head -1 | cut -d' ' -f2)
name=egress-$version-linux-x86_64
log "version $version"

# ---- The archive ------------------------------------------------------------

stage=$build/stage
rm -rf "$stage"
mkdir -p "$stage/$name/licenses"
objcopy --strip-debug "$binary" "$stage/$name/egress"
cp docs/OPERATOR.md "$stage/$name/README.md"
"$binary" -version >"$stage/$name/VERSIONS"
cp -r "$deps/licenses/." "$stage/$name/licenses/"
# Debian's copyright files of the libraries linked in from its packages.
for pair in openssl:libssl3 re2:libre2-9 zlib:zlib1g nlohmann-json:nlohmann-json3-dev \
            glibc:libc6 gcc-runtime:libstdc++6; do
  mkdir -p "$stage/$name/licenses/${pair%%:*}"
  cp "/usr/share/doc/${pair#*:}/copyright" "$stage/$name/licenses/${pair%%:*}/debian-copyright"
done
lgpl_material "$build" egress "$stage/$name/lgpl" g++ strip
# The material must relink: the result reports the same versions.
relinked=$(mktemp -d)
cp -r "$stage/$name/lgpl/." "$relinked/"
"$relinked/relink.sh" >/dev/null
if [[ $("$relinked/egress" -version) != "$("$binary" -version)" ]]; then
  log "the relinked egress differs from the build"
  exit 1
fi
rm -rf "$relinked"
(cd "$stage/$name" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)

mkdir -p dist
archive=dist/$name.tar.gz
# Same inputs, same bytes: fixed order, owners and times (the commit's).
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
  -C "$stage" -cf - "$name" | gzip -n -9 >"$archive.tmp"
mv "$archive.tmp" "$archive"
(cd dist && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
log "$(du -h "$archive" | cut -f1) $archive"
echo "$root/$archive"
