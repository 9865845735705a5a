"""quirvel.circles.fit_3d: circles through points in space."""

import math
import os
import pickle

import numpy as np
import pytest

from conftest import run_python
from quirvel import circles


def frame_of(normal):
    """Two unit vectors spanning the plane perpendicular to normal."""
    n = np.asarray(normal, dtype=float)
    n = n / np.linalg.norm(n)
    helper = np.eye(3)[np.argmin(np.abs(n))]
    a = np.cross(n, helper)
    a /= np.linalg.norm(a)
    return n, a, np.cross(n, a)


def circle3(center, normal, radius, angles):
    n, a, b = frame_of(normal)
    t = np.asarray(angles, dtype=float)[:, None]
    return np.asarray(center, dtype=float) + radius * (np.cos(t) * a + np.sin(t) * b)


def convention(normal):
    """The documented sign: the component largest in magnitude is positive."""
    n = np.asarray(normal, dtype=float) / np.linalg.norm(normal)
    return n if n[np.argmax(np.abs(n))] > 0 else -n


def distances(points, center, normal, radius):
    q = points - center
    h = q @ normal
    rho = np.sqrt(np.maximum(np.sum(q * q, axis=1) - h * h, 0.0))
    return np.hypot(h, rho - radius)


def noisy_arc(seed, *, arc_deg=120.0, n=40, sigma=0.02, center=(4.0, -3.0, 2.0), normal=(1.0, 2.0, -2.5),
              radius=5.0):
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, math.radians(arc_deg), n)
    return circle3(center, normal, radius, t) + rng.normal(0.0, sigma, (n, 3))


CASES = [
    # center, normal, radius, arc in degrees
    ((0.0, 0.0, 0.0), (0.0, 0.0, 1.0), 1.0, 360.0),
    ((1.0, -2.0, 3.0), (1.0, 1.0, 1.0), 2.5, 360.0),
    ((1.0, -2.0, 3.0), (-0.2, 0.9, -0.4), 2.5, 90.0),
    ((-5.0, 7.0, 0.5), (0.0, -1.0, 0.0), 0.3, 45.0),
    ((1e6, -2e6, 3e5), (3.0, -1.0, 2.0), 0.01, 360.0),
    ((1e4, 1e4, -1e4), (1.0, 0.0, -1e-3), 40.0, 30.0),
]


@pytest.mark.parametrize("method", ["geometric", "hyper", "kasa"])
@pytest.mark.parametrize("center, normal, radius, arc", CASES)
def test_exact_circles_are_recovered(center, normal, radius, arc, method):
    points = circle3(center, normal, radius, np.linspace(0.3, 0.3 + math.radians(arc), 25, endpoint=arc < 360))
    fit = circles.fit_3d(points, method)
    scale = max(radius, 1e-16 * max(map(abs, center)))
    assert fit.status == circles.Status.OK and fit.n_points == 25
    np.testing.assert_allclose(fit.center, center, rtol=0, atol=1e-7 * scale + 1e-10 * max(map(abs, center)))
    assert fit.radius == pytest.approx(radius, rel=1e-7)
    np.testing.assert_allclose(fit.normal, convention(normal), rtol=0, atol=1e-9)
    assert fit.rms <= 1e-7 * radius and fit.plane_rms <= 1e-7 * radius
    basis = fit.basis
    np.testing.assert_allclose(basis @ basis.T, np.eye(2), atol=1e-14)
    np.testing.assert_allclose(np.cross(basis[0], basis[1]), fit.normal, atol=1e-14)
    # The in-plane fit lives in the coordinates points @ basis.T.
    np.testing.assert_allclose(fit.in_plane.center, basis @ fit.center, rtol=0, atol=1e-7 * scale + 1e-12 * np.abs(fit.center).max())
    assert fit.in_plane.radius == fit.radius


def test_result_is_a_small_immutable_record():
    fit = circles.fit_3d(noisy_arc(1))
    with pytest.raises(AttributeError):
        fit.radius = 1.0
    assert not fit.center.flags.writeable
    assert "\n" not in repr(fit) and repr(fit).startswith("Circle3DFit(")
    d = fit.to_dict()
    assert d["radius"] == fit.radius and d["normal"] == list(fit.normal) and d["status"] is circles.Status.OK
    assert d["status_name"] == "OK"
    assert isinstance(fit.in_plane, circles.CircleFit)
    assert fit.in_plane.arc.fraction == pytest.approx(120 / 360, rel=0.05)
    again = pickle.loads(pickle.dumps(fit))
    assert again.to_dict() == d
    np.testing.assert_allclose(fit.residuals(noisy_arc(1)),
                               distances(noisy_arc(1), fit.center, fit.normal, fit.radius), rtol=1e-12, atol=1e-15)


