"""quirvel.circles.fit and residuals: what a user sees of one fit."""

import math
import os
import pickle
import textwrap
import weakref
from fractions import Fraction

import numpy as np
import pytest

from conftest import ROOT, run_python

circles = pytest.importorskip("quirvel.circles")
from quirvel.circles import CircleFit, CircleFitError, DegenerateError, Status  # noqa: E402

ALGEBRAIC = ["kasa", "pratt", "taubin", "hyper"]
METHODS = [*ALGEBRAIC, "geometric", "lm"]
LOSSES = ["huber", "soft_l1", "cauchy", "arctan", "tukey"]
CENTER = (1234.5, -987.25)
RADIUS = 7.5


def on_circle(degrees, n, center=CENTER, radius=RADIUS, start=0.3):
    """n points evenly spread over an arc (a full circle without repeating its first point)."""
    t = start + np.radians(degrees) * np.arange(n) / (n if degrees == 360 else n - 1)
    return np.column_stack((center[0] + radius * np.cos(t), center[1] + radius * np.sin(t)))


def noisy(degrees, n, sigma, seed, center=CENTER, radius=RADIUS):
    rng = np.random.default_rng(seed)
    return on_circle(degrees, n, center, radius) + rng.normal(0.0, sigma, (n, 2))


def geometric_cost(points, center, radius):
    d = np.hypot(points[:, 0] - center[0], points[:, 1] - center[1]) - radius
    return float(d @ d)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("degrees", [360, 90])
def test_every_method_recovers_an_exact_circle_far_from_the_origin(method, degrees):
    points = on_circle(degrees, 12)
    result = circles.fit(points, method)
    assert result.status is Status.OK and result.converged
    assert np.allclose(result.center, CENTER, rtol=0, atol=1e-8 * RADIUS)
    assert result.radius == pytest.approx(RADIUS, rel=1e-9)
    assert result.rms < 1e-8 * RADIUS
    assert result.n_points == 12
    expected = "hyper+lm" if method in ("geometric", "lm") else method
    assert result.method.startswith(expected)


SCIPY_SETS = [(360, 1), (120, 2), (45, 3)]

# Runs in a child interpreter: under the sanitizers SciPy's extension modules
# keep what they allocate at import, which the leak scan would report.
SCIPY_MINIMUM = """
import sys
import numpy as np
from scipy.optimize import least_squares
for line in sys.stdin:
    values = np.array([float.fromhex(v) for v in line.split()])
    start, points = values[:3], values[3:].reshape(-1, 2)
    def fun(p):
        return np.hypot(points[:, 0] - p[0], points[:, 1] - p[1]) - p[2]
    def jac(p):
        d = np.hypot(points[:, 0] - p[0], points[:, 1] - p[1])
        return np.column_stack(((p[0] - points[:, 0]) / d, (p[1] - points[:, 1]) / d, -np.ones(len(d))))
    found = least_squares(fun, start, jac=jac, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15)
    print(" ".join(float(v).hex() for v in found.x))
"""


@pytest.fixture(scope="module")
def scipy_minima():
    """SciPy's least_squares (lm, analytic Jacobian) from the Hyper fit, on each noisy set."""
    pytest.importorskip("scipy")
    sets = [noisy(degrees, 40, 0.05, seed) for degrees, seed in SCIPY_SETS]
    lines = [
        " ".join(float(v).hex() for v in np.concatenate((circles.fit(points, "hyper").params, points.ravel())))
        for points in sets
    ]
    env = None
    if os.environ.get("QUIRVEL_SANITIZED"):
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    done = run_python(SCIPY_MINIMUM, env=env, stdin="\n".join(lines) + "\n")
    assert done.returncode == 0, done.stderr
    minima = [np.array([float.fromhex(v) for v in line.split()]) for line in done.stdout.splitlines()]
    return list(zip(sets, minima))


@pytest.mark.parametrize("case", range(len(SCIPY_SETS)), ids=[f"{d}deg" for d, _ in SCIPY_SETS])
def test_geometric_fit_is_the_least_squares_minimum_scipy_finds(scipy_minima, case):
    points, minimum = scipy_minima[case]
    hyper = circles.fit(points, "hyper")
    result = circles.fit(points)
    assert np.abs(result.params - minimum).max() <= 1e-7 * RADIUS
    cost = geometric_cost(points, result.center, result.radius)
    assert cost <= geometric_cost(points, minimum[:2], minimum[2]) * (1 + 1e-12)
    assert cost <= geometric_cost(points, hyper.center, hyper.radius)
    assert result.rms == pytest.approx(math.sqrt(cost / len(points)), rel=1e-9)
    # cov is sigma^2 (J^T J)^-1 with the Jacobian of the distances at the fit.
    d = np.hypot(points[:, 0] - result.center[0], points[:, 1] - result.center[1])
    J = np.column_stack(((result.center[0] - points[:, 0]) / d, (result.center[1] - points[:, 1]) / d, -np.ones(len(d))))
    assert np.allclose(result.cov, result.sigma**2 * np.linalg.inv(J.T @ J), rtol=1e-6, atol=0)
    assert np.array_equal(result.stderr, np.sqrt(np.diag(result.cov)))
    lm = circles.fit(points, "lm")
    assert np.array_equal(lm.params, result.params) and lm.method == result.method


