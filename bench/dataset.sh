#!/usr/bin/env bash
# Creates the benchmark schema on a MySQL 8 server: a database shaped like a
# large customer's, generated on the server (INSERT ... SELECT from a table of
# the numbers 1..2^20, bench_numbers.numbers, made by doubling inserts and left
# in place for the next run), so nothing large crosses the wire.
#
#   bench/dataset.sh [--factor F] [--schema NAME] [--flat-schema NAME] [--also-plain]
#   bench/dataset.sh --shape wide|blob [--schema NAME]
#   bench/dataset.sh --shape small [--tables N] [--schema NAME]
#
# At factor 1 (the default; 0.01 for a smoke run):
#   kvt_print_jobs                 5,000,000 rows  bigint/int/varchar/datetime/decimal  batch 1000000
#   kvt_printers                   1,000,000 rows  the 1000-row-batch table              batch 1000
#   kvt_driver_package_fragments      30,000 rows  32 KiB blobs                          batch 500
#   kvt_users                        100,000 rows  binary(16) uuid, zerofill, decimal    batch 1000000
#   kvt_event_log                    200,000 rows  no key at all                         batch 1000000
#   kvt_upload_fragments               1,000 rows  16 KiB blobs, binary(16)              batch 1000
#   40 small tables kvt_misc_01..40, 125..5000 rows each, and the tables an
#   export needs to pass its fix-ups and stamp: kvt_account_settings(value
#   longtext), kvt_ad_objects(ad_email mediumtext), kvt_driver_packages(hash
#   char(64) NULL, valid driver dates and versions), migrations and
#   quorvel_migrations with a row each. Everything is utf8mb4, so the
#   fix-ups find nothing to change.
# Row counts scale with the factor (at least 1 row each).
#
# The flat schema (default SCHEMA_printers) holds only kvt_printers (a copy)
# and the tables an export needs: exporting it times the 1000-row batches of
# one table with nothing else running (bench/run.sh, "flat batch cost").
#
# Two more shapes, each a schema of its own (default SCHEMA_wide, SCHEMA_blob;
# --schema names it), for the memory of wide rows:
#   --shape wide   60 tables kvt_wide_01..60 of five 2 MiB text rows each: a
#                  10 MiB part per table, 50 tables read at once
#   --shape blob   one table kvt_blob_store holding a single 64 MiB blob (85
#                  MiB of base64 in its one part); raises the server's global
#                  max_allowed_packet to 128 MiB, which a row that large needs
#   --shape small  N tables kvt_small_00001.. of two rows each (--tables,
#                  default 3000; schema SCHEMA_small_N): the cost of the run's
#                  work per table, the state file's records above all
# Each holds the tables an export needs besides (as the flat schema does).
#
# --also-plain builds the same schemas, afterwards, on the stack's MySQL
# without TLS (EGRESS_TEST_MYSQL_PLAIN_PORT, or BENCH_MYSQL_PLAIN_PORT), for
# bench/run.sh --db-tls-compare. Generation is deterministic, so both servers
# hold the same rows.
#
# Server: BENCH_MYSQL_HOST, BENCH_MYSQL_PORT, BENCH_MYSQL_USER,
# BENCH_MYSQL_PASSWORD; by default the test stack's MySQL requiring TLS
# (settings in ${EGRESS_STACK_DIR:-/tmp/egress-stack}/env). The mariadb client
# speaks TLS to it unasked.
set -euo pipefail

factor=1
schema=
flat_schema=
shape=main
small_tables=3000
also_plain=0
args=("$@")
while (($#)); do
  case $1 in
    --also-plain) also_plain=1; shift ;;
    --factor) factor=$2; shift 2 ;;
    --schema) schema=$2; shift 2 ;;
    --shape) shape=$2; shift 2 ;;
    --tables) small_tables=$2; shift 2 ;;
    --flat-schema) flat_schema=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "dataset.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $shape in
  main) schema=${schema:-bench_deskfleet} ;;
  wide|blob) schema=${schema:-bench_deskfleet_$shape} ;;
  small)
    [[ $small_tables =~ ^[1-9][0-9]{0,4}$ ]] || { echo "dataset.sh: bad table count $small_tables" >&2; exit 2; }
    schema=${schema:-bench_deskfleet_small_$small_tables} ;;
  *) echo "dataset.sh: unknown shape $shape" >&2; exit 2 ;;
esac
flat_schema=${flat_schema:-${schema}_printers}
for name in "$schema" "$flat_schema"; do
  [[ $name =~ ^[A-Za-z0-9_]+$ ]] || { echo "dataset.sh: bad schema name $name" >&2; exit 2; }
