#!/usr/bin/env bash
# A function node's realistic transformation (bench/js_transform.js: filter
# and map over 1000 orders, a JSON round trip, string building) run 10,000
# times by our engine, each run with its own fresh global and compile, and
# the same body run 10,000 times by Node.js (Debian's nodejs) from the same
# file. Prints both times, the ratio (goal: at most 3) and what every run
# pays for its global and its compile. Usage: bench/js.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-10000}
command -v node >/dev/null || { echo "missing node (apt-get install nodejs)" >&2; exit 1; }

. bench/lib.sh
build_bench_targets bench_js

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build-bench/bench/bench_js bench/js_transform.js "$RUNS" "$WORK/msg.json" > "$WORK/ours"
node bench/js_node_driver.js bench/js_transform.js "$RUNS" "$WORK/msg.json" > "$WORK/node"

get() { sed -n "s/^$2=//p" "$WORK/$1"; }
if [ "$(get ours engine_result)" != "$(get node node_result)" ]; then
  echo "results differ: $(get ours engine_result) vs $(get node node_result)" >&2
  exit 1
fi
OURS=$(get ours engine_ms); NODE=$(get node node_ms)
echo "runs:                $RUNS"
echo "our engine:          ${OURS} ms"
echo "node:                ${NODE} ms"
echo "ratio:               $(awk -v a="$OURS" -v b="$NODE" 'BEGIN { printf "%.2f", a / b }') (goal <= 3)"
echo "fresh global / run:  $(get ours realm_ms) ms"
echo "first compile / run: $(get ours compile_ms) ms"