def test_result_is_a_small_read_only_record():
    points = noisy(200, 30, 0.01, 4)
    result = circles.fit(points)
    assert isinstance(result, CircleFit)
    for array, shape in [(result.center, (2,)), (result.stderr, (3,)), (result.cov, (3, 3)), (result.params, (3,))]:
        assert array.shape == shape and array.dtype == np.float64
        with pytest.raises(ValueError):
            array[0] = 1.0
    assert result.center is result.center
    with pytest.raises(AttributeError):
        result.radius = 1.0
    with pytest.raises(AttributeError):
        result.anything = 1.0
    with pytest.raises(TypeError):
        CircleFit()
    assert result.sigma == pytest.approx(result.rms * math.sqrt(30 / 27), rel=1e-12)
    assert np.allclose(result.residuals(points), circles.residuals(points, result.center, result.radius))
    assert result.inliers is None and result.n_trials is None and result.seed is None
    assert result.arc.fraction == pytest.approx(200 / 360, abs=0.01)
    assert math.remainder(result.arc.start - 0.3, 2 * math.pi) == pytest.approx(0.0, abs=0.05)
    values = result.to_dict()
    assert values["r"] == result.radius and values["status"] is Status.OK and values["cov"][2][2] == result.cov[2, 2]
    text = repr(result)
    assert "\n" not in text and text.startswith("CircleFit(center=(") and "status=OK" in text
    same = circles.fit(points)
    assert same != result and result == result and same.to_dict() == values
    again = pickle.loads(pickle.dumps(result))
    assert again.to_dict() == values


# The native entry takes fit(points) and fit(points, method) on float64
# (n, 2) arrays itself and hands every other call to the Python facade; both
# must give the same result, the same errors and the same messages.
NATIVE_CALLS = [
    pytest.param(lambda p: (p,), {}, id="default"),
    *(pytest.param(lambda p, m=m: (p, m), {}, id=m) for m in METHODS),
    pytest.param(lambda p: (np.asfortranarray(p),), {}, id="fortran order"),
    pytest.param(lambda p: (np.repeat(p, 2, axis=0)[::2], "hyper"), {}, id="strided rows"),
    pytest.param(lambda p: (p.astype(np.float32),), {}, id="float32, converted by the facade"),
    pytest.param(lambda p: (p.reshape(-1, 1, 2),), {}, id="contour"),
    pytest.param(lambda p: (p.tolist(), "kasa"), {}, id="list"),
    pytest.param(lambda p: (p,), {"tol": 1e-12}, id="keyword"),
    pytest.param(lambda p: (p, "geometric"), {"weights": None}, id="default keyword"),
]


@pytest.mark.parametrize("n", [10, 300], ids=["lock kept", "lock released"])
@pytest.mark.parametrize("call, keywords", NATIVE_CALLS)
def test_the_native_entry_gives_the_facades_result(call, keywords, n):
    from quirvel.circles import _fit

    args = call(noisy(150, n, 0.01, n))
    native = circles.fit(*args, **keywords)
    facade = _fit.fit(*args, **keywords)
    assert type(native) is CircleFit and native.to_dict() == facade.to_dict() and repr(native) == repr(facade)
    assert native.inliers is None and native.arc == facade.arc is not None


@pytest.mark.parametrize(
    "args, error",
    [
        ((np.zeros((5, 2)),), DegenerateError),
        ((on_circle(360, 2),), DegenerateError),
        ((np.array([[0.0, 0.0], [1.0, np.nan], [2.0, 1.0]]), "hyper"), ValueError),
        ((on_circle(90, 10), "hyperbolic"), ValueError),
        ((on_circle(90, 10), 4), TypeError),
        ((), TypeError),
        ((on_circle(90, 10), "hyper", "raise"), TypeError),
    ],
)
def test_the_native_entry_raises_what_the_facade_raises(args, error):
    from quirvel.circles import _fit

    with pytest.raises(error) as native:
        circles.fit(*args)
    with pytest.raises(error) as facade:
        _fit.fit(*args)
    assert str(native.value) == str(facade.value)


def test_the_native_entry_is_the_documented_fit():
    import inspect

    from quirvel.circles import _fit

    assert circles.fit.__name__ == "fit" and circles.fit.__module__ == "quirvel.circles"
    assert pickle.loads(pickle.dumps(circles.fit)) is circles.fit
    assert circles.fit.__doc__ == _fit.fit.__doc__
    assert list(inspect.signature(circles.fit).parameters) == list(inspect.signature(_fit.fit).parameters)


def test_a_fit_record_names_its_fields_and_pickles():
    from quirvel.circles import _core

    record = circles.fit(noisy(200, 30, 0.01, 4))._core
    fields = _core.FitRecord.fields()
    values = {name: getattr(record, name) for name in fields}
    assert values["status"] == 0 and values["n_points"] == 30 and len(values["cov"]) == 9
    again = pickle.loads(pickle.dumps(record))
    assert type(again) is _core.FitRecord and repr(again) == repr(record) and "threshold=nan" in repr(record)
    made = _core.FitRecord(n_points=3, status=int(Status.NONFINITE))
    assert made.n_points == 3 and made.status == Status.NONFINITE and math.isnan(made.r) and made.cov is None
    with pytest.raises(AttributeError):
        record.r = 1.0
    with pytest.raises(TypeError, match="no field radius"):
        _core.FitRecord(radius=1.0)


def lifted(points):
    """Plane points turned into space about the x axis (an isometry), and moved."""
    return np.column_stack((points[:, 0], 0.6 * points[:, 1], 0.8 * points[:, 1] + 3.0))


