#!/usr/bin/env bash
# Cached reads through the disk cache against reads of the same objects from
# the local backend, in one run. Builds Release into build-bench.
# Usage: bench/cache.sh [objects, default 2000] [KiB each, default 64]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build_bench_targets cache_read
build-bench/bench/cache_read "${1:-2000}" "${2:-64}"
