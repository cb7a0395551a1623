#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need on
# a Debian 12 machine. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git ca-certificates curl openssl
  libmariadb-dev libcurl4-openssl-dev libssl-dev libre2-dev zlib1g-dev dpkg-dev binutils
  nlohmann-json3-dev libfmt-dev libspdlog-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client mydumper time debootstrap xz-utils perl
  clang libclang-rt-14-dev zip unzip
)
# The Windows build and its tests under Wine (EGRESS_WINDOWS=0 leaves them
# out): the mingw-w64 cross compiler with std::thread, Debian's zlib for it,
# what RE2's tables are generated from, and Wine, which runs console
# programs without a display.
if [[ ${EGRESS_WINDOWS:-1} != 0 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev unicode-data python3 python3-six
             wine64)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the local S3 server. A machine may already have them
# from elsewhere (NodeSource's nodejs bundles npm and conflicts with Debian's
# npm package), so the commands decide, not the package names.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian package starts a system-wide server; the stack runs its own.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mariadb 2>/dev/null; then
  systemctl stop mariadb || true
fi

# The local S3 server, pinned through package-lock.json.
if [[ ! -d tools/s3/node_modules/@20minutes/s3rver ]]; then
  (cd tools/s3 && npm ci --no-audit --no-fund --loglevel=error)
fi