# Every entry whose result has an arc: the points it takes (made from plane
# points), the call, and where its arc is.
ARC_ENTRIES = [
    pytest.param(np.asarray, lambda p: circles.fit(p), lambda r: r.arc, id="fit"),
    pytest.param(np.asarray, lambda p: circles.fit(p, "hyper", weights=np.ones(len(p))), lambda r: r.arc,
                 id="fit hyper weighted"),
    pytest.param(np.asarray, lambda p: circles.fit_robust(p, seed=5), lambda r: r.arc, id="fit_robust"),
    pytest.param(lifted, lambda p: circles.fit_3d(p), lambda r: r.in_plane.arc, id="fit_3d"),
]


@pytest.mark.parametrize("shape, entry, arc_of", ARC_ENTRIES)
@pytest.mark.parametrize("overwrite", ["other points", "nan"])
def test_the_arc_is_of_the_points_fitted_when_their_buffer_is_reused(shape, entry, arc_of, overwrite):
    points = shape(noisy(200, 40, 0.01, 21))
    before = arc_of(entry(points.copy()))
    result = entry(points)
    points[:] = shape(on_circle(60, 40, start=2.0)) if overwrite == "other points" else np.nan
    assert arc_of(result) == before
    assert before.fraction == pytest.approx(200 / 360, abs=0.01)


@pytest.mark.parametrize("shape, entry, arc_of", ARC_ENTRIES)
def test_a_result_keeps_no_reference_to_the_points(shape, entry, arc_of):
    points = shape(noisy(200, 40, 0.01, 22))
    alive = weakref.ref(points)
    result = entry(points)
    del points
    assert alive() is None
    assert arc_of(result).fraction == pytest.approx(200 / 360, abs=0.01)


def test_residuals_are_signed_orthogonal_distances():
    points = np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 8.0], [np.nan, 1.0]])
    d = circles.residuals(points, (0.0, 0.0), 5.0)
    assert d[:3].tolist() == [-5.0, 0.0, 5.0] and math.isnan(d[3])
    for center in [(1, 2, 3), (HUGE, 0), (np.complex128(1), 0), (1j, 0)]:
        with pytest.raises(ValueError, match=r"^center must be 2 real numbers \(cx, cy\), got \("):
            circles.residuals(points, center, 1.0)
    with pytest.raises(TypeError, match="radius must be a real number, got str"):
        circles.residuals(points, (1, 2), "1")
    with pytest.raises(ValueError, match="^radius must be a real number, got int beyond the float range$"):
        circles.residuals(points, (1, 2), HUGE)


def test_integer_weights_count_as_repeated_points_and_zero_drops_a_point():
    points = noisy(270, 20, 0.05, 5)
    weights = np.arange(20) % 3
    repeated = np.repeat(points, weights, axis=0)
    for method in ["hyper", "geometric"]:
        weighted = circles.fit(points, method, weights=weights)
        assert np.allclose(weighted.params, circles.fit(repeated, method).params, rtol=0, atol=1e-9)
        assert weighted.n_points == np.count_nonzero(weights)
    dropped = circles.fit(points, weights=(np.arange(20) != 7).astype(float))
    assert np.allclose(dropped.params, circles.fit(np.delete(points, 7, axis=0)).params, rtol=0, atol=1e-9)


@pytest.fixture(scope="module")
def with_outliers():
    """A noisy full circle with a fifth of its points thrown 1 to 3 radii/7.5 off it."""
    points = noisy(360, 40, 0.01, 6)
    rng = np.random.default_rng(7)
    bad = rng.choice(40, 8, replace=False)
    outward = (points[bad] - CENTER) / RADIUS
    points[bad] += outward * rng.choice([-1, 1], (8, 1)) * rng.uniform(1.0, 3.0, (8, 1))
    return points, bad


@pytest.mark.parametrize("loss", LOSSES)
def test_robust_losses_resist_outliers_that_pull_least_squares(with_outliers, loss):
    points, bad = with_outliers
    plain = circles.fit(points)
    robust = circles.fit(points, loss=loss)
    error = lambda r: math.hypot(*(r.center - CENTER)) + abs(r.radius - RADIUS)  # noqa: E731
    assert error(robust) < 0.2 * error(plain)
    if loss == "tukey":
        assert robust.inliers.dtype == np.bool_ and robust.inliers.shape == (40,)
        assert set(np.flatnonzero(~robust.inliers)) == set(bad)
    else:
        assert robust.inliers is None


@pytest.mark.parametrize("loss", LOSSES)
def test_robust_losses_keep_exact_data_exact(loss):
    points = on_circle(180, 15)
    for f_scale in ["mad", 0.1]:
        result = circles.fit(points, loss=loss, f_scale=f_scale)
        assert result.radius == pytest.approx(RADIUS, rel=1e-9)


