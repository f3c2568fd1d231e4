#!/usr/bin/env bash
# Reads of cached pages and the API with and without 4 writers, alternating
# rounds in one run, and bare SQLite's commit rate on the same disk. Builds
# Release into build-bench (BENCH_BUILD to change).
# Usage: bench/mixed_load.sh [rounds of each kind=3] [seconds a round=3] [readers=64] [writers=4] [api=4]
# (api: every api-th read asks for the page list; 0 reads pages only)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build_bench_targets mixed_load
"$BENCH_BUILD"/bench/mixed_load "$@"
