"""quirvel.circles at extreme scales: points times 2**k fit as at scale 1,
scaled by 2**k, for k from about -1000 to +1000."""

import warnings

import numpy as np
import pytest

from quirvel import circles

SCALES = [-1050, -1000, -600, -300, 300, 510, 1000]


def dyadic(values):
    """Values on a 2**-20 grid: scaling them by 2**k is exact down to the subnormals."""
    return np.round(np.asarray(values, dtype=float) * 2.0**20) / 2.0**20


def noisy_arc(seed, n=30, degrees=230.0, center=(3.0, 1.0), radius=2.0, sigma=0.01):
    rng = np.random.default_rng(seed)
    t = np.radians(np.linspace(0.0, degrees, n))
    xy = np.c_[center[0] + radius * np.cos(t), center[1] + radius * np.sin(t)]
    return dyadic(xy + rng.normal(0.0, sigma, xy.shape))


PLANE = noisy_arc(1)
OUTLIERS = PLANE.copy()
OUTLIERS[::7] += dyadic([0.7, -0.4])
SPACE_FEW = np.array([[4, 2, 4], [1, 5, 1], [-2, 2, -2], [1, -1, 1]], dtype=float)
SPACE = dyadic(np.c_[PLANE, 0.5 * PLANE[:, 0] - 0.25 * PLANE[:, 1] + np.linspace(-0.01, 0.01, len(PLANE))])


def plane_values(r):
    return [*r.center, r.radius, r.rms, r.sigma, *r.stderr]


def space_values(r):
    return [*r.center, r.radius, r.rms, r.plane_rms, *r.center_stderr, *r.in_plane.params]


# name, call(points, s) with s the scale, the values that scale with it, values that do not
CALLS = {
    **{
        method: (PLANE, lambda p, s, m=method: circles.fit(p, m), plane_values)
        for method in ("kasa", "pratt", "taubin", "hyper", "geometric")
    },
    "huber-mad": (OUTLIERS, lambda p, s: circles.fit(p, loss="huber"), plane_values),
    "cauchy-f_scale": (OUTLIERS, lambda p, s: circles.fit(p, loss="cauchy", f_scale=0.05 * s), plane_values),
    "tukey-algebraic": (OUTLIERS, lambda p, s: circles.fit(p, "hyper", loss="tukey"), plane_values),
    "known-radius": (PLANE, lambda p, s: circles.fit(p, radius=2.0 * s), plane_values),
    "init": (PLANE, lambda p, s: circles.fit(p, init=(10 * s, -4 * s, 1 * s)), plane_values),
    "weights": (PLANE, lambda p, s: circles.fit(p, weights=np.arange(len(p)) % 3), plane_values),
    "robust": (OUTLIERS, lambda p, s: circles.fit_robust(p, seed=5), plane_values),
    "robust-threshold": (
        OUTLIERS,
        lambda p, s: circles.fit_robust(p, estimator="ransac", threshold=0.05 * s, radius_range=(s, 3 * s), seed=5),
        plane_values,
    ),
    "many": (
        PLANE,
        lambda p, s: circles.fit_many(p, [0, 15, 30], return_cov=True),
        lambda r: [*r.center.ravel(), *r.radius, *r.rms, *r.sigma, *r.stderr.ravel()],
    ),
    "many-robust": (
        OUTLIERS,
        lambda p, s: circles.fit_many(p, [0, 30], robust="msac", seed=3),
        lambda r: [*r.center.ravel(), *r.radius, *r.rms],
    ),
    "3d-four": (SPACE_FEW, lambda p, s: circles.fit_3d(p), space_values),
    "3d": (SPACE, lambda p, s: circles.fit_3d(p), space_values),
    "3d-refined": (SPACE, lambda p, s: circles.fit_3d(p, refine_3d=True), space_values),
}


@pytest.fixture(scope="module")
def at_unit_scale():
    return {name: call(points, 1.0) for name, (points, call, _) in CALLS.items()}