def arc_with_junk(seed, n=100, share=0.3, sigma=0.005 * RADIUS):
    """A noisy 120 degree arc with a share of its points replaced by junk over a box of 4 radii,
    and 5 sqrt(tr KCR) of the true points left: how far from the truth a fit may land."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(0.0, 2 * np.pi) + np.radians(120) * np.arange(n) / (n - 1)
    points = np.column_stack((CENTER[0] + RADIUS * np.cos(t), CENTER[1] + RADIUS * np.sin(t)))
    points += rng.normal(0.0, sigma, (n, 2))
    junk = rng.choice(n, round(share * n), replace=False)
    points[junk] = np.asarray(CENTER) + rng.uniform(-2 * RADIUS, 2 * RADIUS, (len(junk), 2))
    kept = np.delete(t, junk)
    J = np.column_stack((np.cos(kept), np.sin(kept), np.ones(len(kept))))
    return points, 5 * sigma * math.sqrt(np.trace(np.linalg.inv(J.T @ J)))


@pytest.mark.parametrize("loss", ["cauchy", "arctan", "tukey"])
def test_redescending_losses_find_the_arc_among_junk(loss):
    """An arc whose algebraic seeds all lie several units off, pulled by 30 % junk: SciPy's trf
    (Kasa seed, the same f_scale) lands on the arc, and so must a fit that takes full steps."""
    points, bound = arc_with_junk(14)
    result = circles.fit(points, loss=loss, f_scale=3 * 0.005 * RADIUS)
    assert result.status is Status.OK
    assert np.linalg.norm(result.params - [*CENTER, RADIUS]) <= bound


def test_known_radius_fits_the_center_only():
    points = noisy(150, 30, 0.05, 8)
    result = circles.fit(points, radius=7.0)
    assert result.radius == 7.0 and result.stderr[2] == 0.0
    free = circles.fit(points)
    assert geometric_cost(points, result.center, 7.0) >= geometric_cost(points, free.center, free.radius)
    shifted = result.center + [1e-4, 0.0]
    assert geometric_cost(points, result.center, 7.0) <= geometric_cost(points, shifted, 7.0)


def test_a_start_far_away_still_reaches_the_minimum_and_max_iter_stops_early():
    points = noisy(300, 30, 0.05, 9)
    free = circles.fit(points)
    started = circles.fit(points, init=(CENTER[0] + 5, CENTER[1] - 3, 2.0))
    assert started.method.startswith("init+lm")
    assert np.allclose(started.params, free.params, rtol=0, atol=1e-7)
    stopped = circles.fit(points, init=(CENTER[0] + 5, CENTER[1] - 3, 2.0), max_iter=1)
    assert stopped.status is Status.MAX_ITER and not stopped.converged
    assert geometric_cost(points, stopped.center, stopped.radius) < geometric_cost(
        points, (CENTER[0] + 5, CENTER[1] - 3), 2.0
    )


def arc_of_115_degrees():
    """30 noisy points on 115 degrees of a circle of radius 10: LM alone converges in 4 steps."""
    rng = np.random.default_rng(3)
    t = rng.uniform(0.0, 2.0, 30)
    return np.column_stack((10 * np.cos(t), 10 * np.sin(t))) + rng.normal(0.0, 0.05, (30, 2))


def escaping_arc():
    """A noisy 30 degree arc on which LM from the Hyper seed runs off towards a line, so that
    the fallback and its polish bring the fit back."""
    return noisy(30, 20, 0.375, 1)


def fit_n_iter(entry, points, method, options):
    """(n_iter, status, converged) of one fit through fit or through a batch of one group."""
    if entry == "fit":
        r = circles.fit(points, method, **options)
        return r.n_iter, r.status, r.converged
    many = circles.fit_many(points, [0, len(points)], method=method, **options)
    return int(many.n_iter[0]), Status(int(many.status[0])), bool(many.converged[0])


# Fits that take more steps than max_iter allows: every run counts against it (the
# fallback and its polish, the Kasa start of a redescending loss, the re-runs of
# f_scale="mad", the reweighting of an algebraic fit); the root-finder of an algebraic
# fit is no iteration.
CUT_SHORT = [
    (arc_of_115_degrees, "geometric", {"max_iter": 1}),
    (arc_of_115_degrees, "geometric", {"max_iter": 3}),
    (escaping_arc, "geometric", {"max_iter": 12}),
    (escaping_arc, "geometric", {"max_iter": 20}),
    (lambda: arc_with_junk(14)[0], "geometric", {"loss": "cauchy", "f_scale": 0.1125, "max_iter": 30}),
    (arc_of_115_degrees, "geometric", {"loss": "arctan", "max_iter": 8}),
]


@pytest.mark.parametrize("entry", ["fit", "fit_many"])
@pytest.mark.parametrize("points, method, options", CUT_SHORT)
def test_n_iter_never_exceeds_max_iter_and_a_fit_cut_short_says_so(entry, points, method, options):
    n_iter, status, converged = fit_n_iter(entry, points(), method, options)
    assert n_iter <= options["max_iter"]
    assert status is Status.MAX_ITER and not converged


def test_the_115_degree_arc_with_one_step():
    r = circles.fit(arc_of_115_degrees(), max_iter=1)
    assert (r.n_iter, r.status, r.converged, r.method) == (1, Status.MAX_ITER, False, "hyper+lm")
    assert circles.fit(arc_of_115_degrees(), "hyper", max_iter=1).n_iter == 0


@pytest.mark.parametrize("max_iter", [2**29 + 1, 2**31 - 1])
def test_a_huge_max_iter_fits_as_the_default_does(max_iter):
    """The fallback's share of the budget once overflowed an int past 2**29, and the fit
    stopped at once with a worse circle."""
    base = circles.fit(escaping_arc())
    assert "chernov-lesort" in base.method
    r = circles.fit(escaping_arc(), max_iter=max_iter)
    assert r.status is Status.OK and r.n_iter <= max_iter
    np.testing.assert_allclose(r.params, base.params, rtol=1e-9)


UNIT = on_circle(360, 12, center=(0.0, 0.0), radius=1.0, start=0.0)
NOISY_UNIT = UNIT + np.random.default_rng(0).normal(0.0, 0.01, UNIT.shape)
HUGE = np.random.default_rng(1).uniform(-1.0, 1.0, (12, 2)) * 1e308
# A sagitta of 1e-6 of the chord: J'WJ formed from the directions, which all but
# coincide, is singular to rounding, yet the circle is well determined.
FLAT = np.column_stack((np.linspace(-1.0, 1.0, 9), np.linspace(-1.0, 1.0, 9) ** 2 / 2e6))
# Weights that leave a point so light and so far from the others, in their spread, that its
# squared distance squared overflows in the moments: as weighted, the points coincide.
LIGHT_FAR = (np.array([[0, 0], [0, 0], [0, 32767]], np.int16),
             [4.3109916830586616e276, 6.797919717397682e56, 3.95e-176])
# Three points within 1e-5 and one 2e-4 off: Tukey's loss under the "mad" scale ends on
# the circle through the three, the fourth beyond the scale; nothing else bears on it.
TUKEY_ON_THREE = (
    np.array([[-2007.0773696646684, 13011.070198943857], [-2007.07736681809, 13011.070204582875],
              [-2007.0773659063207, 13011.070205012422], [-2007.0772546697235, 13011.070022675018]]),
    np.float32([0.8083196878433228, 0.42766258120536804, 0.0415787547826767, 0.8750696778297424]),
)


def _middle_row_far_out(points):
    points = points.copy()
    points[len(points) // 2] = points.mean(0) + 40.0 * RADIUS
    return points


# Unweighted fits sum their moments in the first pass, about the middle row, and move
# them to the centroid; weighted ones sum them about the centroid in a pass of their own.
# A middle row far out (an outlier) sends the unweighted fit to the centred pass too.
@pytest.mark.parametrize("method", ["kasa", "hyper", "geometric"])
@pytest.mark.parametrize(
    "points",
    [
        pytest.param(noisy(360, 200, 0.05, 1), id="circle"),
        pytest.param(noisy(30, 101, 0.01, 2, center=(3e7, -2e7)), id="short arc far out"),
        pytest.param(_middle_row_far_out(noisy(120, 51, 0.05, 3)), id="middle row an outlier"),
        pytest.param(noisy(360, 7, 0.05, 4) * 1e-150, id="tiny"),
    ],
)
def test_unweighted_and_unit_weights_give_the_same_fit_to_rounding(points, method):
    plain = circles.fit(points, method)
    weighted = circles.fit(points, method, weights=np.ones(len(points)))
    assert plain.status is weighted.status is Status.OK
    np.testing.assert_allclose(plain.params, weighted.params, rtol=0, atol=1e-9 * weighted.radius)
    np.testing.assert_allclose(plain.stderr, weighted.stderr, rtol=1e-6)


def assert_true_or_says_why(r, fitted=3):
    """A result with a circle has a finite center, radius > 0 and rms, and finite sigma and
    standard errors when more points count than parameters are fitted; any other has none."""
    if r.status not in (Status.OK, Status.MAX_ITER):
        assert np.isnan(r.params).all()
        return
    assert np.isfinite(r.center).all() and np.isfinite(r.radius) and r.radius > 0 and np.isfinite(r.rms)
    if r.n_points > fitted:
        assert np.isfinite(r.sigma) and np.isfinite(r.stderr).all()
        # cov may be infinite only where its entry is beyond the double range.
        with np.errstate(over="ignore"):
            beyond = np.isinf(np.multiply.outer(r.stderr, r.stderr))
        assert (np.isfinite(r.cov) | beyond).all()


# points, method, options, what the fit must give: a status and (radius, rms), each None
# where any value keeping the invariant will do.
EXTREMES = [
    (UNIT, "geometric", {"radius": 1e300}, Status.OK, (1e300, 1e300)),
    (UNIT * 1e-200, "geometric", {"radius": 2.0}, Status.OK, (2.0, 2.0)),
    (UNIT * 1e-244, "geometric", {"radius": 4e5}, Status.OK, (4e5, 4e5)),
    (UNIT, "geometric", {"radius": 5e-324}, Status.OK, (5e-324, 1.0)),
    (UNIT, "geometric", {"init": (0.0, 0.0, 1e5)}, Status.OK, (1.0, None)),
    (UNIT, "geometric", {"init": (0.3, 0.2, 1e20)}, Status.OK, (1.0, None)),
    (UNIT, "geometric", {"init": (-1e200, 5.0, 1e-200)}, Status.OK, (1.0, None)),
    (NOISY_UNIT, "geometric", {"loss": "cauchy", "f_scale": 1e-300}, None, (None, None)),
    (NOISY_UNIT, "hyper", {"loss": "huber", "f_scale": 1e-100}, None, (None, None)),
    (NOISY_UNIT, "geometric", {"loss": "arctan", "f_scale": 1e-8}, None, (None, None)),
    (NOISY_UNIT, "geometric", {"loss": "tukey", "f_scale": 1e-20}, Status.NO_CONSENSUS, (None, None)),
    (HUGE, "hyper", {"loss": "soft_l1", "f_scale": 2.0, "max_iter": 3}, None, (None, None)),
    (HUGE, "geometric", {"loss": "soft_l1", "f_scale": 2.0, "max_iter": 3}, None, (None, None)),
    (UNIT * 1e-10, "geometric", {"radius": 1e300}, Status.NO_FINITE_MINIMUM, (None, None)),
    (NOISY_UNIT, "geometric", {"radius": 1e20}, Status.NO_FINITE_MINIMUM, (None, None)),
    (FLAT, "geometric", {}, Status.OK, (1e6, None)),
    (FLAT, "hyper", {}, Status.OK, (1e6, None)),
    *((LIGHT_FAR[0], method, {"weights": LIGHT_FAR[1]}, Status.COINCIDENT, (None, None))
      for method in ("geometric", "hyper")),
    (TUKEY_ON_THREE[0], "geometric", {"weights": TUKEY_ON_THREE[1], "loss": "tukey"}, Status.NO_CONSENSUS,
     (None, None)),
]


@pytest.mark.parametrize("points, method, options, status, expected", EXTREMES)
def test_a_result_with_a_circle_is_finite_or_its_status_says_why(points, method, options, status, expected):
    r = circles.fit(points, method, on_degenerate="nan", **options)
    assert_true_or_says_why(r, 2 if "radius" in options else 3)
    assert status is None or r.status is status
    for value, want in zip((r.radius, r.rms), expected):
        assert want is None or value == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize(
    "points, options, status, message",
    [
        (NOISY_UNIT, {"loss": "tukey", "f_scale": 1e-20}, Status.NO_CONSENSUS,
         r"no consensus: under loss='tukey' too few points keep the weight to determine a circle and its noise"),
        (UNIT * 1e-10, {"radius": 1e300}, Status.NO_FINITE_MINIMUM,
         r"no circle of radius=1e\+300 is determined by these points: at that size it runs through them as a line, "
         r"or their distances from it overflow"),
    ],
)
def test_options_that_leave_no_circle_say_so(points, options, status, message):
    with pytest.raises(DegenerateError, match=message) as caught:
        circles.fit(points, **options)
    assert caught.value.status is status


def test_a_start_that_leads_nowhere_is_never_ok():
    r = circles.fit(UNIT, init=(1e10, 0.0, 1.0), on_degenerate="nan")
    assert_true_or_says_why(r)
    assert r.status is not Status.OK or r.radius == pytest.approx(1.0, rel=1e-9)


@pytest.mark.parametrize(
    "loss, f_scale", [*((loss, 1e300) for loss in LOSSES), ("soft_l1", 1e20), ("tukey", 1e20)]
)
def test_a_loss_scale_far_above_the_residuals_is_least_squares(loss, f_scale):
    """Such a scale squared overflowed, and soft_l1's and Tukey's costs cancelled to 0 well
    before: the fit stopped at its seed."""
    least_squares = circles.fit(NOISY_UNIT)
    r = circles.fit(NOISY_UNIT, loss=loss, f_scale=f_scale)
    assert r.status is Status.OK and r.n_iter > 0
    np.testing.assert_allclose(r.params, least_squares.params, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "method, loss, f_scale",
    [("geometric", "cauchy", 1e-300), ("hyper", "huber", 1e-100), ("geometric", "tukey", 1e-20)],
)
def test_fit_3d_results_are_finite_or_say_why(method, loss, f_scale):
    points = np.column_stack((NOISY_UNIT, 0.001 * np.arange(12)))
    r = circles.fit_3d(points, method, loss=loss, f_scale=f_scale, on_degenerate="nan")
    assert_true_or_says_why(r.in_plane)
    if r.status in (Status.OK, Status.MAX_ITER):
        values = [*r.center, r.radius, r.rms, *r.center_stderr, r.radius_stderr, r.normal_stderr]
        assert np.isfinite(values).all()


def nearly_collinear():
    x = np.linspace(-1.0, 1.0, 20)
    return np.column_stack((x, 1e-9 * x * x))


DEGENERATE = [
    (np.array([[0.0, 0.0], [1.0, 1.0]]), {}, Status.TOO_FEW_POINTS, "need at least 3 points, got 2"),
    (np.zeros((0, 2)), {}, Status.TOO_FEW_POINTS, "need at least 3 points, got 0"),
    (np.array([[1.0, 1.0], [np.nan, 0.0], [2.0, 0.5]]), {"nan_policy": "omit"}, Status.TOO_FEW_POINTS,
     r"need at least 3 points, got 2 \(1 row with NaN omitted\)"),
    (np.full((5, 2), 3.25), {}, Status.COINCIDENT, "all 5 points coincide"),
    (np.column_stack((np.arange(6.0), 2 * np.arange(6.0) + 1)), {}, Status.COLLINEAR,
     "points are collinear: no circle fits them; fit a line instead"),
    (nearly_collinear(), {}, Status.NO_FINITE_MINIMUM,
     r"no finite circle fits these points best: the fit runs to a radius above 1e\+08 × their spread"),
    (on_circle(360, 8), {"weights": [1, 0, 0, 0, 0, 0, 0, 2]}, Status.TOO_FEW_POINTS,
     "fewer than 3 points have positive weight"),
    # Nearly all of the weight on one point, even where the sums of the
    # weights times the squares would overflow.
    (on_circle(360, 12), {"weights": [1, 1, 1, 1e308, *[1] * 8]}, Status.COINCIDENT,
     "all 12 points coincide as weighted: their spread with the weights is below 1e-12 of their largest coordinate"),
    (on_circle(360, 12), {"weights": [1, 1, 1, 1e200, *[1] * 8]}, Status.COINCIDENT,
     "all 12 points coincide as weighted"),
]


@pytest.mark.parametrize("points, options, status, message", DEGENERATE)
@pytest.mark.parametrize("method", ["geometric", "hyper", "kasa"])
def test_degenerate_points_raise_or_give_nan_with_their_status(points, options, status, message, method):
    with pytest.raises(DegenerateError, match=f"^{message}") as raised:
        circles.fit(points, method, **options)
    assert raised.value.status is status
    assert isinstance(raised.value, CircleFitError) and isinstance(raised.value, ValueError)
    result = circles.fit(points, method, on_degenerate="nan", **options)
    assert result.status is status and not result.converged
    assert np.isnan(result.params).all() and result.arc is None



# A bad coordinate is found whatever else would stop the fit first: a zero
# weight, too few weighted points, a scale far outside the safe range.
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("case", ["plain", "zero_weight", "two_weighted", "huge", "tiny", "last_row"])
@pytest.mark.parametrize("method", ["hyper", "geometric"])
def test_nonfinite_row_found(bad, case, method):
    points = noisy(240, 25, 0.02, 10)
    row = 24 if case == "last_row" else 7
    weights = None
    if case == "zero_weight":
        weights = np.ones(25)
        weights[row] = 0.0
    elif case == "two_weighted":
        weights = np.zeros(25)
        weights[[0, 1]] = 1.0
    elif case == "huge":
        points = points * 1e300
    elif case == "tiny":
        points = points * 1e-300
    points[row, row % 2] = bad
    with pytest.raises(ValueError, match=rf"^points has NaN or infinity at row {row};"):
        circles.fit(points, method, weights=weights)


class NoFloat:
    pass


POINTS = on_circle(300, 10)
HUGE = 10**400   # a real number that float() refuses: OverflowError
BAD_INPUTS = [
    ("abc", {}, TypeError, "points must be an array of real numbers, not str"),
    (POINTS.astype(complex), {}, TypeError, "points must be an array of real numbers, not complex128"),
    (POINTS > 0, {}, TypeError, "points must be an array of real numbers, not bool"),
    ([[1, 2], [NoFloat(), 3]], {}, TypeError, "points must be an array of real numbers, not NoFloat"),
    ([["1", "2"], ["3", "4"]], {}, TypeError, "points must be an array of real numbers, not str"),
    ([[1, 2], [3, HUGE], [5, 6]], {}, ValueError,
     r"points must be an array of real numbers within the float range; points\[1, 1\] is int beyond it"),
    (np.array([[Fraction(-HUGE), 1]] * 3, dtype=object), {}, ValueError, r".*; points\[0, 0\] is Fraction beyond it"),
    (np.ones((5, 3)), {}, ValueError, r"points must have shape \(n, 2\), got \(5, 3\)"),
    (np.ones(4), {}, ValueError, r"points must have shape \(n, 2\), got \(4,\)"),
    ([[1, 2], [3]], {}, ValueError, r"points must have shape \(n, 2\), got a ragged sequence"),
    (POINTS, {"method": "lsq"}, ValueError,
     r"method must be one of 'kasa', 'pratt', 'taubin', 'hyper', 'geometric', 'lm'; got 'lsq'"),
    (POINTS, {"method": None}, TypeError, "method must be one of .*; got None"),
    (POINTS, {"loss": "l1"}, ValueError, "loss must be one of 'linear', 'huber', .*'tukey'; got 'l1'"),
    (POINTS, {"weights": np.ones(9)}, ValueError, r"weights must have shape \(10,\), got \(9,\)"),
    (POINTS, {"weights": [1, 1, 1, 1, 1, 1, 1, -1, 1, 1]}, ValueError,
     r"weights must be finite and >= 0 \(weights\[7\] = -1.0\)"),
    (POINTS, {"weights": [1.0] * 9 + [np.nan]}, ValueError, r"weights must be finite and >= 0 \(weights\[9\] = nan\)"),
    (POINTS, {"weights": ["a"] * 10}, TypeError, "weights must be an array of real numbers, not str"),
    (POINTS, {"weights": [1] * 9 + [HUGE]}, ValueError, r".*within the float range; weights\[9\] is int beyond it"),
    (POINTS, {"f_scale": 0.0}, ValueError, 'f_scale must be "mad" or a positive finite number, got 0.0'),
    (POINTS, {"f_scale": "MAD"}, ValueError, "f_scale must be \"mad\" or a positive finite number, got 'MAD'"),
    (POINTS, {"f_scale": None}, TypeError, 'f_scale must be "mad" or a positive finite number, got NoneType'),
    (POINTS, {"f_scale": Fraction(HUGE)}, ValueError,
     'f_scale must be "mad" or a positive finite number, got Fraction beyond the float range'),
    (POINTS, {"radius": -1.0}, ValueError, "radius must be positive and finite, got -1.0"),
    (POINTS, {"radius": math.inf}, ValueError, "radius must be positive and finite, got inf"),
    (POINTS, {"radius": HUGE}, ValueError, "radius must be positive and finite, got int beyond the float range"),
    (POINTS, {"radius": 2.0, "method": "hyper"}, ValueError, "radius= needs method='geometric', got 'hyper'"),
    (POINTS, {"init": (1.0, 2.0)}, ValueError, r"init must be 3 finite numbers \(cx, cy, r\) with r > 0, got \(1.0, 2.0\)"),
    (POINTS, {"init": (1.0, 2.0, 0.0)}, ValueError, r"init must be 3 finite numbers .* got \(1.0, 2.0, 0.0\)"),
    (POINTS, {"init": (1.0, 2.0, 3.0), "method": "kasa"}, ValueError, "init= needs method='geometric', got 'kasa'"),
    (POINTS, {"init": (1.0, 2.0, HUGE)}, ValueError, r"init must be 3 finite numbers .* got \(1.0, 2.0, 10+\.\.\."),
    (POINTS, {"max_iter": 0}, ValueError, "max_iter must be an int >= 1, got 0"),
    (POINTS, {"max_iter": 5.0}, TypeError, "max_iter must be an int >= 1, not float"),
    (POINTS, {"max_iter": True}, TypeError, "max_iter must be an int >= 1, not bool"),
    (POINTS, {"tol": -1e-3}, ValueError, "tol must be a finite number >= 1e-16, got -0.001"),
    (POINTS, {"tol": 1e-17}, ValueError, "tol must be a finite number >= 1e-16, got 1e-17"),
    (POINTS, {"tol": 1e-300}, ValueError, "tol must be a finite number >= 1e-16, got 1e-300"),
    (POINTS, {"max_iter": -(10**5000)}, ValueError, "max_iter must be an int >= 1, got an int of 16610 bits"),
    (POINTS, {"tol": -HUGE}, ValueError, "tol must be a finite number >= 1e-16, got int beyond the float range"),
    (POINTS, {"nan_policy": "ignore"}, ValueError, "nan_policy must be one of 'raise', 'omit', 'propagate'; got 'ignore'"),
    (POINTS, {"on_degenerate": "warn"}, ValueError, "on_degenerate must be one of 'raise', 'nan'; got 'warn'"),
]


def test_the_smallest_tol_is_met():
    r = circles.fit(noisy(120, 30, 0.05, 2), tol=1e-16)
    assert r.status is Status.OK and r.method == "hyper+lm"


@pytest.mark.parametrize("points, options, error, message", BAD_INPUTS)
def test_bad_arguments_name_themselves_what_was_expected_and_what_was_given(points, options, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        circles.fit(points, **options)


def outcome(call, *args):
    """What a call gives: the repr of its result, or its exception's type and message."""
    try:
        return repr(call(*args))
    except Exception as error:
        return type(error), str(error)


