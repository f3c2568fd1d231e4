#!/usr/bin/env bash
# A function node's realistic transformation (bench/js_transform.js: filter
# and map over 1000 orders, a JSON round trip, string building) run by our
# engine, each run with its own fresh global and compile, next to the same
# body run by Node.js (Debian's nodejs) from the same file. Both sides run
# ROUNDS rounds of RUNS runs each, alternating (which side goes first
# alternates too), so that a shared machine's drift slows both alike; each
# side's first tenth of a round warms up untimed. Prints each round's times,
# the median of the rounds' ratios (goal: at most 3) and what every run of
# ours pays for its global and its compile.
# Usage: bench/js.sh [runs per round, default 1000]; ROUNDS=9 by default
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-1000}
ROUNDS=${ROUNDS:-9}
WARM=$((RUNS / 10))
command -v node >/dev/null || { echo "missing node (apt-get install nodejs)" >&2; exit 1; }

. bench/lib.sh
build_bench_targets bench_js

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ours() { build-bench/bench/bench_js bench/js_transform.js "$RUNS" "$WORK/msg.json" "$WARM" > "$WORK/ours"; }
theirs() { node bench/js_node_driver.js bench/js_transform.js "$RUNS" "$WORK/msg.json" "$WARM" > "$WORK/node"; }
get() { sed -n "s/^$2=//p" "$WORK/$1"; }

RATIOS=()
echo "round  ours ms  node ms  ratio"
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then ours; theirs; else theirs; ours; fi
  if [ "$(get ours engine_result)" != "$(get node node_result)" ]; then
    echo "results differ: $(get ours engine_result) vs $(get node node_result)" >&2
    exit 1
  fi
  OURS=$(get ours engine_ms); NODE=$(get node node_ms)
  RATIO=$(awk -v a="$OURS" -v b="$NODE" 'BEGIN { printf "%.2f", a / b }')
  RATIOS+=("$RATIO")
  printf "%5d  %7.1f  %7.1f  %5s\n" "$r" "$OURS" "$NODE" "$RATIO"
  [ "$r" -eq 1 ] && { REALM=$(get ours realm_ms); COMPILE=$(get ours compile_ms); }
done
echo "runs per round:      $RUNS (after $WARM untimed)"
echo "ratio, median:       $(printf '%s\n' "${RATIOS[@]}" | median) (goal <= 3)"
echo "fresh global / run:  $REALM ms"
echo "first compile / run: $COMPILE ms"
