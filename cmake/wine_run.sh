#!/usr/bin/env bash
# How ctest runs a Windows program of the build (its
# CMAKE_CROSSCOMPILING_EMULATOR, set in cmake/windows.cmake):
#
#   wine_run.sh PREFIX WINE PROGRAM [ARGS...]
#
# under Wine, headless and without Wine's debug output, in the Wine prefix
# PREFIX (made on first use), so that `ctest --test-dir` needs nothing set
# beforehand. The program's output is passed on as it comes, its CR LF line
# ends turned into LF (ctest reads GoogleTest's listing of the tests line by
# line), so that a program killed by ctest's time-out leaves what it printed.
# Addresses in the program that a stack listing shows (winedbg's, see
# PrintThreads in tests/testing_windows.cc) get their function and line.
#
# A program still running EGRESS_TEST_TIMEOUT + 120 seconds after it started
# (300 + 120 unless set; 0: no limit) hangs outside any one test, where its
# own watchdog cannot see it (starting, ending): its threads are listed, it is
# killed and the status is 124.
set -u
prefix=$1 wine=$2
shift 2
program=$1
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$prefix WINEDEBUG=-all
if [[ ! -f $prefix/system.reg ]]; then
  mkdir -p "$prefix"
  flock "$prefix/.boot" "$wine" wineboot -i </dev/null >/dev/null 2>&1
fi
# One Wine server for a whole run of tests, kept for 30 s after each, so
# that no test waits for one to start (one may run already). Wine's own
# processes, which outlive the program, get none of ctest's pipes: the
# program writes to a file, which is followed.
"$(dirname "$wine")/wineserver" -p30 </dev/null >/dev/null 2>&1 || true

addr2line=$(command -v x86_64-w64-mingw32-addr2line || true)
module=$(basename "$program" .exe)
# Passes lines on one by one, without their CR (nothing is held back, so
# what a killed program printed stays), and appends "= function file:line"
# to the lines of a winedbg backtrace that point into the program (return
# addresses: the call is the byte before).
symbolize() {
  local line re=" (0x[0-9a-fA-F]+) in ${module} \(\+0x"
  while IFS= read -r line; do
    line=${line%$'\r'}
    if [[ -n $addr2line && $line =~ $re ]]; then
      local at
      at=$(printf '0x%x' $((BASH_REMATCH[1] - 1)))
      line+="  = $("$addr2line" -f -C -i -e "$program" "$at" 2>/dev/null | paste -sd' ')"
    fi
    printf '%s\n' "$line"
  done
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine" "$@" </dev/null >"$out" 2>&1 &
pid=$!
tail -f -s 0.1 -n +1 --pid="$pid" "$out" | symbolize &
follower=$!

limit=${EGRESS_TEST_TIMEOUT:-300}
if ((limit > 0)); then
  limit=$((limit + 120))
  sleep "$limit" </dev/null >/dev/null 2>&1 &
  timer=$!
  ended=
  wait -n -p ended "$pid" "$timer"
  status=$?
  if [[ $ended == "$pid" ]]; then
    kill "$timer" 2>/dev/null
  else
    echo "wine_run.sh: $module has run for $limit s; Wine's processes, then its threads:"
    "$wine" winedbg --command "info proc" </dev/null 2>&1 | symbolize
    "$wine" winedbg --command "bt all" </dev/null 2>&1 | symbolize |
      awk -v me="\\\\$module.exe)" '/^Backtracing for thread/ {on = index($0, me) > 0} on'
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=124
  fi
else
  wait "$pid"
  status=$?
fi
wait "$follower"
exit "$status"