done
[[ $factor =~ ^[0-9]*\.?[0-9]+$ ]] || { echo "dataset.sh: bad factor $factor" >&2; exit 2; }

stack_env=${EGRESS_STACK_DIR:-/tmp/egress-stack}/env
# shellcheck disable=SC1090
[[ -f $stack_env ]] && source "$stack_env"
host=${BENCH_MYSQL_HOST:-${EGRESS_TEST_MYSQL_HOST:-127.0.0.1}}
port=${BENCH_MYSQL_PORT:-${EGRESS_TEST_MYSQL_PORT:-23306}}
user=${BENCH_MYSQL_USER:-${EGRESS_TEST_MYSQL_USER:-egress}}
export MYSQL_PWD=${BENCH_MYSQL_PASSWORD:-${EGRESS_TEST_MYSQL_PASSWORD:-egress}}
sql() { mariadb --no-defaults -h "$host" -P "$port" -u "$user" --batch --skip-column-names "$@"; }

if ((also_plain)); then
  plain_port=${BENCH_MYSQL_PLAIN_PORT:-${EGRESS_TEST_MYSQL_PLAIN_PORT:-}}
  if [[ -z $plain_port ]]; then
    echo "dataset.sh: --also-plain: no server without TLS (EGRESS_TEST_MYSQL_PLAIN_PORT)" >&2; exit 2
  fi
  rest=()
  for a in "${args[@]}"; do [[ $a == --also-plain ]] || rest+=("$a"); done
  # caching_sha2_password over plain TCP wants the password sent under the
  # server's RSA key, which the mariadb client cannot do; one login through
  # the stack's socket (a secure transport) lets the server remember it, and
  # later TCP logins take the short path.
  plain_sock=${EGRESS_STACK_DIR:-/tmp/egress-stack}/mysqlplain/sock
  if [[ $plain_port == "${EGRESS_TEST_MYSQL_PLAIN_PORT:-}" && -S $plain_sock ]]; then
    mariadb --no-defaults --socket="$plain_sock" -u "$user" -e "SELECT 1" >/dev/null
  fi
  "$0" "${rest[@]}"
  echo "dataset.sh: the same on $host:$plain_port (no TLS)" >&2
  BENCH_MYSQL_PORT=$plain_port exec "$0" "${rest[@]}"
fi

# rows BASE: BASE scaled by the factor, at least 1.
rows() { awk -v b="$1" -v f="$factor" 'BEGIN { n = int(b * f + 0.5); print (n < 1 ? 1 : n) }'; }

started=$SECONDS
say() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*" >&2; }

# The numbers 1..2^20 in bench_numbers.numbers(seq), made by doubling
# (twenty INSERT ... SELECTs of the table onto itself) when not already whole:
# MySQL has no SEQUENCE engine, and a recursive CTE builds its rows one
# iteration at a time. A database of its own, so no export ever sees it.
numbers_max=1048576
numbers() {
  local have
  have=$(sql -e "SELECT COUNT(*) FROM bench_numbers.numbers" 2>/dev/null || echo 0)
  [[ $have == "$numbers_max" ]] && return 0
  sql -e "DROP DATABASE IF EXISTS bench_numbers; CREATE DATABASE bench_numbers;
    CREATE TABLE bench_numbers.numbers (seq INT NOT NULL PRIMARY KEY) ENGINE=InnoDB;
    INSERT INTO bench_numbers.numbers VALUES (1);"
  local n
  for ((n = 1; n < numbers_max; n *= 2)); do
    sql -e "INSERT INTO bench_numbers.numbers SELECT seq + $n FROM bench_numbers.numbers"
  done
  say "bench_numbers.numbers: 1..$numbers_max"
}
numbers

# upto_rows FROM TO: a derived table of the numbers FROM..TO as seq (at most
# 2^20 of them), for a FROM clause.
upto_rows() {
  echo "(SELECT seq + $(($1 - 1)) AS seq FROM bench_numbers.numbers WHERE seq <= $(($2 - $1 + 1))) AS s"
}

# 16-byte values come from LEFT(SHA2(x, 256), 32), not MD5(x): the stack's
# MySQL (9.7 under its 8.4 label) moved MD5 and SHA1 out to a component that
# is not loaded, and SHA2 is in every MySQL 8.