def test_noisy_fit_matches_its_own_description():
    """rms and plane_rms are the 3-D and out-of-plane RMS distances of the points."""
    points = noisy_arc(2, arc_deg=200)
    fit = circles.fit_3d(points)
    d = distances(points, fit.center, fit.normal, fit.radius)
    assert fit.rms == pytest.approx(np.sqrt(np.mean(d**2)), rel=1e-12)
    assert fit.plane_rms == pytest.approx(np.sqrt(np.mean(((points - fit.center) @ fit.normal) ** 2)), rel=1e-9)


@pytest.mark.parametrize("refine_3d", [False, True])
def test_standard_errors_match_the_scatter_of_repeated_fits(refine_3d):
    """A small Monte-Carlo check: reported first-order errors are the real spread."""
    truth_c = np.array([4.0, -3.0, 2.0])
    truth_n = convention((1.0, 2.0, -2.5))
    centers, angles, reported_c, reported_n = [], [], [], []
    for seed in range(300):
        fit = circles.fit_3d(noisy_arc(seed, arc_deg=150, sigma=0.01), refine_3d=refine_3d)
        centers.append(fit.center - truth_c)
        angles.append(math.acos(min(1.0, float(fit.normal @ truth_n))))
        reported_c.append(fit.center_stderr)
        reported_n.append(fit.normal_stderr)
    spread_c = np.sqrt(np.mean(np.square(centers), axis=0))
    spread_n = math.sqrt(np.mean(np.square(angles)))
    np.testing.assert_allclose(np.mean(reported_c, axis=0) / spread_c, 1.0, atol=0.2)
    assert np.mean(reported_n) / spread_n == pytest.approx(1.0, abs=0.2)


def test_weights_drop_and_repeat_points():
    points = noisy_arc(3)
    junk = np.array([[50.0, 50.0, 50.0], [-9.0, 4.0, 30.0]])
    with_junk = np.vstack([points, junk])
    plain = circles.fit_3d(points)
    dropped = circles.fit_3d(with_junk, weights=np.r_[np.ones(len(points)), 0.0, 0.0])
    np.testing.assert_allclose(dropped.center, plain.center, rtol=1e-12)
    assert dropped.radius == pytest.approx(plain.radius, rel=1e-12) and dropped.n_points == len(points)
    counts = np.arange(len(points)) % 3 + 1
    repeated = circles.fit_3d(np.repeat(points, counts, axis=0))
    weighted = circles.fit_3d(points, weights=counts.astype(float))
    np.testing.assert_allclose(weighted.center, repeated.center, rtol=1e-9)
    np.testing.assert_allclose(weighted.normal, repeated.normal, atol=1e-9)


def test_robust_loss_ignores_an_in_plane_outlier():
    points = noisy_arc(4, arc_deg=300, n=60, sigma=0.005)
    n, a, b = frame_of((1.0, 2.0, -2.5))
    bad = points.copy()
    bad[7] = np.array([4.0, -3.0, 2.0]) + 1.5 * a  # in the plane, well inside the circle
    clean = circles.fit_3d(points)
    tukey = circles.fit_3d(bad, loss="tukey")
    assert not tukey.in_plane.inliers[7] and tukey.in_plane.inliers.sum() == 59
    np.testing.assert_allclose(tukey.center, clean.center, atol=5e-3)


REFINE_SETS = [(40, 0), (90, 1), (180, 2), (360, 3)]  # arc in degrees, seed

# Runs in a child interpreter: under the sanitizers SciPy's extension modules
# keep what they allocate at import, which the leak scan would report. Reads
# a start (center, polar and azimuth angle of the normal, radius) and the
# points, and prints the least sum of squared 3-D distances SciPy finds.
SCIPY_MINIMUM_3D = """
import math, sys
import numpy as np
from scipy.optimize import least_squares
for line in sys.stdin:
    values = np.array([float.fromhex(v) for v in line.split()])
    start, points = values[:6], values[6:].reshape(-1, 3)
    def fun(p):
        theta, phi = p[3], p[4]
        n = np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
        q = points - p[:3]
        h = q @ n
        rho = np.sqrt(np.maximum(np.einsum("ij,ij->i", q, q) - h * h, 0.0))
        return np.concatenate((h, rho - p[5]))
    found = least_squares(fun, start, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15)
    print(float(found.fun @ found.fun).hex())
"""


