#!/usr/bin/env bash
# Installs what is missing, builds, starts the local test services, runs every
# test and stops the services again. Exits non-zero when anything fails.
#
#   scripts/test.sh              # the normal build (GCC); the fuzz corpora replayed once
#   scripts/test.sh --sanitize   # address + undefined-behaviour sanitizers (clang), and
#                                # each fuzz target run for EGRESS_FUZZ_SECONDS (default 5)
#   scripts/test.sh --tsan       # thread sanitizer
#
# The normal run also builds the release archive (scripts/package.sh) and
# tests it on a bare system; EGRESS_PACKAGE=0 leaves both out. It also
# cross-builds egress.exe for Windows and its unit tests, runs them under
# Wine against the same test services (tests/e2e/windows_test.cc runs
# egress.exe from the Linux suite), and builds and tests the Windows release
# archive (scripts/package.sh --windows). EGRESS_WINDOWS=1 leaves out the
# unit tests and the archive; EGRESS_WINDOWS=0 the whole Windows side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=build
clang=0
cmake_args=()
case ${1:-} in
  --sanitize)
    # clang, for libFuzzer; -O1 and line tables only keep the build short
    # and the reports readable.
    build=build-sanitize; clang=1
    cmake_args+=(-DCMAKE_CXX_COMPILER=clang++ -DEGRESS_SANITIZE=ON -DEGRESS_FUZZ=ON
                 -DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -gline-tables-only"
                 "-DEGRESS_FUZZ_SECONDS=${EGRESS_FUZZ_SECONDS:-5}") ;;
  --tsan) build=build-tsan; cmake_args+=(-DEGRESS_TSAN=ON) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac

scripts/deps.sh
# The MySQL server's root (made once by debootstrap, mostly a download) is
# made while the builds run; the stack waits for it.
(
  log() { echo "stack: $*" >&2; }
  # shellcheck source=lib/mysql_root.sh
  source scripts/lib/mysql_root.sh
  mysql_root >/dev/null
) &
mysql_root_job=$!
# A build folder made with the other compiler starts afresh.
if [[ -f $build/CMakeCache.txt ]]; then
  made_with_clang=0
  if grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$build/CMakeCache.txt"; then
    made_with_clang=1
  fi
  if ((made_with_clang != clang)); then rm -rf "$build"; fi
fi
cmake -S . -B "$build" -DEGRESS_TESTS=ON "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

windows=0 windows_full=0
if [[ ${#cmake_args[@]} -eq 0 && ${EGRESS_WINDOWS:-full} != 0 ]]; then windows=1; fi
if ((windows)) && [[ ${EGRESS_WINDOWS:-full} == full ]]; then windows_full=1; fi

if [[ ${#cmake_args[@]} -eq 0 && ${EGRESS_PACKAGE:-1} != 0 ]]; then
  EGRESS_TEST_PACKAGE=$(scripts/package.sh | tail -1)
  export EGRESS_TEST_PACKAGE
fi

if ((windows)); then
  windows_build=build-windows
  windows_prefix=$(scripts/windows_deps.sh | tail -1)
  cmake -S . -B "$windows_build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DEGRESS_WINDOWS_PREFIX="$windows_prefix" \
    -DEGRESS_TESTS="$( ((windows_full)) && echo ON || echo OFF)" >/dev/null
  if ((windows_full)); then
    cmake --build "$windows_build" -j "$(nproc)"
  else
    cmake --build "$windows_build" --target egress -j "$(nproc)"
  fi
  # Wine without a display or debug output, in a prefix of its own made once;
  # one wineserver for the whole run, so no test waits for one to start.
  unset DISPLAY WAYLAND_DISPLAY
  export WINEPREFIX=$root/$windows_build/wine WINEDEBUG=-all
  export EGRESS_TEST_WINE=/usr/lib/wine/wine64
  export EGRESS_TEST_WINDOWS_EXE=$root/$windows_build/egress.exe
  if [[ ! -f $WINEPREFIX/system.reg ]]; then "$EGRESS_TEST_WINE" wineboot -i </dev/null >/dev/null 2>&1; fi
  # A server left by that or by an earlier run may be about to go: this
  # run's own starts when it has.
  /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  # Wine's own services outlive the program that starts them and keep its
  # standard handles: started here, they hold no test's pipe open.
  "$EGRESS_TEST_WINE" wineboot </dev/null >/dev/null 2>&1
  if ((windows_full)) && [[ ${EGRESS_PACKAGE:-1} != 0 ]]; then
    EGRESS_TEST_WINDOWS_PACKAGE=$(scripts/package.sh --windows | tail -1)
    export EGRESS_TEST_WINDOWS_PACKAGE
  fi
fi

export EGRESS_BUILD_DIR=$root/$build
stop() {
  scripts/stack.sh stop
  if ((windows)); then /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
}
trap stop EXIT
wait "$mysql_root_job" || true  # the stack says why, should it still have none
scripts/stack.sh start "$root/$build"
# shellcheck disable=SC1091
source "${EGRESS_STACK_DIR:-/tmp/egress-stack}/env"

ctest --test-dir "$build" --no-tests=error --output-on-failure -j 2 --timeout 600
if ((windows_full)); then
  # The unit tests under Wine (the build's emulator, cmake/wine_run.sh),
  # against the same stack; all but those that need a pseudo-terminal or
  # POSIX signals, which are left out of the Windows build by their names.
  ctest --test-dir "$windows_build" --no-tests=error --output-on-failure -j 2 --timeout 600
fi
