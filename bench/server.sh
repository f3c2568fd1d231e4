#!/usr/bin/env bash
# Requests per second of the server core next to the bare platform, with wrk
# (keep-alive, 64 connections) on loopback, in one run of ROUNDS rounds (5 by
# default) in which the platform and the program take turns going first, so
# that a shared machine's drift slows both alike; each ratio is the median of
# the rounds' ratios:
#   raw      the platform's trivial 10 KB handler (bench/http_bench_server)
#   healthz  GET /healthz of the program (a database ping per request)
#   api      a token-authenticated API GET (the page list) through the full
#            route guard; between writes the token table and the list come
#            from snapshots, so it takes no turn at the store
# On a shared machine, pin the servers and wrk to their own cores, e.g.
# SERVER_CPUS=0-3 WRK_CPUS=4-5 (both servers get the same SERVER_CPUS).
# Needs wrk (Debian package wrk); builds Release into build-bench.
# Usage: bench/server.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-5}
ROUNDS=${ROUNDS:-5}
RAW_PORT=${RAW_PORT:-18090}
CMS_PORT=${CMS_PORT:-18091}
THREADS=${THREADS:-4}
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
WRK_PIN=(); [ -n "${WRK_CPUS:-}" ] && WRK_PIN=(taskset -c "$WRK_CPUS")

command -v wrk >/dev/null || { echo "missing wrk (apt-get install wrk)" >&2; exit 1; }

. bench/lib.sh
build_bench_targets http_bench_server korvanecms

WORK=$(mktemp -d)
RAW_PID=""; CMS_PID=""
cleanup() {
  for p in $RAW_PID $CMS_PID; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

TOKEN=$(build-bench/korvanecms -data "$WORK/data" -create-token bench 2>/dev/null)
"${SERVER_PIN[@]}" build-bench/bench/http_bench_server "127.0.0.1:$RAW_PORT" 2>/dev/null &
RAW_PID=$!
KR_RATE_LIMIT=0 "${SERVER_PIN[@]}" build-bench/korvanecms -data "$WORK/data" -addr "127.0.0.1:$CMS_PORT" 2>/dev/null &
CMS_PID=$!
for _ in $(seq 50); do
  build-bench/korvanecms -healthcheck -addr "127.0.0.1:$CMS_PORT" 2>/dev/null && break
  sleep 0.1
done
geo_off "http://127.0.0.1:$CMS_PORT" "$TOKEN"

rate() {  # url [header] -> requests per second
  if [ $# -gt 1 ]; then
    "${WRK_PIN[@]}" wrk -t"$THREADS" -c64 -d"${DUR}s" -H "$2" "$1"
  else
    "${WRK_PIN[@]}" wrk -t"$THREADS" -c64 -d"${DUR}s" "$1"
  fi | awk '/Requests\/sec/ {print $2}'
}
: > "$WORK/rounds"
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    RAW=$(rate "http://127.0.0.1:$RAW_PORT/page")
    HEALTH=$(rate "http://127.0.0.1:$CMS_PORT/healthz")
    API=$(rate "http://127.0.0.1:$CMS_PORT/api/v1/pages" "Authorization: Bearer $TOKEN")
  else
    API=$(rate "http://127.0.0.1:$CMS_PORT/api/v1/pages" "Authorization: Bearer $TOKEN")
    HEALTH=$(rate "http://127.0.0.1:$CMS_PORT/healthz")
    RAW=$(rate "http://127.0.0.1:$RAW_PORT/page")
  fi
  echo "$RAW $HEALTH $API" >> "$WORK/rounds"
  awk -v n="$round" -v r="$RAW" -v h="$HEALTH" -v a="$API" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "round %d: raw %.0f, healthz %.0f (%.2f), token GET %.0f (%.2f) (load %s)\n", n, r, h, h / r, a, a / r, load }'
done
col() { awk -v c="$1" '{ print $c }' "$WORK/rounds" | median; }
ratio() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$WORK/rounds" | median; }
echo "median of $ROUNDS rounds"
echo "raw handler:  $(col 1) requests/s"
echo "healthz:      $(col 2) requests/s"
echo "token GET:    $(col 3) requests/s"
awk -v h="$(ratio 2 1)" -v a="$(ratio 3 1)" \
  'BEGIN { printf "healthz/raw:  %.2f (floor 0.40)\ntoken GET/raw: %.2f (floor 0.60; medians of the rounds ratios)\n", h, a }'