@pytest.mark.parametrize("k", SCALES)
@pytest.mark.parametrize("name", CALLS)
def test_every_call_gives_the_unit_scale_answer_at_any_scale(at_unit_scale, name, k):
    points, call, values = CALLS[name]
    s = 2.0**k
    base = at_unit_scale[name]
    r = call(points * s, s)
    assert np.array_equal(np.asarray(r.status), np.asarray(base.status))
    want = np.asarray(values(base), dtype=float)
    got = np.asarray(values(r), dtype=float) / s
    # Values whose scaled size falls among the subnormals lose digits there.
    tiny = np.abs(want) * s < 2.0**-1000
    np.testing.assert_allclose(got[~tiny], want[~tiny], rtol=1e-12, atol=0)
    np.testing.assert_allclose(got[tiny], want[tiny], rtol=1e-3, atol=2.0**-1070 / s)
    if hasattr(base, "cov") and base.cov is not None and abs(2 * k) < 1000:
        np.testing.assert_allclose(np.asarray(r.cov) / s**2, base.cov, rtol=1e-12, atol=0)
    if name.startswith("3d"):
        np.testing.assert_allclose(r.normal, base.normal, rtol=1e-12, atol=1e-15)
        assert r.normal_stderr == pytest.approx(base.normal_stderr, rel=1e-12)


@pytest.mark.parametrize("k", SCALES)
def test_residuals_and_arc_at_any_scale(k):
    s = 2.0**k
    base = circles.fit(PLANE)
    r = circles.fit(PLANE * s)
    # Among the subnormals the fitted center itself is only good to 2**-1074.
    near_subnormal = 2.0**-1070 / s
    np.testing.assert_allclose(r.residuals(PLANE * s) / s, base.residuals(PLANE), rtol=1e-9,
                               atol=max(1e-12, near_subnormal))
    np.testing.assert_allclose(r.arc, base.arc, rtol=1e-12, atol=near_subnormal)
    f = circles.fit_3d(SPACE * s)
    np.testing.assert_allclose(f.residuals(SPACE * s) / s, circles.fit_3d(SPACE).residuals(SPACE),
                               atol=max(1e-9, near_subnormal))


@pytest.mark.parametrize("k", [-1000, -600, 0, 600, 1000])
def test_coincident_is_relative_to_the_coordinates(k):
    """A spread of 1e-13 of the coordinates coincides at every scale; 1e-9 does not."""
    s = 2.0**k
    centre = np.array([1.0, 1.0, 1.0])
    for spread, status in [(1e-13, circles.Status.COINCIDENT), (1e-9, circles.Status.OK)]:
        pts = (centre + spread * np.array([[1, 0, 0], [0, 1, 0], [-1, 0, 1], [0, -1, 0.5]])) * s
        assert circles.fit(pts[:, :2], on_degenerate="nan").status == status
        assert circles.fit_3d(pts, on_degenerate="nan").status == status


def test_a_circle_beyond_the_double_range_is_no_finite_minimum():
    """Finite points whose best circle has a radius above the largest double."""
    t = np.linspace(-1.0, 1.0, 9)
    pts = np.c_[1.5e308 * t, 1.1e307 * (1.0 - t * t)]
    for call in (circles.fit, lambda p, **kw: circles.fit_3d(np.c_[p, np.zeros(len(p))], **kw)):
        r = call(pts, on_degenerate="nan")
        assert r.status == circles.Status.NO_FINITE_MINIMUM
        assert np.isnan(r.radius)
        with pytest.raises(circles.DegenerateError, match="no finite circle"):
            call(pts)
    many = circles.fit_many(pts, [0, 9])
    assert many.status[0] == circles.Status.NO_FINITE_MINIMUM


