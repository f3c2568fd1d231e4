#!/usr/bin/env bash
# A 256 MiB upload and download through our S3 backend and through boto3
# (its standard managed transfer), the same bytes against the same S3 test
# server (s3rver from tests/peers) on loopback, in one run.
# Needs python3-boto3 and the test peers (scripts/install-deps.sh); builds
# Release into build-bench. Usage: bench/s3.sh [MiB, default 256]
set -euo pipefail
cd "$(dirname "$0")/.."
MIB=${1:-256}
PORT=${PORT:-18090}
SERVER=tests/peers/s3rver.js
[ -f tests/peers/node_modules/s3rver/package.json ] || { echo "missing the S3 test server: run scripts/install-deps.sh" >&2; exit 1; }
/usr/bin/python3 -c 'import boto3' 2>/dev/null || { echo "missing python3-boto3" >&2; exit 1; }

. bench/lib.sh
build_bench_targets s3_transfer

WORK=$(mktemp -d)
SRV_PID=""
cleanup() {
  [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

head -c $((MIB * 1024 * 1024)) /dev/urandom > "$WORK/data"
node --openssl-legacy-provider "$SERVER" -d "$WORK/s3" -a 127.0.0.1 -p "$PORT" --silent --configure-bucket bkt >/dev/null &
SRV_PID=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.2
done

OURS=$(build-bench/bench/s3_transfer "http://127.0.0.1:$PORT" "$WORK/data")
BOTO=$(/usr/bin/python3 - "http://127.0.0.1:$PORT" "$WORK/data" "$WORK/back" <<'PY'
import sys, time, boto3
from botocore.config import Config
c = boto3.client("s3", endpoint_url=sys.argv[1], aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
                 region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))
t = time.monotonic(); c.upload_file(sys.argv[2], "bkt", "bench/boto"); print("put %.3f" % (time.monotonic() - t))
t = time.monotonic(); c.download_file("bkt", "bench/boto", sys.argv[3]); print("get %.3f" % (time.monotonic() - t))
PY
)
cmp -s "$WORK/data" "$WORK/back" || { echo "boto3 read back different bytes" >&2; exit 1; }

get() { echo "$1" | awk -v k="$2" '$1 == k { print $2 }'; }
for op in put get; do
  o=$(get "$OURS" $op); b=$(get "$BOTO" $op)
  awk -v op=$op -v o="$o" -v b="$b" -v m="$MIB" 'BEGIN {
    printf "%s %d MiB: korvane %.2f s (%.0f MiB/s), boto3 %.2f s (%.0f MiB/s), ratio %.2f (boto3 time / ours)\n",
      op, m, o, m / o, b, m / b, b / o }'
done
