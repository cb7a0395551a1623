#!/usr/bin/env bash
# Starts or stops the local services that the tests and the demo run against,
# all on loopback, all state under one temporary directory:
#   - MySQL, the source: Debian sid's MySQL server (9.7 when this was
#     written) with its version literal changed to read 8.4, since egress
#     accepts only major version 8 (scripts/lib/mysql_root.sh). It offers TLS
#     with the certificate it makes itself and requires it
#     (require_secure_transport=ON), as hardened installs do.
#   - the same MySQL once more without TLS, where caching_sha2_password's
#     full authentication sends the password encrypted with the server's RSA
#     key
#   - and once more as MySQL comes by default: TLS offered, not required,
#     with a certificate of the CA generated here issued to localhost alone
#     (so that a check of the name passes for "localhost" and fails for
#     "127.0.0.1")
#   - MariaDB 10.11 reporting its own version (for the refusal path)
#   - s3rver, a local S3 that verifies SigV4 signatures
#   - the gateway emulator (HTTPS, certificate from a CA generated here)
# `start` writes $EGRESS_STACK_DIR/env with the settings the tests read;
# `source "$EGRESS_STACK_DIR/env"` picks them up in a shell.
#
#   scripts/stack.sh start [BUILD_DIR]   # idempotent
#   scripts/stack.sh stop
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stack=${EGRESS_STACK_DIR:-/tmp/egress-stack}
mysql8_port=${EGRESS_STACK_MYSQL_PORT:-23306}
mysql_old_port=${EGRESS_STACK_MYSQL_OLD_PORT:-23307}
s3_port=${EGRESS_STACK_S3_PORT:-24568}
gateway_port=${EGRESS_STACK_GATEWAY_PORT:-24443}
gateway_control_port=${EGRESS_STACK_GATEWAY_CONTROL_PORT:-24444}
mysql_plain_port=${EGRESS_STACK_MYSQL_PLAIN_PORT:-23308}
mysql_offer_port=${EGRESS_STACK_MYSQL_OFFER_PORT:-23309}
build=${2:-${EGRESS_BUILD_DIR:-$root/build}}
run_user=$(id -un)

# The test account, and two more whose names and passwords hold the
# characters a URL-like connection text would treat specially.
test_user=egress
test_password='egress'
odd_user=oddpass
odd_password='p:a@s/s'
literal_user='url@user:/?%'
literal_password='p@ss/w:rd?%41'
# An account the server lets in over TLS only.
ssl_user=egress_ssl
ssl_password='ssl-only'

log() { echo "stack: $*" >&2; }
# shellcheck source=lib/mysql_root.sh
source "$root/scripts/lib/mysql_root.sh"

