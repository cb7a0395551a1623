#!/usr/bin/env bash
# Measures, in one run and on the dataset of bench/dataset.sh:
#   egress    egress end to end: the S3 sink as the bucket, the gateway
#             emulator as the gateway, the console's final screen answered
#   floor     every table streamed by `mariadb --quick --batch` (SELECT *),
#             2 clients in parallel, into /dev/null (the bytes are counted
#             in a second, untimed pass)
#   mydumper  mydumper --threads 2 --rows N dumping the schema to local disk
#   flat      egress on the flat schema (kvt_printers alone, 1000-row batches):
#             the time of the last 100 batches over that of the first 100
#   format    the row formatting benchmark (values to CSV bytes, one core)
#   upload    egress's S3 uploader alone into the sink (1 GB in 16 MiB objects,
#             2 threads): MB/s and the uploader's CPU seconds per GB
#   cutover   with --cutover, and only then: egress twice into one site, the
#             sink keeping S3's ETags (--md5): a full export; then 5,000 rows
#             appended to kvt_print_jobs, 100 updates to random rows of
#             kvt_printers and 10 deletes in kvt_misc_01; then the second
#             run, which sends only the parts that changed. Wall time, bytes
#             the sink received, egress's and the server's CPU of both runs;
#             the changes are undone afterwards. Through the link with --wan.
#   with --db-tls-compare, egress's measurement is made in adjacent pairs:
#             once against the server (which requires TLS, so egress uses
#             it), once against the same dataset on the stack's MySQL
#             without TLS (so egress reads in plain), with wall time, egress's
#             CPU and each server's CPU side by side
# and prints wall time, rows/s, MB/s (of each tool's own output), CPU seconds
# (and per GB of output), peak RSS and peak thread count of each, and the
# ratios. A measurement that fails is reported as such and the run goes on.
#
#   bench/run.sh [--schema NAME] [--flat-schema NAME] [--build DIR] [--out DIR]
#                [--only LIST] [--rows N] [--keep] [--wan RTT_MS,MBIT]
#                [--window BYTES] [--tls] [--db-tls-compare] [--pairs N] [--cutover]
#
#   --only      comma-separated subset of: egress,floor,mydumper,flat,format,upload
#               (with --wan the default is egress alone)
#   --rows      mydumper's --rows (default 100000)
#   --keep      keep mydumper's dump (else removed after it is measured)
#   --wan       S3 traffic of egress, flat and upload goes through
#               bench/link_emulator: RTT_MS round trip, MBIT megabits per
#               second shared by all connections; reports link use
#   --window    the emulated link's window per connection (default 4194304)
#   --tls       the sink serves HTTPS with a certificate made for the run,
#               which egress trusts through SSL_CERT_FILE
#   --db-tls-compare
#               egress with TLS to the database and without: the plain server
#               is BENCH_MYSQL_PLAIN_PORT, else the stack's
#               EGRESS_TEST_MYSQL_PLAIN_PORT, on the same host, and must hold
#               the same schema (bench/dataset.sh --also-plain); the default
#               --only becomes egress
#   --pairs     how many adjacent on/off pairs --db-tls-compare makes (default 1)
#   --cutover   the cutover measurement alone (see above)
#
# Server settings as for bench/dataset.sh (BENCH_MYSQL_*, else the test
# stack's). The gateway is the test stack's emulator when it answers, else one
# started here from BUILD/tools/gateway_emulator (on BENCH_GATEWAY_PORT and the
# port after it, default 29443). The sink listens on BENCH_SINK_PORT and the
# link emulator on BENCH_LINK_PORT, by default free ports the system picks;
# BENCH_LINK_ARGS adds options of the emulator's own (a fault, say:
# "--freeze-after 1500000000 --freeze-s 51").
# BENCH_EGRESS names another egress binary to measure (default BUILD/egress),
# say a build of another branch.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

schema=bench_deskfleet
flat_schema=
build=$root/build
out=
only=
dump_rows=100000
keep=0
wan=
window=$((4 << 20))
sink_tls=0
db_tls_compare=0
pairs=1
cutover=0
while (($#)); do
  case $1 in
    --schema) schema=$2; shift 2 ;;
    --flat-schema) flat_schema=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --rows) dump_rows=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --wan) wan=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --tls) sink_tls=1; shift ;;
    --db-tls-compare) db_tls_compare=1; shift ;;
    --pairs) pairs=$2; shift 2 ;;
    --cutover) cutover=1; shift ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
flat_schema=${flat_schema:-${schema}_printers}
wan_rtt= wan_mbit=
if [[ -n $wan ]]; then
  if [[ ! $wan =~ ^([0-9]+(\.[0-9]+)?),([0-9]+(\.[0-9]+)?)$ ]]; then
    echo "run.sh: --wan wants RTT_MS,MBIT (say 30,200), not $wan" >&2; exit 2
  fi
  wan_rtt=${BASH_REMATCH[1]} wan_mbit=${BASH_REMATCH[3]}
