#!/usr/bin/env python3
"""quirvel.circles against a careful numba fitter (bench/numba_peer.py) and the floor.

Run by tools/bench, or as `tools/bench circles_numba [--quick]`. Every pairing runs
side by side in this process on the same points, as medians of interleaved rounds
(bench/bench.py's timing) of this thread's CPU time; the rows with two threads use
wall time, and count only when the machine's own 2-process scaling (measured here
first) is at least 1.6x. Data: noisy arcs of 90, 180, 270 and 360 degrees (one set
of points each, one call timing all four), center (3e3, -2e3) far from the origin,
R = 10, sigma = 1 % of R; fit_robust adds 20 % junk points in the 4R box and both
sides use the threshold 3 sigma and the trial count quirvel drew. The floor is
bench/floor.c: one vectorised read of the points summing x, y and x^2 + y^2
(-O3 -march=native -ffast-math); each fit is also shown as a multiple of it.
Before timing, the peer is checked against quirvel to 1e-8 (center, radius, rms and
standard errors). Writes bench/results/circles_numba.md.

    --quick   sizes up to 1,000 (no floor row at 1e7, a smaller batch)
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")

SIZES = [10, 100, 1_000, 100_000, 1_000_000, 10_000_000]
QUICK_SIZES = [10, 100, 1_000]
SPANS = (90.0, 180.0, 270.0, 360.0)
CENTER = (3e3, -2e3)
RADIUS = 10.0
SIGMA = 0.01 * RADIUS
OUTLIERS = 0.2
ROBUST_SIZES = [100, 1_000]
GROUPS, GROUP_SIZE = 10_000, 50
SEED = 20261215
METHODS = ("geometric", "hyper", "kasa")

# Targets: numba time / quirvel time (or, for the floor, quirvel time / floor time at most).
TARGETS = {
    "geometric": {10: 1.0, 100: 1.3, 1_000: 2.0, 100_000: 2.0, 1_000_000: 2.0},
    "hyper": {10: 1.0, 100: 1.3, 1_000: 2.0, 100_000: 2.5, 1_000_000: 2.5},
    "kasa": {10: 1.0, 100: 1.3, 1_000: 2.0, 100_000: 2.5, 1_000_000: 2.5},
    "robust": {100: 1.5, 1_000: 2.0},
}
FLOOR_TARGETS = {"geometric": 10.0, "hyper": 3.0, "kasa": 3.0}
FLOOR_SIZES = (1_000_000, 10_000_000)
MANY_TARGET = 2.0
NUMPY_KASA_TARGET = 5.0


def arcs(n, robust=False, seed=SEED):
    import numpy as np

    sets = []
    for span in SPANS:
        rng = np.random.default_rng([seed, n, int(span), int(robust)])
        t = rng.uniform(0.0, np.radians(span), n)
        xy = np.stack([CENTER[0] + RADIUS * np.cos(t), CENTER[1] + RADIUS * np.sin(t)], 1)
        xy += SIGMA * rng.standard_normal(xy.shape)
        if robust:
            bad = rng.choice(n, int(OUTLIERS * n), replace=False)
            xy[bad] = np.asarray(CENTER) + rng.uniform(-2 * RADIUS, 2 * RADIUS, (len(bad), 2))
        sets.append(np.ascontiguousarray(xy))
    return sets


def batch(seed=SEED, groups=GROUPS):
    import numpy as np

    rng = np.random.default_rng([seed, groups])
    start = rng.uniform(0.0, 2 * np.pi, (groups, 1))
    span = np.radians(rng.uniform(90.0, 360.0, (groups, 1)))
    t = start + span * rng.uniform(0.0, 1.0, (groups, GROUP_SIZE))
    cx = rng.uniform(-1e3, 1e3, (groups, 1))
    cy = rng.uniform(-1e3, 1e3, (groups, 1))
    r = rng.uniform(5.0, 50.0, (groups, 1))
    xy = np.stack([cx + r * np.cos(t), cy + r * np.sin(t)], -1)
    xy += 0.01 * r[..., None] * rng.standard_normal(xy.shape)
    offsets = np.arange(0, groups * GROUP_SIZE + 1, GROUP_SIZE, dtype=np.int64)
    return np.ascontiguousarray(xy.reshape(-1, 2)), offsets, np.ascontiguousarray(xy)


def numpy_kasa(xyk):
    """Kasa's fit of every group of a (k, m, 2) array, vectorised as users write it."""
    import numpy as np

    c = xyk.mean(axis=1, keepdims=True)
    q = xyk - c
    u, v = q[..., 0], q[..., 1]
    z = u * u + v * v
    suu, svv, suv = (u * u).mean(1), (v * v).mean(1), (u * v).mean(1)
    suz, svz = (u * z).mean(1), (v * z).mean(1)
    det = 2.0 * (suu * svv - suv * suv)
    a = (suz * svv - svz * suv) / det
    b = (svz * suu - suz * suv) / det
    return np.stack([c[:, 0, 0] + a, c[:, 0, 1] + b, np.sqrt(a * a + b * b + suu + svv)], 1)