# fill TABLE COUNT CHUNK COLUMNS SELECT: inserts rows 1..COUNT, CHUNK at a
# time; SELECT refers to the row number as seq.
fill() {
  local table=$1 count=$2 chunk=$3 columns=$4 select=$5 from to
  for ((from = 1; from <= count; from += chunk)); do
    to=$((from + chunk - 1 < count ? from + chunk - 1 : count))
    sql "$schema" -e "SET SESSION unique_checks = 0, foreign_key_checks = 0;
      INSERT INTO $table ($columns) SELECT $select FROM $(upto_rows "$from" "$to");"
  done
  say "$table: $count rows"
}

# The tables every export needs besides its data: those the fix-ups look at
# (already in their fixed form) and the migration stamp's.
support_tables=$(cat <<'SQL'
-- Already in the form the fix-ups give them.
CREATE TABLE kvt_account_settings (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL,
  name VARCHAR(64) NOT NULL,
  value LONGTEXT DEFAULT NULL
) ENGINE=InnoDB;
CREATE TABLE kvt_ad_objects (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ad_guid BINARY(16) NOT NULL,
  ad_name VARCHAR(255) NOT NULL,
  ad_email MEDIUMTEXT DEFAULT NULL
) ENGINE=InnoDB;
CREATE TABLE kvt_driver_packages (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  hash CHAR(64) NULL DEFAULT NULL,
  driver_date VARCHAR(32),
  driver_version VARCHAR(32)
) ENGINE=InnoDB;

-- Migration tables: Laravel's and the in-house library's.
CREATE TABLE migrations (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, migration VARCHAR(255) NOT NULL, batch INT NOT NULL);
CREATE TABLE quorvel_migrations (version BIGINT NOT NULL PRIMARY KEY, applied_at DATETIME);
INSERT INTO migrations (migration, batch) VALUES ('2024_06_01_120000_create_kvt_upload_fragments', 1);
INSERT INTO quorvel_migrations VALUES (20240601120000, '2024-06-01 12:00:00');
INSERT INTO kvt_account_settings (account_id, name, value)
  SELECT 1 + seq % 50, CONCAT('setting_', seq),
         CASE seq % 5 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'Welcome,\nplease print responsibly'
                      WHEN 3 THEN CONCAT('{"theme": "dark", "n": ', seq, '}') ELSE REPEAT('x', 200) END
  FROM bench_numbers.numbers WHERE seq <= 1000;
INSERT INTO kvt_ad_objects (ad_guid, ad_name, ad_email)
  SELECT UNHEX(LEFT(SHA2(seq, 256), 32)), CONCAT('CN=User ', seq, ',OU=Staff'), IF(seq % 9 = 0, NULL, CONCAT('user', seq, '@acme.test'))
  FROM bench_numbers.numbers WHERE seq <= 5000;
INSERT INTO kvt_driver_packages (name, hash, driver_date, driver_version)
  SELECT CONCAT('Driver ', seq), SHA2(seq, 256), '12/31/2020', CONCAT('6.1.', seq) FROM bench_numbers.numbers WHERE seq <= 200;
SQL
)

