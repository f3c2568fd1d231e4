#!/usr/bin/env bash
# Requests per second of a public workflow HTTP input (http-in followed by
# http-response, a run record stored per request) next to the platform's raw
# handler, with wrk (keep-alive, 64 connections) on loopback in one run;
# prints both rates, their ratio and the input's p99 latency.
# Needs wrk (Debian package wrk); builds Release into build-bench.
# Usage: bench/flows.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-10}
RAW_PORT=${RAW_PORT:-18092}
THREADS=${THREADS:-4}

command -v wrk >/dev/null || { echo "missing wrk (apt-get install wrk)" >&2; exit 1; }

. bench/lib.sh
build_bench_targets http_bench_server flows_bench_server

WORK=$(mktemp -d)
RAW_PID=""; FLOW_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in $RAW_PID $FLOW_PID; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

build-bench/bench/http_bench_server "127.0.0.1:$RAW_PORT" 2>/dev/null &
RAW_PID=$!
mkfifo "$WORK/in"
build-bench/bench/flows_bench_server <"$WORK/in" >"$WORK/url" 2>/dev/null &
FLOW_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 50); do [ -s "$WORK/url" ] && break; sleep 0.1; done
BASE=$(head -1 "$WORK/url")

RAW=$(wrk -t"$THREADS" -c64 -d"${DUR}s" "http://127.0.0.1:$RAW_PORT/page" | awk '/Requests\/sec/ {print $2}')
wrk -t"$THREADS" -c64 -d"${DUR}s" --latency "$BASE/api/v1/flows/ping" >"$WORK/flow.txt"
FLOW=$(awk '/Requests\/sec/ {print $2}' "$WORK/flow.txt")
P99=$(awk '$1 == "99%" {print $2}' "$WORK/flow.txt")
echo "raw handler:  $RAW requests/s"
echo "flow input:   $FLOW requests/s (p99 $P99)"
awk -v r="$RAW" -v f="$FLOW" 'BEGIN { printf "flow/raw:     %.3f\n", f / r }'
