#!/usr/bin/python3
"""Start-up time: from starting the program on an existing data directory to
its first answered GET /healthz, on loopback. The data directory is made and
migrated once before the runs (a -create-token run), so every run opens a
database that is already there. Each run starts the program, asks /healthz
over a fresh connection every 0.5 ms until it answers 200, and stops it.
Prints every run and the median (default 7 runs), and the same for
`-version` (wall-clock and CPU time), which shows the cost paid before the
flags are read. Beside the wall-clock time it prints the CPU time the
program used up to its first answer (all its threads, from
/proc/PID/task/*/schedstat), which a shared machine's load disturbs much
less.

Run it pinned to a few cores on a shared machine, e.g.
  taskset -c 2,3 bench/startup.py
Needs a built korvanecms (make bench, or
cmake --build build-bench --target korvanecms).

With a second program (a baseline build), runs alternate between the two
and the median ratios of the pairs are printed too.

usage: bench/startup.py [runs] [path/to/korvanecms] [path/to/baseline/korvanecms]
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PORT = int(os.environ.get("CMS_PORT", "18097"))


def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            head = s.recv(64)
            return head.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def cpu_ms(pid):
    """CPU time of every thread of a running process so far, in ms (threads
    that have ended are not counted: none has by the first answer)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e6


def once_to_healthz(binary, data, port):
    """Milliseconds from starting the program to its first 200 on /healthz,
    and the CPU milliseconds it used up to then."""
    env = dict(os.environ, KR_RATE_LIMIT="0")
    start = time.perf_counter()
    p = subprocess.Popen([binary, "-data", data, "-addr", f"127.0.0.1:{port}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        while not healthy(port):
            if p.poll() is not None:
                sys.exit(f"the program exited with {p.returncode} before answering")
            if time.perf_counter() - start > 10:
                sys.exit("no answer on /healthz within 10 s")
            time.sleep(0.0005)
        return (time.perf_counter() - start) * 1e3, cpu_ms(p.pid)
    finally:
        p.terminate()
        p.wait()


def once_version(binary):
    """Milliseconds of `-version` from start to exit, and its CPU
    milliseconds (user and system, from the kernel's account at exit)."""
    start = time.perf_counter()
    p = subprocess.Popen([binary, "-version"], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - start) * 1e3
    p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
    if p.returncode != 0:
        sys.exit(f"-version exited with {p.returncode}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1e3


def measure(binary, runs, port):
    """Each of `runs` rounds: one start to /healthz, then one -version."""
    with tempfile.TemporaryDirectory(prefix="kr-startup-bench-") as work:
        data = os.path.join(work, "data")
        subprocess.run([binary, "-data", data, "-create-token", "bench"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        once_to_healthz(binary, data, port)  # warms the page cache of the files
        for _ in range(runs):
            up, cpu = once_to_healthz(binary, data, port)
            yield (up, cpu, *once_version(binary))


def report(name, rounds):
    up, cpu, ver, vercpu = zip(*rounds)
    print(f"{name}")
    print("  start to first /healthz (ms): " + " ".join(f"{t:.1f}" for t in up))
    print(f"  median                      : {statistics.median(up):.1f} ms (goal: under 20)")
    print("  CPU time to it (ms)         : " + " ".join(f"{c:.1f}" for c in cpu))
    print(f"  median                      : {statistics.median(cpu):.1f} ms")
    print("  -version (ms)               : " + " ".join(f"{t:.1f}" for t in ver))
    print(f"  median                      : {statistics.median(ver):.1f} ms (goal: under 5)")
    print("  -version CPU time (ms)      : " + " ".join(f"{t:.1f}" for t in vercpu))
    print(f"  median                      : {statistics.median(vercpu):.2f} ms")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build-bench", "korvanecms")
    baseline = sys.argv[3] if len(sys.argv) > 3 else None
    for b in [binary] + ([baseline] if baseline else []):
        if not os.path.exists(b):
            sys.exit(f"{b} not found: build it first (make bench)")
    print(f"load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    if not baseline:
        report(binary, list(measure(binary, runs, PORT)))
        return
    # A round of one, then a round of the other, so that both see the same
    # machine; the ratios are taken round by round.
    a, b = measure(binary, runs, PORT), measure(baseline, runs, PORT + 1)
    pairs = [(next(a), next(b)) for _ in range(runs)]
    a.close()
    b.close()
    report(binary, [p[0] for p in pairs])
    report(baseline, [p[1] for p in pairs])
    for i, what in enumerate(["start to /healthz", "CPU time to it", "-version", "-version CPU time"]):
        ratio = statistics.median(x[i] / y[i] for x, y in pairs)
        print(f"median ratio {what}: {ratio:.2f}")
    print(f"load average: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
