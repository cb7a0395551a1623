# Shared by scripts/package.sh and scripts/windows_deps.sh: Debian 12's
# source packages the release builds use, pinned, and the cache of what is
# built from them. Sourced, not run; the caller sets $cache and log().
#
# The Connector/C is the libmariadb/ folder of the server's source package.
curl_version=7.88.1-10+deb12u15
mariadb_version=1:10.11.18-0+deb12u1
fmt_version=9.1.0+ds1-2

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

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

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
  local lib=$work/mariadb-$upstream/libmariadb
  # The client reads the server through a read-ahead buffer of 16 KiB, one
  # recv() per 16 KiB of rows; 128 KiB (per connection) reads the same rows in
  # an eighth of the system calls.
  sed -i 's/^#define PVIO_READ_AHEAD_CACHE_SIZE 16384$/#define PVIO_READ_AHEAD_CACHE_SIZE 131072/' \
    "$lib/include/ma_pvio.h"
  grep -q '^#define PVIO_READ_AHEAD_CACHE_SIZE 131072$' "$lib/include/ma_pvio.h" ||
    { log "the Connector/C's read-ahead size was not found to set"; exit 1; }
  # On Windows the authentication plugins encrypt the password for MySQL 8's
  # caching_sha2_password with the Windows crypto API whatever TLS library
  # the Connector/C is built with; built with OpenSSL, they use OpenSSL, as
  # on Linux (Wine's crypto API cannot do that RSA step).
  sed -i 's/^IF(WIN32)$/IF(WIN32 AND NOT WITH_SSL STREQUAL "OPENSSL")/' \
    "$lib/plugins/auth/CMakeLists.txt"
  grep -q '^IF(WIN32 AND NOT WITH_SSL STREQUAL "OPENSSL")$' "$lib/plugins/auth/CMakeLists.txt" ||
    { log "the Connector/C's choice of crypto for its plugins was not found to set"; exit 1; }
  mv "$lib" "$dir"
  cp "$work/mariadb-$upstream/debian/copyright" "$dir/debian-copyright"
  rm -rf "$work"
}

# cached_prefix NAME KEY BUILD: sets $prefix to $cache/NAME-KEY, first
# running BUILD PREFIX WORK_DIR there unless a complete build is cached.
# Built in place (the installed files name their folder); .done marks a
# complete build. Older builds of NAME are of no further use and go.
cached_prefix() {
  local name=$1 key=$2 build=$3
  prefix=$cache/$name-$key
  if [[ -f $prefix/.done ]]; then
    log "$name from the cache: $prefix"
    return 0
  fi
  mkdir -p "$cache"
  rm -rf "$prefix"
  local work; work=$(mktemp -d "$cache/build.XXXXXX")
  # shellcheck disable=SC2064  # the folder is known now
  trap "rm -rf '$work'" EXIT
  "$build" "$prefix" "$work"
  touch "$prefix/.done"
  rm -rf "$work"
  trap - EXIT
  find "$cache" -maxdepth 1 -name "$name-*" ! -path "$prefix" -exec rm -rf {} +
}