def at_odd_address(columns):
    """An array of no rows whose data pointer is one byte off a float64's alignment."""
    return np.frombuffer(bytearray(1), np.float64, 0, offset=1).reshape(0, columns)


@pytest.mark.parametrize(
    "call, columns",
    [
        pytest.param(lambda p: circles.fit(p), 2, id="fit"),
        pytest.param(lambda p: circles.fit(p, "hyper", on_degenerate="nan").status, 2, id="fit-nan"),
        pytest.param(lambda p: circles.fit(p, weights=at_odd_address(2)[:, 0]), 2, id="fit-weights"),
        pytest.param(lambda p: circles.fit_robust(p, seed=1), 2, id="fit_robust"),
        pytest.param(lambda p: circles.fit_many(p, [0]), 2, id="fit_many"),
        pytest.param(lambda p: circles.fit_many(p, labels=np.empty(0, np.int64)), 2, id="fit_many-labels"),
        pytest.param(lambda p: circles.fit_many(p, labels=p[:, 0].view(np.int64)), 2, id="fit_many-labels-odd"),
        pytest.param(lambda p: circles.fit_many(p.reshape(3, 0, 2)).status.tolist(), 2, id="fit_many-3d"),
        pytest.param(lambda p: circles.fit_3d(p), 3, id="fit_3d"),
        pytest.param(lambda p: circles.residuals(p, (0.0, 0.0), 1.0), 2, id="residuals"),
    ],
)
def test_no_rows_at_any_address_behave_as_an_empty_array(call, columns):
    expected = outcome(call, np.empty((0, columns)))
    assert "internal error" not in str(expected)
    assert outcome(call, at_odd_address(columns)) == expected


