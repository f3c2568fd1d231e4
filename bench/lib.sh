# Shared by the benchmark scripts: build the given targets of the Release
# benchmark configuration in build-bench, showing the build log only when it fails.
build_bench_targets() {
  local log
  log=$(mktemp)
  if ! { cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCH=ON &&
         cmake --build build-bench --target "$@"; } >"$log" 2>&1; then
    tail -30 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}