# True when something already listens on 127.0.0.1:PORT; a service whose port
# is taken is never (re)started, so a second start can't wipe a live one's data.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local secs=$1 what=$2; shift 2
  for ((i = 0; i < secs * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  log "$what did not come up"; return 1
}

start_mariadb() {  # start_mariadb NAME PORT
  local name=$1 port=$2
  local dir=$stack/$name
  if [[ -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then return 0; fi
  if port_busy "$port"; then log "port $port in use; MariaDB $name not started"; return 0; fi
  rm -rf "$dir"; mkdir -p "$dir"
  mariadb-install-db --no-defaults --user="$run_user" --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  local args=(--no-defaults --user="$run_user" --datadir="$dir/data"
    --socket="$dir/sock" --port="$port" --bind-address=127.0.0.1
    --pid-file="$dir/pid" --log-error="$dir/error.log"
    --skip-name-resolve --max-connections=2000 --innodb-buffer-pool-size=256M
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci)
  setsid mariadbd "${args[@]}" </dev/null >/dev/null 2>&1 &
  wait_for 60 "MariaDB $name" mariadb --no-defaults --socket="$dir/sock" -uroot -e 'select 1'
  accounts_sql | mariadb --no-defaults --socket="$dir/sock" -uroot
}

accounts_sql() {
  cat <<SQL
CREATE USER IF NOT EXISTS '$test_user'@'%' IDENTIFIED BY '$test_password';
GRANT ALL PRIVILEGES ON *.* TO '$test_user'@'%' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS '$odd_user'@'%' IDENTIFIED BY '$odd_password';
GRANT ALL PRIVILEGES ON *.* TO '$odd_user'@'%';
CREATE USER IF NOT EXISTS '$literal_user'@'%' IDENTIFIED BY '$literal_password';
GRANT ALL PRIVILEGES ON *.* TO '$literal_user'@'%';
CREATE USER IF NOT EXISTS '$ssl_user'@'%' IDENTIFIED BY '$ssl_password' REQUIRE SSL;
GRANT ALL PRIVILEGES ON *.* TO '$ssl_user'@'%';
FLUSH PRIVILEGES;
SQL
}

# The MySQL root, run from a tree of hard links under the stack when this
# runs as root: the server drops to an unprivileged user, who could not reach
# a root cached under root's home.
mysql_tree=
mysql_tree() {
  [[ -n $mysql_tree ]] && return 0
  local cached
  cached=$(mysql_root) || return 1
  if [[ $(id -u) -ne 0 ]]; then mysql_tree=$cached; return 0; fi
  mysql_tree=$stack/mysql-root
  if [[ ! -f $mysql_tree/.from || $(cat "$mysql_tree/.from") != "$cached" ]]; then
    rm -rf "$mysql_tree"
    cp -al "$cached" "$mysql_tree" 2>/dev/null || cp -a "$cached" "$mysql_tree"
    echo "$cached" >"$mysql_tree/.from"
  fi
}

mysql_client() {  # mysql_client DIR ARGS...: the root's client on DIR's socket, as root
  local dir=$1; shift
  (mysql_exec "$mysql_tree" /usr/bin/mysql --no-defaults --socket="$dir/sock" -uroot "$@")
}

start_mysql() {  # start_mysql NAME PORT tls|plain|offer
  local name=$1 port=$2 mode=$3
  local dir=$stack/$name
  if [[ -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then return 0; fi
  if port_busy "$port"; then log "port $port in use; MySQL $name not started"; return 0; fi
  mysql_tree || return 1
  rm -rf "$dir"; mkdir -p "$dir/files"
  local user_args=()
  if [[ $(id -u) -eq 0 ]]; then
    user_args=(--user=nobody)
    chown nobody: "$dir" "$dir/files"
  fi
  local args=(--no-defaults "${user_args[@]}" --basedir="$mysql_tree/usr"
    --lc-messages-dir="$mysql_tree/usr/share/mysql" --plugin-dir="$mysql_tree/usr/lib/mysql/plugin"
    --datadir="$dir/data")
  if ! (mysql_exec "$mysql_tree" /usr/sbin/mysqld-8 "${args[@]}" --initialize-insecure \
          >"$dir/install.log" 2>&1); then
    log "MySQL $name: --initialize-insecure failed; see $dir/install.log"; return 1
  fi
  args+=(--socket="$dir/sock" --port="$port" --bind-address=127.0.0.1 --mysqlx=OFF
    --pid-file="$dir/pid" --log-error="$dir/error.log" --skip-name-resolve
    --max-connections=2000 --innodb-buffer-pool-size=256M --skip-log-bin
    --innodb-flush-log-at-trx-commit=2 --local-infile=ON --secure-file-priv="$dir/files")
  if [[ $mode == tls ]]; then
    # Tests count the statements the server ran in their own schema by its
    # statement digests; a whole run makes some 30,000, beyond the 10,000
    # kept by default.
    args+=(--require-secure-transport=ON --performance-schema-digests-size=60000)
  elif [[ $mode == offer ]]; then
    # Its own copy of the key, readable by the user it runs as; and a small
    # buffer pool: its tests load little.
    cp "$stack/tls/mysql.pem" "$stack/tls/mysql.key" "$dir/"
    if [[ $(id -u) -eq 0 ]]; then chown nobody: "$dir/mysql.pem" "$dir/mysql.key"; fi
    args+=(--ssl-cert="$dir/mysql.pem" --ssl-key="$dir/mysql.key" --innodb-buffer-pool-size=64M)
  else
    args+=(--tls-version=)
  fi
  (setsid "$mysql_tree/lib64/ld-linux-x86-64.so.2" \
    --library-path "$mysql_tree/usr/lib/x86_64-linux-gnu" "$mysql_tree/usr/sbin/mysqld-8" \
    "${args[@]}" </dev/null >/dev/null 2>&1 &)
  wait_for 60 "MySQL $name" mysql_client "$dir" -e 'select 1' || {
    log "see $dir/error.log"; return 1; }
  accounts_sql | mysql_client "$dir"
}

stop_pidfile() {  # stop_pidfile FILE
  local f=$1
  [[ -f $f ]] || return 0
  local pid; pid=$(cat "$f")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

start_s3() {
  local dir=$stack/s3
  if [[ -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then return 0; fi
  if port_busy "$s3_port"; then log "port $s3_port in use; s3rver not started"; return 0; fi
  if [[ ! -d $root/tools/s3/node_modules/@20minutes/s3rver ]]; then
    (cd "$root/tools/s3" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  rm -rf "$dir"; mkdir -p "$dir/data"
  # The module resolves from the script's folder, whatever the working directory.
  setsid node --openssl-legacy-provider "$root/tools/s3/serve.js" -d "$dir/data" \
    -a 127.0.0.1 -p "$s3_port" -s --no-vhost-buckets \
    --configure-bucket egress-test </dev/null >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  wait_for 30 s3rver curl -sf "http://127.0.0.1:$s3_port/"
}

# The CA is made once; the gateway certificate is made again whenever its
# host list below changes (and a running emulator is then restarted with it).
certs_changed=0
make_certs() {
  local dir=$stack/tls
  mkdir -p "$dir"
  if [[ ! -f $dir/ca.pem || ! -f $dir/ca.key ]]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=egress test CA" \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    rm -f "$dir/gateway.pem"
  fi
  # Gateway hosts: "gateway." + stack + "." + domain + ".com", for the
  # instance URLs that the tests and the demo use.
  local names="DNS:localhost,IP:127.0.0.1"
  for host in gateway.app.tolvane.com gateway.app.example.com gateway.app.acme.com \
              gateway.qa.service.tolvanelab.com gateway.demo.service.tolvanelab.com \
              gateway.eu.service.tolvanelab.com gateway.tolvanelab.service.tolvanelab.com; do
    names+=",DNS:$host"
  done
  local ext
  ext=$(printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$names")
  if [[ -f $dir/gateway.pem && -f $dir/ext.cnf && $(cat "$dir/ext.cnf") == "$ext" ]]; then
    return 0
  fi
  printf '%s\n' "$ext" >"$dir/ext.cnf"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=gateway" \
    -keyout "$dir/gateway.key" -out "$dir/gateway.csr" 2>/dev/null
  openssl x509 -req -in "$dir/gateway.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3650 -extfile "$dir/ext.cnf" -out "$dir/gateway.pem" 2>/dev/null
  certs_changed=1
}

# The certificate of the MySQL server that offers TLS, made again when the CA
# is new.
make_mysql_cert() {
  local dir=$stack/tls
  if [[ -f $dir/mysql.pem ]] &&
     openssl verify -CAfile "$dir/ca.pem" "$dir/mysql.pem" >/dev/null 2>&1; then
    return 0
  fi
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/mysql-ext.cnf"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/mysql.key" -out "$dir/mysql.csr" 2>/dev/null
  openssl x509 -req -in "$dir/mysql.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3650 -extfile "$dir/mysql-ext.cnf" -out "$dir/mysql.pem" 2>/dev/null
}

start_gateway() {
  local bin=$build/tools/gateway_emulator/gateway_emulator
  local dir=$stack/gateway
  if [[ ! -x $bin ]]; then log "no gateway emulator at $bin (build first); skipped"; return 0; fi
  if ((certs_changed)); then stop_pidfile "$dir/pid"; fi
  if [[ -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then return 0; fi
  mkdir -p "$dir"
  # Default key "test-key"; credentials for the local S3 (S3RVER/S3RVER,
  # us-east-1). See tools/gateway_emulator/main.cc for the control API.
  setsid "$bin" --port "$gateway_port" --control-port "$gateway_control_port" \
    --cert "$stack/tls/gateway.pem" --key "$stack/tls/gateway.key" \
    --bucket egress-test </dev/null >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  wait_for 30 "gateway emulator" curl -sf "http://127.0.0.1:$gateway_control_port/health"
}

write_env() {
  cat >"$stack/env" <<ENV
export EGRESS_STACK_DIR='$stack'
export EGRESS_TEST_MYSQL_HOST=127.0.0.1
export EGRESS_TEST_MYSQL_PORT=$mysql8_port
export EGRESS_TEST_MYSQL_OLD_PORT=$mysql_old_port
export EGRESS_TEST_MYSQL_USER='$test_user'
export EGRESS_TEST_MYSQL_PASSWORD='$test_password'
export EGRESS_TEST_MYSQL_ODD_USER='$odd_user'
export EGRESS_TEST_MYSQL_ODD_PASSWORD='$odd_password'
export EGRESS_TEST_MYSQL_LITERAL_USER='$literal_user'
export EGRESS_TEST_MYSQL_LITERAL_PASSWORD='$literal_password'
export EGRESS_TEST_S3_ENDPOINT=http://127.0.0.1:$s3_port
export EGRESS_TEST_S3_BUCKET=egress-test
export EGRESS_TEST_GATEWAY_ADDRESS=127.0.0.1:$gateway_port
export EGRESS_TEST_GATEWAY_CONTROL=http://127.0.0.1:$gateway_control_port
export EGRESS_TEST_CA_FILE='$stack/tls/ca.pem'
export EGRESS_TEST_MYSQL_PLAIN_PORT=$mysql_plain_port
export EGRESS_TEST_MYSQL_OFFER_PORT=$mysql_offer_port
export EGRESS_TEST_MYSQL_SSL_USER='$ssl_user'
export EGRESS_TEST_MYSQL_SSL_PASSWORD='$ssl_password'
ENV
}

case ${1:-} in
  start)
    mkdir -p "$stack"
    make_certs
    make_mysql_cert
    start_mysql mysql8 "$mysql8_port" tls
    start_mysql mysqlplain "$mysql_plain_port" plain
    start_mysql mysqloffer "$mysql_offer_port" offer
    start_mariadb mysqlold "$mysql_old_port"
    start_s3
    start_gateway
    write_env
    log "running; settings in $stack/env"
    ;;
  stop)
    stop_pidfile "$stack/gateway/pid"
    stop_pidfile "$stack/s3/pid"
    stop_pidfile "$stack/mysql8/pid"
    stop_pidfile "$stack/mysqlplain/pid"
    stop_pidfile "$stack/mysqloffer/pid"
    stop_pidfile "$stack/mysqlold/pid"
    log "stopped"
    ;;
  *)
    echo "usage: $0 start [BUILD_DIR] | stop" >&2; exit 2 ;;
esac