@pytest.fixture(scope="module")
def scipy_minima_3d():
    """The least sum of squared 3-D distances SciPy finds on each REFINE_SETS set."""
    pytest.importorskip("scipy")
    sets = [noisy_arc(seed, arc_deg=arc, sigma=0.05) for arc, seed in REFINE_SETS]
    lines = []
    for points in sets:
        start = circles.fit_3d(points)
        nx, ny, nz = start.normal
        x0 = np.r_[start.center, math.acos(nz), math.atan2(ny, nx), start.radius, points.ravel()]
        lines.append(" ".join(float(v).hex() for v in x0))
    env = None
    if os.environ.get("QUIRVEL_SANITIZED"):
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    done = run_python(SCIPY_MINIMUM_3D, env=env, stdin="\n".join(lines) + "\n")
    assert done.returncode == 0, done.stderr
    return list(zip(sets, (float.fromhex(line) for line in done.stdout.split())))


@pytest.mark.parametrize("method", ["geometric", "kasa", "hyper"])
@pytest.mark.parametrize("case", range(len(REFINE_SETS)), ids=[f"{arc}deg" for arc, _ in REFINE_SETS])
def test_refine_3d_is_never_worse_and_reaches_the_3d_minimum(scipy_minima_3d, case, method):
    points, minimum = scipy_minima_3d[case]
    start = circles.fit_3d(points, method)
    refined = circles.fit_3d(points, method, refine_3d=True)
    assert refined.rms <= start.rms
    assert refined.status == circles.Status.OK and refined.method.endswith("+lm3d")
    assert len(points) * refined.rms**2 <= minimum * (1 + 1e-9)


def test_nearly_planar_data_of_tiny_extent_is_fitted():
    points = circle3((1e3, 2e3, -5e2), (0.1, 0.2, 1.0), 1e-5, np.linspace(0, 2, 12))
    points[::2] += 1e-12 * np.array([0.1, 0.2, 1.0])
    fit = circles.fit_3d(points)
    assert fit.status == circles.Status.OK
    assert fit.radius == pytest.approx(1e-5, rel=1e-4)


# Four points on 3e-7 of a turn of a circle a million times their extent (integers, as
# subnormals give them): the refinement's J'WJ is singular to working precision.
FLAT_ARC = np.array([[-1320654, -1216548, -557110], [-237030, -218343, -99990],
                     [2058500, 1896235, 868364], [-26758, -24645, -11289]], dtype=float)


@pytest.mark.parametrize("scale", [1.0, 5e-324])
def test_refining_a_flat_arc_keeps_its_standard_errors(scale):
    """The refinement's end, which the points do not determine, is not taken: the start
    stays, with the standard errors of the plane and the in-plane fit."""
    plain = circles.fit_3d(FLAT_ARC * scale)
    refined = circles.fit_3d(FLAT_ARC * scale, refine_3d=True)
    assert refined.status == circles.Status.OK
    for name in ("center", "radius", "rms", "center_stderr", "radius_stderr", "normal_stderr"):
        assert np.isfinite(getattr(refined, name)).all()
        np.testing.assert_array_equal(getattr(refined, name), getattr(plain, name))


LINE = np.array([1e3, -2e3, 5e2]) + np.linspace(-1, 1, 9)[:, None] * np.array([0.3, -0.7, 0.2])

DEGENERATE = [
    (np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), circles.Status.TOO_FEW_POINTS, "need at least 3 points, got 2"),
    (np.tile([3.0, -1.0, 7.0], (5, 1)), circles.Status.COINCIDENT, "all 5 points coincide"),
    (LINE, circles.Status.COLLINEAR, "points are collinear"),
]


@pytest.mark.parametrize("points, status, message", DEGENERATE)
def test_degenerate_points(points, status, message):
    with pytest.raises(circles.DegenerateError, match=message):
        circles.fit_3d(points)
    fit = circles.fit_3d(points, on_degenerate="nan")
    assert fit.status == status and fit.in_plane.status == status
    assert np.isnan(fit.center).all() and math.isnan(fit.radius) and np.isnan(fit.normal).all()


