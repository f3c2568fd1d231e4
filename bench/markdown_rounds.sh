#!/bin/bash
# Markdown against the converter command, two builds in alternating rounds:
#
#   bench/markdown_rounds.sh <old bench_markdown> <new bench_markdown> [rounds]
#
# Each round runs BM_MarkdownAgainstCommand of one build then of the other
# (which goes first alternates), pinned to CPUS (default 6), and prints the
# ratio to the command with the load beside it; the medians of both come last.
set -euo pipefail
old=$1 new=$2 rounds=${3:-9}
cpus=${CPUS:-6}

ratio() {
  taskset -c "$cpus" "$1" --benchmark_filter=BM_MarkdownAgainstCommand 2>/dev/null |
    sed -n 's/.*ratio=\([0-9.]*\).*/\1/p'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

olds=() news=()
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then o=$(ratio "$old"); n=$(ratio "$new"); else n=$(ratio "$new"); o=$(ratio "$old"); fi
  olds+=("$o") news+=("$n")
  echo "round $i: old $o new $n  load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "median old $(printf '%s\n' "${olds[@]}" | median)  new $(printf '%s\n' "${news[@]}" | median)  load $(cut -d' ' -f1-3 /proc/loadavg)"
