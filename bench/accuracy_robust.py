#!/usr/bin/env python3
"""How often robust circle fits land on the truth among gross outliers.

Run from a checkout with `tools/accuracy accuracy_robust` (installs quirvel
and its peers into bench/.venv first), or with `python bench/accuracy_robust.py`
where quirvel, NumPy, SciPy and scikit-image are installed.

Each trial draws n = 100 points on a circle (R = 10, Gaussian noise
sigma = 0.005 R), on the full circle or on a 120 degree arc at a random
rotation, and replaces 20, 30 or 40 % of them, chosen at random, with junk
uniform over a box of 4 R about the center. A fit succeeds when its
(cx, cy, r) lies within 5 sqrt(tr KCR) of the truth, where KCR =
sigma^2 (J^T J)^-1, J_i = (cos t_i, sin t_i, 1) over the true points that
remain: the accuracy an oracle that knew the inliers would reach.

Every way fits the same data: quirvel.circles.fit_robust (max_trials=100,
threshold 3 sigma, and without a threshold), quirvel.circles.fit with the
Huber, soft_l1 and Cauchy losses (f_scale 3 sigma) and with no defence,
scikit-image's ransac with CircleModel (100 trials, threshold 3 sigma) and
SciPy's least_squares (trf, analytic Jacobian, Kasa seed) with the same three
losses (f_scale 3 sigma). A second table fits two and three circles of
equal size, with and without junk, where success is landing on any one of
them. Writes bench/results/accuracy_robust.md.

    --trials N   trials per cell (default 1000)
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import platform
import sys
import time
import warnings
from pathlib import Path

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

N = 100
RADIUS = 10.0
CENTER = (3.0, -1.0)
SIGMA = 0.005 * RADIUS
RATES = (0.2, 0.3, 0.4)
ARCS = (360.0, 120.0)
THRESHOLD = 3 * SIGMA
SEED = 20261215
SUCCESS_KCR = 5.0


def kasa(xy: np.ndarray) -> np.ndarray:
    x, y = xy[:, 0], xy[:, 1]
    a = np.column_stack((x, y, np.ones_like(x)))
    c = np.linalg.lstsq(a, x * x + y * y, rcond=None)[0]
    cx, cy = c[0] / 2, c[1] / 2
    return np.array([cx, cy, math.sqrt(max(c[2] + cx * cx + cy * cy, 0.0))])


def scipy_loss(loss: str):
    from scipy.optimize import least_squares

    def run(xy: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        x, y = xy[:, 0], xy[:, 1]

        def fun(p):
            return np.hypot(x - p[0], y - p[1]) - p[2]

        def jac(p):
            d = np.hypot(x - p[0], y - p[1])
            d = np.where(d == 0.0, 1.0, d)
            return np.column_stack(((p[0] - x) / d, (p[1] - y) / d, -np.ones_like(x)))

        return least_squares(fun, kasa(xy), jac=jac, method="trf", loss=loss, f_scale=THRESHOLD).x

    return run


def skimage_ransac(xy: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    from skimage.measure import CircleModel, ransac

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model, _ = ransac(xy, CircleModel, min_samples=3, residual_threshold=THRESHOLD, max_trials=100,
                          rng=int(rng.integers(0, 2**63)))
    if not model:
        return np.full(3, np.nan)
    return np.array([*model.center, model.radius])


def quirvel_robust(**options):
    from quirvel import circles

    def run(xy: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        r = circles.fit_robust(xy, max_trials=100, seed=rng, on_degenerate="nan", **options)
        return r.params

    return run


def quirvel_fit(**options):
    from quirvel import circles

    def run(xy: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        return circles.fit(xy, on_degenerate="nan", **options).params

    return run


WAYS = {
    "no defence: quirvel fit (geometric)": quirvel_fit(),
    "SciPy trf huber, Kasa seed": scipy_loss("huber"),
    "SciPy trf soft_l1, Kasa seed": scipy_loss("soft_l1"),
    "SciPy trf cauchy, Kasa seed": scipy_loss("cauchy"),
    "quirvel fit(loss='huber', f_scale=3 sigma)": quirvel_fit(loss="huber", f_scale=THRESHOLD),
    "quirvel fit(loss='soft_l1', f_scale=3 sigma)": quirvel_fit(loss="soft_l1", f_scale=THRESHOLD),
    "quirvel fit(loss='cauchy', f_scale=3 sigma)": quirvel_fit(loss="cauchy", f_scale=THRESHOLD),
    "skimage ransac, 100 trials": skimage_ransac,
    "quirvel fit_robust msac, 100 trials, threshold 3 sigma": quirvel_robust(threshold=THRESHOLD),
    "quirvel fit_robust ransac, 100 trials, threshold 3 sigma": quirvel_robust(estimator="ransac",
                                                                               threshold=THRESHOLD),
    "quirvel fit_robust lmeds, 100 trials, threshold 3 sigma": quirvel_robust(estimator="lmeds",
                                                                              threshold=THRESHOLD),
    "quirvel fit_robust msac, 100 trials, no threshold": quirvel_robust(),
    "quirvel fit_robust ransac, 100 trials, no threshold": quirvel_robust(estimator="ransac"),
    "quirvel fit_robust lmeds, 100 trials, no threshold": quirvel_robust(estimator="lmeds"),
}

# Several circles of radius R side by side (centres 3 R apart), n points
# shared among them, with or without junk over the box of all of them
# widened by R; success is landing on any one of them.
SCENES = (("two circles", 2, 0.0), ("two circles, 20 % junk", 2, 0.2),
          ("three circles", 3, 0.0), ("three circles, 20 % junk", 3, 0.2))
SCENE_WAYS = ("skimage ransac, 100 trials",
              "quirvel fit_robust msac, 100 trials, threshold 3 sigma",
              "quirvel fit_robust ransac, 100 trials, threshold 3 sigma",
              "quirvel fit_robust msac, 100 trials, no threshold",
              "quirvel fit_robust ransac, 100 trials, no threshold",
              "quirvel fit_robust lmeds, 100 trials, no threshold")


def trial_data(rng: np.random.Generator, rate: float, arc: float):
    """Points with junk and the bound 5 sqrt(tr KCR) for the true points left."""
    span = math.radians(arc)
    start = rng.uniform(0.0, 2.0 * math.pi)
    if arc >= 360.0:
        t = start + np.arange(N) * (span / N)
    else:
        t = start + np.linspace(0.0, span, N)
    xy = np.column_stack((CENTER[0] + RADIUS * np.cos(t), CENTER[1] + RADIUS * np.sin(t)))
    xy += rng.normal(0.0, SIGMA, xy.shape)
    junk = rng.choice(N, round(rate * N), replace=False)
    xy[junk] = np.asarray(CENTER) + rng.uniform(-2 * RADIUS, 2 * RADIUS, (len(junk), 2))
    keep = np.ones(N, bool)
    keep[junk] = False
    j = np.column_stack((np.cos(t[keep]), np.sin(t[keep]), np.ones(keep.sum())))
    kcr = SIGMA**2 * np.linalg.inv(j.T @ j)
    return xy, SUCCESS_KCR * math.sqrt(np.trace(kcr))


def scene_data(rng: np.random.Generator, k: int, rate: float):
    """Points on k full circles with junk, and each circle's (truth, bound)."""
    counts = [N // k + (1 if i < N % k else 0) for i in range(k)]
    parts, truths = [], []
    for i, m in enumerate(counts):
        c = (CENTER[0] + 3 * RADIUS * i, CENTER[1])
        t = rng.uniform(0.0, 2.0 * math.pi) + np.arange(m) * (2.0 * math.pi / m)
        parts.append(np.column_stack((c[0] + RADIUS * np.cos(t), c[1] + RADIUS * np.sin(t))))
        truths.append((np.array([*c, RADIUS]), t))
    xy = np.concatenate(parts) + rng.normal(0.0, SIGMA, (N, 2))
    junk = rng.choice(N, round(rate * N), replace=False)
    low = np.array([CENTER[0] - 2 * RADIUS, CENTER[1] - 2 * RADIUS])
    high = np.array([CENTER[0] + 3 * RADIUS * (k - 1) + 2 * RADIUS, CENTER[1] + 2 * RADIUS])
    xy[junk] = rng.uniform(low, high, (len(junk), 2))
    keep = np.ones(N, bool)
    keep[junk] = False
    targets, start = [], 0
    for (truth, t), m in zip(truths, counts):
        kept = keep[start : start + m]
        start += m
        j = np.column_stack((np.cos(t[kept]), np.sin(t[kept]), np.ones(kept.sum())))
        kcr = SIGMA**2 * np.linalg.inv(j.T @ j)
        targets.append((truth, SUCCESS_KCR * math.sqrt(np.trace(kcr))))
    return xy, targets


def run_scenes(trials: int) -> dict:
    success = {name: {} for name in SCENE_WAYS}
    for scene, k, rate in SCENES:
        hits = dict.fromkeys(SCENE_WAYS, 0)
        rng = np.random.default_rng([SEED, k, int(100 * rate), 1])
        for _ in range(trials):
            xy, targets = scene_data(rng, k, rate)
            for name in SCENE_WAYS:
                p = WAYS[name](xy, np.random.default_rng(rng.integers(0, 2**63)))
                if any(np.linalg.norm(p - truth) <= bound for truth, bound in targets):
                    hits[name] += 1
        for name in SCENE_WAYS:
            success[name][scene] = hits[name] / trials
        print(f"{scene}: " + ", ".join(f"{name} {success[name][scene]:.1%}" for name in SCENE_WAYS), flush=True)
    return success


def run(trials: int) -> tuple[dict, dict]:
    truth = np.array([*CENTER, RADIUS])
    success = {name: {} for name in WAYS}
    seconds = {name: 0.0 for name in WAYS}
    fits = 0
    for arc in ARCS:
        for rate in RATES:
            cell = (arc, rate)
            hits = dict.fromkeys(WAYS, 0)
            rng = np.random.default_rng([SEED, int(arc), int(100 * rate)])
            for _ in range(trials):
                xy, bound = trial_data(rng, rate, arc)
                for name, way in WAYS.items():
                    way_rng = np.random.default_rng(rng.integers(0, 2**63))
                    start = time.process_time()
                    p = way(xy, way_rng)
                    seconds[name] += time.process_time() - start
                    if np.linalg.norm(p - truth) <= bound:
                        hits[name] += 1
            fits += trials
            for name in WAYS:
                success[name][cell] = hits[name] / trials
            print(f"{arc:g} deg, {rate:.0%} outliers: "
                  + ", ".join(f"{name.split(',')[0]} {success[name][cell]:.1%}" for name in list(WAYS)[-4:]),
                  flush=True)
    ms_per_fit = {name: 1e3 * s / fits for name, s in seconds.items()}
    return success, ms_per_fit


def report(success: dict, ms_per_fit: dict, scenes: dict, trials: int) -> str:
    from importlib.metadata import version

    cells = [(arc, rate) for arc in ARCS for rate in RATES]
    head = " | ".join(f"{rate:.0%} / {arc:g}°" for arc, rate in cells)
    lines = [
        "# Robust circle fits: success rate among gross outliers",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.machine()}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}, SciPy {version('scipy')}, "
        f"scikit-image {version('scikit-image')}, quirvel {version('quirvel')}.",
        "",
        f"n = {N}, sigma / R = {SIGMA / RADIUS:g}, junk uniform over a box of 4 R, {trials} trials per cell "
        f"(the same data for every way). Success: (cx, cy, r) within {SUCCESS_KCR:g} sqrt(tr KCR) of the truth. "
        "Time: mean milliseconds of CPU time per fit over all cells (a shared machine: compare within the run only).",
        "",
        f"| way | {head} | ms/fit |",
        "|:---|" + "---:|" * (len(cells) + 1),
    ]
    for name in WAYS:
        rates = " | ".join(f"{100 * success[name][cell]:.1f} %" for cell in cells)
        lines.append(f"| {name} | {rates} | {ms_per_fit[name]:.3f} |")
    lines += [
        "",
        f"Several circles of radius R, centres 3 R apart, n = {N} points shared among them (sigma as above), "
        "with or without 20 % of them replaced by junk over the box of all circles widened by R; "
        "success: within the same bound of any one of the circles.",
        "",
        "| way | " + " | ".join(scene for scene, _, _ in SCENES) + " |",
        "|:---|" + "---:|" * len(SCENES),
    ]
    for name in SCENE_WAYS:
        lines.append(f"| {name} | " + " | ".join(f"{100 * scenes[name][s]:.1f} %" for s, _, _ in SCENES) + " |")
    lines += ["", "Targets:", ""]
    robust = success["quirvel fit_robust msac, 100 trials, threshold 3 sigma"]
    skimage = success["skimage ransac, 100 trials"]
    cauchy = success["quirvel fit(loss='cauchy', f_scale=3 sigma)"]
    scipy_cauchy = success["SciPy trf cauchy, Kasa seed"]
    full = all(robust[c] >= 0.995 for c in cells if c[0] == 360.0)
    arcs = all(robust[c] >= 0.99 for c in cells if c[0] != 360.0)
    never_below = all(robust[c] >= skimage[c] for c in cells)
    cauchy_ok = all(cauchy[c] >= scipy_cauchy[c] for c in cells)
    others_ok = all(success[f"quirvel fit(loss='{loss}', f_scale=3 sigma)"][c]
                    >= success[f"SciPy trf {loss}, Kasa seed"][c] for loss in ("huber", "soft_l1") for c in cells)
    found = [success[f"quirvel fit_robust {e}, 100 trials, no threshold"] for e in ("msac", "ransac")]
    found_ok = all(way[c] >= 0.99 for way in found for c in cells)
    several = all(scenes[f"quirvel fit_robust {e}, 100 trials, no threshold"][s] >= 0.99
                  for e in ("msac", "ransac") for s, _, _ in SCENES)
    speed = ms_per_fit["skimage ransac, 100 trials"] / ms_per_fit["quirvel fit_robust msac, 100 trials, threshold 3 sigma"]
    lines += [
        f"- fit_robust >= 99.5 % on full circles at every rate: {'met' if full else '**missed**'}",
        f"- fit_robust >= 99 % on 120° arcs at every rate: {'met' if arcs else '**missed**'}",
        f"- fit_robust msac and ransac without a threshold >= 99 % in every cell: "
        f"{'met' if found_ok else '**missed**'}",
        f"- ... and on two and three circles, with and without junk: {'met' if several else '**missed**'}",
        f"- fit_robust never below skimage ransac in any cell: {'met' if never_below else '**missed**'}",
        f"- fit_robust at >= 50x less time per fit than skimage: {speed:.0f}x, "
        f"{'met' if speed >= 50 else '**missed**'}",
        f"- fit(loss='cauchy', f_scale=3 sigma) at least SciPy cauchy in every cell: "
        f"{'met' if cauchy_ok else '**missed**'}",
        f"- fit(loss='huber' and 'soft_l1', f_scale=3 sigma) at least SciPy's row of the same loss in every cell: "
        f"{'met' if others_ok else '**missed**'}",
    ]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=1000, help="trials per cell (default 1000)")
    args = parser.parse_args(argv)
    success, ms_per_fit = run(args.trials)
    scenes = run_scenes(args.trials)
    text = report(success, ms_per_fit, scenes, args.trials)
    print(text)
    RESULTS.mkdir(exist_ok=True)
    out = RESULTS / ("accuracy_robust.md" if args.trials >= 1000 else f"accuracy_robust-{args.trials}.md")
    out.write_text(text)
    print(f"wrote {out.relative_to(HERE.parent)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