def test_fits_in_threads_match_fits_in_turn():
    """The core runs without the interpreter lock; nothing is shared between calls."""
    from concurrent.futures import ThreadPoolExecutor

    sets = [noisy(60 + 10 * k, 2000, 0.05, 100 + k) for k in range(16)]
    options = [{}, {"method": "hyper"}, {"loss": "tukey"}, {"weights": np.linspace(0.5, 2.0, 2000)}]
    calls = [(points, options[k % 4]) for k, points in enumerate(sets)]
    in_turn = [circles.fit(points, **kw).params for points, kw in calls]
    with ThreadPoolExecutor(4) as pool:
        in_threads = list(pool.map(lambda call: circles.fit(call[0], **call[1]).params, calls * 3))
    for k, params in enumerate(in_threads):
        assert np.array_equal(params, in_turn[k % len(calls)])


def test_import_quirvel_alone_loads_neither_circles_nor_numpy():
    code = textwrap.dedent(
        """
        import sys
        import quirvel
        names = sorted(name for name in vars(quirvel) if not name.startswith("__"))
        print(names, quirvel.__all__)
        print("numpy" in sys.modules, "quirvel.circles" in sys.modules, hasattr(quirvel, "circles"))
        import quirvel.circles
        print("numpy" in sys.modules, quirvel.circles is sys.modules["quirvel.circles"], quirvel.__all__)
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "['fit_geometrical', 'fit_lsq', 'taubin_svd'] ['taubin_svd', 'fit_geometrical', 'fit_lsq']",
        "False False False",
        "True True ['taubin_svd', 'fit_geometrical', 'fit_lsq']",
    ]


def test_failures_write_nothing_to_stderr_and_internal_faults_are_runtime_errors():
    code = textwrap.dedent(
        """
        import numpy as np
        from quirvel import circles
        from quirvel.circles import _core
        cases = [("abc",), (np.full((4, 2), np.nan),), (np.zeros((5, 2)),), (np.ones((3, 3)),)]
        for args in cases:
            try:
                circles.fit(*args)
            except (TypeError, ValueError):
                pass
        circles.fit(np.full((4, 2), np.nan), nan_policy="propagate")
        for bad in [(np.ones((3, 2), np.float32), None, None, (), False), (1,)]:
            try:
                _core.fit(*bad)
            except RuntimeError as error:
                assert str(error).startswith("quirvel.circles internal error: "), error
            else:
                raise AssertionError("no error")
        print("done")
        """
    )
    done = run_python(code)
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")