@pytest.mark.parametrize("far", [1e300, -1.7e308, 2.0**-1070])
def test_points_of_zero_weight_count_for_nothing_however_far(far):
    pts = np.r_[PLANE[:10], [[far, -far]], PLANE[10:], [[far, far]]]
    w = np.r_[np.ones(10), 0.0, np.ones(len(PLANE) - 10), 0.0]
    for method in ("hyper", "geometric"):
        np.testing.assert_allclose(circles.fit(pts, method, weights=w).params, circles.fit(PLANE, method).params,
                                   rtol=1e-12)
    many = circles.fit_many(pts, [0, len(pts)], weights=w)
    np.testing.assert_allclose(many.params[0], circles.fit(PLANE).params, rtol=1e-12)
    robust = circles.fit_robust(pts, weights=w, seed=2)
    assert not robust.inliers[[10, -1]].any()
    space = np.c_[pts, pts[:, 0]]
    np.testing.assert_allclose(circles.fit_3d(space, weights=w).radius,
                               circles.fit_3d(np.c_[PLANE, PLANE[:, 0]]).radius, rtol=1e-12)


@pytest.mark.parametrize("far", [[1720.0, -1e300, 1e300], [1e300, 0.0, 0.0]])
def test_a_far_row_of_zero_weight_leaves_the_distances_in_space_finite(far):
    """On a short arc in space its distance from the circle is infinite, and 0 times it was NaN."""
    t = np.linspace(0.0, 0.01, 19)
    u, v = np.array([0.728, -0.143, -0.670]), np.array([-0.573, 0.409, -0.710])
    arc = np.array([1271.0, 2243.0, -567.0]) + 784.0 * (np.outer(np.cos(t), u) + np.outer(np.sin(t), v))
    r = circles.fit_3d(np.r_[[far], arc], weights=np.r_[0.0, np.ones(len(arc))])
    alone = circles.fit_3d(arc)
    assert r.status == circles.Status.OK
    np.testing.assert_allclose([r.radius, r.rms, r.plane_rms], [alone.radius, alone.rms, alone.plane_rms],
                               rtol=1e-9, atol=1e-12)


# Weights on a 2**-3 grid: times 4**j they stay exact down to the subnormals.
WEIGHTS = 1.0 + (np.arange(len(PLANE)) % 8) / 8
# Weights times 4**j, from subnormal (every weight below 2**-1022) to above 1e308.
WEIGHT_LEVELS = [-535, -300, -31, 31, 300, 511]

# name: call(points, weights, s) with s = 2**j, the root of the weights' factor.
WEIGHTED = {
    **{
        method: (PLANE, lambda p, w, s, m=method: circles.fit(p, m, weights=w))
        for method in ("kasa", "taubin", "hyper", "geometric")
    },
    "known-radius": (PLANE, lambda p, w, s: circles.fit(p, weights=w, radius=2.0)),
    # A robust loss compares w d^2 with f_scale^2: f_scale goes with the root.
    "cauchy-f_scale": (OUTLIERS, lambda p, w, s: circles.fit(p, weights=w, loss="cauchy", f_scale=0.05 * s)),
    "tukey-mad": (OUTLIERS, lambda p, w, s: circles.fit(p, weights=w, loss="tukey")),
    "robust": (OUTLIERS, lambda p, w, s: circles.fit_robust(p, weights=w, seed=5)),
    "robust-sample": (OUTLIERS, lambda p, w, s: circles.fit_robust(p, weights=w, seed=5, refine=None)),
    "many": (PLANE, lambda p, w, s: circles.fit_many(p, [0, 15, 30], weights=w, return_cov=True)),
    "many-robust": (OUTLIERS, lambda p, w, s: circles.fit_many(p, [0, 30], weights=w, robust="lmeds", seed=3)),
    "3d": (SPACE, lambda p, w, s: circles.fit_3d(p, weights=w)),
    "3d-refined": (SPACE, lambda p, w, s: circles.fit_3d(p, weights=w, refine_3d=True)),
}


def exact_values(result, s):
    """Every value of a result to the last bit (repr keeps them all), with
    sigma, the noise of a point of weight 1, divided by s."""
    if isinstance(result, circles.CircleFits):
        values = result.to_dict()
        values["sigma"] = values["sigma"] / s
        return repr({name: array.tobytes() for name, array in values.items()}), result.inliers
    values = result.to_dict()
    fit = values.get("in_plane", values)
    fit["sigma"] /= s
    return repr(values), getattr(result, "inliers", None)


