#!/usr/bin/env bash
# Reads of cached pages and the API with and without 4 writers, alternating
# rounds in one run, and bare SQLite's commit rate on the same disk. Builds
# Release into build-bench (BENCH_BUILD to change).
# SERVER_CPUS pins the process (its server threads) with taskset, and
# CLIENT_CPUS the bench's readers and writers inside it (e.g. SERVER_CPUS=10-12
# CLIENT_CPUS=13). OLD_BUILD, a build folder of another revision with
# bench/mixed_load, runs in the same rounds: each side runs one round of
# each kind in turn, and the medians of both sides end the output.
# Usage: bench/mixed_load.sh [rounds of each kind=3] [seconds a round=3] [readers=64] [writers=4] [api=4]
# (api: every api-th read asks for the page list; 0 reads pages only)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
[ -n "${SKIP_BUILD:-}" ] || build_bench_targets mixed_load
if [ -z "${OLD_BUILD:-}" ]; then
  exec "${SERVER_PIN[@]}" "$BENCH_BUILD"/bench/mixed_load "$@"
fi
ROUNDS=${1:-3}
shift || true
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
for r in $(seq "$ROUNDS"); do
  for side in new old; do
    bin="$BENCH_BUILD"; [ "$side" = old ] && bin="$OLD_BUILD"
    "${SERVER_PIN[@]}" "$bin"/bench/mixed_load 1 "$@" | sed "s/^/$side /" | tee -a "$OUT"
  done
done
python3 - "$OUT" <<'PY'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    side, rest = line.split(" ", 1)
    m = re.match(r"median reads/s alone (\S+), with writers (\S+): ratio (\S+)", rest)
    if m: runs.setdefault(side, {}).setdefault("reads", []).append(tuple(map(float, m.groups())))
    m = re.match(r"median p99 alone (\S+) ms, with writers (\S+) ms: ratio (\S+)", rest)
    if m: runs.setdefault(side, {}).setdefault("p99", []).append(tuple(map(float, m.groups())))
    # (a build from before commits/write was counted prints no such figure)
    m = re.match(r"writes/s (\S+), bare SQLite commits/s (\S+): ratio ([0-9.]+)(?:, commits/write ([0-9.]+))?", rest)
    if m: runs.setdefault(side, {}).setdefault("writes", []).append(tuple(float(g) if g else -1 for g in m.groups()))
med = lambda rows, i: statistics.median(r[i] for r in rows)
for side in ("new", "old"):
    d = runs.get(side)
    if not d: continue
    print(f"{side}: reads/s alone {med(d['reads'],0):.0f}, with writers {med(d['reads'],1):.0f}, ratio {med(d['reads'],2):.3f}"
          f" | p99 alone {med(d['p99'],0):.2f} ms, with writers {med(d['p99'],1):.2f} ms, ratio {med(d['p99'],2):.2f}"
          f" | writes/s {med(d['writes'],0):.0f}, bare SQLite {med(d['writes'],1):.0f}, ratio {med(d['writes'],2):.3f}"
          + (f", commits/write {med(d['writes'],3):.2f}" if med(d['writes'],3) >= 0 else ""))
PY
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
