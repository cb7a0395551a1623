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

# Passes lines on one by one, without their CR: nothing is held back, so
# what a killed program printed stays.
pass_on() {
  local line
  while IFS= read -r line; do printf '%s\n' "${line%$'\r'}"; done
}

# A winedbg listing, whole, with "= function file:line" after each frame
# that points into the program (a return address: the call is the byte
# before), resolved in one run of addr2line.
symbolize() {
  local listing re=" (0x[0-9a-fA-F]+) in ${module} \(\+0x" line
  listing=$(tr -d '\r')
  local -A where=()
  if [[ -n $addr2line ]]; then
    local addrs=() at
    while IFS= read -r line; do
      [[ $line =~ $re ]] && addrs+=("$(printf '0x%x' $((BASH_REMATCH[1] - 1)))")
    done <<<"$listing"
    if ((${#addrs[@]})); then
      local names=() i
      mapfile -t names < <("$addr2line" -f -C -e "$program" "${addrs[@]}" 2>/dev/null)
      for ((i = 0; i < ${#addrs[@]}; i++)); do
        where[${addrs[i]}]="${names[2 * i]} ${names[2 * i + 1]}"
      done
    fi
  fi
  while IFS= read -r line; do
    if [[ $line =~ $re ]]; then
      at=$(printf '0x%x' $((BASH_REMATCH[1] - 1)))
      [[ -n ${where[$at]:-} ]] && line+="  = ${where[$at]}"
    fi
    printf '%s\n' "$line"
  done <<<"$listing"
}

# list_threads WPID: the stack of every thread of the Windows process WPID,
# one debugger at a time (two that attach to each other's targets can wait
# for each other).
list_threads() {
  local wpid=$1 tids
  tids=$(printf 'info thread\nquit\n' | timeout 120 "$wine" winedbg 2>&1 | tr -d '\r' |
    awk -v p="$(printf '%08x' "$wpid")" '/^[0-9a-f]+ / {on = $1 == p; next} on && NF {print $1}')
  {
    echo "attach $wpid"
    for t in $tids; do echo "bt 0x$t"; done
    echo detach
    echo quit
  } | flock "$prefix/.debugger" timeout 600 "$wine" winedbg 2>&1 | symbolize | tee "$out.threads"
}

# What the program prints, passed on; when its watchdog gives up on a test
# (tests/main/test_main.cc) and names the process, its threads are listed
# and it is ended.
follow() {
  local line
  pass_on | while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line =~ ^\(listed\ by\ winedbg\ from\ outside:\ process\ (0x[0-9a-f]+)\) ]]; then
      list_threads "${BASH_REMATCH[1]}"
      kill -KILL "$pid" 2>/dev/null
    fi
  done
}

# Seen under load with Wine 8.0: a test of minutes whose listing shows a
# thread of libcurl's wait (multi.c, which waits on its sockets through
# WSAEventSelect) inside WSAEventSelect. Wine signals no FD_WRITE after a send
# that succeeded only in part, so every wait for room to send runs to
# libcurl's 1 s limit once the peer falls behind reading (tests/fake_s3.cc
# reads in large pieces so that it keeps up). A test whose listing shows that
# is run once more, and says so; any other hang fails it.
wine_fault() {
  [[ -f $out.threads ]] && grep -q 'WSAEventSelect.* in ws2_32' "$out.threads"
}

out=$(mktemp)
trap 'rm -f "$out" "$out.threads"' EXIT
for try in 1 2; do
  rm -f "$out.threads"
  : >"$out"
  "$wine" "$@" </dev/null >"$out" 2>&1 &
  pid=$!
  tail -f -s 0.1 -n +1 --pid="$pid" "$out" | follow &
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
      timeout 120 "$wine" winedbg --command "info proc" </dev/null 2>&1 | pass_on
      flock "$prefix/.debugger" timeout 120 "$wine" winedbg --command "bt all" </dev/null 2>&1 |
        symbolize | awk -v me="\\\\$module.exe)" '/^Backtracing for thread/ {on = index($0, me) > 0} on'
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      status=124
    fi
  else
    wait "$pid"
    status=$?
  fi
  wait "$follower"
  if ((try == 1)) && wine_fault; then
    echo "wine_run.sh: a thread is stuck inside Wine's WSAEventSelect (Wine's fault, not the" \
      "program's; see the comment in cmake/wine_run.sh): running $module once more"
    continue
  fi
  break
done
exit "$status"