# --------------------------------------------------------------------------

def check(circles, peer):
    import numpy as np

    worst = peer.check_against(circles)
    xy, offsets, _ = batch(groups=200)
    for name in ("hyper", "geometric"):
        ours = circles.fit_many(xy, offsets, method=name, threads=1)
        row = peer.many_serial(xy, offsets, peer.METHODS[name])
        diff = float(np.max(np.abs(row[:, :3] - np.column_stack([ours.center, ours.radius])) / ours.radius[:, None]))
        if not diff <= 1e-8:
            raise AssertionError(f"numba batch {name} differs from fit_many by {diff:.3g}")
        worst = max(worst, diff)
    xy = arcs(1_000, robust=True)[3]
    ours = circles.fit_robust(xy, threshold=3 * SIGMA, seed=SEED)
    row, _ = peer.msac(xy, 3 * SIGMA, ours.n_trials, False, SEED)
    robust_diff = float(np.max(np.abs(row[:3] - [*ours.center, ours.radius])) / ours.radius)
    return worst, robust_diff


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, short budgets")
    args, _ = parser.parse_known_args()
    if any(os.environ.get(v) != "1" for v in THREAD_VARIABLES):
        os.environ.update({v: "1" for v in THREAD_VARIABLES})
        os.execv(sys.executable, [sys.executable, __file__] + sys.argv[1:])
    sys.path.insert(0, str(HERE))
    import numba
    import numpy as np
    from quirvel import circles

    import numba_peer as peer
    from harness import fmt_n, fmt_ratio, fmt_time, machine_line, time_group, two_process_scaling
    from floor import floor_call

    started = time.perf_counter()
    sizes = QUICK_SIZES if args.quick else SIZES
    budget = 0.3 if args.quick else 2.5
    peer.warm()
    worst, robust_diff = check(circles, peer)
    print(f"  peer against quirvel: largest relative difference {worst:.2g} (fits, batches), "
          f"{robust_diff:.2g} (MSAC at quirvel's trial count)", flush=True)
    scaling = two_process_scaling()
    print(f"  2-process scaling of this machine now: {scaling:.2f}x", flush=True)

    # ---- single fits and the floor, one group per size
    times = {}
    floor_out = np.empty(3)
    for n in sizes:
        sets = arcs(n)

        def over(fn):
            return lambda _a, _b: [fn(xy) for xy in sets]

        contenders = []
        for m in METHODS:
            contenders.append((("quirvel", m), over(lambda xy, m=m: circles.fit(xy, m))))
            contenders.append((("numba", m), over(getattr(peer, m))))
        if n >= FLOOR_SIZES[0] or args.quick:
            calls = [floor_call(xy, floor_out) for xy in sets]
            contenders.append((("floor", ""), lambda _a, _b: [c() for c in calls]))
        medians, rounds = time_group(contenders, None, None, budget, time.thread_time)
        for (key, _), t in zip(contenders, medians):
            times[key + (n,)] = t
        shown = ", ".join(f"{k[0]} {k[1]} {fmt_time(t)}" for (k, _), t in zip(contenders, medians))
        print(f"  n={fmt_n(n):>9} ({rounds} rounds): {shown}", flush=True)
        del sets

    # ---- robust fits at the same trial count
    for n in ROBUST_SIZES if not args.quick else ROBUST_SIZES[:1]:
        sets = arcs(n, robust=True)
        trials = [circles.fit_robust(xy, threshold=3 * SIGMA, seed=SEED).n_trials for xy in sets]
        contenders = [
            (("quirvel", "robust"), lambda _a, _b: [circles.fit_robust(xy, threshold=3 * SIGMA, seed=SEED) for xy in sets]),
            (("numba", "robust"), lambda _a, _b: [peer.msac(xy, 3 * SIGMA, k, False, SEED) for xy, k in zip(sets, trials)]),
        ]
        medians, rounds = time_group(contenders, None, None, budget, time.thread_time)
        for (key, _), t in zip(contenders, medians):
            times[key + (n,)] = t
        print(f"  robust n={n} trials {trials} ({rounds} rounds): quirvel {fmt_time(medians[0])}, "
              f"numba {fmt_time(medians[1])}", flush=True)

    # ---- batches
    groups = 1_000 if args.quick else GROUPS
    xy, offsets, xyk = batch(groups=groups)
    many = {}
    for m in ("geometric", "hyper"):
        code = peer.METHODS[m]
        serial = [
            (("quirvel", 1), lambda _a, _b, m=m: circles.fit_many(xy, offsets, method=m, threads=1)),
            (("numba", 1), lambda _a, _b, c=code: peer.many_serial(xy, offsets, c)),
        ]
        if m == "hyper":
            serial.append((("numpy kasa", 1), lambda _a, _b: numpy_kasa(xyk)))
        medians, _ = time_group(serial, None, None, budget, time.thread_time)
        for (key, _), t in zip(serial, medians):
            many[(m,) + key] = t
        numba.set_num_threads(2)
        parallel = [
            (("quirvel", 2), lambda _a, _b, m=m: circles.fit_many(xy, offsets, method=m, threads=2)),
            (("numba", 2), lambda _a, _b, c=code: peer.many_parallel(xy, offsets, c)),
        ]
        medians, _ = time_group(parallel, None, None, budget, time.perf_counter)
        for (key, _), t in zip(parallel, medians):
            many[(m,) + key] = t
        print("  fit_many " + m + ": " + ", ".join(f"{k[0]} threads={k[1]} {fmt_time(t)}" for k, t in
                                                     ((k[1:], t) for k, t in many.items() if k[0] == m)), flush=True)

    # ---- report
    lines = ["# quirvel.circles against a numba fitter and the floor", ""]
    command = "tools/bench circles_numba" + (" --quick" if args.quick else "")
    lines.append(f"`{command}`, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
                 f"{time.perf_counter() - started:.0f} s. " + machine_line() + ".")
    lines.append("")
    lines.append(f"Noisy arcs of {', '.join(f'{s:g}' for s in SPANS)}° (one call times all four), centre {CENTER}, "
                 f"R = {RADIUS:g}, σ = {SIGMA:g}. Ratio = numba time / quirvel time (higher is better for quirvel), "
                 "median thread CPU time over interleaved rounds, target in brackets, ✓ where met. "
                 f"The peer agrees with quirvel to {worst:.1g} (relative; fits and batches) and, at quirvel's trial "
                 f"count, MSAC to {robust_diff:.1g}.")
    lines.append("")
    shown_sizes = [n for n in sizes if n <= 1_000_000]
    lines.append("| call | " + " | ".join(f"n = {fmt_n(n)}" for n in shown_sizes) + " |")
    lines.append("|:---|" + "---:|" * len(shown_sizes))
    for m in METHODS:
        cells = []
        for n in shown_sizes:
            q, p = times[("quirvel", m, n)], times[("numba", m, n)]
            target = TARGETS[m].get(n)
            cell = f"{fmt_ratio(p / q)} ({fmt_time(q / len(SPANS))})"
            if target is not None:
                cell += f" [≥ {target:g}]" + (" ✓" if p / q >= target else "")
            cells.append(cell)
        call = "`fit(xy)`" if m == "geometric" else f"`fit(xy, \"{m}\")`"
        lines.append(f"| {call} | " + " | ".join(cells) + " |")
    cells = []
    for n in shown_sizes:
        if ("quirvel", "robust", n) in times:
            q, p = times[("quirvel", "robust", n)], times[("numba", "robust", n)]
            target = TARGETS["robust"][n]
            cells.append(f"{fmt_ratio(p / q)} ({fmt_time(q / len(SPANS))}) [≥ {target:g}]" + (" ✓" if p / q >= target else ""))
        else:
            cells.append("")
    lines.append("| `fit_robust(xy, threshold=3σ)`, same trials | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("Times in brackets are quirvel's per fit.")
    lines.append("")
    lines.append("## Multiples of the floor (quirvel time / floor time; numba's beside it)")
    lines.append("")
    floor_sizes = [n for n in sizes if ("floor", "", n) in times]
    lines.append("| fit | " + " | ".join(f"n = {fmt_n(n)}" for n in floor_sizes) + " |")
    lines.append("|:---|" + "---:|" * len(floor_sizes))
    for m in METHODS:
        cells = []
        for n in floor_sizes:
            f = times[("floor", "", n)]
            q, p = times[("quirvel", m, n)] / f, times[("numba", m, n)] / f
            cell = f"{q:.1f}× (numba {p:.1f}×)"
            if n in FLOOR_SIZES:
                cell += f" [≤ {FLOOR_TARGETS[m]:g}]" + (" ✓" if q <= FLOOR_TARGETS[m] else "")
            cells.append(cell)
        lines.append(f"| {m} | " + " | ".join(cells) + " |")
    lines.append("| (floor's time) | " + " | ".join(fmt_time(times[("floor", "", n)] / len(SPANS)) for n in floor_sizes) + " |")
    lines.append("")
    lines.append(f"## fit_many, {fmt_n(groups)} groups × {GROUP_SIZE}")
    lines.append("")
    counted = scaling >= 1.6
    lines.append(f"The machine's 2-process scaling during this run: {scaling:.2f}× "
                 + ("(≥ 1.6: the 2-thread rows count)." if counted else "(< 1.6: the 2-thread rows do not count)."))
    lines.append("")
    lines.append("| method | threads=1 vs numba serial | threads=2 vs numba prange, wall | vs NumPy Kåsa over (k, m, 2) |")
    lines.append("|:---|---:|---:|---:|")
    for m in ("geometric", "hyper"):
        r1 = many[(m, "numba", 1)] / many[(m, "quirvel", 1)]
        r2 = many[(m, "numba", 2)] / many[(m, "quirvel", 2)]
        c1 = f"{fmt_ratio(r1)} ({fmt_time(many[(m, 'quirvel', 1)])}) [≥ {MANY_TARGET:g}]" + (" ✓" if r1 >= MANY_TARGET else "")
        c2 = f"{fmt_ratio(r2)} ({fmt_time(many[(m, 'quirvel', 2)])}) [≥ {MANY_TARGET:g}]" + (" ✓" if r2 >= MANY_TARGET else "")
        if not counted:
            c2 += " (not counted)"
        c3 = ""
        if (m, "numpy kasa", 1) in many:
            r3 = many[(m, "numpy kasa", 1)] / many[(m, "quirvel", 1)]
            c3 = f"{fmt_ratio(r3)} [≥ {NUMPY_KASA_TARGET:g}]" + (" ✓" if r3 >= NUMPY_KASA_TARGET else "")
        lines.append(f"| {m} | {c1} | {c2} | {c3} |")
    text = "\n".join(lines) + "\n"
    from harness import save_result

    save_result("circles_numba", text, args.quick)
    print()
    print(text)


if __name__ == "__main__":
    main()
