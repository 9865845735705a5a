"""quirvel.circles.fit_robust: consensus fits among gross outliers, replayable from their seed."""

import math
import os
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from conftest import run_python

from quirvel import circles
from quirvel.circles import DegenerateError, Status

CENTER = np.array([30.0, -12.0])
RADIUS = 10.0
SIGMA = 0.05


def noisy_circle(n, outliers, arc_degrees=360.0, seed=0):
    """n points on an arc about CENTER with Gaussian noise, the first
    round(outliers * n) of them replaced by junk spread over a box of 4 radii."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(0.0, math.radians(arc_degrees), n)
    xy = CENTER + RADIUS * np.column_stack((np.cos(t), np.sin(t))) + rng.normal(0.0, SIGMA, (n, 2))
    k = round(outliers * n)
    xy[:k] = CENTER + rng.uniform(-2 * RADIUS, 2 * RADIUS, (k, 2))
    return xy, k


def bits(result):
    return result.params.tobytes(), result.inliers.tobytes(), result.n_trials, result.method


@pytest.mark.parametrize("arc", [360.0, 120.0])
@pytest.mark.parametrize("threshold", [None, 3 * SIGMA])
@pytest.mark.parametrize("estimator", ["msac", "ransac", "lmeds"])
def test_recovers_the_circle_among_30_percent_outliers(estimator, threshold, arc):
    xy, k = noisy_circle(300, 0.3, arc, seed=7)
    r = circles.fit_robust(xy, estimator=estimator, threshold=threshold, seed=11)
    # The plain fit is pulled far off by the junk; the consensus fit is not.
    assert np.hypot(*(circles.fit(xy, "hyper").center - CENTER)) > 0.5
    tolerance = 0.03 if arc == 360.0 else 0.15
    assert np.hypot(*(r.center - CENTER)) < tolerance
    assert abs(r.radius - RADIUS) < tolerance
    assert r.status is Status.OK and r.method.startswith(estimator + "+")
    # Nearly every true point is an inlier, and hardly any junk is.
    assert r.inliers[k:].mean() > 0.95 and r.inliers[:k].mean() < 0.05
    assert r.n_points == r.inliers.sum()
    assert 1 <= r.n_trials <= 1000


def test_refine_choices_and_none():
    xy, _ = noisy_circle(200, 0.2, seed=3)
    geometric = circles.fit_robust(xy, seed=1)
    hyper = circles.fit_robust(xy, seed=1, refine="hyper")
    sample = circles.fit_robust(xy, seed=1, refine=None)
    assert hyper.method == "msac+hyper" and sample.method == "msac"
    assert geometric.method.startswith("msac+hyper+lm")
    for r in (geometric, hyper, sample):
        assert np.hypot(*(r.center - CENTER)) < 0.05
    # The sample's circle has no covariance of its own.
    assert np.isnan(sample.stderr).all() and sample.rms > 0


def test_exact_points_are_all_inliers_without_a_threshold():
    t = np.linspace(0.0, 2.0, 40)
    xy = np.column_stack((1e3 + 5.0 * np.cos(t), -2e3 + 5.0 * np.sin(t)))
    r = circles.fit_robust(xy, seed=0)
    assert r.inliers.all()
    np.testing.assert_allclose(r.params, [1e3, -2e3, 5.0], rtol=0, atol=1e-9)


@pytest.mark.parametrize("estimator", ["msac", "ransac", "lmeds"])
def test_the_same_seed_gives_the_same_bits(estimator):
    xy, _ = noisy_circle(500, 0.35, 200.0, seed=5)
    first = circles.fit_robust(xy, estimator=estimator, seed=2**64 - 1)
    again = circles.fit_robust(xy.copy(order="F"), estimator=estimator, seed=2**64 - 1)
    assert bits(first) == bits(again) and first.seed == 2**64 - 1


def test_a_fit_without_a_seed_replays_from_its_result():
    xy, _ = noisy_circle(300, 0.4, seed=9)
    fresh = [circles.fit_robust(xy, threshold=0.15) for _ in range(2)]
    assert fresh[0].seed != fresh[1].seed
    for r in fresh:
        assert bits(circles.fit_robust(xy, threshold=0.15, seed=r.seed)) == bits(r)


def test_threads_running_at_once_give_the_same_bits():
    xy, _ = noisy_circle(20_000, 0.3, seed=8)
    expected = bits(circles.fit_robust(xy, seed=77))
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: bits(circles.fit_robust(xy, seed=77)), range(8)))
    assert all(b == expected for b in results)


def test_trials_stop_when_enough_and_never_pass_max_trials():
    t = np.linspace(0.0, 6.0, 200)
    # Every point an inlier: the first sample settles it.
    assert circles.fit_robust(np.column_stack((np.cos(t), np.sin(t))), threshold=1e-6, seed=1).n_trials == 1
    # Junk everywhere: the cap holds, with or without the threshold stage.
    junk = np.random.default_rng(2).uniform(-1, 1, (300, 2))
    for threshold in (1e-3, None):
        r = circles.fit_robust(junk, threshold=threshold, max_trials=37, seed=3, on_degenerate="nan")
        assert r.n_trials <= 37
    assert circles.fit_robust(junk, threshold=1e-3, max_trials=37, seed=3, on_degenerate="nan").n_trials == 37


def test_radius_range_picks_the_intended_circle():
    rng = np.random.default_rng(6)
    big = 12.0 * np.exp(1j * rng.uniform(0, 2 * np.pi, 120)) + (0 + 0j)
    small = 4.0 * np.exp(1j * rng.uniform(0, 2 * np.pi, 80)) + (20 + 5j)
    z = np.concatenate((big, small))
    xy = np.column_stack((z.real, z.imag)) + rng.normal(0, 0.02, (200, 2))
    default = circles.fit_robust(xy, threshold=0.1, seed=1)
    ranged = circles.fit_robust(xy, threshold=0.1, seed=1, radius_range=(2.0, 6.0))
    np.testing.assert_allclose(default.params, [0, 0, 12], atol=0.02)
    np.testing.assert_allclose(ranged.params, [20, 5, 4], atol=0.02)
    assert ranged.inliers[120:].all() and not ranged.inliers[:120].any()


def test_zero_weights_drop_points_and_weights_enter_the_refit():
    xy, k = noisy_circle(200, 0.3, seed=12)
    w = np.ones(len(xy))
    w[k : k + 20] = 0.0
    r = circles.fit_robust(xy, weights=w, threshold=0.15, seed=4)
    assert not r.inliers[k : k + 20].any() and r.inliers[k + 20 :].mean() > 0.95
    assert r.n_points == r.inliers.sum()
    w *= 1.0 / SIGMA**2  # scaling every weight changes nothing that is scored
    assert np.allclose(circles.fit_robust(xy, weights=w, threshold=0.15, seed=4).params, r.params, atol=1e-12)


def test_no_consensus_gives_its_status_or_raises():
    junk = np.random.default_rng(2).uniform(-1, 1, (50, 2))
    r = circles.fit_robust(junk, threshold=1e-9, max_trials=20, seed=1, on_degenerate="nan")
    assert r.status is Status.NO_CONSENSUS and np.isnan(r.params).all() and not r.inliers.any()
    assert r.n_trials == 20 and r.seed == 1
    with pytest.raises(DegenerateError, match=r"no consensus after 20 trials: no point lies within 1e-09") as e:
        circles.fit_robust(junk, threshold=1e-9, max_trials=20, seed=1)
    assert e.value.status is Status.NO_CONSENSUS
    # No sampled circle fits the radius range.
    with pytest.raises(DegenerateError, match=r"no sample gave a circle with a radius in \[1e\+06, 1e\+07\]"):
        circles.fit_robust(junk, threshold=0.1, radius_range=(1e6, 1e7), max_trials=20, seed=1)
    # Without a threshold, points spread over an area show no curve to take a noise level from.
    with pytest.raises(DegenerateError, match=r"after 0 trials: the points show no curve"):
        circles.fit_robust(junk, seed=1)


# Five nearly collinear points: a circle through three of them has a radius
# 3e7 times their extent and leaves the other two far outside any band its
# own zero residuals would give. Without a threshold, five points are too few
# to tell an outlier from noise, and are fitted whole.
NEARLY_COLLINEAR = [
    [-4.920165616567667, -4.888647622365716e-07],
    [3.2060760176802425, 3.7876027591817088e-07],
    [0.44652821332327974, 7.0292555076275318e-07],
    [-3.3891294813867945, 1.2563623401776621e-06],
    [0.19898892359196552, -9.2293059169503044e-07],
]


@pytest.mark.parametrize(
    "call",
    [
        'fit_robust(xy, estimator="lmeds", seed=15)',
        'fit_robust(xy, estimator="msac", seed=15)',
        'fit_robust(xy, estimator="ransac", seed=15, refine="hyper")',
        "fit_many(xy, [0, 5], robust='lmeds', seed=15)[0]",
    ],
)
def test_at_most_five_points_without_a_threshold_are_fitted_whole(call):
    """In a child process, so that a crash fails this case alone."""
    code = (
        "import math\n"
        "import numpy as np\n"
        "from quirvel.circles import *\n"
        f"xy = np.array({NEARLY_COLLINEAR!r})\n"
        f"r = {call}\n"
        "whole = fit(xy, method=r.method.split('+')[1] if 'hyper+' not in r.method else 'geometric')\n"
        "print(r.status.name, r.inliers.all(), math.isnan(r.threshold), r.n_trials,"
        " np.array_equal(r.params, whole.params))\n"
        "print(fit_block(xy[None], ('status', 'n_points'), robust='msac', seed=15).tolist())\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["OK True True 0 True", "[[0.0, 5.0]]"]


@pytest.mark.parametrize("estimator", ["msac", "ransac", "lmeds"])
def test_exact_points_on_a_nearly_straight_arc_are_all_inliers(estimator):
    """A circle of radius 1e8 through (0, 0), 2.5e7 times the points' extent:
    a found threshold below the rounding of distances from it would hold a
    random share of them."""
    t = np.linspace(-2e-8, 2e-8, 100)
    xy = 1e8 * np.column_stack((np.sin(t), -2.0 * np.sin(t / 2) ** 2))
    r = circles.fit_robust(xy, estimator=estimator, seed=0)
    assert r.status is Status.OK and r.inliers.all()
    np.testing.assert_allclose(r.params, [0.0, -1e8, 1e8], rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize(
    "points, status",
    [
        ([[0.0, 0.0], [1.0, 1.0]], Status.TOO_FEW_POINTS),
        ([[1.0, 2.0]] * 6, Status.COINCIDENT),
        ([[float(i), 2.0 * i] for i in range(6)], Status.COLLINEAR),
    ],
)
def test_degenerate_points(points, status):
    r = circles.fit_robust(points, seed=0, on_degenerate="nan")
    assert r.status is status and np.isnan(r.radius)
    with pytest.raises(DegenerateError) as e:
        circles.fit_robust(points, seed=0)
    assert e.value.status is status


# Points of which no sample gives a circle: the consensus stops after a fixed
# number of such samples instead of drawing all of max_trials (2**31 - 1: a
# minute's work), with the status of the points as a whole.
WHOLLY_DEGENERATE = [
    (np.full((6070, 2), [-8.5e15, 1.39e15]), Status.COINCIDENT, "all 6070 points coincide"),
    (np.column_stack((np.arange(6070.0), 2.0 * np.arange(6070.0) + 1.0)), Status.COLLINEAR, "points are collinear"),
]


@pytest.mark.parametrize("points, status, message", WHOLLY_DEGENERATE, ids=["coincident", "collinear"])
@pytest.mark.parametrize("estimator, threshold", [("msac", None), ("msac", 1.0), ("ransac", 1.0)])
def test_wholly_degenerate_points_end_the_trials_early(points, status, message, estimator, threshold):
    kwargs = dict(estimator=estimator, threshold=threshold, max_trials=2**31 - 1, seed=0)
    r = circles.fit_robust(points, on_degenerate="nan", **kwargs)
    assert r.status is status and 0 < r.n_trials <= 100_000 and not r.inliers.any()
    with pytest.raises(DegenerateError, match=message) as e:
        circles.fit_robust(points, **kwargs)
    assert e.value.status is status


def test_results_are_read_only():
    r = circles.fit_robust(noisy_circle(50, 0.2)[0], seed=1)
    with pytest.raises(ValueError):
        r.inliers[0] = True


GOOD = noisy_circle(30, 0.1)[0]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"estimator": "lsq"}, ValueError, "estimator must be one of 'ransac', 'msac', 'lmeds'; got 'lsq'"),
        ({"estimator": 1}, TypeError, "estimator must be one of"),
        ({"threshold": 0.0}, ValueError, "threshold must be None or a positive finite number, got 0.0"),
        ({"threshold": math.inf}, ValueError, "threshold must be None or a positive finite number, got inf"),
        ({"threshold": "3"}, ValueError, "threshold must be None or a positive finite number, got '3'"),
        ({"max_trials": 0}, ValueError, "max_trials must be an int >= 1, got 0"),
        ({"max_trials": 10.0}, TypeError, "max_trials must be an int >= 1, not float"),
        ({"confidence": 1.0}, ValueError, r"confidence must be in \(0, 1\), got 1.0"),
        ({"confidence": 0}, ValueError, r"confidence must be in \(0, 1\), got 0.0"),
        ({"confidence": "high"}, TypeError, r"confidence must be a number in \(0, 1\), not str"),
        ({"confidence": 10**400}, ValueError, r"confidence must be in \(0, 1\), got int beyond the float range"),
        ({"threshold": 10**400}, ValueError, "threshold must be None or a positive finite number, got int beyond"),
        ({"refine": "svd"}, ValueError, "refine must be one of 'kasa', .* or None; got 'svd'"),
        ({"radius_range": (5.0, 1.0)}, ValueError, r"radius_range must be None or \(min, max\) with 0 <= min <= max"),
        ({"radius_range": (-1.0, 1.0)}, ValueError, "radius_range must be"),
        ({"radius_range": (1.0,)}, ValueError, "radius_range must be"),
        ({"radius_range": (math.nan, 1.0)}, ValueError, "radius_range must be"),
        ({"radius_range": 5.0}, TypeError, "radius_range must be None or .*, not float"),
        ({"radius_range": (0, 10**400)}, ValueError, r"radius_range must be None or .*, got int beyond the float range"),
        ({"weights": np.ones(29)}, ValueError, r"weights must have shape \(30,\), got \(29,\)"),
        ({"weights": -np.ones(30)}, ValueError, r"weights must be finite and >= 0 \(weights\[0\] = -1.0\)"),
        ({"weights": [10**400] * 30}, ValueError, r"weights\[0\] is int beyond"),
        ({"nan_policy": "drop"}, ValueError, "nan_policy must be one of"),
        ({"on_degenerate": "warn"}, ValueError, "on_degenerate must be one of"),
    ],
)
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        circles.fit_robust(GOOD, **kwargs)


def test_points_are_checked_like_fit():
    with pytest.raises(ValueError, match=r"points must have shape \(n, 2\), got \(5, 3\)"):
        circles.fit_robust(np.zeros((5, 3)))
    with pytest.raises(TypeError, match="points must be an array of real numbers, not str"):
        circles.fit_robust("points")
    with pytest.raises(TypeError):
        circles.fit_robust(GOOD, "msac")  # every option is keyword-only


# ---- The sampler's generator --------------------------------------------------------------


@pytest.fixture(scope="module")
def philox(probes):
    out = probes("circles_philox", sanitized=False)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def run(blocks):
        lines = "".join(" ".join(f"{v:x}" for v in block) + "\n" for block in blocks)
        done = subprocess.run([str(out)], input=lines, capture_output=True, text=True, timeout=60, env=env)
        assert done.returncode == 0, done.stderr
        return [[int(word, 16) for word in line.split()] for line in done.stdout.splitlines()]

    return run


def test_the_generator_matches_the_reference_and_numpy(philox):
    rng = np.random.default_rng(0)
    blocks = [[0] * 6, [2**64 - 1] * 6] + [[int(v) for v in rng.integers(0, 2**64, 6, dtype=np.uint64)] for _ in range(6)]
    got = philox(blocks)
    # The published known answer for a zero counter and key.
    assert got[0] == [0x16554D9ECA36314C, 0xDB20FE9D672D0FDC, 0xD7E772CEE186176B, 0x7E68B68AEC7BA23B]
    for block, words in zip(blocks[1:], got[1:]):
        assert block[0] != 0
        # NumPy's Philox adds one to the counter before each block it makes.
        counter = np.array([block[0] - 1, *block[1:4]], dtype=np.uint64)
        generator = np.random.Philox(counter=counter, key=np.array(block[4:], dtype=np.uint64))
        assert [int(v) for v in generator.random_raw(4)] == words


# fit_robust's native entry takes fit_robust(points, threshold=t) on float64
# (n, 2) arrays itself, with a key from the system's entropy, and hands every
# other call to the facade: replayed from its seed, the facade gives its fit.
@pytest.mark.parametrize(
    "points, threshold",
    [
        pytest.param(noisy_circle(100, 0.3)[0], 0.3, id="among outliers"),
        pytest.param(np.asfortranarray(noisy_circle(40, 0.1, arc_degrees=120.0)[0]), 0.3, id="fortran arc"),
        pytest.param(noisy_circle(100, 0.3)[0].tolist(), 0.3, id="list, through the facade"),
        pytest.param(noisy_circle(100, 0.3)[0], 1, id="int threshold, through the facade"),
    ],
)
def test_the_native_entry_replays_as_the_facade(points, threshold):
    from quirvel.circles import _robust

    native = circles.fit_robust(points, threshold=threshold)
    facade = _robust.fit_robust(points, threshold=threshold, seed=native.seed)
    assert type(native) is circles.CircleFit and native.to_dict() == facade.to_dict() and repr(native) == repr(facade)
    assert native.inliers.dtype == np.bool_ and not native.inliers.flags.writeable
    assert np.array_equal(native.inliers, facade.inliers) and native.n_trials == facade.n_trials > 0
    assert circles.fit_robust(points, threshold=threshold).seed != native.seed


# With seed=k as well, in either order, an exact int key is the entry's own;
# any other seed goes to the facade, which takes or refuses it.
@pytest.mark.parametrize(
    "keywords",
    [
        pytest.param({"threshold": 0.3, "seed": 7}, id="threshold, seed"),
        pytest.param({"seed": 2**64 - 1, "threshold": 0.3}, id="seed, threshold, largest key"),
        pytest.param({"threshold": 0.3, "seed": np.uint64(7)}, id="numpy seed, through the facade"),
        pytest.param({"threshold": 0.3, "seed": np.random.default_rng(3)}, id="generator, through the facade"),
    ],
)
def test_the_native_entry_takes_a_seed_as_the_facade_does(keywords):
    from quirvel.circles import _robust

    points = noisy_circle(100, 0.3)[0]
    native = circles.fit_robust(points, **keywords)
    if isinstance(keywords["seed"], np.random.Generator):
        keywords["seed"] = np.random.default_rng(3)
    facade = _robust.fit_robust(points, **keywords)
    assert native.to_dict() == facade.to_dict() and native.seed == facade.seed
    assert np.array_equal(native.inliers, facade.inliers) and not native.inliers.flags.writeable


@pytest.mark.parametrize("seed, error", [(-1, ValueError), (2**64, ValueError), (True, TypeError), (1.0, TypeError)])
def test_the_native_entry_refuses_a_seed_as_the_facade_does(seed, error):
    from quirvel.circles import _robust

    points = noisy_circle(40, 0.0)[0]
    with pytest.raises(error) as native:
        circles.fit_robust(points, threshold=0.5, seed=seed)
    with pytest.raises(error) as facade:
        _robust.fit_robust(points, threshold=0.5, seed=seed)
    assert str(native.value) == str(facade.value)


@pytest.mark.parametrize(
    "points, error",
    [
        (np.zeros((6, 2)), DegenerateError),
        (np.array([[0.0, 0.0], [1.0, np.nan], [2.0, 1.0], [3.0, 0.0]]), ValueError),
    ],
)
def test_the_native_entry_raises_what_the_facade_raises(points, error):
    from quirvel.circles import _robust

    with pytest.raises(error) as native:
        circles.fit_robust(points, threshold=0.5)
    with pytest.raises(error) as facade:
        _robust.fit_robust(points, threshold=0.5)
    assert str(native.value) == str(facade.value)


# ---- Thresholds found from the data -----------------------------------------


def side_by_side(k, junk=0, seed=0):
    """k circles of radius 5 and 40 points each, centres 20 apart along x
    (noise 0.01), then `junk` points spread over the box about them."""
    t = np.linspace(0, 2 * np.pi, 40, endpoint=False)
    xy = np.concatenate([np.c_[c + 5 * np.cos(t), 5 * np.sin(t)] for c in (0.0, 20.0, 40.0)[:k]])
    rng = np.random.default_rng(seed)
    xy += rng.normal(0, 0.01, xy.shape)
    return np.concatenate([xy, rng.uniform([-10, -10], [20 * k, 10], (junk, 2))])


def assert_vouched_for(r, xy):
    """An OK result with a found threshold: its inliers lie within the
    threshold of its circle, and their rms below it."""
    assert r.status is Status.OK and 0 < r.rms <= r.threshold
    assert (np.abs(r.residuals(xy))[r.inliers] <= r.threshold * (1 + 1e-12)).all()
    assert r.n_points == r.inliers.sum()


@pytest.mark.parametrize("estimator", ["msac", "ransac"])
@pytest.mark.parametrize("k, junk", [(2, 0), (3, 0), (2, 30), (3, 30)])
def test_several_circles_give_the_best_supported_one(k, junk, estimator):
    for seed in range(4):
        xy = side_by_side(k, junk, seed)
        r = circles.fit_robust(xy, estimator=estimator, seed=seed)
        assert_vouched_for(r, xy)
        which = int(np.argmin(np.abs(r.center[0] - np.array([0.0, 20.0, 40.0])[:k])))
        np.testing.assert_allclose(r.params, [20.0 * which, 0.0, 5.0], atol=0.02)
        on = r.inliers[: 40 * k].reshape(k, 40).sum(axis=1)
        assert 38 <= on[which] <= 40 and on.sum() == on[which]
        # A stray point may lie within the band by chance, hardly more.
        assert r.inliers[40 * k :].sum() <= 1
        assert 0.015 < r.threshold < 0.05  # about 3 sigma


def test_the_three_circles_of_a_first_try():
    r = circles.fit_robust(side_by_side(3), seed=0)
    assert r.status is Status.OK and abs(r.radius - 5.0) < 0.01 and 38 <= r.n_points <= 40


@pytest.mark.parametrize(
    "points",
    [
        np.random.default_rng(0).uniform(0, 10, (200, 2)),  # spread over an area
        np.random.default_rng(1).normal(0, 1, (5000, 2)),  # a blob
        side_by_side(3)[::3] * [1.0, 1.0] + np.random.default_rng(2).normal(0, 2.0, (40, 2)),  # noise beyond the shapes
    ],
    ids=["uniform", "blob", "blurred"],
)
def test_points_with_no_circle_have_no_consensus(points):
    for estimator in ("msac", "ransac", "lmeds"):
        r = circles.fit_robust(points, estimator=estimator, seed=3, on_degenerate="nan")
        assert r.status is Status.NO_CONSENSUS and np.isnan(r.threshold) and not r.inliers.any()


def test_least_median_of_squares_breaks_down_on_several_circles_without_a_false_circle():
    for k in (2, 3):
        r = circles.fit_robust(side_by_side(k), estimator="lmeds", seed=1, on_degenerate="nan")
        assert r.status is Status.NO_CONSENSUS or abs(r.radius - 5.0) < 0.02


@pytest.mark.parametrize("n", [6, 8, 12, 20])
def test_clean_small_sets_keep_their_points(n):
    rng = np.random.default_rng(n)
    dropped = []
    for seed in range(300):
        t = rng.uniform(0, 2 * np.pi, n)
        xy = np.c_[10 * np.cos(t), 10 * np.sin(t)] + rng.normal(0, 0.05, (n, 2))
        r = circles.fit_robust(xy, seed=seed)
        assert_vouched_for(r, xy)
        dropped.append(1.0 - r.inliers.mean())
    assert np.mean(dropped) <= 0.01


@pytest.mark.parametrize("n", [100, 2000, 100_000])
def test_clean_data_finds_three_sigma_at_any_density(n):
    """The noise is a tenth of the points' spacing at n = 100 and six times it
    at 100,000, where neighbourhoods are blobs until sparser shares are taken."""
    rng = np.random.default_rng(n)
    t = rng.uniform(0, 2 * np.pi, n)
    xy = np.c_[10 * np.cos(t), 10 * np.sin(t)] + rng.normal(0, 0.05, (n, 2))
    r = circles.fit_robust(xy, seed=1)
    assert_vouched_for(r, xy)
    assert 0.12 < r.threshold < 0.18 and r.inliers.mean() > 0.99


def test_threshold_field_says_what_was_used():
    xy, _ = noisy_circle(200, 0.2, seed=3)
    given = circles.fit_robust(xy, threshold=0.15, seed=1)
    assert given.threshold == 0.15 and given.to_dict()["threshold"] == 0.15
    found = circles.fit_robust(xy, seed=1)
    assert 0.1 < found.threshold < 0.2 and found.to_dict()["threshold"] == found.threshold
    assert math.isnan(circles.fit(xy).threshold) and math.isnan(circles.fit(xy).to_dict()["threshold"])
    import pickle

    assert pickle.loads(pickle.dumps(found)).threshold == found.threshold
    # Far from the unit scale the threshold scales with the points.
    assert circles.fit_robust(xy * 2.0**300, seed=1).threshold == found.threshold * 2.0**300


def test_batches_find_each_groups_threshold():
    groups = [side_by_side(3, 0, 0), np.random.default_rng(0).uniform(0, 10, (200, 2)), noisy_circle(5, 0.0)[0]]
    xy = np.concatenate(groups)
    offsets = np.cumsum([0] + [len(g) for g in groups])
    fits = circles.fit_many(xy, offsets, robust="msac", seed=5)
    assert fits.status.tolist() == [Status.OK, Status.NO_CONSENSUS, Status.OK]
    assert 0.015 < fits.threshold[0] < 0.05 and np.isnan(fits.threshold[1:]).all()
    # Group 0 samples with stream 0, as a single fit does.
    single = circles.fit_robust(groups[0], seed=5)
    assert fits[0].params.tobytes() == single.params.tobytes() and fits[0].threshold == single.threshold
    assert np.array_equal(fits.inliers[: offsets[1]], single.inliers)
    block = circles.fit_block(np.stack([groups[0][:100], groups[0][20:120]]), ("r", "status"), robust="ransac")
    assert np.allclose(block, [[5.0, 0.0], [5.0, 0.0]], atol=0.02)
    assert np.isnan(circles.fit_many(xy, offsets).threshold).all()
    given = circles.fit_many(xy, offsets, robust="msac", threshold=0.1, seed=5)
    assert given.threshold.tolist() == [0.1, 0.1, 0.1]


def test_one_edge_among_many_on_a_pixel_grid():
    """Sixteen rings of pixels, as an edge detector leaves them: a sample of
    three points from all of them seldom lies on one ring."""
    rng = np.random.default_rng(0)
    centres = [(60.0 * i + rng.uniform(-5, 5), 60.0 * j + rng.uniform(-5, 5)) for i in range(4) for j in range(4)]
    radii = rng.uniform(12, 25, 16)
    rings = []
    for (cx, cy), r in zip(centres, radii):
        t = np.linspace(0, 2 * np.pi, int(2 * np.pi * r * 1.3), endpoint=False)
        rings.append(np.unique(np.round(np.c_[cx + r * np.cos(t), cy + r * np.sin(t)]), axis=0))
    xy = np.concatenate(rings)
    for seed in range(3):
        r = circles.fit_robust(xy, seed=seed)
        assert_vouched_for(r, xy)
        which = int(np.argmin([np.hypot(*(r.center - c)) for c in centres]))
        assert abs(r.radius - radii[which]) < 0.5 and np.hypot(*(r.center - centres[which])) < 0.5
        assert r.n_points >= 0.95 * len(rings[which]) and 0.3 < r.threshold < 2.0