def test_too_few_points_with_positive_weight():
    points = noisy_arc(5, n=4)
    with pytest.raises(circles.DegenerateError, match="positive weight"):
        circles.fit_3d(points, weights=[1.0, 0.0, 1.0, 0.0])


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.zeros((5, 2)),), {}, ValueError, r"points must have shape \(n, 3\), got \(5, 2\)"),
        ((np.array([["a", "b", "c"]] * 3),), {}, TypeError, "points must be an array of real numbers"),
        (([[1, 2, 3], [4, 5, 10**400], [7, 8, 9]],), {}, ValueError,
         r"points must be an array of real numbers within the float range; points\[1, 2\] is int beyond it"),
        ((noisy_arc(0), "lsq"), {}, ValueError, "method must be one of"),
        ((noisy_arc(0),), {"loss": "huber", "refine_3d": True}, ValueError, "refine_3d=True needs loss='linear'"),
        ((noisy_arc(0),), {"weights": np.ones(3)}, ValueError, r"weights must have shape \(40,\), got \(3,\)"),
        ((noisy_arc(0),), {"nan_policy": "drop"}, ValueError, "nan_policy must be one of"),
        ((noisy_arc(0),), {"on_degenerate": "ignore"}, ValueError, "on_degenerate must be one of"),
    ],
)
def test_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        circles.fit_3d(*args, **kwargs)


def test_any_memory_order_and_dtype_gives_the_same_fit():
    points = noisy_arc(7)
    base = circles.fit_3d(points)
    wide = np.hstack([points, points])
    for variant in (np.asfortranarray(points), points.tolist(), wide[:, :3], wide[:, 3:]):
        np.testing.assert_array_equal(circles.fit_3d(variant).center, base.center)
    as_float32 = circles.fit_3d(points.astype(np.float32))
    np.testing.assert_allclose(as_float32.center, base.center, atol=1e-5)


def test_points_on_the_circle_in_space():
    result = circles.fit_3d(noisy_arc(3))
    on = result.points(7)
    assert on.shape == (7, 3)
    np.testing.assert_allclose(result.residuals(on), 0.0, atol=1e-12)
    # Evenly spaced: every chord the same, and the first point along basis[0].
    np.testing.assert_allclose(np.linalg.norm(np.diff(on, axis=0, append=on[:1]), axis=1),
                               2 * result.radius * math.sin(math.pi / 7), rtol=1e-12)
    np.testing.assert_allclose(on[0], result.center + result.radius * result.basis[0], rtol=1e-14)
    failed = circles.fit_3d(np.zeros((4, 3)), on_degenerate="nan")
    assert np.isnan(failed.points(3)).all() and failed.points(3).shape == (3, 3)


@pytest.mark.parametrize("n, error, message", [(0, ValueError, "n must be an int >= 1, got 0"),
                                               (2.5, TypeError, "n must be an int >= 1, not float"),
                                               (True, TypeError, "not bool")])
def test_points_count_is_checked(n, error, message):
    flat = circles.fit(noisy_arc(1)[:, :2])
    for call in (flat.points, circles.fit_3d(noisy_arc(1)).points):
        with pytest.raises(error, match=message):
            call(n)


TRUE_CENTER = np.array([4.0, -3.0, 2.0])
TRUE_NORMAL = convention((1.0, 2.0, -2.5))
TRUE_RADIUS = 5.0


def contaminated(seed, *, arc_deg=90.0, n=120, share=0.3, sigma=0.01):
    """A tilted arc among outliers uniform in a box of 4 R about the center; the mask of the arc's rows."""
    rng = np.random.default_rng(seed)
    k = int(share * n)
    arc = noisy_arc(seed, arc_deg=arc_deg, n=n - k, sigma=sigma, radius=TRUE_RADIUS)
    junk = TRUE_CENTER + rng.uniform(-2 * TRUE_RADIUS, 2 * TRUE_RADIUS, (k, 3))
    order = rng.permutation(n)
    return np.concatenate([arc, junk])[order], (np.arange(n) < n - k)[order]


def tilt_deg(normal):
    return math.degrees(math.acos(min(1.0, abs(float(np.dot(normal, TRUE_NORMAL))))))