fi
[[ $window =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --window wants a byte count" >&2; exit 2; }
[[ $pairs =~ ^[1-9][0-9]?$ ]] || { echo "run.sh: --pairs wants a count from 1 to 99" >&2; exit 2; }
if [[ -z $only ]]; then
  only=egress,floor,mydumper,flat,format,upload
  [[ -n $wan ]] && only=egress
  ((db_tls_compare)) && only=egress
fi
((cutover)) && only=cutover
out=${out:-/tmp/egress-bench-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
wanted() { [[ ,$only, == *,$1,* ]]; }

stack_env=${EGRESS_STACK_DIR:-/tmp/egress-stack}/env
# shellcheck disable=SC1090
[[ -f $stack_env ]] && source "$stack_env"
host=${BENCH_MYSQL_HOST:-${EGRESS_TEST_MYSQL_HOST:-127.0.0.1}}
port=${BENCH_MYSQL_PORT:-${EGRESS_TEST_MYSQL_PORT:-23306}}
user=${BENCH_MYSQL_USER:-${EGRESS_TEST_MYSQL_USER:-egress}}
password=${BENCH_MYSQL_PASSWORD:-${EGRESS_TEST_MYSQL_PASSWORD:-egress}}
plain_port=${BENCH_MYSQL_PLAIN_PORT:-${EGRESS_TEST_MYSQL_PLAIN_PORT:-}}
export MYSQL_PWD=$password
sink_port=
gateway_port=${BENCH_GATEWAY_PORT:-29443}
egress_bin=${BENCH_EGRESS:-$build/egress}
sql() { mariadb --no-defaults -h "$host" -P "$port" -u "$user" --batch --skip-column-names "$@"; }
sql_plain() { mariadb --no-defaults -h "$host" -P "$plain_port" -u "$user" --batch --skip-column-names "$@"; }
log() { printf '== %s\n' "$*" >&2; }

# server_pid_of PORT: the pid of the MySQL server on PORT when it runs on this
# machine, else nothing. The stack's servers are found by their pid files
# (the process is the root's ld.so running mysqld-8, so its name says
# ld-linux); any other by the socket listening on the port.
server_pid_of() {
  local stack=${EGRESS_STACK_DIR:-/tmp/egress-stack} file=
  if [[ $1 == "${EGRESS_TEST_MYSQL_PORT:-23306}" ]]; then
    file=$stack/mysql8/pid
  elif [[ -n ${EGRESS_TEST_MYSQL_PLAIN_PORT:-} && $1 == "$EGRESS_TEST_MYSQL_PLAIN_PORT" ]]; then
    file=$stack/mysqlplain/pid
  fi
  if [[ -n $file && -r $file ]]; then cat "$file"; return; fi
  [[ $host == 127.0.0.1 || $host == localhost ]] || return 0
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2
}

# The CPU seconds so far of the server egress reads (server_pid; the plain
# one's during the plain half of --db-tls-compare).
server_pid=$(server_pid_of "$port")
tls_server_pid=$server_pid
plain_server_pid=
server_cpu() {
  [[ -n $server_pid && -r /proc/$server_pid/stat ]] || { echo 0; return; }
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$server_pid/stat"
}

now() { date +%s.%N; }

# Results: one line per measurement in $out/results.tsv:
#   name status wall_s rows bytes cpu_s peak_rss_kib server_cpu_s threads note
results=$out/results.tsv
: >"$results"
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"; }

# A read on this pipe, which nobody writes, is a sleep that forks nothing.
exec {nap_fd}<> <(:)

# measure NAME COMMAND...: runs the command under /usr/bin/time -v with the
# current stdin; sets m_status, m_wall, m_cpu, m_rss, m_server, m_t0, m_t1
# and m_threads, the most threads the command's process had at once (its
# /proc/PID/status sampled every 50 ms, so a thread that lives less may be
# missed).
measure() {
  local name=$1; shift
  local s0 t0 t1 pid child= key value
  s0=$(server_cpu)
  t0=$(now)
  /usr/bin/time -v -o "$out/$name.time" "$@" <&0 &
  pid=$!
  m_threads=0
  while kill -0 "$pid" 2>/dev/null; do
    [[ -z $child ]] && read -r child _ 2>/dev/null <"/proc/$pid/task/$pid/children"
    if [[ -n $child ]]; then
      while read -r key value _; do
        if [[ $key == Threads: ]]; then
          ((value > m_threads)) && m_threads=$value
          break
        fi
      done 2>/dev/null <"/proc/$child/status"
    fi
    read -r -t 0.05 -u "$nap_fd" _
  done
  wait "$pid"
  m_status=$?
  t1=$(now)
  m_t0=$t0 m_t1=$t1
  m_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  m_server=$(awk -v a="$s0" -v b="$(server_cpu)" 'BEGIN { printf "%.2f", b - a }')
  m_rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out/$name.time" 2>/dev/null)
  m_cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' \
    "$out/$name.time" 2>/dev/null)
  m_rss=${m_rss:-0}
}

# --- Preparation --------------------------------------------------------------

log "output in $out"
if ! sql -e "SELECT 1" >/dev/null 2>"$out/server.err"; then
  log "cannot reach the server at $host:$port: $(head -1 "$out/server.err")"
  exit 1
fi
# Whether the client's session is encrypted: mydumper (libmariadb) asks for
# TLS only with --ssl, which a server without TLS refuses.
server_tls=$(sql -e "SHOW SESSION STATUS LIKE 'Ssl_cipher'" 2>/dev/null | cut -f2)
dump_tls=()
[[ -n $server_tls ]] && dump_tls=(--ssl)

log "building (cmake, -j2) in $build"
# Other people build in the same tree: every cmake call waits for the lock
# they take, so two builds never run at once on the two cores.
build_lock=()
command -v flock >/dev/null && build_lock=(flock "${BENCH_BUILD_LOCK:-/tmp/egress-build.lock}")
"${build_lock[@]}" cmake -S "$root" -B "$build" -DEGRESS_BENCH=ON >"$out/cmake.log" 2>&1 ||
  log "cmake configure failed (see $out/cmake.log)"
# (grep reads to the end: with pipefail, an early exit would fail the pipe.)
have_target() { cmake --build "$build" --target help 2>/dev/null | grep "\.\.\. $1\$" >/dev/null; }
build_target() {
  if ! have_target "$1"; then return 1; fi
  "${build_lock[@]}" cmake --build "$build" -j2 --target "$1" >>"$out/build.log" 2>&1
}
build_target s3sink || log "the S3 sink did not build (see $out/build.log)"
if [[ -n $wan ]]; then
  build_target link_emulator || log "the link emulator did not build (see $out/build.log)"
fi
if wanted egress || wanted flat || wanted cutover; then
  build_target egress || log "egress did not build (see $out/build.log)"
  build_target gateway_emulator >/dev/null 2>&1 || true
fi
if wanted upload; then
  build_target upload_bench || log "upload_bench did not build (see $out/build.log)"
fi
if wanted format; then
  build_target format_bench || log "format_bench did not build (see $out/build.log)"
fi

# MySQL caches these sizes for a day unless told otherwise.
mapfile -t tables < <(sql -e "SET SESSION information_schema_stats_expiry = 0;
  SELECT table_name FROM information_schema.tables
  WHERE table_schema = '$schema' AND table_type = 'BASE TABLE'
  ORDER BY data_length + index_length DESC, table_name")
if ((${#tables[@]} == 0)); then
  log "schema $schema has no tables: run bench/dataset.sh first"
  exit 1
fi
# Counted 200 tables to a client call: a schema may hold thousands.
total_rows=0
for ((i = 0; i < ${#tables[@]}; i += 200)); do
  count_sql=
  for t in "${tables[@]:i:200}"; do
    count_sql+="${count_sql:+ UNION ALL }SELECT COUNT(*) AS n FROM \`$t\`"
  done
  n=$(sql "$schema" -e "SELECT SUM(n) FROM ($count_sql) AS counts")
  total_rows=$((total_rows + n))
done
flat_rows=$(sql "$flat_schema" -e "SELECT COUNT(*) FROM kvt_printers" 2>/dev/null || echo 0)
log "schema $schema: ${#tables[@]} tables, $total_rows rows"

# count_rows SQLFN: the dataset's row count through the client function SQLFN.
count_rows() {
  local fn=$1 i t n sum=0 count_sql
  for ((i = 0; i < ${#tables[@]}; i += 200)); do
    count_sql=
    for t in "${tables[@]:i:200}"; do
      count_sql+="${count_sql:+ UNION ALL }SELECT COUNT(*) AS n FROM \`$t\`"
    done
    n=$("$fn" "$schema" -e "SELECT SUM(n) FROM ($count_sql) AS counts") || return 1
    sum=$((sum + n))
  done
  echo "$sum"
}

# caching_sha2_password over plain TCP wants the password sent under the
# server's RSA key, which the mariadb client cannot do; one login through the
# stack's socket (a secure transport) lets the server remember it, and later
# TCP logins take the short path. egress does the RSA exchange itself.
prime_plain_auth() {
  local sock=${EGRESS_STACK_DIR:-/tmp/egress-stack}/mysqlplain/sock
  if [[ $plain_port == "${EGRESS_TEST_MYSQL_PLAIN_PORT:-}" && -S $sock ]]; then
    mariadb --no-defaults --socket="$sock" -u "$user" -e "SELECT 1" >/dev/null 2>&1
  fi
  return 0
}

# The other server of --db-tls-compare: it must not offer TLS, the first
# must, and both must hold the same tables and row counts (dataset.sh builds
# the same rows on both; comparing every byte would cost a full read of each).
compare_problem=
if ((db_tls_compare)); then
  if [[ -z $plain_port ]]; then
    compare_problem="no server without TLS (BENCH_MYSQL_PLAIN_PORT or the stack's EGRESS_TEST_MYSQL_PLAIN_PORT)"
  elif [[ -z $server_tls ]]; then
    compare_problem="the server at $host:$port does not offer TLS"
  elif ! prime_plain_auth; ! sql_plain -e "SELECT 1" >/dev/null 2>"$out/plain-server.err"; then
    compare_problem="cannot reach the server at $host:$plain_port: $(head -1 "$out/plain-server.err")"
  elif [[ -n $(sql_plain -e "SHOW SESSION STATUS LIKE 'Ssl_cipher'" | cut -f2) ]]; then
    compare_problem="the server at $host:$plain_port speaks TLS"
  else
    plain_tables=$(sql_plain -e "SELECT table_name FROM information_schema.tables
      WHERE table_schema = '$schema' AND table_type = 'BASE TABLE' ORDER BY table_name")
    main_tables=$(printf '%s\n' "${tables[@]}" | sort)
    if [[ $(sort <<<"$plain_tables") != "$main_tables" ]]; then
      compare_problem="$host:$plain_port does not hold the tables of $schema (bench/dataset.sh --also-plain)"
    elif [[ $(count_rows sql_plain) != "$total_rows" ]]; then
      compare_problem="$host:$plain_port holds other row counts in $schema (bench/dataset.sh --also-plain)"
    fi
  fi
  plain_server_pid=$(server_pid_of "$plain_port")
  [[ -n $compare_problem ]] && log "--db-tls-compare: $compare_problem"
fi

# --- The S3 sink and the gateway --------------------------------------------------

sink_pid=
link_pid=
gateway_pid=
cleanup() {
  [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null
  [[ -n $link_pid ]] && kill "$link_pid" 2>/dev/null
  [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null
}
trap cleanup EXIT

# The CA bundle egress and curl trust: the test stack's CA (for the gateway)
# and, with --tls, the one made here for the sink.
ca_bundle=${EGRESS_TEST_CA_FILE:-}

wait_http() {  # wait_http URL: up to 10 s
  for ((i = 0; i < 100; i++)); do
    curl -sf ${ca_bundle:+--cacert "$ca_bundle"} -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

# start_listener NAME COMMAND...: starts a server that writes its port to
# $out/NAME.port; sets l_pid, and l_port (empty when it did not start).
start_listener() {
  local name=$1; shift
  rm -f "$out/$name.port"
  "$@" --port-file "$out/$name.port" 2>"$out/$name.err" &
  l_pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ -s $out/$name.port ]] && break
    kill -0 "$l_pid" 2>/dev/null || break
    sleep 0.1
  done
  l_port=$(cat "$out/$name.port" 2>/dev/null)
}

# A CA and a certificate for 127.0.0.1 made for this run, in $out/tls.
make_sink_cert() {
  local dir=$out/tls
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=egress bench CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null &&
  openssl req -newkey rsa:2048 -nodes -subj "/CN=s3sink" \
    -keyout "$dir/sink.key" -out "$dir/sink.csr" 2>/dev/null &&
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/ext.cnf" &&
  openssl x509 -req -in "$dir/sink.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/sink.pem" 2>/dev/null &&
  cat "$dir/ca.pem" ${EGRESS_TEST_CA_FILE:+"$EGRESS_TEST_CA_FILE"} >"$dir/bundle.pem"
}

gateway_address=
gateway_problem=
s3_endpoint=
start_services() {
  local sink=$build/bench/s3sink/s3sink scheme=http
  if [[ ! -x $sink ]]; then gateway_problem="no S3 sink at $sink"; return 1; fi
  local sink_args=(--port "${BENCH_SINK_PORT:-0}" --log "$out/sink.log")
  ((cutover)) && sink_args+=(--md5 1)
  if ((sink_tls)); then
    if ! make_sink_cert; then gateway_problem="no certificate for the sink (openssl)"; return 1; fi
    sink_args+=(--tls-cert "$out/tls/sink.pem" --tls-key "$out/tls/sink.key")
    ca_bundle=$out/tls/bundle.pem scheme=https
  fi
  start_listener sink "$sink" "${sink_args[@]}"
  sink_pid=$l_pid sink_port=$l_port
  if [[ -z $sink_port ]] || ! wait_http "$scheme://127.0.0.1:$sink_port/_sink/stats"; then
    sink_pid=
    gateway_problem="the S3 sink did not start (see $out/sink.err)"; return 1
  fi
  s3_endpoint=$scheme://127.0.0.1:$sink_port
  sink_stats=$s3_endpoint/_sink/stats
  if [[ -n $wan ]]; then
    start_listener link "$build/bench/link_emulator/link_emulator" \
      --port "${BENCH_LINK_PORT:-0}" --upstream "127.0.0.1:$sink_port" \
      --rtt-ms "$wan_rtt" --mbit "$wan_mbit" --window "$window" \
      --stats "$out/link.stats" --log "$out/link.log" ${BENCH_LINK_ARGS:-}
    local link_port=$l_port
    link_pid=$l_pid
    if [[ -z $link_port ]] || ! wait_http "$scheme://127.0.0.1:$link_port/_sink/stats"; then
      link_pid=
      gateway_problem="the link emulator did not start (see $out/link.err)"; return 1
    fi
    s3_endpoint=$scheme://127.0.0.1:$link_port
  fi
  if [[ -n ${EGRESS_TEST_GATEWAY_CONTROL:-} ]] &&
     curl -sf -o /dev/null "$EGRESS_TEST_GATEWAY_CONTROL/health"; then
    gateway_address=$EGRESS_TEST_GATEWAY_ADDRESS
    return 0
  fi
  local emulator=$build/tools/gateway_emulator/gateway_emulator
  local tls=${EGRESS_STACK_DIR:-/tmp/egress-stack}/tls
  if [[ ! -x $emulator || ! -f $tls/gateway.pem ]]; then
    gateway_problem="no gateway emulator (neither the test stack's nor $emulator)"; return 1
  fi
  "$emulator" --port "$gateway_port" --control-port $((gateway_port + 1)) \
    --cert "$tls/gateway.pem" --key "$tls/gateway.key" --bucket egress-test \
    >"$out/gateway.log" 2>&1 &
  gateway_pid=$!
  if ! wait_http "http://127.0.0.1:$((gateway_port + 1))/health"; then
    gateway_problem="the gateway emulator did not start (see $out/gateway.log)"; return 1
  fi
  gateway_address=127.0.0.1:$gateway_port
}
if wanted egress || wanted flat || wanted upload || wanted cutover; then
  start_services || log "egress cannot be measured: $gateway_problem"
fi

# run_egress NAME SCHEMA [PORT [SITE]]: one export into the sink under a site
# of its own, or SITE; sets e_site.
run_egress() {
  local name=$1 db=$2 db_port=${3:-$port} work
  e_site=${4:-bench$(date +%s%N | tail -c 9)}
  work=$(mktemp -d "$out/$name-work.XXXXXX")
  (
    cd "$work" || exit 1
    export EGRESS_GATEWAY_ADDRESS=$gateway_address
    export SSL_CERT_FILE=$ca_bundle
    export AWS_ENDPOINT_URL_S3=$s3_endpoint
    measure "$name" "$egress_bin" -key "${BENCH_GATEWAY_KEY:-test-key}" \
      -site "https://$e_site.tolvane.com" -server "$host" -port "$db_port" \
      -username "$user" -password "$password" -database "$db" \
      <<<"" >"$out/$name.stdout" 2>"$out/$name.log"
    printf 'm_status=%q m_wall=%q m_cpu=%q m_rss=%q m_server=%q m_threads=%q m_t0=%q m_t1=%q\n' \
      "$m_status" "$m_wall" "$m_cpu" "$m_rss" "$m_server" "$m_threads" "$m_t0" "$m_t1" \
      >"$out/$name.vars"
  )
  # shellcheck disable=SC1090
  source "$out/$name.vars"
  echo "$m_t0 $m_t1" >"$out/$name.window"
}

# Bytes and objects that landed under the site.
site_bytes() { awk -v p="/$1/" 'index($0, p) { s += $2 } END { print s + 0 }' "$out/sink.log"; }
site_has_manifest() { grep -q "/$1/manifest.json\$" "$out/sink.log" 2>/dev/null; }

egress_outcome() {  # egress_outcome NAME ROWS
  local name=$1 rows=$2 bytes note
  bytes=$(site_bytes "$e_site")
  if [[ $m_status -eq 0 ]] && site_has_manifest "$e_site"; then
    record "$name" ok "$m_wall" "$rows" "$bytes" "$m_cpu" "$m_rss" "$m_server" "$m_threads" \
      "site $e_site"
    return 0
  fi
  note=$(grep -a ERROR "$out/$name.log" | tail -1 | cut -c1-160)
  [[ -z $note ]] && note=$(tail -1 "$out/$name.log" | cut -c1-160)
  [[ $m_status -eq 0 ]] && note="exit 0 but no manifest.json arrived; $note"
  record "$name" "FAILED(exit $m_status)" "$m_wall" "$rows" "$bytes" "$m_cpu" "$m_rss" \
    "$m_server" "$m_threads" "$note"
  return 1
}

# --- The measurements -----------------------------------------------------------

if wanted floor; then
  log "floor: mariadb --quick --batch, 2 clients, ${#tables[@]} tables, into /dev/null"
  mkdir -p "$out/floor"
  floor_one() {  # floor_one TABLE [COUNT]: streams it, to /dev/null or counted
    local cmd=(mariadb --no-defaults -h "$host" -P "$port" -u "$user" --quick --batch
      --skip-column-names -e "SELECT * FROM \`$1\`" "$schema")
    if [[ ${2:-} == count ]]; then
      "${cmd[@]}" | wc -c >"$out/floor/$1.bytes"
    else
      "${cmd[@]}" >/dev/null
    fi
  }
  export -f floor_one
  export host port user schema out
  printf '%s\n' "${tables[@]}" >"$out/floor/tables"
  measure floor xargs -P 2 -I{} bash -o pipefail -c 'floor_one "$1"' _ {} <"$out/floor/tables" \
    2>"$out/floor.log"
  floor_status=$m_status
  # The timed run writes to /dev/null, as a pipe costs the client CPU (about
  # a third more on this data); the bytes come from a second, untimed pass.
  xargs -P 2 -I{} bash -o pipefail -c 'floor_one "$1" count' _ {} <"$out/floor/tables" \
    2>>"$out/floor.log"
  bytes=$(cat "$out"/floor/*.bytes 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
  if [[ $floor_status -eq 0 ]]; then
    record floor ok "$m_wall" "$total_rows" "$bytes" "$m_cpu" "$m_rss" "$m_server" - \
      "largest client's RSS"
  else
    record floor "FAILED(exit $floor_status)" "$m_wall" "$total_rows" "$bytes" "$m_cpu" \
      "$m_rss" "$m_server" - "$(tail -1 "$out/floor.log")"
  fi
fi

if wanted mydumper; then
  log "mydumper: --threads 2 --rows $dump_rows"
  if command -v mydumper >/dev/null; then
    rm -rf "$out/dump"
    measure mydumper mydumper -h "$host" -P "$port" -u "$user" -p "$password" -B "$schema" \
      "${dump_tls[@]}" --threads 2 --rows "$dump_rows" --outputdir "$out/dump" --no-locks \
      --long-query-guard 86400 -v 1 >"$out/mydumper.log" 2>&1
    bytes=$(du -sb "$out/dump" 2>/dev/null | cut -f1)
    if [[ $m_status -eq 0 ]]; then
      record mydumper ok "$m_wall" "$total_rows" "${bytes:-0}" "$m_cpu" "$m_rss" "$m_server" \
        "$m_threads" \
        "--no-locks, to local disk"
    else
      record mydumper "FAILED(exit $m_status)" "$m_wall" "$total_rows" "${bytes:-0}" "$m_cpu" \
        "$m_rss" "$m_server" "$m_threads" "$(tail -1 "$out/mydumper.log")"
    fi
    ((keep)) || rm -rf "$out/dump"
  else
    record mydumper "FAILED(missing)" 0 0 0 0 0 0 - "mydumper is not installed (scripts/deps.sh)"
  fi
fi

egress_site=
if wanted egress; then
  log "egress: end to end into the sink"
  if [[ -z $gateway_address ]]; then
    record egress FAILED 0 "$total_rows" 0 0 0 0 - "$gateway_problem"
  elif [[ ! -x $egress_bin ]]; then
    record egress FAILED 0 "$total_rows" 0 0 0 0 - "no egress binary at $egress_bin"
  elif ((db_tls_compare)); then
    # Adjacent pairs, TLS first, so a drift of the machine's load shows as a
    # spread within each side rather than as a difference between them.
    for ((pair = 1; pair <= pairs; pair++)); do
      if [[ -n $compare_problem ]]; then
        record "db-tls-$pair" FAILED 0 "$total_rows" 0 0 0 0 - "$compare_problem"
        record "db-plain-$pair" FAILED 0 "$total_rows" 0 0 0 0 - "$compare_problem"
        continue
      fi
      server_pid=$tls_server_pid
      run_egress "db-tls-$pair" "$schema" "$port"
      egress_outcome "db-tls-$pair" "$total_rows" || true
      server_pid=$plain_server_pid
      run_egress "db-plain-$pair" "$schema" "$plain_port"
      egress_outcome "db-plain-$pair" "$total_rows" || true
      server_pid=$tls_server_pid
    done
  else
    run_egress egress "$schema"
    egress_outcome egress "$total_rows"
    egress_site=$e_site
  fi
fi

if wanted cutover; then
  log "cutover: egress twice into one site, the dataset changed in between"
  if [[ -z $gateway_address ]]; then
    record cutover-1 FAILED 0 "$total_rows" 0 0 0 0 - "$gateway_problem"
  elif [[ ! -x $egress_bin ]]; then
    record cutover-1 FAILED 0 "$total_rows" 0 0 0 0 - "no egress binary at $egress_bin"
  else
    # The body bytes the sink has received so far (all sites).
    received() { curl -sfk "$sink_stats" | sed 's/.*"received_bytes": *\([0-9]*\).*/\1/'; }
    # cutover_outcome NAME BYTES: records a run with the bytes it sent.
    cutover_outcome() {
      local status=ok note=
      [[ $m_status -eq 0 ]] || { status="FAILED(exit $m_status)"; note=$(tail -1 "$out/$1.log" | cut -c1-160); }
      record "$1" "$status" "$m_wall" "$total_rows" "$2" "$m_cpu" "$m_rss" "$m_server" \
        "$m_threads" "${note:-site $e_site}"
    }
    cut_site=bench$(date +%s%N | tail -c 9)
    r0=$(received)
    run_egress cutover-1 "$schema" "$port" "$cut_site"
    r1=$(received)
    cutover_outcome cutover-1 $((r1 - r0))
    # The changes, and what undoes them, kept in bench_numbers (beside the
    # numbers dataset.sh made), so that the export sees no table of them.
    sql "$schema" -e "
      DROP TABLE IF EXISTS bench_numbers.cutover_printers, bench_numbers.cutover_misc,
        bench_numbers.cutover_jobs;
      CREATE TABLE bench_numbers.cutover_jobs AS SELECT MAX(id) AS last FROM kvt_print_jobs;
      INSERT INTO kvt_print_jobs (id, printer_id, user_id, document, pages, color, submitted, cost)
        SELECT j.last + n.seq, 1 + n.seq % 1000, 1 + n.seq % 100, CONCAT('cutover ', n.seq),
          1 + n.seq % 20, n.seq % 2, TIMESTAMP'2026-12-18 00:00:00' + INTERVAL n.seq SECOND,
          n.seq / 100
        FROM bench_numbers.numbers n, bench_numbers.cutover_jobs j WHERE n.seq <= 5000;
      CREATE TABLE bench_numbers.cutover_printers AS
        SELECT id, page_count FROM kvt_printers ORDER BY RAND(7) LIMIT 100;
      UPDATE kvt_printers p JOIN bench_numbers.cutover_printers s USING (id)
        SET p.page_count = p.page_count + 1;
      CREATE TABLE bench_numbers.cutover_misc AS
        SELECT * FROM kvt_misc_01 ORDER BY id LIMIT 10 OFFSET 50;
      DELETE m FROM kvt_misc_01 m JOIN bench_numbers.cutover_misc s USING (id);" \
      >"$out/cutover-changes.log" 2>&1 || log "the changes failed (see $out/cutover-changes.log)"
    run_egress cutover-2 "$schema" "$port" "$cut_site"
    r2=$(received)
    cutover_outcome cutover-2 $((r2 - r1))
    grep -ac "Kept table fragment" "$out/cutover-2.log" >"$out/cutover-2.kept" || true
    sql "$schema" -e "
      DELETE FROM kvt_print_jobs WHERE id > (SELECT last FROM bench_numbers.cutover_jobs);
      UPDATE kvt_printers p JOIN bench_numbers.cutover_printers s USING (id)
        SET p.page_count = s.page_count;
      INSERT INTO kvt_misc_01 SELECT * FROM bench_numbers.cutover_misc;
      DROP TABLE bench_numbers.cutover_printers, bench_numbers.cutover_misc,
        bench_numbers.cutover_jobs;" >>"$out/cutover-changes.log" 2>&1 ||
      log "undoing the changes failed (see $out/cutover-changes.log)"
  fi
fi

# batch_cost SITE SCHEMA: "first100_s last100_s batches" of kvt_printers from
# the times its parts landed in the sink. Part i lands when batch i is done,
# so t[100] - t[0] spans batches 1..100 and t[n-1] - t[n-101] the last 100.
batch_cost() {
  awk -v p="/$1/$2/kvt_printers_" '
    index($0, p) {
      k = substr($0, index($0, p) + length(p)); sub(/\.csv$/, "", k)
      if (!(k in t) || $1 > t[k]) t[k] = $1
      if (k + 1 > n) n = k + 1
    }
    END {
      if (n < 201) { print "- - " n + 0; exit }
      for (i = 0; i < n; i++) if (!(i in t)) { print "- - " n; exit }
      printf "%.3f %.3f %d\n", (t[100] - t[0]) / 1e9, (t[n - 1] - t[n - 101]) / 1e9, n
    }' "$out/sink.log"
}

flat_line=
if wanted flat; then
  log "flat: egress on $flat_schema (kvt_printers alone)"
  if [[ -z $gateway_address ]]; then
    record flat FAILED 0 "$flat_rows" 0 0 0 0 - "$gateway_problem"
  elif [[ ! -x $egress_bin ]]; then
    record flat FAILED 0 "$flat_rows" 0 0 0 0 - "no egress binary at $egress_bin"
  else
    run_egress flat "$flat_schema"
    egress_outcome flat "$flat_rows" || true
    read -r first last n <<<"$(batch_cost "$e_site" "$flat_schema")"
    if [[ $first == - ]]; then
      flat_line="flat batch cost: n/a ($n batches of kvt_printers arrived; 201 needed)"
    else
      flat_line=$(awk -v f="$first" -v l="$last" -v n="$n" 'BEGIN {
        printf "flat batch cost (kvt_printers, %d batches, alone): first 100 %.3f s, last 100 %.3f s, last/first %.2f (target <= 1.5)", n, f, l, (f > 0 ? l / f : 0) }')
    fi
  fi
fi
if [[ -n $egress_site ]]; then
  read -r first last n <<<"$(batch_cost "$egress_site" "$schema")"
  if [[ $first != - ]]; then
    flat_line+=${flat_line:+$'\n'}$(awk -v f="$first" -v l="$last" -v n="$n" 'BEGIN {
      printf "batch cost inside the full export (other tables running too): first 100 %.3f s, last 100 %.3f s, last/first %.2f", f, l, (f > 0 ? l / f : 0) }')
  fi
fi

format_lines=
if wanted format; then
  log "format: the row formatting benchmark"
  fb=$build/bench/format/format_bench
  # The median of five: on a shared machine single runs vary a lot.
  if [[ -x $fb ]] && "$fb" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true >"$out/format.txt" 2>&1; then
    format_lines=$(awk '/^BM_.*_median / {
        for (i = 1; i <= NF; i++) if ($i ~ /^csv_MBps=/) {
          v = $i; sub(/^csv_MBps=/, "", v); sub(/\/s$/, "", v)
          # Google Benchmark prints large counters with a k, M or G suffix.
          m = 1; if (v ~ /k$/) m = 1e3; else if (v ~ /M$/) m = 1e6; else if (v ~ /G$/) m = 1e9
          sub(/[kMG]$/, "", v); v = v * m
        }
        name = $1; sub(/_median$/, "", name)
        printf "  %-16s %8.1f MB/s of CSV per core (median of 5)\n", name, v }' "$out/format.txt")
  else
    format_lines="  FAILED (see $out/format.txt)"
  fi
fi

upload_line=
if wanted upload; then
  log "upload: egress's S3 uploader into the sink"
  ub=$build/bench/format/upload_bench
  if [[ -z $sink_pid ]]; then
    upload_line="upload path: FAILED ($gateway_problem)"
  elif [[ -x $ub ]] && u0=$(now) && SSL_CERT_FILE=$ca_bundle "$ub" --endpoint "$s3_endpoint" \
      --size $((16 << 20)) --count 64 --threads 2 --prefix "upload-bench-$$/" \
      >"$out/upload.txt" 2>&1; then
    echo "$u0 $(now)" >"$out/upload.window"
    upload_line="upload path (${ub##*/}): $(sed 's/^upload_bench: //' "$out/upload.txt")"
  else
    upload_line="upload path: FAILED (see $out/upload.txt)"
  fi
fi

# --- Report ---------------------------------------------------------------------------

link_text() {
  awk -v r="$wan_rtt" -v m="$wan_mbit" -v w="$window" 'BEGIN {
    printf "%s ms round trip, %s Mbit/s shared, a %.4g MiB window per connection", r, m, w / 1048576 }'
}

# link_report NAME: how full the emulated link was while measurement NAME ran
# (bytes that left the bottleneck towards the sink, HTTP heads included, over
# the rate times the wall time), over the whole run and its last fifth, and
# the longest time a connection with an unanswered request moved nothing, and
# the longest time nothing went up at all between the first and last byte.
link_report() {
  local name=$1 t0 t1
  [[ -f $out/$name.window ]] || return 0
  read -r t0 t1 <"$out/$name.window"
  awk -v t0="$t0" -v t1="$t1" -v mbit="$wan_mbit" -v name="$name" -v link="$(link_text)" '
    FILENAME ~ /link\.stats$/ {
      t = $1 / 1e9
      if (t >= t0 && t < t1) { all += $2; if (t >= t1 - (t1 - t0) / 5) tail += $2 }
      if (t >= t0 && t < t1 && $2 > 0) {
        if (last != "" && t - last - 0.1 > idle) { idle = t - last - 0.1; idle_at = last + 0.1 - t0 }
        last = t
      }
      next
    }
    / nothing moved for / && $1 >= t0 && $1 <= t1 + 1 {
      s = $0; sub(/.* nothing moved for /, "", s); secs = s + 0
      if (secs > worst) { worst = secs; what = $0; sub(/^[0-9.]+ /, "", what) }
    }
    END {
      wall = t1 - t0; bps = mbit * 1e6 / 8
      printf "%s over the link (%s):\n", name, link
      printf "  %.3f GB up in %.2f s: link use %.1f %%, in the last 20 %% of the time (%.1f s) %.1f %%\n",
        all / 1e9, wall, 100 * all / (bps * wall), wall / 5, 100 * tail / (bps * wall / 5)
      if (idle >= 1) printf "  longest time the link carried nothing towards the sink: %.1f s, from %.1f s into the run\n", idle, idle_at
      if (worst > 0) printf "  longest silence with a request unanswered: %.1f s: %s\n", worst, what
      else print "  no connection with a request unanswered was silent for 5 s or more"
    }' "$out/link.stats" "$out/link.log" 2>/dev/null
}

{
  echo
  echo "egress benchmark, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "schema $schema ($total_rows rows in ${#tables[@]} tables) on $host:$port"
  echo "S3: the sink over $( ((sink_tls)) && echo HTTPS || echo HTTP)${wan:+, through an emulated link: $(link_text)}"
  echo
  printf '%-10s %-14s %9s %12s %9s %8s %9s %10s %8s %10s  %s\n' \
    tool status wall_s rows/s MB/s cpu_s cpu_s/GB peak_MiB threads server_cpu note
  while IFS=$'\t' read -r name status wall rows bytes cpu rss server threads note; do
    awk -v n="$name" -v s="$status" -v w="$wall" -v r="$rows" -v b="$bytes" -v c="$cpu" \
      -v m="$rss" -v sv="$server" -v th="$threads" -v note="$note" 'BEGIN {
        rps = (w > 0 && s == "ok") ? sprintf("%.0f", r / w) : "-"
        mbs = (w > 0 && s == "ok") ? sprintf("%.1f", b / w / 1e6) : "-"
        cpg = (b > 0 && s == "ok") ? sprintf("%.2f", c / (b / 1e9)) : "-"
        printf "%-10s %-14s %9.2f %12s %9s %8.2f %9s %10.1f %8s %10.2f  %s\n", n, s, w, rps, mbs, c, cpg, m / 1024, th, sv, note }'
  done <"$results"
  echo
  wall_of() { awk -F'\t' -v n="$1" '$1 == n && $2 == "ok" { print $3 }' "$results"; }
  e=$(wall_of egress) f=$(wall_of floor) d=$(wall_of mydumper)
  ratio() {  # ratio LABEL A B TARGET
    if [[ -n $2 && -n $3 ]]; then
      awk -v l="$1" -v a="$2" -v b="$3" -v t="$4" 'BEGIN { printf "%s: %.2f (%s)\n", l, a / b, t }'
    else
      echo "$1: n/a (a measurement is missing or failed)"
    fi
  }
  # Only on loopback and when the other tool ran: through an emulated link the
  # wall times are the link's.
  if [[ -z $wan ]]; then
    wanted floor && ratio "egress/floor wall time" "$e" "$f" "target <= 1.3"
    wanted mydumper && ratio "egress/mydumper wall time" "$e" "$d" "target < 1"
  fi
  rss=$(awk -F'\t' '$1 == "egress" && $2 == "ok" { printf "%.1f", $7 / 1024 }' "$results")
  ((db_tls_compare)) || echo "egress peak RSS: ${rss:-n/a} MiB (target <= 256)"
  awk -F'\t' -v proto="$( ((sink_tls)) && echo HTTPS || echo HTTP)" '
    ($1 == "egress" || $1 == "flat") && $2 == "ok" && $5 > 0 {
      printf "%s: %.2f CPU s per GB of CSV uploaded over %s (target <= 3 over HTTPS), peak %s threads\n",
        $1, $6 / ($5 / 1e9), proto, $9 }' "$results"
  if [[ -n $wan ]]; then
    for name in egress flat upload; do link_report "$name"; done
    if [[ -n $link_pid && -r /proc/$link_pid/stat ]]; then
      awk -v hz="$(getconf CLK_TCK)" '{
        printf "the link emulator used %.2f CPU s of the same cores\n", ($14 + $15) / hz }' \
        "/proc/$link_pid/stat"
    fi
  fi
  if ((db_tls_compare)); then
    # Medians over the pairs; only when every run of both sides succeeded.
    awk -F'\t' -v pairs="$pairs" '
      function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      function row(label, on, off) {
        printf "  %-28s %10.2f %10.2f %8s\n", label, on, off, (off > 0 ? sprintf("%.2f", on / off) : "-")
      }
      $1 ~ /^db-(tls|plain)-/ {
        side = $1; sub(/^db-/, "", side); sub(/-.*/, "", side)
        if ($2 != "ok") { bad = 1; next }
        k = ++n[side]
        w[side, k] = $3; c[side, k] = $6; sv[side, k] = $8; b[side, k] = $5; r[side, k] = $7
      }
      END {
        printf "TLS to the database, %d adjacent pair(s), on then off:\n", pairs
        if (bad || n["tls"] != pairs || n["plain"] != pairs) { print "  n/a: a run failed (see the table)"; exit }
        split("tls plain", sides, " ")
        for (s = 1; s <= 2; s++) {
          side = sides[s]
          for (k = 1; k <= pairs; k++) { ww[k] = w[side, k]; cc[k] = c[side, k]; ss[k] = sv[side, k]; bb[k] = b[side, k]; rr[k] = r[side, k] }
          mw[side] = median(ww, pairs); mc[side] = median(cc, pairs); ms[side] = median(ss, pairs)
          mb[side] = median(bb, pairs); mr[side] = median(rr, pairs)
        }
        printf "  %-28s %10s %10s %8s\n", "median", "TLS on", "TLS off", "on/off"
        row("wall s", mw["tls"], mw["plain"])
        row("egress CPU s", mc["tls"], mc["plain"])
        row("egress CPU s per GB of CSV", mc["tls"] / (mb["tls"] / 1e9), mc["plain"] / (mb["plain"] / 1e9))
        row("server CPU s", ms["tls"], ms["plain"])
        row("egress peak RSS MiB", mr["tls"] / 1024, mr["plain"] / 1024)
        printf "  bytes that reached the sink per run (median): %.0f with TLS, %.0f without%s\n", mb["tls"], mb["plain"], (mb["tls"] == mb["plain"] ? " (the same)" : " (they differ: not the same data?)")
      }' "$results"
  fi
  if wanted cutover; then
    awk -F'\t' -v kept="$(cat "$out/cutover-2.kept" 2>/dev/null)" \
        -v link="$([[ -n $wan ]] && echo 0.15 || echo 1.0)" '
      $1 == "cutover-1" { ok1 = $2 == "ok"; w1 = $3; b1 = $5; c1 = $6; s1 = $8 }
      $1 == "cutover-2" { ok2 = $2 == "ok"; w2 = $3; b2 = $5; c2 = $6; s2 = $8 }
      END {
        if (!ok1 || !ok2) { print "cutover: n/a, a run failed (see the table)"; exit }
        printf "cutover: run 1 %.2f s, %.0f bytes sent, egress CPU %.2f s, server CPU %.2f s\n", w1, b1, c1, s1
        printf "         run 2 %.2f s, %.0f bytes sent, egress CPU %.2f s, server CPU %.2f s; %d parts kept\n", w2, b2, c2, s2, kept
        printf "         run 2 / run 1: wall %.3f (target <= %s), bytes %.2f %% (target <= 2 %%)\n", w2 / w1, link, 100 * b2 / b1
      }' "$results"
    [[ -n $wan ]] && for name in cutover-1 cutover-2; do link_report "$name"; done
  fi
  [[ -n $flat_line ]] && echo "$flat_line"
  [[ -n $upload_line ]] && echo "$upload_line"
  if [[ -n $format_lines ]]; then
    echo "row formatting (target >= 300 MB/s per core):"
    echo "$format_lines"
  fi
  echo
  echo "logs and raw figures: $out"
} | tee "$out/summary.txt"