# (Re)creates the schema $schema with the support tables.
new_schema() {
  sql -e "DROP DATABASE IF EXISTS \`$schema\`;
    CREATE DATABASE \`$schema\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
  sql "$schema" <<<"$support_tables"
}

case $shape in
  wide)
    say "schema $schema on $host:$port: 60 tables of five 2 MiB rows"
    new_schema
    for i in $(seq -w 1 60); do
      sql "$schema" -e "CREATE TABLE kvt_wide_$i (id INT NOT NULL PRIMARY KEY, body LONGTEXT NOT NULL);
        INSERT INTO kvt_wide_$i SELECT seq, REPEAT(LPAD(seq, 32, 'w'), 65536) FROM bench_numbers.numbers WHERE seq <= 5;"
    done
    say "done"
    exit 0 ;;
  small)
    say "schema $schema on $host:$port: $small_tables tables of two rows"
    new_schema
    # One client for all of them: a statement per table.
    for ((i = 1; i <= small_tables; i++)); do
      printf -v t 'kvt_small_%05d' "$i"
      printf 'CREATE TABLE %s (id INT NOT NULL PRIMARY KEY, name VARCHAR(64) NOT NULL, updated DATETIME) ENGINE=InnoDB;\n' "$t"
      printf "INSERT INTO %s VALUES (1, 'first, of %d', '2024-01-01 00:00:00'), (2, 'second', NULL);\n" "$t" "$i"
    done | sql "$schema"
    say "done"
    exit 0 ;;
  blob)
    say "schema $schema on $host:$port: one 64 MiB blob"
    sql -e "SET GLOBAL max_allowed_packet = 134217728"
    new_schema
    sql "$schema" -e "CREATE TABLE kvt_blob_store (id INT NOT NULL PRIMARY KEY, data LONGBLOB NOT NULL);
      INSERT INTO kvt_blob_store SELECT 1, REPEAT(UNHEX(SHA2('blob', 256)), 2097152);"
    say "done"
    exit 0 ;;
esac

n_jobs=$(rows 5000000)
n_printers=$(rows 1000000)
n_fragments=$(rows 30000)
n_users=$(rows 100000)
n_events=$(rows 200000)
n_uploads=$(rows 1000)
say "schema $schema on $host:$port, factor $factor"

sql -e "DROP DATABASE IF EXISTS \`$schema\`;
  CREATE DATABASE \`$schema\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"

sql "$schema" <<<"$support_tables"
sql "$schema" <<'SQL'

CREATE TABLE kvt_accounts (id INT NOT NULL PRIMARY KEY, name VARCHAR(255) NOT NULL, created DATETIME);
CREATE TABLE kvt_snmp_settings (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, community VARCHAR(64), version TINYINT);
CREATE TABLE kvt_ldapsettings (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, host VARCHAR(255), base_dn VARCHAR(255));

CREATE TABLE kvt_print_jobs (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  printer_id INT NOT NULL,
  user_id INT NOT NULL,
  document VARCHAR(255),
  pages INT NOT NULL,
  color TINYINT(1) NOT NULL,
  submitted DATETIME NOT NULL,
  cost DECIMAL(8,3)
) ENGINE=InnoDB;

CREATE TABLE kvt_printers (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL,
  name VARCHAR(255) NOT NULL,
  location VARCHAR(255),
  serial CHAR(20),
  page_count BIGINT UNSIGNED NOT NULL DEFAULT 0,
  toner_level FLOAT,
  cost_per_page DOUBLE,
  added_at DATETIME(6),
  last_seen TIMESTAMP NULL,
  is_color TINYINT(1) NOT NULL DEFAULT 0
) ENGINE=InnoDB;

CREATE TABLE kvt_driver_package_fragments (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  package_id INT NOT NULL,
  seq INT NOT NULL,
  data LONGBLOB NOT NULL
) ENGINE=InnoDB;

CREATE TABLE kvt_upload_fragments (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  upload_uuid BINARY(16) NOT NULL,
  data MEDIUMBLOB
) ENGINE=InnoDB;

CREATE TABLE kvt_users (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  uuid BINARY(16) NOT NULL,
  account_id INT NOT NULL,
  username VARCHAR(128) NOT NULL,
  email VARCHAR(255),
  full_name VARCHAR(255),
  pin INT(5) UNSIGNED ZEROFILL,
  balance DECIMAL(10,2) NOT NULL DEFAULT 0,
  created DATE,
  notes TEXT
) ENGINE=InnoDB;

-- No primary key and no unique index.
CREATE TABLE kvt_event_log (happened DATETIME, note VARCHAR(255)) ENGINE=InnoDB;

INSERT INTO kvt_accounts SELECT seq, CONCAT('Account ', seq), TIMESTAMP'2020-01-01 00:00:00' + INTERVAL seq DAY FROM bench_numbers.numbers WHERE seq <= 50;
INSERT INTO kvt_snmp_settings (community, version) SELECT CONCAT('public', seq), 2 FROM bench_numbers.numbers WHERE seq <= 20;
INSERT INTO kvt_ldapsettings (host, base_dn) SELECT CONCAT('ldap', seq, '.acme.test'), 'DC=acme,DC=test' FROM bench_numbers.numbers WHERE seq <= 5;
SQL
say "small fixed tables"

fill kvt_print_jobs "$n_jobs" 500000 \
  'id, printer_id, user_id, document, pages, color, submitted, cost' \
  "seq, 1 + seq % 5000, 1 + (seq * 7) % 20000,
   CASE WHEN seq % 13 = 0 THEN NULL
        WHEN seq % 17 = 0 THEN CONCAT('Invoice ', seq % 100000, ', copy.pdf')
        ELSE CONCAT('Quarterly report ', seq % 977, '.pdf') END,
   1 + seq % 40, seq % 2, TIMESTAMP'2023-01-01 00:00:00' + INTERVAL seq * 7 SECOND,
   (seq % 40000) / 1000"

fill kvt_printers "$n_printers" 500000 \
  'id, account_id, name, location, serial, page_count, toner_level, cost_per_page, added_at, last_seen, is_color' \
  "seq, 1 + seq % 50, CONCAT('PRN-', seq),
   IF(seq % 7 = 0, CONCAT(' Floor ', seq % 5, ', east'), CONCAT('Floor ', seq % 5)),
   LPAD(seq, 20, '0'), seq * 1000 + seq % 997, (seq % 1000) / 10, seq / 7000,
   TIMESTAMP'2022-01-01 00:00:00' + INTERVAL seq * 61 SECOND + INTERVAL seq % 1000000 MICROSECOND,
   IF(seq % 11 = 0, NULL, TIMESTAMP'2024-06-01 00:00:00' + INTERVAL seq SECOND), seq % 2"

# 32 KiB per row: 1024 copies of a 32-byte digest of the row number.
fill kvt_driver_package_fragments "$n_fragments" 2000 \
  'id, package_id, seq, data' \
  "seq, 1 + seq DIV 100, seq % 100, REPEAT(UNHEX(SHA2(seq, 256)), 1024)"

fill kvt_upload_fragments "$n_uploads" 1000 \
  'id, upload_uuid, data' \
  "seq, UNHEX(LEFT(SHA2(CONCAT('upload', seq), 256), 32)), REPEAT(UNHEX(SHA2(seq, 512)), 256)"

fill kvt_users "$n_users" 100000 \
  'id, uuid, account_id, username, email, full_name, pin, balance, created, notes' \
  "seq, UNHEX(LEFT(SHA2(CONCAT('user', seq), 256), 32)), 1 + seq % 50, CONCAT('user', seq),
   CONCAT('user', seq, '@acme.test'), CONCAT('User \"', seq, '\" Example'), seq % 100000,
   (seq % 100000) / 100, DATE'2020-01-01' + INTERVAL seq % 1500 DAY,
   IF(seq % 3 = 0, NULL, 'Prefers duplex, colour on request')"

fill kvt_event_log "$n_events" 200000 'happened, note' \
  "TIMESTAMP'2024-01-01 00:00:00' + INTERVAL seq SECOND, CONCAT('event ', seq)"

# Dozens of small tables of the same plain shape.
for i in $(seq -w 1 40); do
  n=$(rows $((10#$i * 125)))
  sql "$schema" -e "CREATE TABLE kvt_misc_$i (
      id INT NOT NULL PRIMARY KEY, name VARCHAR(128) NOT NULL, amount INT,
      updated DATETIME, note TEXT) ENGINE=InnoDB;
    INSERT INTO kvt_misc_$i SELECT seq, CONCAT('item ', seq), seq * $i,
      TIMESTAMP'2024-01-01 00:00:00' + INTERVAL seq MINUTE,
      IF(seq % 4 = 0, NULL, CONCAT('note ', seq)) FROM bench_numbers.numbers WHERE seq <= $n;"
done
say "40 small tables kvt_misc_01..40"

# The flat schema: kvt_printers alone, plus what an export needs.
sql -e "DROP DATABASE IF EXISTS \`$flat_schema\`;
  CREATE DATABASE \`$flat_schema\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
sql "$flat_schema" <<SQL
CREATE TABLE kvt_printers LIKE \`$schema\`.kvt_printers;
CREATE TABLE kvt_account_settings LIKE \`$schema\`.kvt_account_settings;
CREATE TABLE kvt_ad_objects LIKE \`$schema\`.kvt_ad_objects;
CREATE TABLE kvt_driver_packages LIKE \`$schema\`.kvt_driver_packages;
CREATE TABLE migrations LIKE \`$schema\`.migrations;
CREATE TABLE quorvel_migrations LIKE \`$schema\`.quorvel_migrations;
INSERT INTO migrations SELECT * FROM \`$schema\`.migrations;
INSERT INTO quorvel_migrations SELECT * FROM \`$schema\`.quorvel_migrations;
INSERT INTO kvt_printers SELECT * FROM \`$schema\`.kvt_printers;
SQL
say "flat schema $flat_schema: kvt_printers"

sql "$schema" -e "ANALYZE TABLE kvt_print_jobs, kvt_printers, kvt_driver_package_fragments" >/dev/null
sql -e "SET SESSION information_schema_stats_expiry = 0;
  SELECT table_schema, COUNT(*) AS tables,
    ROUND(SUM(data_length + index_length) / 1048576) AS approx_MiB
  FROM information_schema.tables WHERE table_schema IN ('$schema', '$flat_schema')
  GROUP BY table_schema" >&2
say "done"