@pytest.mark.parametrize("robust", ["msac", "ransac", "lmeds"])
@pytest.mark.parametrize("threshold", [0.03, None])
def test_robust_fit_in_space_among_outliers(robust, threshold):
    points, on_arc = contaminated(5)
    plain = circles.fit_3d(points)
    assert tilt_deg(plain.normal) > 5.0  # the outliers drag a plain fit far off
    result = circles.fit_3d(points, robust=robust, threshold=threshold, seed=11)
    assert result.status is circles.Status.OK and result.method.startswith(f"{robust}+")
    assert tilt_deg(result.normal) < 1.0
    assert np.linalg.norm(result.center - TRUE_CENTER) < 0.05 and abs(result.radius - TRUE_RADIUS) < 0.05
    assert result.inliers.shape == (len(points),) and result.inliers[on_arc].mean() > 0.95
    assert not result.inliers[~on_arc].any()
    assert result.n_points == result.inliers.sum() and result.in_plane.inliers is result.inliers
    assert result.seed == 11 and result.n_trials > 0 and result.threshold > 0
    if threshold is not None:
        assert result.threshold == threshold
    again = circles.fit_3d(points, robust=robust, threshold=threshold, seed=result.seed)
    assert again.to_dict() == result.to_dict() and np.array_equal(again.inliers, result.inliers)
    copy = pickle.loads(pickle.dumps(result))
    assert (copy.n_trials, copy.seed, copy.threshold) == (result.n_trials, result.seed, result.threshold)


@pytest.mark.parametrize("exponent", [-1000, -530, 530, 1000])
def test_robust_fit_in_space_at_extreme_scales(exponent):
    """Points scaled by a power of two give the same fit scaled, near the subnormals and the largest double."""
    points, _ = contaminated(5)
    scale = 2.0**exponent
    for threshold in (None, 0.03):
        ref = circles.fit_3d(points, robust="msac", threshold=threshold, seed=1)
        got = circles.fit_3d(points * scale, robust="msac", threshold=None if threshold is None else threshold * scale,
                             seed=1)
        assert got.status is circles.Status.OK and np.array_equal(got.inliers, ref.inliers)
        assert (got.center / scale).tobytes() == ref.center.tobytes() and got.radius / scale == ref.radius
        assert got.threshold / scale == ref.threshold


def test_robust_fit_in_space_refines_its_inliers_in_3d():
    points, _ = contaminated(8, arc_deg=60.0)
    result = circles.fit_3d(points, robust="msac", threshold=0.03, refine_3d=True, seed=1)
    assert result.method.endswith("+lm3d") and result.method.startswith("msac+")
    alone = circles.fit_3d(points[result.inliers], refine_3d=True)
    np.testing.assert_allclose(result.center, alone.center, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "points, status",
    [
        (np.outer(np.arange(10.0), [1.0, 2.0, 3.0]), circles.Status.COLLINEAR),
        (np.ones((6, 3)), circles.Status.COINCIDENT),
        (np.eye(3)[:2], circles.Status.TOO_FEW_POINTS),
    ],
    ids=["collinear", "coincident", "two points"],
)
def test_robust_fit_in_space_of_degenerate_points(points, status):
    result = circles.fit_3d(points, robust="msac", threshold=0.1, on_degenerate="nan", seed=0)
    assert result.status is status and np.isnan(result.center).all() and not result.inliers.any()
    with pytest.raises(circles.DegenerateError) as raised:
        circles.fit_3d(points, robust="msac", threshold=0.1, seed=0)
    assert raised.value.status is status


@pytest.mark.parametrize(
    "points, status, message",
    [
        (np.full((6070, 3), [-8.5e15, 1.39e15, 2.0]), circles.Status.COINCIDENT, "all 6070 points coincide"),
        (np.outer(np.arange(6070.0), [1.0, 2.0, 3.0]), circles.Status.COLLINEAR, "points are collinear"),
    ],
    ids=["coincident", "collinear"],
)
@pytest.mark.parametrize("threshold", [None, 1.0])
def test_robust_fit_in_space_of_wholly_degenerate_points_ends_early(points, status, message, threshold):
    """No sample spans a plane: the trials stop well before max_trials (2**31 - 1, a minute's work)."""
    kwargs = dict(robust="msac", threshold=threshold, max_trials=2**31 - 1, seed=0)
    result = circles.fit_3d(points, on_degenerate="nan", **kwargs)
    assert result.status is status and 0 < result.n_trials <= 100_000
    with pytest.raises(circles.DegenerateError, match=message):
        circles.fit_3d(points, **kwargs)


def test_robust_fit_in_space_without_consensus():
    cloud = np.random.default_rng(3).normal(size=(60, 3))
    result = circles.fit_3d(cloud, robust="ransac", threshold=1e-9, max_trials=50, seed=0, on_degenerate="nan")
    assert result.status is circles.Status.NO_CONSENSUS and result.n_trials == 50 and not result.inliers.any()


