#!/usr/bin/env bash
# Measures what a clean CI build costs in CPU time, independent of machine load:
# configures a fresh sanitizer build (the `make test` configuration) in $1
# (default build-cpu) without ccache, builds it with -j${JOBS:-3} while
# scripts/cpu-launcher.sh records user+sys seconds per compile and link step,
# then prints the totals and the most expensive steps. KR_CPU_FLAGS replaces
# the debug flags ("-O1 -g1") to compare others.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-cpu}
jobs=${JOBS:-3}
launcher=$PWD/scripts/cpu-launcher.sh
flags=${KR_CPU_FLAGS:--O1 -g1}
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export KR_CPU_LOG=$dir/cpu.log CCACHE_DISABLE=1
cfg_start=$(date +%s.%N)
/usr/bin/time -f "%U %S %e configure" -a -o "$KR_CPU_LOG.configure" \
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_WERROR=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DCMAKE_C_FLAGS_DEBUG="$flags" \
    -DCCACHE_PROGRAM="$launcher" -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" >/dev/null
/usr/bin/time -f "%U %S %e build (ninja, all children)" -a -o "$KR_CPU_LOG.build" \
  cmake --build "$dir" -j "$jobs" >"$dir/build.out"
python3 - "$KR_CPU_LOG" <<'PY'
import sys, collections
rows = []
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) < 5 or not p[0].replace('.', '').isdigit():
        continue
    rows.append((float(p[0]) + float(p[1]), p[3], p[4]))
tot = collections.Counter()
n = collections.Counter()
for cpu, kind, out in rows:
    tot[kind] += cpu; n[kind] += 1
allcpu = sum(tot.values())
print(f"steps: {len(rows)}; CPU total {allcpu:.0f} s = {allcpu/60:.1f} min; /2 cores = {allcpu/120:.1f} min")
for k in tot:
    print(f"  {k}: {n[k]} steps, {tot[k]:.0f} s")
print("20 most expensive compile units (user+sys s):")
for cpu, kind, out in sorted([r for r in rows if r[1] == 'compile'], reverse=True)[:20]:
    print(f"  {cpu:7.1f}  {out}")
print("link steps (user+sys s):")
for cpu, kind, out in sorted([r for r in rows if r[1] == 'link'], reverse=True):
    print(f"  {cpu:7.1f}  {out}")
PY
cat "$KR_CPU_LOG.configure" "$KR_CPU_LOG.build"
