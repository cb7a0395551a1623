#!/usr/bin/env bash
# How ctest runs a Windows program of the build (its
# CMAKE_CROSSCOMPILING_EMULATOR, set in cmake/windows.cmake):
#
#   wine_run.sh PREFIX WINE PROGRAM [ARGS...]
#
# under Wine, headless and without Wine's debug output, in the Wine prefix
# PREFIX (made on first use), so that `ctest --test-dir` needs nothing set
# beforehand. The program's output comes when it has ended, its CR LF line
# ends turned into LF: ctest reads GoogleTest's listing of the tests line by
# line.
set -u
prefix=$1 wine=$2
shift 2
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$prefix WINEDEBUG=-all
if [[ ! -f $prefix/system.reg ]]; then
  mkdir -p "$prefix"
  flock "$prefix/.boot" "$wine" wineboot -i </dev/null >/dev/null 2>&1
fi
# One Wine server for a whole run of tests, kept for 30 s after each, so
# that no test waits for one to start (one may run already). Wine's own
# processes, which outlive the program, get none of ctest's pipes: the
# program writes to a file.
"$(dirname "$wine")/wineserver" -p30 </dev/null >/dev/null 2>&1 || true
out=$(mktemp)
"$wine" "$@" </dev/null >"$out" 2>&1
status=$?
tr -d '\r' <"$out"
rm -f "$out"
exit "$status"
