"""nan_policy and on_degenerate, which every single-circle entry runs through
one runner: a row with NaN or infinity raises naming it, gives a NaN result,
or is left out of a fit that is then the fit of the other rows, bit for bit."""

import math

import numpy as np
import pytest

from quirvel import circles
from quirvel.circles import Status


def arc_2d():
    rng = np.random.default_rng(10)
    t = 0.3 + np.radians(np.linspace(0.0, 240.0, 25))
    return np.column_stack((1234.5 + 7.5 * np.cos(t), -987.25 + 7.5 * np.sin(t))) + rng.normal(0.0, 0.02, (25, 2))


def circle_with_outliers():
    rng = np.random.default_rng(13)
    t = rng.uniform(0.0, 2 * math.pi, 100)
    xy = np.column_stack((np.cos(t), np.sin(t))) * 5.0 + rng.normal(0.0, 0.01, (100, 2))
    xy[:20] = rng.uniform(-10.0, 10.0, (20, 2))
    return xy


def arc_3d():
    rng = np.random.default_rng(0)
    normal = np.array([1.0, 2.0, -2.5]) / np.linalg.norm([1.0, 2.0, -2.5])
    u = np.cross(normal, [1.0, 0.0, 0.0])
    u /= np.linalg.norm(u)
    v = np.cross(normal, u)
    t = np.linspace(0.0, math.radians(120.0), 6)[:, None]
    return np.array([4.0, -3.0, 2.0]) + 5.0 * (np.cos(t) * u + np.sin(t) * v) + rng.normal(0.0, 0.02, (6, 3))


# The entry with its options, its points, and the (row, column, value) of each bad coordinate.
ENTRIES = {
    "fit": (circles.fit, {}, arc_2d, [(4, 0, np.nan), (11, 1, np.inf)]),
    "fit with tukey": (circles.fit, {"loss": "tukey"}, arc_2d, [(4, 0, np.nan), (11, 1, np.inf)]),
    "fit_robust": (circles.fit_robust, {"seed": 1}, circle_with_outliers, [(23, 0, np.nan), (23, 1, np.nan)]),
    "fit_3d": (circles.fit_3d, {}, arc_3d, [(3, 2, np.nan)]),
}


@pytest.mark.parametrize("entry, options, make, bad", ENTRIES.values(), ids=ENTRIES.keys())
def test_nan_policies(entry, options, make, bad):
    clean = make()
    points = clean.copy()
    for row, column, value in bad:
        points[row, column] = value
    rows = sorted({row for row, _, _ in bad})
    with pytest.raises(ValueError, match=rf'^points has NaN or infinity at row {rows[0]}; pass nan_policy="omit"'):
        entry(points, **options)

    omitted = entry(points, nan_policy="omit", **options)
    direct = entry(np.delete(clean, rows, axis=0), **options)
    assert omitted.center.tobytes() == direct.center.tobytes() and omitted.radius == direct.radius
    assert omitted.n_points == direct.n_points
    if omitted.inliers is not None:
        assert omitted.inliers.shape == (len(points),) and not omitted.inliers[rows].any()
        assert np.array_equal(np.delete(omitted.inliers, rows), direct.inliers)

    for on_degenerate in ["raise", "nan"]:
        propagated = entry(points, nan_policy="propagate", on_degenerate=on_degenerate, **options)
        assert propagated.status is Status.NONFINITE
        assert np.isnan(propagated.center).all() and math.isnan(propagated.radius)
        assert not getattr(propagated, "in_plane", propagated).converged


@pytest.mark.parametrize("entry, width, options", [
    (circles.fit, 2, {"weights": np.ones(5), "loss": "tukey"}),
    (circles.fit_robust, 2, {"seed": 1}),
    (circles.fit_3d, 3, {}),
    (circles.fit_3d, 3, {"robust": "msac", "seed": 1}),
], ids=["fit weighted tukey", "fit_robust", "fit_3d", "fit_3d robust"])
def test_too_few_rows_left_says_how_many_were_omitted(entry, width, options):
    """As for a plain fit (test_fit's DEGENERATE), for every entry and with inliers."""
    points = np.arange(5.0 * width).reshape(5, width) ** 1.5
    points[[0, 2, 3], [0, width - 1, 1]] = [np.nan, np.inf, -np.inf]
    with pytest.raises(circles.DegenerateError, match=r"^need at least 3 points, got 2 \(3 rows with NaN omitted\)$"):
        entry(points, nan_policy="omit", **options)
    kept = entry(points, nan_policy="omit", on_degenerate="nan", **options)
    assert kept.status is Status.TOO_FEW_POINTS
    if getattr(kept, "inliers", None) is not None:
        assert kept.inliers.shape == (5,) and not kept.inliers[[0, 2, 3]].any()
