#!/usr/bin/env bash
# A real export, end to end, on this machine: installs what is missing, builds
# egress, starts a private set of local services (a real MySQL server, its
# version literal reading 8.4; a local S3; the gateway emulator), loads a
# sample database shaped like the product, runs egress against it with
# command-line options, and shows what landed in the bucket. Stops everything
# it started when it ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target egress gateway_emulator

# A stack of its own, on ports of its own, so the demo never disturbs a test
# run (or another demo).
export EGRESS_STACK_DIR=/tmp/egress-demo-stack
export EGRESS_STACK_MYSQL_PORT=23316 EGRESS_STACK_MYSQL_OLD_PORT=23317
export EGRESS_STACK_MYSQL_PLAIN_PORT=23318 EGRESS_STACK_MYSQL_OFFER_PORT=23319
export EGRESS_STACK_S3_PORT=24578 EGRESS_STACK_GATEWAY_PORT=24543
export EGRESS_STACK_GATEWAY_CONTROL_PORT=24544
work=$(mktemp -d /tmp/egress-demo-work.XXXXXX)
cleanup() {
  scripts/stack.sh stop
  rm -rf "$work" "$EGRESS_STACK_DIR"
}
trap cleanup EXIT
rm -rf "$EGRESS_STACK_DIR"
scripts/stack.sh start "$root/build"
# shellcheck disable=SC1091
source "$EGRESS_STACK_DIR/env"

echo
echo "== Loading the sample database 'deskfleet'"
mysql_cmd=(mariadb --no-defaults -h "$EGRESS_TEST_MYSQL_HOST" -P "$EGRESS_TEST_MYSQL_PORT"
  -u "$EGRESS_TEST_MYSQL_USER" "-p$EGRESS_TEST_MYSQL_PASSWORD")
"${mysql_cmd[@]}" -e 'DROP DATABASE IF EXISTS deskfleet;
  CREATE DATABASE deskfleet CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;'
"${mysql_cmd[@]}" deskfleet <tests/fixtures/product/deskfleet.sql
"${mysql_cmd[@]}" -e "SELECT COUNT(*) AS tables, SUM(table_rows) AS approx_rows
  FROM information_schema.tables WHERE table_schema = 'deskfleet'"

echo
echo "== Running egress"
# The gateway's own name stays in the URL; EGRESS_GATEWAY_ADDRESS routes the
# connection to the emulator, whose certificate the generated CA vouches for.
export EGRESS_GATEWAY_ADDRESS=$EGRESS_TEST_GATEWAY_ADDRESS
export SSL_CERT_FILE=$EGRESS_TEST_CA_FILE
export AWS_ENDPOINT_URL_S3=$EGRESS_TEST_S3_ENDPOINT
status=0
(cd "$work" && echo ok | "$root/build/egress" -key "${EGRESS_DEMO_KEY:-test-key}" \
  -site https://demo.tolvane.com -server "$EGRESS_TEST_MYSQL_HOST" \
  -port "$EGRESS_TEST_MYSQL_PORT" -username "$EGRESS_TEST_MYSQL_USER" \
  -password "$EGRESS_TEST_MYSQL_PASSWORD" -database deskfleet) || status=$?
echo "egress exited with status $status"

echo
echo "== Objects in bucket $EGRESS_TEST_S3_BUCKET (bytes, key)"
bucket_dir=$EGRESS_STACK_DIR/s3/data/$EGRESS_TEST_S3_BUCKET
find "$bucket_dir" -type f -name '*._S3rver_object' -printf '%10s  %P\n' |
  sed 's/\._S3rver_object$//' | sort -k2
echo
echo "== manifest.json"
cat "$bucket_dir/demo/manifest.json._S3rver_object" 2>/dev/null || echo "(no manifest)"
echo
echo
echo "== Gateway notices"
curl -s "$EGRESS_TEST_GATEWAY_CONTROL/sites/demo/calls" | node -e '
  let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    for (const c of JSON.parse(s))
      console.log(`${c.method} ${c.route}  body: ${Buffer.byteLength(c.body)} bytes` +
                  (c.route === "fail" ? `: ${c.body}` : ""));
  });' || true
exit "$status"
