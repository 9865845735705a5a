#!/usr/bin/env python3
"""What one small quirvel.circles.fit, fit_3d or fit_robust call costs, the
native entry against the Python facade, side by side in one run.

`circles.fit(xy)` and `circles.fit(xy, method)` on a float64 (n, 2) array
(`fit_3d` on (n, 3); `fit_robust(xy, threshold=t)`) run from the caller's
vectorcall straight into the core; every other call goes through the Python
facade (`quirvel.circles._fit.fit`, `_fit3d.fit_3d`, `_robust.fit_robust`),
which is what every call ran before the entries existed. fit_robust's data
has 20 % of its points replaced by junk in a box of 4 R, threshold 3 sigma.
Both are timed here on the same points, as
medians of interleaved rounds (bench/bench.py's timing) of this thread's CPU
time. Then the line below which the entry keeps the interpreter lock: the
entry at sizes about it, beside the core's plain fit entry, which always
releases the lock and returns the bare record.

Data: noisy arcs of 90 to 360 degrees (one per size, drawn at random),
sigma = 1 % of R, center away from the origin; for fit_3d the same arc
tilted into space. Writes
bench/results/circles_entry.md.

    --quick   short budgets, to check the script
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SEED = 20261215
SIZES = [10, 100]
LOCK_SIZES = [64, 256, 257, 1024]
METHODS = ["geometric", "hyper", "kasa"]


def make_arc(n):
    import numpy as np

    rng = np.random.default_rng([SEED, n])
    radius = 10.0
    span = np.radians(rng.uniform(90.0, 360.0))
    t = rng.uniform(0.0, span, n)
    xy = np.stack([30.0 + radius * np.cos(t), -10.0 + radius * np.sin(t)], 1)
    return np.ascontiguousarray(xy + 0.01 * radius * rng.standard_normal(xy.shape))


def tilted(xy):
    import numpy as np

    return np.ascontiguousarray(np.column_stack((xy[:, 0], 0.6 * xy[:, 1], 0.8 * xy[:, 1] + 5.0)))


def with_junk(xy):
    import numpy as np

    rng = np.random.default_rng([SEED, len(xy), 1])
    junk = xy.copy()
    bad = rng.choice(len(xy), len(xy) // 5, replace=False)
    junk[bad] = np.array([30.0, -10.0]) + rng.uniform(-20.0, 20.0, (len(bad), 2))
    return junk


def run(budget):
    from quirvel import circles
    from quirvel.circles import _core, _fit, _fit3d, _options, _robust

    from harness import time_group

    rows = []
    for n in SIZES:
        xy = make_arc(n)
        contenders = []
        for method in METHODS:
            contenders.append((("native", method, n), lambda a, _b, m=method: circles.fit(a, m)))
            contenders.append((("facade", method, n), lambda a, _b, m=method: _fit.fit(a, m)))
        xyz = tilted(xy)
        contenders.append((("native", "fit_3d", n), lambda _a, _b: circles.fit_3d(xyz)))
        contenders.append((("facade", "fit_3d", n), lambda _a, _b: _fit3d.fit_3d(xyz)))
        junk = with_junk(xy)
        contenders.append((("native", "fit_robust", n), lambda _a, _b: circles.fit_robust(junk, threshold=0.3)))
        contenders.append((("facade", "fit_robust", n), lambda _a, _b: _robust.fit_robust(junk, threshold=0.3)))
        medians, rounds = time_group(contenders, xy, None, budget, time.thread_time)
        rows += [(key, t) for (key, _), t in zip(contenders, medians)]
        print(f"  n = {n} ({rounds} rounds): "
              + ", ".join(f"{k[0]} {k[1]} {t * 1e9:.0f} ns" for (k, _), t in zip(contenders, medians)), flush=True)
    lock = []
    for n in LOCK_SIZES:
        xy = make_arc(n)
        options = _options.DEFAULT_OPTIONS["hyper"]
        contenders = [
            ("entry", lambda a, _b: circles.fit(a, "hyper")),
            ("core", lambda a, _b, o=options: _core.fit(a, None, None, o, False)),
        ]
        medians, _ = time_group(contenders, xy, None, budget, time.thread_time)
        lock.append((n, medians[0], medians[1]))
        print(f"  lock n = {n}: entry {medians[0] * 1e9:.0f} ns, core.fit {medians[1] * 1e9:.0f} ns", flush=True)
    return rows, lock


def report(rows, lock, command, elapsed):
    from harness import machine_line

    times = dict(rows)
    lines = ["# quirvel.circles.fit: the native entry against the Python facade", ""]
    lines.append(f"`{command}`, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {elapsed:.0f} s. "
                 + machine_line() + ".")
    lines.append("")
    lines.append("Noisy arcs of 90-360°, σ = 1 % of R, center away from the origin. Median CPU time of the calling "
                 "thread per call over interleaved rounds; the ratio is facade / native.")
    lines.append("")
    lines.append("| call | n | native entry | Python facade | facade / native |")
    lines.append("|:---|---:|---:|---:|---:|")
    for n in SIZES:
        for method in [*METHODS, "fit_3d", "fit_robust"]:
            native, facade = times[("native", method, n)], times[("facade", method, n)]
            call = {"geometric": "`fit(xy)`", "fit_3d": "`fit_3d(xyz)`",
                    "fit_robust": "`fit_robust(xy, threshold=3σ)`"}.get(method, f"`fit(xy, \"{method}\")`")
            lines.append(f"| {call} | {n} | {native * 1e9:.0f} ns | {facade * 1e9:.0f} ns | {facade / native:.2f} |")
    lines.append("")
    lines.append(f"The entry keeps the interpreter lock up to {LOCK_SIZES[1]} points and releases it above; "
                 "`_core.fit` always releases it (and makes no CircleFit):")
    lines.append("")
    lines.append("| n | `circles.fit(xy, \"hyper\")` | `_core.fit` | difference |")
    lines.append("|---:|---:|---:|---:|")
    for n, entry, core in lock:
        lines.append(f"| {n} | {entry * 1e9:.0f} ns | {core * 1e9:.0f} ns | {(core - entry) * 1e9:+.0f} ns |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    started = time.perf_counter()
    rows, lock = run(0.5 if args.quick else 4.0)
    command = "python bench/circles_entry.py" + (" --quick" if args.quick else "")
    text = report(rows, lock, command, time.perf_counter() - started)
    from harness import save_result

    save_result("circles_entry", text, args.quick)
    print(text)


if __name__ == "__main__":
    main()
