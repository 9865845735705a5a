#!/usr/bin/env python3
"""How many of the circles in a scene the multi-circle searches find.

Run from a checkout with `tools/accuracy accuracy_find` (installs quirvel and
its peers into bench/.venv first), or with `python bench/accuracy_find.py`
where quirvel, NumPy, SciPy and scikit-image are installed.

A scene holds k = 1 to 8 circles with radii spread over a decade (10 to
100), centers uniform over a square of side 300 (so that circles intersect,
touch and nest; no two within 0.1 R of each other in both center and
radius), each drawn on an arc of 90 to 360 degrees at a random rotation with
20 to 200 points and Gaussian noise of sigma = 0.5 % of its own radius, and
a share of 0, 10, 20 or 40 % of all points clutter, uniform over the
bounding box of the circles' points. A found circle matches a true one when
its center lies within 0.05 R and its radius within 0.05 R of it, one to one
(Hungarian matching on center distance). Precision, recall and F1 are
counted over all circles of all scenes of a clutter level (micro-averaged).

Ways compared on the same scenes:
- quirvel.circles.find with its defaults (nothing about the scene given);
- the sequential scikit-image loop: ransac with CircleModel, threshold
  3 sigma with the true sigma (one number per scene: the median of the
  true sigmas of its circles),
  max_trials=1000, its inliers removed and run again until a fit has fewer
  than min_points = 6 inliers (find's own default);
- the scikit-image Hough route: the points rasterised into an image of at
  most 1024 x 1024 pixels, hough_circle over the true radius range (radii
  1 % apart, 0.95 to 1.05 times the true extremes) and hough_circle_peaks
  asked for the true number of circles.

Times are wall-clock per scene on this machine, every way on the same
scenes in one run. Then one large scene: 20 circles (radii 10 to 100,
5,000 points each on full circles) and 20 % clutter, 100,000 points in all,
found once, timed by process CPU time.

    --scenes N   scenes per clutter level (default 250, i.e. 1,000 in all)
    --peers      also run the peers (slow: the loop takes about 1 s a scene)
"""

from __future__ import annotations

import argparse
import datetime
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

CLUTTER = (0.0, 0.1, 0.2, 0.4)
SIDE = 300.0
RADII = (10.0, 100.0)
NOISE = 0.005
MATCH = 0.05
SEED = 20261215
MIN_POINTS = 6


