"""circles.find: every circle in a point set, none in clutter, each point in at most one."""

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quirvel import circles


def ring(rng, cx, cy, r, n, noise=0.005, start=0.0, span=2 * np.pi):
    t = start + rng.uniform(0.0, span, n)
    return np.column_stack((cx + r * np.cos(t), cy + r * np.sin(t))) + rng.normal(0.0, noise * r, (n, 2))


def scene(rng, truth, counts, clutter=0):
    parts = [ring(rng, *c, n) for c, n in zip(truth, counts)]
    points = np.concatenate(parts)
    if clutter:
        low, high = points.min(axis=0), points.max(axis=0)
        points = np.concatenate((points, rng.uniform(low, high, (clutter, 2))))
    labels = np.concatenate([np.full(n, i) for i, n in enumerate(counts)] + [np.full(clutter, -1)])
    order = rng.permutation(points.shape[0])
    return points[order], labels[order]


def matches(found, truth, tol=0.05):
    """For each true circle, whether one found circle lies within tol R of it."""
    params = found.params
    out = []
    for cx, cy, r in truth:
        d = np.hypot(params[:, 0] - cx, params[:, 1] - cy)
        out.append(bool(np.any((d <= tol * r) & (np.abs(params[:, 2] - r) <= tol * r))))
    return out


SCENES = {
    # The newcomer's case: three circles of 40 points, where one consensus
    # fit returns a circle through all of them.
    "three apart": ([(0, 0, 10), (40, 5, 10), (15, 40, 10)], [40, 40, 40], 0),
    "radii a decade apart, clutter": ([(0, 0, 5), (60, 0, 50), (-40, 60, 20)], [40, 150, 80], 60),
    "nested": ([(0, 0, 20), (0, 0, 30), (2, 1, 45)], [80, 100, 120], 30),
    "touching": ([(0, 0, 10), (20, 0, 10), (10, 17.3205, 10)], [60, 60, 60], 20),
    "intersecting": ([(0, 0, 20), (15, 5, 18), (5, 20, 12)], [100, 90, 60], 40),
    "one": ([(3, -1, 7)], [50], 0),
}


@pytest.mark.parametrize("name", SCENES)
def test_finds_every_circle_once(name):
    truth, counts, clutter = SCENES[name]
    rng = np.random.default_rng(7)
    points, labels = scene(rng, truth, counts, clutter)
    found = circles.find(points, seed=3)
    assert len(found) == len(truth)
    assert all(matches(found, truth, 0.02))
    # Most points first; each point in at most one circle, its inliers the rows assigned to it.
    assert np.all(np.diff(found.n_points) <= 0)
    assert found.assignment.shape == (points.shape[0],)
    assert found.inliers.shape == (len(found), points.shape[0])
    assert np.all(found.inliers.sum(axis=0) <= 1)
    for i, one in enumerate(found):
        np.testing.assert_array_equal(one.inliers, found.assignment == i)
        assert one.n_points == np.count_nonzero(one.inliers)
        assert np.all(np.isfinite(one.stderr)) and 0.0 < one.arc.fraction < 1.0
        assert one.method.startswith("find+hyper")
        # Most of a circle's points are its own, and few of any other's.
        owner = np.bincount(labels[one.inliers] + 1, minlength=len(truth) + 1)
        assert owner.max() >= 0.9 * one.n_points


def test_three_circles_the_robust_fit_cannot_split():
    """Where one consensus fit sees one circle, find sees all three."""
    truth, counts, _ = SCENES["three apart"]
    points, _ = scene(np.random.default_rng(1), truth, counts)
    found = circles.find(points, seed=0)
    assert sorted(np.round(found.params[:, 2]).tolist()) == [10.0, 10.0, 10.0]


@pytest.mark.parametrize("seed", range(6))
def test_uniform_clutter_has_no_circle(seed):
    rng = np.random.default_rng(seed)
    points = rng.uniform(0.0, 100.0, (1000, 2))
    found = circles.find(points, seed=seed)
    assert len(found) == 0
    assert found.params.shape == (0, 3) and found.inliers.shape == (0, 1000)
    np.testing.assert_array_equal(found.assignment, -1)
    assert list(found) == []


