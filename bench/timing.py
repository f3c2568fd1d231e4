"""Timing shared by the scripts that compare our engines with Django's: the
best of five runs on both sides. On a loaded machine the fastest run is the
one least disturbed by other work."""
import json
import subprocess
import time

RUNS = 5


def ours_us(binary, bench_filter, min_time):
    """Best wall and CPU microseconds per iteration of one Google Benchmark
    of `binary` over RUNS repetitions."""
    out = subprocess.run(
        [binary, "--benchmark_filter=" + bench_filter, "--benchmark_format=json",
         f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={RUNS}"],
        check=True, capture_output=True, text=True).stdout
    runs = [r for r in json.loads(out)["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[runs[0]["time_unit"]]
    return min(r["real_time"] for r in runs) * scale, min(r["cpu_time"] for r in runs) * scale


def best_us(once, n):
    """Best wall and CPU microseconds per call of `once` over RUNS rounds of
    n calls, after one warm-up call."""
    once()
    best = best_cpu = None
    for _ in range(RUNS):
        start, start_cpu = time.perf_counter(), time.process_time()
        for _ in range(n):
            once()
        per = (time.perf_counter() - start) / n * 1e6
        per_cpu = (time.process_time() - start_cpu) / n * 1e6
        best = per if best is None else min(best, per)
        best_cpu = per_cpu if best_cpu is None else min(best_cpu, per_cpu)
    return best, best_cpu
