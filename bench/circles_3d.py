#!/usr/bin/env python3
"""Speed of quirvel.circles.fit_3d next to what users write for circles in space.

Run from a checkout with `tools/bench circles_3d` (installs quirvel and its
peers into bench/.venv first), or with `python bench/circles_3d.py` where
quirvel, NumPy, SciPy and scikit-spatial are installed.

The peers, as users write them (the recipe of many answers and notebooks):
  - NumPy SVD plane + Kasa by lstsq + lift: the plane from the SVD of the
    centred points, the circle by linear least squares in the plane;
  - NumPy SVD plane + SciPy least_squares "lm" (analytic Jacobian, Kasa seed)
    + lift: the same with a geometric circle in the plane;
  - scikit-spatial: Plane.best_fit, the points in a basis of that plane,
    Circle.best_fit (its 2-D circle), lift.
All run single-threaded (OPENBLAS_NUM_THREADS=1 unless set) on the same
points in the same process; times are medians of the calling thread's CPU
time, ratios are peer / quirvel fit_3d (geometric). Writes bench/results/circles_3d.md.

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
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from quirvel import circles  # noqa: E402
from harness import fmt_time, save_result, two_process_scaling  # noqa: E402

HERE = Path(__file__).resolve().parent

SIZES = [10, 100, 1_000, 100_000, 1_000_000]
QUICK_SIZES = [10, 100, 1_000]
# Peers slower than this per call are timed once and not at larger sizes.
SLOW_CALL = 2.0
BATCH_SECONDS = 0.02
GROUP_BUDGET = 2.0
MIN_ROUNDS = 3
MAX_ROUNDS = 21

CENTER = np.array([3.0, -1.0, 2.0])
NORMAL = np.array([1.0, 2.0, -2.5]) / math.sqrt(11.25)
RADIUS = 10.0
NOISE = 0.005 * RADIUS
SEED = 20261215


def tilted_circle(n, arc_deg, rng):
    helper = np.eye(3)[np.argmin(np.abs(NORMAL))]
    a = np.cross(NORMAL, helper)
    a /= np.linalg.norm(a)
    b = np.cross(NORMAL, a)
    t = np.linspace(0.0, math.radians(arc_deg), n, endpoint=arc_deg < 360)[:, None]
    return CENTER + RADIUS * (np.cos(t) * a + np.sin(t) * b) + rng.normal(0.0, NOISE, (n, 3))


# --------------------------------------------------------------------------
# The peers, written as a user would write them. Each returns (center, normal, radius).

def _svd_plane(points):
    centroid = points.mean(axis=0)
    q = points - centroid
    vt = np.linalg.svd(q, full_matrices=False)[2]
    return centroid, q, vt


def _kasa_2d(u, v):
    a = np.column_stack((2.0 * u, 2.0 * v, np.ones_like(u)))
    b = u * u + v * v
    c = np.linalg.lstsq(a, b, rcond=None)[0]
    return c[0], c[1], math.sqrt(c[2] + c[0] ** 2 + c[1] ** 2)


def numpy_svd_kasa(points):
    centroid, q, vt = _svd_plane(points)
    u, v = q @ vt[0], q @ vt[1]
    cu, cv, r = _kasa_2d(u, v)
    return centroid + cu * vt[0] + cv * vt[1], vt[2], r


def numpy_svd_lm(points):
    from scipy.optimize import least_squares

    centroid, q, vt = _svd_plane(points)
    u, v = q @ vt[0], q @ vt[1]

    def fun(p):
        return np.hypot(u - p[0], v - p[1]) - p[2]

    def jac(p):
        du, dv = u - p[0], v - p[1]
        d = np.hypot(du, dv)
        return np.column_stack((-du / d, -dv / d, -np.ones_like(d)))

    cu, cv, r = least_squares(fun, _kasa_2d(u, v), jac=jac, method="lm").x
    return centroid + cu * vt[0] + cv * vt[1], vt[2], r


def skspatial_circle(points):
    from skspatial.objects import Circle, Plane

    plane = Plane.best_fit(points, full_matrices=False)  # the default SVD builds an n x n matrix
    normal = np.asarray(plane.normal, dtype=float)
    helper = np.eye(3)[np.argmin(np.abs(normal))]
    e1 = np.cross(normal, helper)
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(normal, e1)
    q = points - np.asarray(plane.point)
    circle = Circle.best_fit(np.column_stack((q @ e1, q @ e2)))
    cu, cv = circle.point
    return np.asarray(plane.point) + cu * e1 + cv * e2, normal, float(circle.radius)


def quirvel_geometric(points):
    r = circles.fit_3d(points)
    return r.center, r.normal, r.radius


def quirvel_hyper(points):
    r = circles.fit_3d(points, "hyper")
    return r.center, r.normal, r.radius


def quirvel_refined(points):
    r = circles.fit_3d(points, refine_3d=True)
    return r.center, r.normal, r.radius


CONTENDERS = [
    ("quirvel fit_3d (geometric)", quirvel_geometric),
    ("quirvel fit_3d hyper", quirvel_hyper),
    ("quirvel fit_3d refine_3d", quirvel_refined),
    ("NumPy SVD + Kasa lstsq", numpy_svd_kasa),
    ("NumPy SVD + SciPy lm", numpy_svd_lm),
    ("scikit-spatial Plane + Circle", skspatial_circle),
]
REFERENCE = CONTENDERS[0][0]


def have_skspatial():
    try:
        import skspatial  # noqa: F401
    except ImportError:
        return False
    return True


# --------------------------------------------------------------------------

def time_call(fn, points, budget):
    """Median CPU seconds of the calling thread per call, over rounds of
    batched calls: every contender runs on this one thread, and thread time
    leaves out the time a busy machine gives to other processes. The budget
    is wall time."""
    clock = time.thread_time
    start = clock()
    fn(points)
    first = clock() - start
    if first > SLOW_CALL:
        return first
    number = max(1, int(BATCH_SECONDS / max(first, 1e-7)))
    rounds = []
    deadline = time.perf_counter() + budget
    while len(rounds) < MAX_ROUNDS and (len(rounds) < MIN_ROUNDS or time.perf_counter() < deadline):
        start = clock()
        for _ in range(number):
            fn(points)
        rounds.append((clock() - start) / number)
    return statistics.median(rounds)


def errors(result):
    center, normal, radius = result
    angle = math.acos(min(1.0, abs(float(np.dot(normal, NORMAL)))))
    return float(np.linalg.norm(np.asarray(center) - CENTER)) / RADIUS, angle, abs(radius - RADIUS) / RADIUS


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    sizes = QUICK_SIZES if args.quick else SIZES
    budget = 0.3 if args.quick else GROUP_BUDGET
    contenders = [c for c in CONTENDERS if c[1] is not skspatial_circle or have_skspatial()]
    rng = np.random.default_rng(SEED)
    scaling = two_process_scaling()

    rows = []
    for arc in (360.0, 90.0):
        slow = set()
        for n in sizes:
            points = tilted_circle(n, arc, rng)
            times = {}
            errs = {}
            for name, fn in contenders:
                if name in slow:
                    continue
                errs[name] = errors(fn(points))
                times[name] = time_call(fn, points, budget)
                if times[name] > SLOW_CALL:
                    slow.add(name)
            rows.append((arc, n, times, errs))
            print(f"arc {arc:.0f}° n={n}: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in times.items()), flush=True)

    names = [name for name, _ in contenders]
    lines = [
        "# fit_3d: speed next to what users write",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.machine()}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}, "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}; "
        f"two-process scaling of the machine at the start: {scaling:.2f}× (2.0 = two idle cores).",
        "",
        f"Tilted circle, R = {RADIUS:g}, σ = {NOISE:g} per coordinate, normal {np.round(NORMAL, 3).tolist()}, "
        f"center {CENTER.tolist()}. Median CPU time of the calling thread per call; in brackets the ratio peer time / "
        f"{REFERENCE} time (higher is better for quirvel). `bench/circles_3d.py`"
        + (" --quick" if args.quick else "") + ".",
        "",
        "| arc | n | " + " | ".join(names) + " |",
        "|---:|---:|" + "---:|" * len(names),
    ]
    for arc, n, times, _ in rows:
        ref = times[REFERENCE]
        cells = []
        for name in names:
            if name not in times:
                cells.append("—")
            elif name == REFERENCE:
                cells.append(fmt_time(times[name]))
            else:
                cells.append(f"{fmt_time(times[name])} ({times[name] / ref:.1f}×)")
        lines.append(f"| {arc:.0f}° | {n:,} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Accuracy of the same calls at n = 1,000 (center error / R, normal angle in radians, radius error / R):",
        "",
        "| arc | " + " | ".join(names) + " |",
        "|---:|" + "---|" * len(names),
    ]
    for arc, n, _, errs in rows:
        if n != 1_000:
            continue
        cells = []
        for name in names:
            e = errs.get(name)
            cells.append("—" if e is None else f"{e[0]:.1e}, {e[1]:.1e}, {e[2]:.1e}")
        lines.append(f"| {arc:.0f}° | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Kasa in the plane (the NumPy recipe and scikit-spatial's Circle) shrinks circles on short arcs; "
        "quirvel's default is the geometric fit. Peers slower than 2 s a call are not run at larger sizes.",
    ]
    out = save_result("circles_3d", "\n".join(lines) + "\n", args.quick)
    print(f"wrote {out.relative_to(HERE.parent)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
