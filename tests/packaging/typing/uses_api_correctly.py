"""Calls that a user may write; mypy --strict must accept all of them."""

from collections.abc import Sequence

import numpy as np
import quirvel
from quirvel import fit_geometrical, fit_lsq, taubin_svd


def center_of(xs: Sequence[float], ys: Sequence[float]) -> tuple[float, float]:
    cx, cy = fit_lsq(xs, ys)
    return cx, cy


xs = [1.0, 0.0, -1.0, 0.0]
ys = (0.0, 1.0, 0.0, -1.0)

a: list[float] = taubin_svd(xs, ys)
b: list[float] = fit_geometrical(xs=xs, ys=ys)
c: list[float] = fit_lsq(xs, ys, method="nelder_mead")
d: list[float] = fit_lsq(xs, ys, "lbfgs")
e: list[float] = fit_lsq(xs, ys, None)
f: list[float] = quirvel.fit_geometrical([1, 2, 3], range(3))
g: list[float] = fit_geometrical([True, 2.5, 3], np.array([0.5, 1.5, 2.5]))
h: float = center_of(xs, ys)[0] + sum(taubin_svd(np.arange(4.0), ys))

try:
    fit_lsq([float("nan")], [0.0], "nelder_mead")
except BaseException as error:
    if type(error).__name__ != "PanicException":
        raise

names: list[str] = quirvel.__all__

# quirvel.circles
from quirvel import circles  # noqa: E402

xy = np.column_stack((xs, ys))
fit: circles.CircleFit = circles.fit(xy, "hyper", weights=[1, 1, 2, 1], loss="huber", f_scale=0.5)
radius: float = circles.fit([(1.0, 0.0), (0.0, 1.0), (-1.0, 0.0)], radius=1.0, init=(0.0, 0.0, 1.0)).radius
status: circles.Status = fit.status
distances: np.ndarray = circles.residuals(xy, fit.center, fit.radius) + fit.residuals(xy)
arc_share: float = 0.0 if fit.arc is None else fit.arc.fraction
try:
    circles.fit(xy[:2], nan_policy="omit", on_degenerate="raise")
except circles.DegenerateError as error:
    code: int = error.status
robust: circles.CircleFit = circles.fit_robust(xy, estimator="ransac", threshold=0.1, seed=np.random.default_rng(0))
replayed = circles.fit_robust(xy, refine=None, radius_range=(1.0, np.inf), seed=robust.seed)
inliers_used: int = 0 if robust.inliers is None else int(robust.inliers.sum())

points = np.concatenate([xy, xy + 5.0])
fits: circles.CircleFits = circles.fit_many(points, [0, 4, 8], method="hyper", threads=1)
by_label = circles.fit_many(points, labels=np.repeat([3, 1], 4), robust="msac", threshold=0.1, seed=7)
params: np.ndarray = fits.params + by_label.params
first: circles.CircleFit = fits[0]
ok: np.ndarray = fits.ok
block: np.ndarray = circles.fit_block(points.reshape(2, 4, 2), fields=("cx", "r"), nan_policy="omit")
frame_points: dict[str, list[float]] = {"x": [4.0, 1.0, -2.0], "y": [2.0, 5.0, 2.0], "label": [1.0, 1.0, 1.0]}
circles_frame = circles.fit_frame(frame_points)
marked, marked_points = circles.fit_frame(frame_points, robust="msac", inliers="kept")
same_kind: dict[str, list[float]] = marked_points
meta = circles.frame_meta(return_cov=True)
for each in fits:
    each_radius: float = each.radius
some: circles.CircleFits = fits[0:1]
picked: circles.CircleFits = fits[fits.ok] if len(fits[[1, 0]]) else fits[np.array([0])]
overlay: np.ndarray = first.points(50) + fits.points().sum(axis=0)
contoured = circles.fit_many([xy.astype(np.int32)[:, None, :], xy[:3]])
space = np.column_stack((xy, np.zeros(4)))
ring: circles.Circle3DFit = circles.fit_3d(space, radius=1.0, robust="msac", threshold=0.1, seed=2)
kept: int = 0 if ring.inliers is None else int(ring.inliers.sum())
rings: circles.Circle3DFits = circles.fit_many_3d([space, space + 1.0], robust="lmeds", threads=1)
on_rings: np.ndarray = rings.points(8) + ring.points(8)