@pytest.mark.parametrize("j", WEIGHT_LEVELS)
@pytest.mark.parametrize("name", WEIGHTED)
def test_weights_are_relative(name, j):
    """Every weight times 4**j gives the same fit to the last bit; sigma times 2**j."""
    points, call = WEIGHTED[name]
    s = 2.0**j
    base = call(points, WEIGHTS, 1.0)
    assert np.all(np.asarray(base.status) == circles.Status.OK)
    got, inliers = exact_values(call(points, WEIGHTS * s * s, s), s)
    want, base_inliers = exact_values(base, 1.0)
    assert got == want
    assert np.array_equal(inliers, base_inliers)


def every_bit(values):
    """A to_dict() as text that keeps every bit (arrays as their bytes)."""
    return repr({key: value.tobytes() if isinstance(value, np.ndarray) else value for key, value in values.items()})


@pytest.mark.parametrize("name", ["geometric", "hyper", "robust", "many", "3d"])
def test_a_sigma_beyond_the_range_leaves_the_circle(name):
    """Points at 2**800 with weights at 4**511: sigma, the noise of a point of weight 1, is
    near 2**1300, beyond the double range, and infinite; every other value is the fit's at
    weights of level 1, to the last bit."""
    points, call = WEIGHTED[name]
    far = points * 2.0**800
    base = call(far, WEIGHTS, 1.0).to_dict()
    heavy = call(far, WEIGHTS * 4.0**511, 2.0**511).to_dict()
    base_fit, heavy_fit = base.get("in_plane", base), heavy.get("in_plane", heavy)
    assert np.all(np.isinf(heavy_fit["sigma"])) and np.all(np.isfinite(base_fit["sigma"]))
    base_fit["sigma"] = heavy_fit["sigma"] = None
    assert every_bit(heavy) == every_bit(base)


def test_distances_in_space_near_the_largest_double():
    """Circle3DFit.residuals on a circle of radius 1.5e308, and for a point whose
    difference from the center lies beyond the double range though its distance does not."""
    t = np.linspace(0.0, 2 * np.pi, 12, endpoint=False)
    ring = np.c_[1.5e308 * np.cos(t), 0.9e308 * np.sin(t), 1.2e308 * np.sin(t)]
    fit = circles.fit_3d(ring)
    assert fit.status == circles.Status.OK
    assert np.all(fit.residuals(ring) <= 1e-12 * fit.radius)
    offset = circles.fit_3d(np.c_[-0.9e308 + 0.8e308 * np.cos(t), 0.8e308 * np.sin(t), np.zeros(12)])
    far = offset.residuals([[1.0e308, 0.0, 0.0], [-0.9e308, 0.0, 1e308]])
    np.testing.assert_allclose(far, [1.1e308, np.hypot(1e308, 0.8e308)], rtol=1e-12)


RING = np.c_[np.cos(np.arange(12) * np.pi / 6), np.sin(np.arange(12) * np.pi / 6), np.full(12, 0.5)]


@pytest.mark.parametrize(
    "row, distance",
    [
        ([np.inf, 0.0, 0.5], np.inf),
        ([-np.inf, np.inf, 1e308], np.inf),
        ([np.nan, 0.0, 0.5], np.nan),
        ([np.inf, np.nan, 0.5], np.inf),
        ([1e200, 0.0, 0.5], 1e200),
        ([1.2e308, -1.2e308, 0.5], np.hypot(1.2e308, 1.2e308)),
        ([1e-300, 0.0, 0.5], 1.0),
    ],
)
def test_each_row_in_space_is_measured_on_its_own(row, distance):
    """Circle3DFit.residuals of a row beside others far from its size: no
    warning, a row with infinity is infinitely far (as in the plane), and
    neither it nor NaN spoils the distances of the others."""
    fit = circles.fit_3d(RING)
    points = np.array([row, [2.0, 0.0, 0.5], [1e300, 0.0, 0.5]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = fit.residuals(points)
        flat = circles.fit(RING[:, :2]).residuals(points[:1, :2])
    np.testing.assert_allclose(got, [distance, 1.0, 1e300], rtol=1e-12)
    if not np.isfinite(distance):
        assert np.array_equal(np.abs(flat), [distance], equal_nan=True)