def scene(rng: np.random.Generator, clutter: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(points (n, 2), truth (k, 3), labels (n,), -1 for clutter)."""
    k = int(rng.integers(1, 9))
    truth: list[tuple[float, float, float]] = []
    while len(truth) < k:
        r = float(10 ** rng.uniform(np.log10(RADII[0]), np.log10(RADII[1])))
        cx, cy = rng.uniform(0.0, SIDE, 2)
        if any(abs(cx - a) < 0.1 * r and abs(cy - b) < 0.1 * r and abs(r - c) < 0.1 * r for a, b, c in truth):
            continue
        truth.append((cx, cy, r))
    parts, labels = [], []
    for i, (cx, cy, r) in enumerate(truth):
        m = int(rng.integers(20, 201))
        span = np.radians(rng.uniform(90.0, 360.0))
        t = rng.uniform(0.0, 2 * np.pi) + rng.uniform(0.0, span, m)
        xy = np.column_stack((cx + r * np.cos(t), cy + r * np.sin(t))) + rng.normal(0.0, NOISE * r, (m, 2))
        parts.append(xy)
        labels.append(np.full(m, i))
    on = np.concatenate(parts)
    n_clutter = int(round(clutter / (1.0 - clutter) * on.shape[0]))
    low, high = on.min(axis=0), on.max(axis=0)
    junk = rng.uniform(low, high, (n_clutter, 2))
    points = np.concatenate((on, junk))
    label = np.concatenate((*labels, np.full(n_clutter, -1)))
    order = rng.permutation(points.shape[0])
    return points[order], np.array(truth), label[order]


def matched(found: np.ndarray, truth: np.ndarray) -> int:
    """True positives: one-to-one matches within MATCH R in center and radius."""
    if len(found) == 0 or len(truth) == 0:
        return 0
    from scipy.optimize import linear_sum_assignment

    d = np.hypot(found[:, None, 0] - truth[None, :, 0], found[:, None, 1] - truth[None, :, 1])
    dr = np.abs(found[:, None, 2] - truth[None, :, 2])
    ok = (d <= MATCH * truth[None, :, 2]) & (dr <= MATCH * truth[None, :, 2])
    cost = np.where(ok, d, 1e12)
    rows, cols = linear_sum_assignment(cost)
    return int(np.count_nonzero(ok[rows, cols]))


def run_find(points: np.ndarray, truth: np.ndarray, seed: int) -> np.ndarray:
    from quirvel import circles

    return circles.find(points, seed=seed).params


def run_skimage_loop(points: np.ndarray, truth: np.ndarray, seed: int) -> np.ndarray:
    from skimage.measure import CircleModel, ransac

    threshold = 3.0 * NOISE * float(np.median(truth[:, 2]))
    rng = np.random.default_rng(seed)
    left = points
    found = []
    while left.shape[0] >= 3:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model, inliers = ransac(left, CircleModel, min_samples=3, residual_threshold=threshold,
                                    max_trials=1000, rng=rng)
        if model is None or inliers is None or np.count_nonzero(inliers) < MIN_POINTS:
            break
        params = (*model.center, model.radius) if hasattr(model, "radius") else model.params
        found.append(tuple(float(v) for v in params))
        left = left[~inliers]
    return np.array(found).reshape(-1, 3)


def raster(points: np.ndarray) -> tuple[np.ndarray, np.ndarray, float]:
    """The points drawn into an image of at most 1024 x 1024 pixels: the image,
    its origin in the points' units and the pixels per unit."""
    low, high = points.min(axis=0), points.max(axis=0)
    scale = 1023.0 / float(max(high - low))
    ij = np.round((points - low) * scale).astype(int)
    image = np.zeros((int(ij[:, 1].max()) + 1, int(ij[:, 0].max()) + 1), bool)
    image[ij[:, 1], ij[:, 0]] = True
    return image, low, scale


def run_hough(points: np.ndarray, truth: np.ndarray, seed: int) -> np.ndarray:
    from skimage.transform import hough_circle, hough_circle_peaks

    image, low, scale = raster(points)
    # Radii 1 % apart over the true range (a 1-pixel step costs ten times as
    # much for radii up to 300 pixels and matches no better at 5 % of R).
    low_r, high_r = truth[:, 2].min() * scale * 0.95, truth[:, 2].max() * scale * 1.05
    radii = np.unique(np.round(np.geomspace(max(low_r, 1.0), high_r, 240)).astype(int))
    spaces = hough_circle(image, radii)
    _, x, y, r = hough_circle_peaks(spaces, radii, total_num_peaks=len(truth))
    return np.column_stack((x / scale + low[0], y / scale + low[1], r / scale)).reshape(-1, 3)


def run_opencv(points: np.ndarray, truth: np.ndarray, seed: int) -> np.ndarray:
    """OpenCV's gradient Hough transform on the same raster, given the true
    radius range and keeping as many circles as there are (its votes come
    from edge gradients, which a raster of points barely has)."""
    import cv2

    image, low, scale = raster(points)
    pixels = np.ascontiguousarray(image, dtype=np.uint8) * 255
    low_r, high_r = truth[:, 2].min() * scale * 0.95, truth[:, 2].max() * scale * 1.05
    found = cv2.HoughCircles(pixels, cv2.HOUGH_GRADIENT, dp=1, minDist=max(2.0, low_r / 2),
                             param1=100, param2=10, minRadius=int(max(low_r, 1)), maxRadius=int(high_r) + 1)
    if found is None:
        return np.empty((0, 3))
    circles = found[0][: len(truth)].astype(float)
    return np.column_stack((circles[:, 0] / scale + low[0], circles[:, 1] / scale + low[1], circles[:, 2] / scale))


WAYS = {"quirvel find": run_find, "skimage ransac loop": run_skimage_loop, "skimage Hough": run_hough,
        "OpenCV HoughCircles": run_opencv}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenes", type=int, default=250)
    parser.add_argument("--peers", action="store_true")
    parser.add_argument("--out", type=Path, default=RESULTS / "accuracy_find.md")
    args = parser.parse_args(argv)
    ways = WAYS if args.peers else {"quirvel find": run_find}
    rng = np.random.default_rng(SEED)
    tally = {(way, c): [0, 0, 0, 0.0] for way in ways for c in CLUTTER}   # tp, found, true, seconds
    for c in CLUTTER:
        for s in range(args.scenes):
            points, truth, _ = scene(rng, c)
            for way, run in ways.items():
                start = time.perf_counter()
                found = run(points, truth, SEED + s)
                seconds = time.perf_counter() - start
                cell = tally[way, c]
                cell[0] += matched(found, truth)
                cell[1] += len(found)
                cell[2] += len(truth)
                cell[3] += seconds
    lines = [
        "# Every circle in a scene: precision, recall and F1",
        "",
        f"{datetime.date.today()}, {platform.machine()}, Python {platform.python_version()}, "
        f"{args.scenes} scenes per clutter level; `python bench/accuracy_find.py --scenes {args.scenes}"
        f"{' --peers' if args.peers else ''}`.",
        "",
        "| way | clutter | precision | recall | F1 | ms per scene |",
        "|---|---|---|---|---|---|",
    ]
    for way in ways:
        total = [0, 0, 0, 0.0]
        for c in CLUTTER:
            cell = tally[way, c]
            total = [a + b for a, b in zip(total, cell)]
            lines.append(row(way, f"{c:.0%}", cell, args.scenes))
        lines.append(row(way, "all", total, args.scenes * len(CLUTTER)))
    lines += ["", large_scene()]
    text = "\n".join(lines) + "\n"
    print(text)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)
    return 0


def large_scene() -> str:
    from quirvel import circles

    rng = np.random.default_rng(SEED + 1)
    truth = np.column_stack((rng.uniform(0, 2000, (20, 2)), 10 ** rng.uniform(1, 2, 20)))
    parts = []
    for cx, cy, r in truth:
        t = rng.uniform(0, 2 * np.pi, 4000)
        parts.append(np.column_stack((cx + r * np.cos(t), cy + r * np.sin(t))) + rng.normal(0, NOISE * r, (4000, 2)))
    on = np.concatenate(parts)
    points = np.concatenate((on, rng.uniform(on.min(axis=0), on.max(axis=0), (20_000, 2))))
    start = time.process_time()
    found = circles.find(points, seed=SEED)
    cpu = time.process_time() - start
    return (f"Large scene: {points.shape[0]:,} points, 20 circles, 20 % clutter: {len(found)} found, "
            f"{matched(found.params, truth)} of 20 matched, {cpu:.3f} s of CPU.")


def row(way: str, clutter: str, cell: list[float], scenes: int) -> str:
    tp, found, true, seconds = cell
    precision = tp / found if found else 1.0
    recall = tp / true if true else 1.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return f"| {way} | {clutter} | {precision:.3f} | {recall:.3f} | {f1:.3f} | {1000 * seconds / scenes:.1f} |"


if __name__ == "__main__":
    sys.exit(main())
