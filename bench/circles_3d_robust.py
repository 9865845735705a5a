#!/usr/bin/env python3
"""Robust circles in space next to pyransac3d, and batches of them next to a loop.

Run from a checkout with `tools/bench circles_3d_robust` (installs quirvel and
its peers into bench/.venv first), or with `python bench/circles_3d_robust.py`
where quirvel, NumPy and pyransac3d are installed.

1. Accuracy and speed among gross outliers. Each cell is a tilted circle of
   radius R (random center, normal and start angle per trial), its arc (90° or
   360°) sampled by points with Gaussian noise sigma = 0.2 % R in each
   coordinate, and a share (10 % or 30 %) of the points replaced by outliers
   uniform in a box of side 4 R about the center. Every trial runs
     - quirvel.circles.fit_3d(points, robust="msac", threshold=3 sigma, seed=trial),
     - the same with threshold=None (found from the data),
     - pyransac3d.Circle().fit(points, thresh=3 sigma, maxIteration=1000)
       after random.seed(trial),
   on the same points. Errors: the angle between fitted and true normal
   (degrees) and the center's distance from the truth (in R); median, 90th
   percentile and root mean square over the trials. Times: the calling
   thread's CPU time per fit, median over the trials.
2. fit_many_3d on 10,000 groups of 50 points (full tilted circles, the same
   noise) with threads=1, against a Python loop calling fit_3d per group;
   median of the rounds.

Writes bench/results/circles_3d_robust.md.

    --trials N   trials per cell (default 200)
    --quick      20 trials per cell and 1,000 groups, to check the script
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import platform
import random
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from quirvel import circles  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

RADIUS = 10.0
SIGMA = 0.002 * RADIUS
THRESHOLD = 3.0 * SIGMA
POINTS = 200
ARCS = (90.0, 360.0)
SHARES = (0.1, 0.3)
PEER_ITERATIONS = 1000
GROUPS = 10_000
GROUP_POINTS = 50
BATCH_ROUNDS = 5
SEED = 20261215


def unit(v):
    return v / np.linalg.norm(v)


def frame(normal):
    helper = np.eye(3)[np.argmin(np.abs(normal))]
    a = unit(np.cross(normal, helper))
    return a, np.cross(normal, a)


def circle_points(rng, n, arc_deg, center, normal):
    a, b = frame(normal)
    t = rng.uniform(0.0, 2.0 * math.pi) + rng.uniform(0.0, math.radians(arc_deg), n)[:, None]
    return center + RADIUS * (np.cos(t) * a + np.sin(t) * b) + rng.normal(0.0, SIGMA, (n, 3))


def contaminated(rng, arc_deg, share):
    center = rng.uniform(-100.0, 100.0, 3)
    normal = unit(rng.normal(size=3))
    k = int(round(share * POINTS))
    arc = circle_points(rng, POINTS - k, arc_deg, center, normal)
    junk = center + rng.uniform(-2.0 * RADIUS, 2.0 * RADIUS, (k, 3))
    points = np.concatenate([arc, junk])
    return points[rng.permutation(POINTS)], center, normal


def cpu_timed(call):
    start = time.thread_time_ns()
    out = call()
    return out, (time.thread_time_ns() - start) * 1e-9


def quirvel_fixed(points, trial):
    r = circles.fit_3d(points, robust="msac", threshold=THRESHOLD, seed=trial, on_degenerate="nan")
    return r.center, r.normal


def quirvel_found(points, trial):
    r = circles.fit_3d(points, robust="msac", seed=trial, on_degenerate="nan")
    return r.center, r.normal


def pyransac3d_circle(points, trial):
    import pyransac3d

    random.seed(trial)
    r = pyransac3d.Circle().fit(points, thresh=THRESHOLD, maxIteration=PEER_ITERATIONS)
    return np.asarray(r.center, dtype=float), np.asarray(r.axis, dtype=float)


ENTRANTS = [
    ("quirvel fit_3d(robust='msac', threshold=3σ)", quirvel_fixed),
    ("quirvel fit_3d(robust='msac', threshold=None)", quirvel_found),
    (f"pyransac3d Circle().fit(thresh=3σ, maxIteration={PEER_ITERATIONS})", pyransac3d_circle),
]


def errors(center, normal, true_center, true_normal):
    if center.shape != (3,) or normal.shape != (3,) or not (np.isfinite(center).all() and np.isfinite(normal).all()):
        return math.inf, math.inf
    cosine = min(1.0, abs(float(np.dot(unit(normal), true_normal))))
    return math.degrees(math.acos(cosine)), float(np.linalg.norm(center - true_center)) / RADIUS


def summary(values):
    a = np.asarray(values)
    finite = a[np.isfinite(a)]
    rms = math.sqrt(float(np.mean(a * a))) if finite.size == a.size else math.inf
    return float(np.median(a)), float(np.quantile(a, 0.9)), rms


def robust_cells(trials):
    rows = []
    for arc in ARCS:
        for share in SHARES:
            rng = np.random.default_rng([SEED, int(arc), int(share * 100)])
            tilt = {name: [] for name, _ in ENTRANTS}
            miss = {name: [] for name, _ in ENTRANTS}
            times = {name: [] for name, _ in ENTRANTS}
            for trial in range(trials):
                points, center, normal = contaminated(rng, arc, share)
                for name, call in ENTRANTS:
                    try:
                        (c, n), seconds = cpu_timed(lambda: call(points, trial))
                    except Exception:  # a peer that fails on a trial counts as infinitely off
                        c, n, seconds = np.full(3, np.nan), np.full(3, np.nan), math.nan
                    t, m = errors(c, n, center, normal)
                    tilt[name].append(t)
                    miss[name].append(m)
                    times[name].append(seconds)
            for name, _ in ENTRANTS:
                rows.append((arc, share, name, summary(tilt[name]), summary(miss[name]),
                             statistics.median(t for t in times[name] if not math.isnan(t))))
            print(f"  {arc:.0f}° arc, {share:.0%} outliers: done", flush=True)
    return rows


def batch_speed(groups):
    rng = np.random.default_rng([SEED, 3])
    stacked = np.stack([circle_points(rng, GROUP_POINTS, 360.0, rng.uniform(-100, 100, 3), unit(rng.normal(size=3)))
                        for _ in range(groups)])
    batch, loop = [], []
    for _ in range(BATCH_ROUNDS):
        fits, seconds = cpu_timed(lambda: circles.fit_many_3d(stacked, threads=1))
        batch.append(seconds)
        _, seconds = cpu_timed(lambda: [circles.fit_3d(group) for group in stacked])
        loop.append(seconds)
    one = circles.fit_3d(stacked[-1])
    assert fits.center[-1].tobytes() == one.center.tobytes()
    return statistics.median(batch), statistics.median(loop)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    trials = 20 if args.quick else args.trials
    groups = 1_000 if args.quick else GROUPS

    import pyransac3d

    peer_version = getattr(pyransac3d, "__version__", None)
    if peer_version is None:
        from importlib.metadata import version

        peer_version = version("pyransac3d")
    print(f"robust circles in space, {trials} trials per cell", flush=True)
    rows = robust_cells(trials)
    print(f"fit_many_3d, {groups} x {GROUP_POINTS}", flush=True)
    batch, loop = batch_speed(groups)

    lines = [
        "# Robust circles in space, and batches of them",
        "",
        f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, Python {platform.python_version()}, "
        f"NumPy {np.__version__}, pyransac3d {peer_version}, {platform.machine()}, "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}. "
        f"Command: `tools/bench circles_3d_robust{' --quick' if args.quick else ''}"
        f"{'' if args.trials == 200 else f' --trials {args.trials}'}`.",
        "",
        f"Radius R = {RADIUS:g}, {POINTS} points per fit, noise σ = 0.2 % R = {SIGMA:g} per coordinate, "
        f"outliers uniform in a box of side 4 R about the center, {trials} trials per cell (random center, "
        "normal and start angle). Normal: angle to the true normal in degrees; center: distance from the "
        "true center in R. Median / 90th percentile / RMS over the trials. Time: median CPU time of one fit "
        "on the calling thread; speed-up = pyransac3d's time / quirvel's.",
        "",
        "| arc | outliers | fit | normal ° (median / p90 / RMS) | center / R (median / p90 / RMS) | time per fit | speed-up |",
        "|---|---|---|---|---|---|---|",
    ]
    peer_times = {(arc, share): seconds for arc, share, name, _, _, seconds in rows if name.startswith("pyransac3d")}
    for arc, share, name, tilt, miss, seconds in rows:
        speedup = peer_times[(arc, share)] / seconds
        lines.append(
            f"| {arc:.0f}° | {share:.0%} | {name} | {tilt[0]:.3f} / {tilt[1]:.3f} / {tilt[2]:.3f} | "
            f"{miss[0]:.5f} / {miss[1]:.5f} / {miss[2]:.5f} | {seconds * 1e3:.3f} ms | "
            f"{'' if name.startswith('pyransac3d') else f'{speedup:,.0f}×'} |"
        )
    lines += [
        "",
        f"fit_many_3d on {groups:,} groups of {GROUP_POINTS} points (full circles, the same noise, no outliers), "
        f"threads=1: {batch * 1e3:.1f} ms; a Python loop of fit_3d over the same groups: {loop * 1e3:.1f} ms; "
        f"ratio {loop / batch:.2f}× (median CPU time of {BATCH_ROUNDS} rounds).",
        "",
    ]
    RESULTS.mkdir(exist_ok=True)
    name = "circles_3d_robust-quick.md" if args.quick else "circles_3d_robust.md"
    (RESULTS / name).write_text("\n".join(lines))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