@pytest.mark.parametrize("nan_policy", ["omit", "propagate"])
def test_robust_fit_in_space_with_nan(nan_policy):
    points, _ = contaminated(2)
    points[7] = np.nan
    result = circles.fit_3d(points, robust="msac", threshold=0.03, seed=4, nan_policy=nan_policy,
                            on_degenerate="nan")
    assert result.inliers.shape == (len(points),) and not result.inliers[7]
    if nan_policy == "omit":
        assert result.status is circles.Status.OK and result.inliers.sum() > 70
    else:
        assert result.status is circles.Status.NONFINITE and result.n_trials == 0 and result.seed == 4


@pytest.mark.parametrize("refine_3d", [False, True])
def test_known_radius_in_space(refine_3d):
    points = noisy_arc(6, arc_deg=70.0, sigma=0.01)
    free = circles.fit_3d(points, refine_3d=refine_3d)
    known = circles.fit_3d(points, radius=5.0, refine_3d=refine_3d)
    assert known.radius == 5.0 and known.radius_stderr == 0.0 and known.status is circles.Status.OK
    assert known.in_plane.radius == 5.0
    # A short arc leaves center and radius traded off against each other; the radius pins them.
    assert np.linalg.norm(known.center - TRUE_CENTER) < np.linalg.norm(free.center - TRUE_CENTER)
    assert np.isfinite(known.center_stderr).all() and np.isfinite(known.normal_stderr)
    if refine_3d:
        assert known.rms <= circles.fit_3d(points, radius=5.0).rms


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(radius=5.0, method="hyper"), ValueError, "radius= needs method='geometric'"),
        (dict(radius=-1.0), ValueError, "radius must be positive and finite"),
        (dict(threshold=0.1), ValueError, "threshold= needs robust="),
        (dict(robust="hough"), ValueError, "robust must be one of"),
        (dict(robust="msac", threshold=0.0), ValueError, "threshold must be None or > 0"),
        (dict(robust="msac", confidence=1.0), ValueError, r"confidence must be in \(0, 1\)"),
        (dict(robust="msac", max_trials=0), ValueError, "max_trials must be an int >= 1"),
    ],
)
def test_fit_3d_option_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        circles.fit_3d(noisy_arc(1), **kwargs)


# fit_3d's native entry takes fit_3d(points) and fit_3d(points, method) on
# float64 (n, 3) arrays itself and hands every other call to the facade.
@pytest.mark.parametrize("n", [10, 300], ids=["lock kept", "lock released"])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda p: circles.fit_3d(p), id="default"),
        pytest.param(lambda p: circles.fit_3d(p, "hyper"), id="hyper"),
        pytest.param(lambda p: circles.fit_3d(np.asfortranarray(p), "lm"), id="fortran lm"),
        pytest.param(lambda p: circles.fit_3d(p.tolist()), id="list, through the facade"),
        pytest.param(lambda p: circles.fit_3d(p, refine_3d=True), id="keyword, through the facade"),
    ],
)
def test_the_native_entry_gives_the_facades_result(call, n):
    from quirvel.circles import _fit3d

    points = noisy_arc(n, n=n)
    native = call(points)
    original = circles.fit_3d
    circles.fit_3d = _fit3d.fit_3d
    try:
        facade = call(points)
    finally:
        circles.fit_3d = original
    assert type(native) is circles.Circle3DFit and repr(native.to_dict()) == repr(facade.to_dict())
    assert repr(native) == repr(facade) and np.array_equal(native.basis, facade.basis)
    assert native.in_plane.to_dict() == facade.in_plane.to_dict() and native.inliers is None


@pytest.mark.parametrize(
    "points, error",
    [
        (np.zeros((4, 3)), circles.DegenerateError),
        (np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]), circles.DegenerateError),
        (np.array([[0.0, 0.0, 0.0], [1.0, np.inf, 0.0], [2.0, 1.0, 0.0]]), ValueError),
    ],
)
def test_the_native_entry_raises_what_the_facade_raises(points, error):
    from quirvel.circles import _fit3d

    with pytest.raises(error) as native:
        circles.fit_3d(points)
    with pytest.raises(error) as facade:
        _fit3d.fit_3d(points)
    assert str(native.value) == str(facade.value)
    assert pickle.loads(pickle.dumps(circles.fit_3d)) is circles.fit_3d
