#!/usr/bin/env bash
# A function node's realistic transformation (bench/js_transform.js: filter
# and map over 1000 orders, a JSON round trip, string building) run by our
# engine as a one-node flow, each run in its own fresh global (the script's
# compile is cached, its instantiation, the message's crossing in and the
# result's way out are paid per run), next to the same body run by Node.js
# from the same file in one long-lived context (JSON.parse of the message
# text, the call, JSON.stringify of the result; its optimized code is kept
# across runs, ours dies with each run's global). Neither side's start-up is
# timed. Both sides run ROUNDS rounds of RUNS runs each, alternating (which
# side goes first alternates too), so that a shared machine's drift slows
# both alike; each side's first tenth of a round warms up untimed. Prints
# each round's times with the machine's load, the median of the rounds'
# ratios (goal: at most 2) and what every run of ours pays for its global and
# its script's instantiation.
#
# BASE=dir/bench_js adds another build of ours (with its kr_js_engine.so in
# the same directory) to every round, for before and after figures;
# BENCH_JS=dir/bench_js runs that build as ours instead of building one.
# Usage: bench/js.sh [runs per round, default 1000]; ROUNDS=9 by default
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-1000}
ROUNDS=${ROUNDS:-9}
WARM=$((RUNS / 10))
command -v node >/dev/null || { echo "missing node (apt-get install nodejs)" >&2; exit 1; }

. bench/lib.sh
if [ -z "${BENCH_JS:-}" ]; then
  build_bench_targets bench_js
  BENCH_JS=build-bench/bench/bench_js
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ours() { "$BENCH_JS" bench/js_transform.js "$RUNS" "$WORK/msg.json" "$WARM" > "$WORK/ours"; }
base() { [ -z "${BASE:-}" ] || "$BASE" bench/js_transform.js "$RUNS" "$WORK/msg.json" "$WARM" > "$WORK/base"; }
theirs() { node bench/js_node_driver.js bench/js_transform.js "$RUNS" "$WORK/msg.json" "$WARM" > "$WORK/node"; }
get() { sed -n "s/^$2=//p" "$WORK/$1"; }
load() { cut -d' ' -f1 /proc/loadavg; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

RATIOS=()
BASE_RATIOS=()
if [ -n "${BASE:-}" ]; then
  echo "round  load   ours ms  base ms  node ms  ratio  base ratio"
else
  echo "round  load   ours ms  node ms  ratio"
fi
for r in $(seq "$ROUNDS"); do
  L=$(load)
  if [ $((r % 2)) -eq 1 ]; then ours; base; theirs; else theirs; base; ours; fi
  if [ "$(get ours engine_result)" != "$(get node node_result)" ]; then
    echo "results differ: $(get ours engine_result) vs $(get node node_result)" >&2
    exit 1
  fi
  OURS=$(get ours engine_ms); NODE=$(get node node_ms)
  RATIO=$(ratio "$OURS" "$NODE")
  RATIOS+=("$RATIO")
  if [ -n "${BASE:-}" ]; then
    B=$(get base engine_ms)
    BASE_RATIOS+=("$(ratio "$B" "$NODE")")
    printf "%5d  %5s  %7.1f  %7.1f  %7.1f  %5s  %10s\n" "$r" "$L" "$OURS" "$B" "$NODE" "$RATIO" "${BASE_RATIOS[-1]}"
  else
    printf "%5d  %5s  %7.1f  %7.1f  %5s\n" "$r" "$L" "$OURS" "$NODE" "$RATIO"
  fi
  [ "$r" -eq 1 ] && { REALM=$(get ours realm_ms); COMPILE=$(get ours compile_ms); }
done
echo "runs per round:      $RUNS (after $WARM untimed)"
echo "ratio, median:       $(printf '%s\n' "${RATIOS[@]}" | median) (goal <= 2)"
[ -n "${BASE:-}" ] && echo "base ratio, median:  $(printf '%s\n' "${BASE_RATIOS[@]}" | median)"
echo "fresh global / run:  $REALM ms"
echo "instantiation / run: $COMPILE ms (the compile is cached)"
