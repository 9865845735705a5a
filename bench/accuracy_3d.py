#!/usr/bin/env python3
"""Accuracy of quirvel.circles.fit_3d on tilted noisy arcs, by Monte-Carlo.

Run from a checkout with `tools/accuracy accuracy_3d` (installs quirvel and
NumPy/SciPy into bench/.venv first), or `python bench/accuracy_3d.py`.

Setup: a unit circle on a tilted plane far from the origin, n equally spaced
true points on an arc, i.i.d. Gaussian noise of sigma in each coordinate,
fixed seeds, the same data for every method. The bound is the KCR bound of
the circle in space: sigma^2 (J'J)^-1 with, per true point, the two rows of
the height h and the radial offset rho - R over (center 3, normal tilt 2,
radius). Columns:
  eff circle = E(|c - c0|^2 + (R - R0)^2) / trace of the bound's center and
               radius block (1.00 = at the bound);
  eff normal = E(angle^2) / the bound's tilt variance sum;
  [x %]      = escapes: center error > 10 R or no finite answer, left out.
Then the radius bias at n = 500 in units of sigma^2 / R, and the agreement
of refine_3d with an independent, tightly converged SciPy least_squares on
the 3-D distances. Writes bench/results/accuracy_3d.md.

    --trials N   trials per row (default 1000)
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.optimize import least_squares  # noqa: E402

from quirvel import circles  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

CENTER = np.array([1e3, -2e3, 5e2])
NORMAL = np.array([1.0, 2.0, -2.5]) / math.sqrt(11.25)
RADIUS = 1.0
N_POINTS = 50
ROWS = [(360, 0.01), (360, 0.05), (180, 0.01), (180, 0.05), (90, 0.01), (90, 0.05), (45, 0.01), (45, 0.05)]
BIAS_ARCS = [360, 180, 90]
BIAS_POINTS = 500
BIAS_SIGMA = 0.05
AGREEMENT_SETS = 20
SEED = 20261215


def frame():
    helper = np.eye(3)[np.argmin(np.abs(NORMAL))]
    a = np.cross(NORMAL, helper)
    a /= np.linalg.norm(a)
    return a, np.cross(NORMAL, a)


def true_angles(arc_deg, n):
    return np.linspace(0.0, math.radians(arc_deg), n, endpoint=arc_deg < 360)


def kcr(arc_deg, n, sigma):
    """(trace of the center and radius block, tilt variance sum) of the bound."""
    t = true_angles(arc_deg, n)
    u, v = RADIUS * np.cos(t), RADIUS * np.sin(t)
    zero, one = np.zeros_like(t), np.ones_like(t)
    height = np.column_stack((zero, zero, -one, u, v, zero))
    radial = np.column_stack((-np.cos(t), -np.sin(t), zero, zero, zero, -one))
    j = np.vstack((height, radial))
    bound = sigma**2 * np.linalg.inv(j.T @ j)
    d = np.diag(bound)
    return d[0] + d[1] + d[2] + d[5], d[3] + d[4]


def sample(arc_deg, n, sigma, rng):
    a, b = frame()
    t = true_angles(arc_deg, n)[:, None]
    return CENTER + RADIUS * (np.cos(t) * a + np.sin(t) * b) + rng.normal(0.0, sigma, (n, 3))


# --------------------------------------------------------------------------
# The methods. Each returns (center, normal, radius) or raises.

def _svd_plane(points):
    centroid = points.mean(axis=0)
    q = points - centroid
    vt = np.linalg.svd(q, full_matrices=False)[2]
    return centroid, q @ vt[0], q @ vt[1], vt


def _kasa(u, v):
    a = np.column_stack((2.0 * u, 2.0 * v, np.ones_like(u)))
    c = np.linalg.lstsq(a, u * u + v * v, rcond=None)[0]
    return c[0], c[1], math.sqrt(c[2] + c[0] ** 2 + c[1] ** 2)


def numpy_svd_kasa(points):
    centroid, u, v, vt = _svd_plane(points)
    cu, cv, r = _kasa(u, v)
    return centroid + cu * vt[0] + cv * vt[1], vt[2], r


def numpy_svd_lm(points):
    centroid, u, v, vt = _svd_plane(points)

    def fun(p):
        return np.hypot(u - p[0], v - p[1]) - p[2]

    cu, cv, r = least_squares(fun, _kasa(u, v), method="lm").x
    return centroid + cu * vt[0] + cv * vt[1], vt[2], abs(r)


def quirvel(method, refine_3d=False):
    def run(points):
        r = circles.fit_3d(points, method, refine_3d=refine_3d, on_degenerate="nan")
        return r.center, r.normal, r.radius

    return run


METHODS = [
    ("fit_3d geometric", quirvel("geometric")),
    ("fit_3d hyper", quirvel("hyper")),
    ("fit_3d kasa", quirvel("kasa")),
    ("fit_3d refine_3d", quirvel("geometric", True)),
    ("NumPy SVD + Kasa", numpy_svd_kasa),
    ("NumPy SVD + SciPy lm", numpy_svd_lm),
]


def reference_3d(points, start):
    """The 3-D geometric minimum by SciPy, tightly converged: residuals h and
    rho - R over (center, normal by spherical angles, radius)."""
    center, normal, radius = start

    def fun(p):
        c, theta, phi, r = p[:3], p[3], p[4], p[5]
        n = np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
        q = points - c
        h = q @ n
        rho = np.sqrt(np.maximum(np.einsum("ij,ij->i", q, q) - h * h, 0.0))
        return np.concatenate((h, rho - r))

    x0 = np.r_[center, math.acos(max(-1.0, min(1.0, normal[2]))), math.atan2(normal[1], normal[0]), radius]
    best = least_squares(fun, x0, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=10_000)
    return best.x[:3], best.x[5], float(best.fun @ best.fun)


def errors(result):
    center, normal, radius = (np.asarray(result[0], float), np.asarray(result[1], float), float(result[2]))
    dc = center - CENTER
    if not (np.isfinite(dc).all() and math.isfinite(radius)) or np.linalg.norm(dc) > 10 * RADIUS:
        return None
    angle = math.acos(min(1.0, abs(float(normal @ NORMAL))))
    return float(dc @ dc), radius - RADIUS, angle


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=1000)
    args = parser.parse_args(argv)
    names = [name for name, _ in METHODS]

    lines = [
        "# fit_3d: accuracy on tilted arcs",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, `bench/accuracy_3d.py --trials "
        f"{args.trials}`. Unit circle, center {CENTER.tolist()}, normal {np.round(NORMAL, 3).tolist()}, "
        f"n = {N_POINTS} equally spaced points, i.i.d. Gaussian noise σ in x, y and z, {args.trials} trials a row.",
        "",
        "Efficiency against the KCR bound (1.00 = at the bound): circle (center and radius) / normal "
        "direction; [x %] = escapes (center error > 10 R or no answer), left out.",
        "",
        "| arc | σ/R | √tr KCR/σ | " + " | ".join(names) + " |",
        "|---:|---:|---:|" + "---:|" * len(names),
    ]
    for arc, sigma in ROWS:
        rng = np.random.default_rng([SEED, arc, int(sigma * 1000)])
        data = [sample(arc, N_POINTS, sigma, rng) for _ in range(args.trials)]
        bound_circle, bound_normal = kcr(arc, N_POINTS, sigma)
        cells = []
        for _, method in METHODS:
            circle_sq, angle_sq, escapes = [], [], 0
            for points in data:
                e = errors(method(points))
                if e is None:
                    escapes += 1
                    continue
                circle_sq.append(e[0] + e[1] ** 2)
                angle_sq.append(e[2] ** 2)
            cell = f"{np.mean(circle_sq) / bound_circle:.3f} / {np.mean(angle_sq) / bound_normal:.3f}"
            if escapes:
                cell += f" [{100 * escapes / len(data):.1f}%]"
            cells.append(cell)
        root = math.sqrt(bound_circle) / sigma
        lines.append(f"| {arc}° | {sigma:g} | {root:.3g} | " + " | ".join(cells) + " |")
        print(lines[-1], flush=True)

    lines += [
        "",
        f"Radius bias in units of σ²/R (± 1 s.e.), n = {BIAS_POINTS}, σ/R = {BIAS_SIGMA}:",
        "",
        "| arc | " + " | ".join(names) + " |",
        "|---:|" + "---:|" * len(names),
    ]
    for arc in BIAS_ARCS:
        rng = np.random.default_rng([SEED, arc, 7])
        data = [sample(arc, BIAS_POINTS, BIAS_SIGMA, rng) for _ in range(args.trials)]
        cells = []
        for _, method in METHODS:
            dr = np.array([e[1] for e in map(errors, map(method, data)) if e is not None])
            unit = BIAS_SIGMA**2 / RADIUS
            cells.append(f"{dr.mean() / unit:+.2f} ± {dr.std(ddof=1) / math.sqrt(len(dr)) / unit:.2f}")
        lines.append(f"| {arc}° | " + " | ".join(cells) + " |")
        print(lines[-1], flush=True)

    worst_center = worst_radius = 0.0
    worst_cost = -math.inf
    count = 0
    for arc in (360, 180, 90, 45, 30):
        rng = np.random.default_rng([SEED, arc, 11])
        for _ in range(AGREEMENT_SETS):
            points = sample(arc, N_POINTS, 0.01, rng)
            ours = circles.fit_3d(points, refine_3d=True)
            ref_center, ref_radius, ref_cost = reference_3d(points, numpy_svd_kasa(points))
            cost = ours.rms**2 * len(points)
            worst_center = max(worst_center, float(np.linalg.norm(ours.center - ref_center)) / RADIUS)
            worst_radius = max(worst_radius, abs(ours.radius - ref_radius) / RADIUS)
            worst_cost = max(worst_cost, cost / ref_cost - 1.0)
            count += 1
    lines += [
        "",
        f"refine_3d against SciPy least_squares (lm, tolerances 1e-15) on the 3-D distances, {count} data sets "
        "(arcs 360° to 30°, σ/R = 0.01): largest center difference "
        f"{worst_center:.1e} R, radius difference {worst_radius:.1e} R, cost / SciPy's cost − 1 at most "
        f"{worst_cost:+.1e}.",
    ]
    print(lines[-1])
    RESULTS.mkdir(exist_ok=True)
    out = RESULTS / "accuracy_3d.md"
    out.write_text("\n".join(lines) + "\n")
    print(f"wrote {out.relative_to(HERE.parent)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