def test_small_noisy_circle_among_clutter_is_kept_and_clutter_is_not():
    """A 20-point circle stands out of its neighbourhood's clutter; a fixed
    count of 20 would also take runs of clutter."""
    rng = np.random.default_rng(4)
    points = np.concatenate((ring(rng, 50, 50, 6, 20), rng.uniform(0.0, 100.0, (300, 2))))
    found = circles.find(points, seed=1)
    assert len(found) == 1 and matches(found, [(50, 50, 6)]) == [True]


def test_seed_replays_bit_for_bit():
    truth, counts, clutter = SCENES["intersecting"]
    points, _ = scene(np.random.default_rng(2), truth, counts, clutter)
    first = circles.find(points)
    again = circles.find(points, seed=first.seed)
    assert first.params.tobytes() == again.params.tobytes()
    np.testing.assert_array_equal(first.assignment, again.assignment)
    assert first.n_trials[0] == again.n_trials[0] > 0
    generator = circles.find(points, seed=np.random.default_rng(5))
    assert 0 <= generator.seed < 2**63


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(max_circles=2), 2),
        (dict(radius_range=(15.0, 19.0)), 1),
        (dict(min_points=70), 2),
        (dict(min_arc=0.9), 2),
        (dict(threshold=0.3), 3),
    ],
)
def test_bounds(kwargs, expected):
    rng = np.random.default_rng(8)
    truth = [(0, 0, 20), (50, 0, 17), (0, 50, 12)]
    parts = [ring(rng, 0, 0, 20, 100), ring(rng, 50, 0, 17, 90), ring(rng, 0, 50, 12, 60, span=np.pi)]
    found = circles.find(np.concatenate(parts), seed=2, **kwargs)
    assert len(found) == expected
    assert all(matches(found, truth[:expected] if "radius_range" not in kwargs else truth[1:2]))


def test_refine_and_weights():
    rng = np.random.default_rng(9)
    points = np.concatenate((ring(rng, 0, 0, 10, 80), ring(rng, 30, 0, 8, 60)))
    weights = np.ones(points.shape[0])
    weights[:5] = 0.0
    found = circles.find(points, seed=4, weights=weights, refine=None)
    assert len(found) == 2 and found.method == "find"
    assert np.all(found.assignment[:5] == -1)
    assert np.all(np.isnan(found.stderr))
    hyper = circles.find(points, seed=4, refine="hyper")
    assert hyper.method == "find+hyper" and hyper[0].method == "find+hyper"


def test_nan_policies():
    rng = np.random.default_rng(10)
    points = ring(rng, 0, 0, 10, 60)
    points[7] = np.nan
    with pytest.raises(ValueError, match="NaN or infinity at row 7"):
        circles.find(points)
    omitted = circles.find(points, nan_policy="omit", seed=1)
    assert len(omitted) == 1 and omitted.assignment[7] == -1 and omitted.inliers.shape == (1, 60)
    propagated = circles.find(points, nan_policy="propagate")
    assert len(propagated) == 0 and np.all(propagated.assignment == -1)


@pytest.mark.parametrize("weighted", [False, True])
def test_omitting_rows_is_the_search_of_the_others_alone(weighted):
    """Bit for bit, with the rows left out in no circle and no circle's points."""
    rng = np.random.default_rng(11)
    points, _ = scene(rng, [(0, 0, 10), (30, 5, 6)], [80, 60], clutter=20)
    bad = [3, 50, 51, 159]
    points[bad] = [[np.nan, 1.0], [np.inf, 0.0], [2.0, -np.inf], [np.nan, np.nan]]
    keep = np.isfinite(points).all(axis=1)
    weights = rng.uniform(0.5, 2.0, len(points)) if weighted else None
    omitted = circles.find(points, weights=weights, nan_policy="omit", seed=2)
    alone = circles.find(points[keep], weights=None if weights is None else weights[keep], seed=2)
    assert len(omitted) == 2
    for name in ("params", "stderr", "threshold", "n_points", "n_trials", "rms", "status"):
        assert getattr(omitted, name).tobytes() == getattr(alone, name).tobytes(), name
    assert [c.arc for c in omitted] == [c.arc for c in alone]
    np.testing.assert_array_equal(omitted.assignment[keep], alone.assignment)
    assert np.all(omitted.assignment[bad] == -1)
    np.testing.assert_array_equal(omitted.inliers[:, keep], alone.inliers)
    assert omitted.inliers.shape == (2, len(points)) and not omitted.inliers[:, bad].any()


