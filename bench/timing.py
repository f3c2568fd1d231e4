"""Timing shared by the scripts that compare our engines with Django's: the
best of five runs on both sides. On a loaded machine the fastest run is the
one least disturbed by other work; `interleaved` alternates the two sides
round by round, so that a machine whose speed drifts (a shared host) slows
both alike."""
import json
import subprocess
import time

RUNS = 5


def ours_us(binary, bench_filter, min_time, runs=RUNS):
    """Best wall and CPU microseconds per iteration of one Google Benchmark
    of `binary` over `runs` repetitions."""
    out = subprocess.run(
        [binary, "--benchmark_filter=" + bench_filter, "--benchmark_format=json",
         f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={runs}"],
        check=True, capture_output=True, text=True).stdout
    runs = [r for r in json.loads(out)["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[runs[0]["time_unit"]]
    return min(r["real_time"] for r in runs) * scale, min(r["cpu_time"] for r in runs) * scale


def best_us(once, n, runs=RUNS):
    """Best wall and CPU microseconds per call of `once` over `runs` rounds
    of n calls, after one warm-up call."""
    once()
    best = best_cpu = None
    for _ in range(runs):
        start, start_cpu = time.perf_counter(), time.process_time()
        for _ in range(n):
            once()
        per = (time.perf_counter() - start) / n * 1e6
        per_cpu = (time.process_time() - start_cpu) / n * 1e6
        best = per if best is None else min(best, per)
        best_cpu = per_cpu if best_cpu is None else min(best_cpu, per_cpu)
    return best, best_cpu


def interleaved(ours, theirs, rounds=RUNS):
    """Runs ours() and theirs(), each giving (wall, cpu) microseconds, in
    alternating rounds. Returns the best wall and CPU time of each side and
    the median of the rounds' wall-time ratios (theirs over ours)."""
    best = {"ours": None, "theirs": None}
    ratios = []
    for _ in range(rounds):
        k = ours()
        d = theirs()
        for side, (wall, cpu) in (("ours", k), ("theirs", d)):
            b = best[side]
            best[side] = (wall, cpu) if b is None else (min(b[0], wall), min(b[1], cpu))
        ratios.append(d[0] / k[0])
    ratios.sort()
    return best["ours"], best["theirs"], ratios[len(ratios) // 2]
