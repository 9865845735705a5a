#!/usr/bin/env python3
"""Speed of quirvel.circles.fit_robust next to scikit-image's RANSAC.

Run from a checkout with `tools/bench circles_robust` (installs quirvel and
its peers into bench/.venv first), or with `python bench/circles_robust.py`
where quirvel, NumPy and scikit-image are installed.

Both fit the same points in the same process: a full circle (center (3, -1),
radius 10, Gaussian noise sigma 0.05) with 20 % of its points replaced by
uniform junk over a box of 4 radii; both get 100 trials at most and the
threshold 3 sigma; quirvel also runs without a threshold (found from the
data), timed beside its given-threshold call. skimage runs `measure.ransac` with `CircleModel`, as its
users write it. Times are medians of repeated calls, run in alternation, and
only same-run ratios (skimage time / quirvel time) mean anything on a shared
machine. Writes bench/results/circles_robust.md.

    --quick   sizes up to 1,000 and short budgets, to check the script
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import platform
import statistics
import sys
import time
import warnings
from pathlib import Path

# One BLAS thread for every library, before NumPy loads.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

SIZES = [10, 100, 1_000, 100_000]
QUICK_SIZES = [10, 100, 1_000]
CENTER = (3.0, -1.0)
RADIUS = 10.0
SIGMA = 0.05
OUTLIERS = 0.2
THRESHOLD = 3 * SIGMA
TRIALS = 100
SEED = 20261215
# The targets: skimage time / quirvel time at each size.
TARGETS = {10: 100.0, 100: 100.0, 1_000: 50.0, 100_000: 5.0}

# One timed batch lasts this long at least, so that the timer's resolution
# does not matter for microsecond calls; rounds alternate the contenders.
BATCH_SECONDS = 0.05
ROUNDS = 7


def data(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = rng.uniform(0.0, 2.0 * math.pi, n)
    xy = np.column_stack((CENTER[0] + RADIUS * np.cos(t), CENTER[1] + RADIUS * np.sin(t)))
    xy += rng.normal(0.0, SIGMA, xy.shape)
    k = round(OUTLIERS * n)
    xy[:k] = np.asarray(CENTER) + rng.uniform(-2 * RADIUS, 2 * RADIUS, (k, 2))
    return xy


def skimage_ransac(xy: np.ndarray):
    from skimage.measure import CircleModel, ransac

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model, inliers = ransac(xy, CircleModel, min_samples=3, residual_threshold=THRESHOLD,
                                max_trials=TRIALS, rng=SEED)
    if not model:
        return (math.nan, math.nan)
    return tuple(model.center)


def quirvel_fit_robust(xy: np.ndarray):
    from quirvel import circles

    r = circles.fit_robust(xy, threshold=THRESHOLD, max_trials=TRIALS, seed=SEED)
    return tuple(r.center)


def quirvel_found_threshold(xy: np.ndarray):
    from quirvel import circles

    r = circles.fit_robust(xy, max_trials=TRIALS, seed=SEED)
    return tuple(r.center)


CONTENDERS = {"skimage ransac": skimage_ransac, "quirvel fit_robust": quirvel_fit_robust,
              "quirvel fit_robust, no threshold": quirvel_found_threshold}
# The threshold found from the data costs at most this many times the given one's call.
FOUND_TARGET = 2.0
FOUND_SIZES = (100, 1_000)


def call_times(fn, xy: np.ndarray) -> tuple[list[float], list[float]]:
    """Wall and CPU seconds of each call of fn(xy) over one batch of at least
    BATCH_SECONDS. Calls are timed one by one: on a loaded machine a long call
    is preempted nearly always and a short one seldom, so wall-clock medians
    favour the shorter call; the process's CPU time leaves the waits out."""
    walls: list[float] = []
    cpus: list[float] = []
    wall = time.perf_counter
    cpu = time.process_time
    end = wall() + BATCH_SECONDS
    while True:
        w0, c0 = wall(), cpu()
        fn(xy)
        c1, w1 = cpu(), wall()
        walls.append(w1 - w0)
        cpus.append(c1 - c0)
        if w1 >= end and len(walls) >= 3:
            return walls, cpus