@pytest.mark.parametrize(
    "points",
    [np.zeros((0, 2)), np.zeros((2, 2)), np.ones((50, 2)), np.column_stack((np.arange(50.0), np.arange(50.0)))],
    ids=["empty", "two", "coincident", "collinear"],
)
def test_degenerate_points_have_no_circle(points):
    found = circles.find(points, seed=0)
    assert len(found) == 0 and found.assignment.shape == (points.shape[0],)


def test_far_from_the_origin_and_tiny_scales():
    rng = np.random.default_rng(11)
    base = np.concatenate((ring(rng, 0, 0, 10, 80), ring(rng, 30, 0, 8, 60)))
    near = circles.find(base, seed=6)
    for scale in (2.0**-300, 2.0**300):
        far = circles.find(base * scale, seed=6)
        np.testing.assert_array_equal(far.params, near.params * scale)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(threshold=-1.0), ValueError, "threshold must be"),
        (dict(min_points=2), ValueError, "min_points"),
        (dict(max_circles=0), ValueError, "max_circles"),
        (dict(max_trials=0), ValueError, "max_trials"),
        (dict(min_arc=1.5), ValueError, "min_arc must be None or a share of the turn in \\[0, 1\\], got 1.5"),
        (dict(min_arc="half"), TypeError, "min_arc must be"),
        (dict(radius_range=(5, 1)), ValueError, "radius_range"),
        (dict(refine="best"), ValueError, "refine must be one of"),
        (dict(nan_policy="skip"), ValueError, "nan_policy"),
        (dict(weights=np.ones(3)), ValueError, "weights"),
    ],
)
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        circles.find(np.zeros((10, 2)), **kwargs)


def test_bad_points():
    with pytest.raises(ValueError):
        circles.find(np.zeros((10, 3)))
    with pytest.raises(TypeError):
        circles.find(np.zeros((10, 2), complex))


def test_result_pickles_and_selects():
    truth, counts, clutter = SCENES["three apart"]
    found = circles.find(scene(np.random.default_rng(3), truth, counts, clutter)[0], seed=5)
    back = pickle.loads(pickle.dumps(found))
    assert type(back) is circles.FoundCircles
    np.testing.assert_array_equal(back.params, found.params)
    np.testing.assert_array_equal(back.assignment, found.assignment)
    assert back[1].arc == found[1].arc
    two = found[:2]
    assert type(two) is circles.CircleFits and len(two) == 2
    assert found.to_dict()["arc_fraction"].shape == (3,)
    with pytest.raises(AttributeError):
        found.assignment = None


def test_ctrl_c_stops_a_long_search():
    """A search through hundreds of circles stops at Ctrl-C and the process fits again."""
    child = textwrap.dedent(
        """
        import os, signal, threading, time
        import numpy as np
        from quirvel import circles

        signal.signal(signal.SIGINT, signal.default_int_handler)
        rng = np.random.default_rng(0)
        centers = rng.uniform(0.0, 3000.0, (600, 2))
        t = rng.uniform(0.0, 2 * np.pi, (600, 400))
        points = (centers[:, None, :] + 10.0 * np.stack((np.cos(t), np.sin(t)), axis=-1)).reshape(-1, 2)
        sent = []
        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.3, interrupt).start()
        try:
            circles.find(points, seed=1)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent[0])
        print(len(circles.find(points[:400], seed=1)))
        """
    )
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcome, again = done.stdout.splitlines()
    assert outcome.startswith("interrupted") and float(outcome.split()[1]) < 2.0
    assert again == "1"
