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
# Debian's source packages at the versions pinned below, with only the
# features egress uses. Those builds are cached per version and settings in
# $EGRESS_PACKAGE_CACHE (default ~/.cache/egress-package).
#
#   scripts/package.sh        # prints the archive's path on its last line
#
# EGRESS_PACKAGE_BUILD sets the build folder (default build-package).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Debian 12's source packages, pinned. The Connector/C is the libmariadb/
# folder of the server's source package.
curl_version=7.88.1-10+deb12u15
mariadb_version=1:10.11.18-0+deb12u1
fmt_version=9.1.0+ds1-2

cache=${EGRESS_PACKAGE_CACHE:-$HOME/.cache/egress-package}
build=${EGRESS_PACKAGE_BUILD:-$root/build-package}
jobs=$(nproc)

log() { echo "package: $*" >&2; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# ---- Dependency builds ------------------------------------------------------

# Only the protocols and features egress uses: HTTP(S) over OpenSSL, proxies
# from the environment with basic authentication, the threaded resolver. No
# LDAP, Kerberos, SSH, RTMP, HTTP/2, compression, cookies or netrc. No CA
# bundle is compiled in: egress finds the system's own (client/trust_store).
curl_flags=(
  --disable-shared --enable-static --disable-dependency-tracking
  --with-openssl --without-zlib --without-brotli --without-zstd --without-libpsl
  --without-libidn2 --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche
  --without-msh3 --without-hyper --without-librtmp --without-libssh2 --without-libssh
  --without-wolfssh --without-gssapi --without-libgsasl
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp
  --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
  --disable-ftp --disable-file --disable-manual --disable-libcurl-option --disable-verbose
  --disable-crypto-auth --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-unix-sockets
  --disable-cookies --disable-doh --disable-mime --disable-dateparse --disable-netrc
  --disable-progress-meter --disable-dnsshuffle --disable-get-easy-options --disable-alt-svc
  --disable-hsts --disable-websockets --disable-openssl-auto-load-config
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --enable-threaded-resolver --enable-ipv6
)

# The Connector/C with the MySQL 8 authentication plugins built in and no
# plugin that egress has no use for.
connector_flags=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_SSL=OPENSSL
  -DOPENSSL_USE_STATIC_LIBS=ON -DWITH_EXTERNAL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON
  -DWITH_DYNCOL=OFF -DWITH_MYSQLCOMPAT=OFF -DWITH_DOCS=OFF
  -DCLIENT_PLUGIN_MYSQL_NATIVE_PASSWORD=STATIC -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC
  -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC -DCLIENT_PLUGIN_DIALOG=OFF
  -DCLIENT_PLUGIN_CLIENT_ED25519=OFF -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF
  -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=OFF -DCLIENT_PLUGIN_MYSQL_OLD_PASSWORD=OFF
  -DCLIENT_PLUGIN_REMOTE_IO=OFF -DCLIENT_PLUGIN_ZSTD=OFF
)

fmt_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFMT_TEST=OFF -DFMT_DOC=OFF -DBUILD_SHARED_LIBS=OFF)

# apt-get source needs a deb-src entry; one beside Debian's own entries is
# added once.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  log "adding deb-src entries for Debian's source packages"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      as_root tee /etc/apt/sources.list.d/egress-deb-src.sources >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      as_root tee /etc/apt/sources.list.d/egress-deb-src.list >/dev/null
  fi
  as_root apt-get update -qq
}

# fetch_source PACKAGE VERSION: downloads the source package into $cache/src
# (apt checks it against Debian's signed indexes) unless it is there.
fetch_source() {
  local package=$1 version=$2
  local dsc="$cache/src/${package}_${version#*:}.dsc"
  [[ -f $dsc ]] && return 0
  ensure_deb_src
  mkdir -p "$cache/src"
  log "fetching the source of $package $version"
  (cd "$cache/src" && apt-get source --download-only -qq "$package=$version" 2>&1 |
    grep -v 'Download is performed unsandboxed' >&2 || true)
  [[ -f $dsc ]] || { log "no source package $package=$version"; return 1; }
}

# Unpacks a source package with Debian's patches applied into $2.
unpack_source() {
  local dsc=$1 dir=$2
  dpkg-source --no-check -x "$dsc" "$dir" >/dev/null
}

# The server's source is large and only its libmariadb/ folder is built:
# that folder is unpacked alone, with the Debian patches that touch it.
unpack_connector() {
  local dir=$1 upstream=${mariadb_version#*:}
  upstream=${upstream%-*}
  local work; work=$(mktemp -d "$cache/tmp.XXXXXX")
  tar -xzf "$cache/src/mariadb_$upstream.orig.tar.gz" -C "$work" \
    --wildcards "mariadb-$upstream/libmariadb/*"
  tar -xJf "$cache/src/mariadb_${mariadb_version#*:}.debian.tar.xz" -C "$work/mariadb-$upstream"
  local patch
  while read -r patch; do
    [[ -z $patch || $patch == \#* ]] && continue
    if grep -qE '^\+\+\+ [^/]+/libmariadb/' "$work/mariadb-$upstream/debian/patches/$patch"; then
      patch -d "$work/mariadb-$upstream" -p1 -s <"$work/mariadb-$upstream/debian/patches/$patch"
    fi
  done <"$work/mariadb-$upstream/debian/patches/series"
  # The client reads the server through a read-ahead buffer of 16 KiB, one
  # recv() per 16 KiB of rows; 128 KiB (per connection) reads the same rows in
  # an eighth of the system calls.
  sed -i 's/^#define PVIO_READ_AHEAD_CACHE_SIZE 16384$/#define PVIO_READ_AHEAD_CACHE_SIZE 131072/' \
    "$work/mariadb-$upstream/libmariadb/include/ma_pvio.h"
  grep -q '^#define PVIO_READ_AHEAD_CACHE_SIZE 131072$' \
    "$work/mariadb-$upstream/libmariadb/include/ma_pvio.h" ||
    { log "the Connector/C's read-ahead size was not found to set"; exit 1; }
  mv "$work/mariadb-$upstream/libmariadb" "$dir"
  cp "$work/mariadb-$upstream/debian/copyright" "$dir/debian-copyright"
  rm -rf "$work"
}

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

deps=$cache/deps-$(deps_key)
if [[ ! -f $deps/.done ]]; then
  # Built in place (the installed files name their folder); .done marks a
  # complete build.
  mkdir -p "$cache"
  rm -rf "$deps"
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  build_deps "$deps" "$work"
  touch "$deps/.done"
  rm -rf "$work"
  trap - EXIT
  # Older dependency builds are of no further use.
  find "$cache" -maxdepth 1 -name 'deps-*' ! -path "$deps" -exec rm -rf {} +
else
  log "dependencies from the cache: $deps"
fi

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
(cd "$stage/$name" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)

mkdir -p dist
archive=dist/$name.tar.gz
# Same inputs, same bytes: fixed order, owners and times (the commit's).
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
  -C "$stage" -cf - "$name" | gzip -n -9 >"$archive.tmp"
mv "$archive.tmp" "$archive"
(cd dist && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
log "$(du -h "$archive" | cut -f1) $archive"
echo "$root/$archive"
