"""What the scripts of bench/ share: timing in interleaved rounds, the
machine's line and its current share of two cores, peak memory, and the
formats of the tables' cells. Imported as `harness` by scripts run from
bench/ (their own folder is first on sys.path)."""

from __future__ import annotations

import gc
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

# Where every script's tables go.
RESULTS = Path(__file__).resolve().parent / "results"

# One timed batch runs a contender this many seconds at least, so that the
# timer's resolution does not matter for microsecond calls.
BATCH_SECONDS = 0.02
# A group runs at least MIN_ROUNDS rounds and at most MAX_ROUNDS.
MIN_ROUNDS = 3
MAX_ROUNDS = 31


def run_batch(fn, xs, ys, number, clock=time.perf_counter):
    gc.disable()
    try:
        start = clock()
        for _ in range(number):
            fn(xs, ys)
        return (clock() - start) / number
    finally:
        gc.enable()


def time_group(contenders, xs, ys, budget, clock=time.perf_counter):
    """Median seconds per call of each contender; rounds interleave the
    contenders so that a slow spell of the machine hits them all alike.
    clock: time.perf_counter (wall time) or time.thread_time (this thread's
    CPU time, blind to the time other processes take the core away)."""
    numbers = []
    first = []
    for _, fn in contenders:
        t = run_batch(fn, xs, ys, 1, clock)
        number = max(1, int(BATCH_SECONDS / max(t, 1e-9)))
        numbers.append(number)
        first.append(t)
    per_round = sum(n * t for n, t in zip(numbers, first))
    rounds = max(MIN_ROUNDS, min(MAX_ROUNDS, int(budget / max(per_round, 1e-9))))
    samples = [[] for _ in contenders]
    if per_round > budget:
        # Seconds per call: the calibrating call counts as the first round.
        samples = [[t] for t in first]
    for _ in range(rounds - len(samples[0])):
        gc.collect()
        for i, (_, fn) in enumerate(contenders):
            samples[i].append(run_batch(fn, xs, ys, numbers[i], clock))
    return [statistics.median(s) for s in samples], rounds


def fmt_time(seconds):
    if seconds is None or not math.isfinite(seconds):
        return "n/a"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.3g} µs"
    if seconds < 1.0:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


def fmt_ratio(r):
    if r is None or not math.isfinite(r):
        return "n/a"
    return f"{r:.3g}×" if r < 100 else f"{r:.0f}×"


def fmt_n(n):
    return f"{n:,}"


def read_status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field + " missing from /proc/self/status")


def machine_line():
    import importlib.metadata as md
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = []
    for name in ["quirvel", "numpy", "scipy", "scikit-image"]:
        try:
            versions.append(f"{name} {md.version(name)}")
        except md.PackageNotFoundError:
            versions.append(f"{name} ?")
    return (f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}, "
            f"Python {platform.python_version()}; " + ", ".join(versions)
            + f"; OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")


def two_process_scaling():
    """Wall time of one CPU-bound process against two at once: 2 t1 / t2, the
    machine's current share of its 2 cores."""
    code = "s = 0\nfor i in range(6_000_000): s += i * i"

    def run(k):
        start = time.perf_counter()
        procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(k)]
        for p in procs:
            p.wait()
        return time.perf_counter() - start

    t1 = min(run(1) for _ in range(2))
    t2 = min(run(2) for _ in range(2))
    return 2.0 * t1 / t2


def save_result(name, text, quick=False):
    """Writes a run's table to bench/results/NAME.md (NAME-quick.md for a
    quick run, so that a short run never replaces a full one); returns the path."""
    RESULTS.mkdir(exist_ok=True)
    path = RESULTS / f"{name}{'-quick' if quick else ''}.md"
    path.write_text(text)
    return path
