#!/usr/bin/env python3
"""circles.find on the coins of scikit-image's sample image, as a newcomer would try it.

Two point sets, no labels passed to find:
- the boundary pixels of every coin, segmented as scikit-image's coins
  tutorial does (Sobel elevation map, markers below 30 background and above
  150 coin, watershed, holes filled, labelled; regions over 200 pixels),
  pooled; a coin counts as found when a circle lies within 1 pixel of that
  coin's own geometric fit in center and radius;
- the raw edges of canny(coins(), sigma=3), the coins' outlines among their
  inner relief; within 2 pixels.
A found circle matching no coin (within max(tolerance, 10 % of its radius))
is not a coin. Writes docs/find_coins.png: the edges, each circle found in
its own colour over its points, the points on no circle grey.

    python bench/find_coins.py [--seed N]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


def segmented() -> tuple[np.ndarray, np.ndarray]:
    from scipy import ndimage as ndi
    from skimage import data, filters, measure, segmentation

    from quirvel import circles

    coins = data.coins()
    elevation = filters.sobel(coins)
    markers = np.zeros_like(coins)
    markers[coins < 30] = 1
    markers[coins > 150] = 2
    filled = ndi.binary_fill_holes(segmentation.watershed(elevation, markers) - 1)
    labels, _ = ndi.label(filled)
    points, truth = [], []
    for region in measure.regionprops(labels):
        if region.area <= 200:
            continue
        boundary = segmentation.find_boundaries(labels == region.label, mode="inner")
        xy = np.argwhere(boundary)[:, ::-1].astype(np.float64)
        points.append(xy)
        truth.append(circles.fit(xy).params)
    return np.concatenate(points), np.array(truth)


def canny_edges() -> np.ndarray:
    from skimage import data, feature

    return np.argwhere(feature.canny(data.coins(), sigma=3))[:, ::-1].astype(np.float64)


def score(found: np.ndarray, truth: np.ndarray, tol: float) -> tuple[int, int]:
    """(coins within tol, circles that are no coin)."""
    hits = 0
    for cx, cy, r in truth:
        d = np.hypot(found[:, 0] - cx, found[:, 1] - cy)
        hits += bool(np.any((d <= tol) & (np.abs(found[:, 2] - r) <= tol)))
    extra = 0
    for cx, cy, r in found:
        near = max(tol, 0.1 * r)
        d = np.hypot(truth[:, 0] - cx, truth[:, 1] - cy)
        extra += not np.any((d <= near) & (np.abs(truth[:, 2] - r) <= near))
    return hits, extra


def picture(xy: np.ndarray, found, path: Path) -> None:
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle
    from skimage import data

    fig = Figure(figsize=(8, 6.2), layout="constrained")
    axes = fig.add_subplot()
    axes.imshow(data.coins(), cmap="gray", alpha=0.35)
    none = found.assignment < 0
    axes.plot(xy[none, 0], xy[none, 1], ".", color="0.6", markersize=1.5)
    for i, one in enumerate(found):
        color = f"C{i % 10}"
        mine = found.assignment == i
        axes.plot(xy[mine, 0], xy[mine, 1], ".", color=color, markersize=2)
        axes.add_patch(Circle(tuple(one.center), one.radius, fill=False, color=color, linewidth=1.2))
    height, width = data.coins().shape
    axes.set_xlim(-0.5, width - 0.5)   # a circle reaching past the image does not shrink it
    axes.set_ylim(height - 0.5, -0.5)
    axes.set_title(f"circles.find on the Canny edges of coins(): {len(found)} circles, points on none grey",
                   fontsize="medium")
    axes.set_axis_off()
    fig.savefig(path, dpi=110)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    from quirvel import circles

    points, truth = segmented()
    start = time.perf_counter()
    found = circles.find(points, seed=args.seed)
    ms = 1000 * (time.perf_counter() - start)
    hits, extra = score(found.params, truth, 1.0)
    print(f"segmented boundaries: {points.shape[0]} points, {len(truth)} coins; {len(found)} circles found, "
          f"{hits} coins within 1 px, {extra} not a coin ({ms:.0f} ms)")
    edges = canny_edges()
    start = time.perf_counter()
    found = circles.find(edges, seed=args.seed)
    ms = 1000 * (time.perf_counter() - start)
    hits, extra = score(found.params, truth, 2.0)
    print(f"canny edges: {edges.shape[0]} points; {len(found)} circles found, {hits} coins within 2 px, "
          f"{extra} not a coin ({ms:.0f} ms)")
    picture(edges, found, HERE.parent / "docs" / "find_coins.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