def measure(sizes: list[int], rounds: int) -> list[dict]:
    rows = []
    for n in sizes:
        xy = data(n, SEED + n)
        errors = {}
        for name, fn in CONTENDERS.items():
            cx, cy = fn(xy)  # also warms up
            errors[name] = math.hypot(cx - CENTER[0], cy - CENTER[1]) / RADIUS
        walls: dict[str, list[float]] = {name: [] for name in CONTENDERS}
        cpus: dict[str, list[float]] = {name: [] for name in CONTENDERS}
        for _ in range(rounds):
            for name, fn in CONTENDERS.items():
                w, c = call_times(fn, xy)
                walls[name].extend(w)
                cpus[name].extend(c)
        wall = {name: statistics.median(values) for name, values in walls.items()}
        cpu = {name: statistics.median(values) for name, values in cpus.items()}
        row = {"n": n, "wall": wall, "cpu": cpu, "errors": errors,
               "ratio": cpu["skimage ransac"] / cpu["quirvel fit_robust"],
               "wall_ratio": wall["skimage ransac"] / wall["quirvel fit_robust"],
               "found": cpu["quirvel fit_robust, no threshold"] / cpu["quirvel fit_robust"]}
        rows.append(row)
        print(f"n = {n:>7,}: CPU skimage {cpu['skimage ransac'] * 1e3:9.3f} ms, quirvel "
              f"{cpu['quirvel fit_robust'] * 1e3:9.4f} ms, ratio {row['ratio']:7.1f}x "
              f"(wall {row['wall_ratio']:.1f}x; target >= {TARGETS[n]:g}x); no threshold "
              f"{cpu['quirvel fit_robust, no threshold'] * 1e3:9.4f} ms, {row['found']:.2f}x the given one",
              flush=True)
    return rows


def report(rows: list[dict], quick: bool) -> str:
    from importlib.metadata import version

    import skimage

    lines = [
        "# quirvel.circles.fit_robust against scikit-image's RANSAC",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.machine()}, "
        f"{os.cpu_count()} CPUs (load average {os.getloadavg()[0]:.1f}), Python {platform.python_version()}, "
        f"NumPy {np.__version__}, scikit-image {skimage.__version__}, quirvel {version('quirvel')}; "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}.",
        "",
        f"Full circle, R = {RADIUS:g}, sigma = {SIGMA:g}, {OUTLIERS:.0%} uniform outliers over 4R; "
        f"threshold 3 sigma = {THRESHOLD:g}, at most {TRIALS} trials each. Medians of single calls over "
        f"{ROUNDS if not quick else 3} alternating batches each, in CPU time of the process (wall-clock "
        "ratio beside it); ratio = skimage time / quirvel time in this run.",
        "",
        "| n | skimage ransac | quirvel fit_robust | ratio (CPU) | ratio (wall) | target | "
        "centre error / R (skimage, quirvel) | quirvel, no threshold | its cost / the given one's |",
        "|---:|---:|---:|---:|---:|---:|---|---:|---:|",
    ]
    for row in rows:
        t = row["cpu"]
        e = row["errors"]
        met = "met" if row["ratio"] >= TARGETS[row["n"]] else "**missed**"
        found = ""
        if row["n"] in FOUND_SIZES:
            found = f" (<= {FOUND_TARGET:g}x: {'met' if row['found'] <= FOUND_TARGET else '**missed**'})"
        lines.append(
            f"| {row['n']:,} | {t['skimage ransac'] * 1e3:.3f} ms | {t['quirvel fit_robust'] * 1e3:.4f} ms | "
            f"{row['ratio']:.1f}x | {row['wall_ratio']:.1f}x | >= {TARGETS[row['n']]:g}x ({met}) | "
            f"{e['skimage ransac']:.1e}, {e['quirvel fit_robust']:.1e} | "
            f"{t['quirvel fit_robust, no threshold'] * 1e3:.4f} ms | {row['found']:.2f}x{found} |"
        )
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="sizes up to 1,000, short budgets")
    args = parser.parse_args(argv)
    sizes = QUICK_SIZES if args.quick else SIZES
    rows = measure(sizes, 3 if args.quick else ROUNDS)
    text = report(rows, args.quick)
    RESULTS.mkdir(exist_ok=True)
    out = RESULTS / ("circles_robust-quick.md" if args.quick else "circles_robust.md")
    out.write_text(text)
    print(f"wrote {out.relative_to(HERE.parent)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
