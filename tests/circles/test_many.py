"""quirvel.circles.fit_many and its CircleFits (the frame entries are in test_frame.py)."""

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from quirvel import circles

# pandas, pyarrow and Dask allocate on their own; the sanitizer run is for our core.
no_frames_under_sanitizers = pytest.mark.skipif(
    os.environ.get("QUIRVEL_SANITIZED") == "1", reason="pandas and Dask are not run under the sanitizers"
)

FIELDS = ("center", "radius", "rms", "sigma", "stderr", "cov", "n_points", "n_iter", "converged", "status")


def circle_points(rng, m, noise=0.01, arc=2 * np.pi):
    cx, cy = rng.uniform(-100, 100, 2)
    r = rng.uniform(5, 50)
    t = rng.uniform(0, arc, m)
    xy = np.column_stack((cx + r * np.cos(t), cy + r * np.sin(t)))
    return xy + rng.normal(0, noise * r, xy.shape)


def ragged(rng, k, low=3, high=40):
    groups = [circle_points(rng, int(m)) for m in rng.integers(low, high, k)]
    offsets = np.concatenate(([0], np.cumsum([len(g) for g in groups])))
    return np.concatenate(groups), offsets


def same_bits(a, b):
    """Every per-group array of two batches is the same to the last bit."""
    for name in FIELDS:
        x, y = getattr(a, name), getattr(b, name)
        if x is None or y is None:
            assert x is y, name
        else:
            assert x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes(), name


def interleaved(rng, offsets):
    """A row order that mixes the groups but keeps each group's rows in order."""
    n = int(offsets[-1])
    times = rng.uniform(size=n)
    for g in range(len(offsets) - 1):
        times[offsets[g] : offsets[g + 1]].sort()
    return np.argsort(times, kind="stable")


@pytest.fixture(scope="module")
def batch():
    rng = np.random.default_rng(14)
    return ragged(rng, 300)


@pytest.mark.parametrize(
    "options",
    [{}, {"method": "hyper"}, {"method": "kasa"}, {"loss": "huber"}, {"radius": 20.0}, {"with_weights": True}],
    ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()) or "geometric",
)
def test_offsets_and_labels_agree_with_one_fit_per_group(batch, options):
    points, offsets = batch
    options = dict(options)
    if options.pop("with_weights", False):
        options["weights"] = np.random.default_rng(1).uniform(0.5, 2.0, len(points))
    fits = circles.fit_many(points, offsets, return_cov=True, **options)
    assert len(fits) == len(offsets) - 1 and fits.labels is None
    for i in range(0, len(fits), 7):
        rows = slice(offsets[i], offsets[i + 1])
        weights = options.get("weights")
        group_options = dict(options, weights=None if weights is None else weights[rows])
        one = circles.fit(points[rows], **group_options)
        got = fits[i]
        assert got.params.tobytes() == one.params.tobytes()
        assert got.stderr.tobytes() == one.stderr.tobytes()
        assert got.cov.tobytes() == one.cov.tobytes()
        assert (got.rms, got.sigma, got.n_points, got.n_iter, got.status) == (
            one.rms, one.sigma, one.n_points, one.n_iter, one.status)

    # The same groups under labels, rows mixed: ascending labels, same bits.
    rng = np.random.default_rng(2)
    order = interleaved(rng, offsets)
    group_of_row = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    for scale in (1, 2**40):  # a counting sort by value, and a radix sort
        names = (group_of_row * -7 + 5) * scale
        moved = dict(options)
        if "weights" in options:
            moved["weights"] = options["weights"][order]
        by_label = circles.fit_many(points[order], labels=names[order], return_cov=True, **moved)
        assert np.array_equal(by_label.labels, np.sort(np.unique(names)))
        reverse = slice(None, None, -1)  # label -7g + 5 falls as g rises
        for name in FIELDS:
            assert getattr(by_label, name).tobytes() == getattr(fits, name)[reverse].tobytes(), name


def unaligned(array):
    """A copy of array one byte off its dtype's alignment, as buffers received
    over a network can be."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    out = raw[1:].view(array.dtype).reshape(array.shape)
    out[...] = array
    assert not out.flags.aligned
    return out


def test_unaligned_labels_and_weights(batch):
    points, offsets = batch
    labels = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    weights = np.linspace(0.5, 2, len(points))
    expect = circles.fit_many(points, offsets, weights=weights)
    got = circles.fit_many(unaligned(points), labels=unaligned(labels), weights=unaligned(weights))
    assert got.params.tobytes() == expect.params.tobytes()


def test_equal_groups_as_a_3d_array(batch):
    rng = np.random.default_rng(3)
    cube = np.stack([circle_points(rng, 25) for _ in range(200)])
    weights = rng.uniform(0.5, 2, cube.shape[:2])
    fits = circles.fit_many(cube, weights=weights, method="pratt")
    flat = circles.fit_many(cube.reshape(-1, 2), np.arange(0, 201 * 25, 25), weights=weights.ravel(),
                            method="pratt")
    same_bits(fits, flat)
    block = circles.fit_block(cube, fields=("cx", "cy", "r", "status"), weights=weights, method="pratt")
    assert block.shape == (200, 4) and block.dtype == np.float64
    assert np.array_equal(block[:, :3], fits.params) and np.array_equal(block[:, 3], fits.status)
    assert circles.fit_block(np.empty((0, 0, 0))).shape == (0, 3)


@pytest.mark.parametrize("robust", [None, "msac"])
def test_same_bits_for_any_thread_count_and_split(robust):
    rng = np.random.default_rng(4)
    points, offsets = ragged(rng, 3000, 10, 60)  # enough points for several threads
    options = {"robust": robust, "seed": 99, "max_trials": 50} if robust else {}
    one = circles.fit_many(points, offsets, threads=1, return_cov=True, **options)
    for threads in (2, 5):
        same_bits(one, circles.fit_many(points, offsets, threads=threads, return_cov=True, **options))
    cut = 1234
    head = circles.fit_many(points[: offsets[cut]], offsets[: cut + 1], threads=2, return_cov=True, **options)
    assert head.params.tobytes() == one.params[:cut].tobytes()
    if robust:
        assert np.array_equal(one.inliers[: offsets[cut]], head.inliers)
        assert one.seed == 99


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("method", ["hyper", "geometric"])
def test_a_nonfinite_row_outranks_every_other_fault(bad, method):
    # Each group would fail for another reason too (too few points, all
    # coincident), or fit well but for the bad row; under propagate the bad
    # row decides, and a Tukey fit marks no inliers there.
    rng = np.random.default_rng(8)
    good = circle_points(rng, 30)
    groups = [good[:2].copy(), np.full((6, 2), 3.5), good.copy(), good.copy()]
    for g in groups[:3]:
        g[1, 0] = bad
    points = np.concatenate(groups)
    offsets = np.concatenate(([0], np.cumsum([len(g) for g in groups])))
    fits = circles.fit_many(points, offsets, method=method, loss="tukey")
    S = circles.Status
    assert [S(s) for s in fits.status] == [S.NONFINITE] * 3 + [S.OK]
    assert not fits.inliers[: offsets[3]].any() and fits.inliers[offsets[3]:].any()


def test_bad_groups_get_a_status_and_never_raise():
    rng = np.random.default_rng(5)
    good = circle_points(rng, 20)
    with_nan = circle_points(rng, 20)
    with_nan[4, 1] = np.nan
    with_nan[9, 0] = np.inf
    groups = [
        good,
        np.empty((0, 2)),
        good[:2],
        np.full((6, 2), 3.5),
        np.column_stack((np.arange(8.0), 2 * np.arange(8.0) + 1)),
        with_nan,
        good[::-1],
    ]
    points = np.concatenate(groups)
    offsets = np.concatenate(([0], np.cumsum([len(g) for g in groups])))
    S = circles.Status
    fits = circles.fit_many(points, offsets)
    assert [S(s) for s in fits.status] == [
        S.OK, S.TOO_FEW_POINTS, S.TOO_FEW_POINTS, S.COINCIDENT, S.COLLINEAR, S.NONFINITE, S.OK]
    assert np.isnan(fits.params[1:6]).all() and np.isfinite(fits.params[[0, 6]]).all()
    assert fits.ok.tolist() == [True, False, False, False, False, False, True]

    omitted = circles.fit_many(points, offsets, nan_policy="omit")
    clean = circles.fit(np.delete(with_nan, [4, 9], axis=0))
    assert omitted[5].params.tobytes() == clean.params.tobytes() and omitted[5].n_points == 18
    with pytest.raises(ValueError, match=r"points has NaN or infinity at row 40; pass nan_policy=\"omit\""):
        circles.fit_many(points, offsets, nan_policy="raise")
    # Robust groups too, and under labels (the rows are gathered then; no
    # label names the empty group).
    labels = np.repeat(np.arange(len(groups)), np.diff(offsets))
    robust = circles.fit_many(points, labels=labels, robust="ransac", seed=1)
    assert robust.labels.tolist() == [0, 2, 3, 4, 5, 6]
    assert [S(s) for s in robust.status] == [
        S.OK, S.TOO_FEW_POINTS, S.COINCIDENT, S.COLLINEAR, S.NONFINITE, S.OK]
    assert not robust.inliers[offsets[5] : offsets[6]].any() and robust.inliers[: offsets[1]].mean() > 0.8


def test_robust_inliers_follow_the_input_rows():
    rng = np.random.default_rng(6)
    groups, junk = [], []
    for _ in range(40):
        xy = circle_points(rng, 60, noise=0.001)
        bad = rng.choice(60, 12, replace=False)
        xy[bad] = xy.mean(axis=0) + rng.uniform(-200, 200, (12, 2))
        groups.append(xy)
        junk.append(np.isin(np.arange(60), bad))
    points, outlier = np.concatenate(groups), np.concatenate(junk)
    labels = np.repeat(np.arange(40) * 3, 60)
    mix = rng.permutation(len(points))
    fits = circles.fit_many(points[mix], labels=labels[mix], robust="msac", threshold=0.5, seed=7,
                            max_trials=200)
    assert fits.ok.all() and fits.seed == 7 and (fits.n_trials > 0).all()
    assert np.array_equal(fits.inliers, ~outlier[mix])
    group = fits[5]
    assert group.n_trials == fits.n_trials[5] and group.seed == 7
    assert np.array_equal(group.inliers, ~outlier[mix][labels[mix] == 15])
    # Group 0 samples as a single fit does; every group with its own stream.
    first = labels[mix] == 0
    one = circles.fit_robust(points[mix][first], threshold=0.5, seed=7, max_trials=200)
    assert one.params.tobytes() == fits[0].params.tobytes() and one.n_trials == fits[0].n_trials
    assert np.array_equal(one.inliers, fits[0].inliers) and one.method == fits[0].method


def test_results_object():
    rng = np.random.default_rng(8)
    points, offsets = ragged(rng, 5)
    fits = circles.fit_many(points, offsets)
    assert fits.params.shape == (5, 3) and fits.cov is None and fits[-1].cov is None
    assert fits[4].radius == fits.radius[4] and fits[4].status is circles.Status.OK
    with pytest.raises(IndexError):
        fits[5]
    with pytest.raises(ValueError):
        fits.radius[0] = 1.0
    with pytest.raises(AttributeError):
        fits.radius = None
    again = pickle.loads(pickle.dumps(fits))
    assert again.params.tobytes() == fits.params.tobytes() and again[2].method == fits[2].method
    columns = fits.to_dict()
    assert list(columns)[:3] == ["cx", "cy", "r"] and columns["status"].dtype == np.uint8
    assert "5 circles" in repr(fits)


def test_status_names_in_to_dict():
    rng = np.random.default_rng(2)
    points = np.vstack((circle_points(rng, 10), [[0.0, 0.0], [1.0, 1.0]]))
    fits = circles.fit_many(points, [0, 10, 12])
    assert fits.to_dict()["status_name"].tolist() == ["OK", "TOO_FEW_POINTS"]
    assert [fits[i].to_dict()["status_name"] for i in range(2)] == ["OK", "TOO_FEW_POINTS"]
    assert "cov_r_r" not in fits.to_dict()
    with_cov = circles.fit_many(points, [0, 10, 12], return_cov=True)
    assert with_cov.to_dict()["cov_cx_cy"][0] == with_cov.cov[0, 0, 1]


def test_ctrl_c_stops_a_long_batch():
    """SIGINT reaches a batch busy on every thread, within a generous deadline
    (from the signal to the KeyboardInterrupt, on the one monotonic clock of
    both processes)."""
    script = textwrap.dedent(
        """
        import signal, time, numpy as np
        from quirvel import circles
        # SIGINT may come ignored from a suite started in the background.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        rng = np.random.default_rng(0)
        k, m = 20_000, 50
        t = rng.uniform(0, 6.3, (k, m))
        xy = np.stack((np.cos(t), np.sin(t)), axis=2) + rng.normal(0, 0.3, (k, m, 2))
        print("ready", flush=True)
        try:
            circles.fit_many(xy, robust="msac", threshold=1e-6, max_trials=20_000, confidence=0.999999,
                             threads=2)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        else:
            print("finished", flush=True)
        """
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=300)
    finally:
        child.kill()
    word, caught = out.split()
    assert word == "interrupted" and child.returncode == 0
    assert float(caught) - sent < 10.0


def one_group_frame(points):
    import pandas as pd

    return pd.DataFrame({"x": points[:, 0], "y": points[:, 1], "label": 0})


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: circles.fit_many(p), ValueError, "fit_many needs offsets=, labels= or points of shape"),
        (lambda p: circles.fit_many(p, [0, 4], labels=np.zeros(4, int)), TypeError,
         "give offsets or labels, not both"),
        (lambda p: circles.fit_many(p, [0, 2, 1, 4]), ValueError,
         r"offsets must start at 0, end at n = 4 and never decrease \(offsets\[2\] = 1 < offsets\[1\] = 2\)"),
        (lambda p: circles.fit_many(p, [1, 4]), ValueError, r"\(offsets\[0\] = 1\)"),
        (lambda p: circles.fit_many(p, [0, 3]), ValueError, r"end at n = 4 .*\(offsets\[1\] = 3\)"),
        (lambda p: circles.fit_many(p, [0.0, 4.0]), TypeError, "offsets must be integers, not float64"),
        (lambda p: circles.fit_many(p, labels=np.zeros(3, int)), ValueError,
         r"labels must have shape \(4,\), got \(3,\)"),
        (lambda p: circles.fit_many(p, labels=["a", "b", "a", "b"]), TypeError,
         r"labels must be integers.*pandas.factorize"),
        (lambda p: circles.fit_many(p, [0, 4], threads=0), ValueError,
         "threads must be None or an int >= 1, got 0"),
        (lambda p: circles.fit_many(p, [0, 4], threads=1.5), TypeError,
         "threads must be None or an int >= 1, not float"),
        (lambda p: circles.fit_many(p, [0, 4], robust="hough"), ValueError, "robust must be one of"),
        (lambda p: circles.fit_many(p, [0, 4], threshold=1.0), ValueError, "threshold= needs robust="),
        (lambda p: circles.fit_many(p, [0, 4], robust="msac", confidence=1.0), ValueError,
         r"confidence must be in \(0, 1\), got 1.0"),
        (lambda p: circles.fit_many(p, [0, 4], robust="msac", confidence=10**400), ValueError,
         r"confidence must be in \(0, 1\), got int beyond the float range"),
        (lambda p: circles.fit_many(p, [0, 4], radius=-(10**400)), ValueError, "radius must be positive and finite"),
        (lambda p: circles.fit_many([[10**400, 0.0], *p[1:].tolist()], [0, 4]), ValueError,
         r"points\[0, 0\] is int beyond it"),
        (lambda p: circles.fit_many(p.reshape(2, 2, 2), [0, 2]), ValueError, "are their own groups"),
        (lambda p: circles.fit_many(p.reshape(2, 2, 2), weights=np.ones(4)), ValueError,
         r"weights must have shape \(2, 2\)"),
        (lambda p: circles.fit_block(p.reshape(2, 2, 2), fields=("cx", "area")), ValueError,
         "fields must name some of"),
        (lambda p: circles.fit_many(p, [0, 4], tol=1e-17), ValueError,
         "tol must be a finite number >= 1e-16, got 1e-17"),
        (lambda p: circles.fit_block(p.reshape(1, 4, 2), tol=1e-300), ValueError,
         "tol must be a finite number >= 1e-16, got 1e-300"),
        pytest.param(lambda p: circles.fit_frame(one_group_frame(p), tol=5e-17), ValueError,
                     "tol must be a finite number >= 1e-16, got 5e-17", marks=no_frames_under_sanitizers),
    ],
)
def test_malformed_arguments(call, error, message):
    points = np.array([[0.0, 1.0], [1.0, 0.0], [0.0, -1.0], [-1.0, 0.0]])
    with pytest.raises(error, match=message):
        call(points)


def as_contours(points, offsets, form):
    """The groups as the contour-finding libraries give them."""
    parts = [points[offsets[g] : offsets[g + 1]] for g in range(len(offsets) - 1)]
    if form == "opencv":  # a tuple of (m, 1, 2) int32 arrays
        return tuple(np.round(p * 8).astype(np.int32)[:, None, :] for p in parts)
    if form == "skimage":  # a list of (m, 2) float arrays
        return [p.copy() for p in parts]
    return [p.tolist() for p in parts]


@pytest.mark.parametrize("form", ["opencv", "skimage", "lists"])
def test_contours_as_they_come_match_the_offsets_route(batch, form):
    points, offsets = batch
    contours = as_contours(points, offsets[:41], form)
    flat = np.concatenate([np.asarray(c, np.float64).reshape(-1, 2) for c in contours])
    weights = [np.full(len(c), 1.0 + g % 3) for g, c in enumerate(contours)]
    fits = circles.fit_many(contours, weights=weights, robust="msac", threshold=0.5, seed=3)
    same_bits(fits, circles.fit_many(flat, offsets[:41], weights=np.concatenate(weights), robust="msac",
                                     threshold=0.5, seed=3))
    assert fits.inliers.shape == (len(flat),) and fits[7].inliers.shape == (len(contours[7]),)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: circles.fit_many(c, [0, 3, 5]), ValueError, "a list of contours is its own groups"),
        (lambda c: circles.fit_many([c[0], "ab"]), TypeError, r"points\[1\] must be an array of real numbers, not str"),
        (lambda c: circles.fit_many([c[0], np.zeros((4, 3))]), ValueError, r"points\[1\] must have shape"),
        (lambda c: circles.fit_many([[0, 0], [1, 2, 3]], [0, 2]), ValueError,
         r"ragged sequence; for groups of different sizes pass a list of \(m, 2\) arrays .*offsets="),
    ],
)
def test_contour_errors(call, error, message):
    contours = [np.zeros((3, 1, 2), np.int32), np.ones((2, 2))]
    with pytest.raises(error, match=message):
        call(contours)


def test_an_empty_contour_is_a_group_with_too_few_points():
    fits = circles.fit_many([np.zeros((0, 2)), circle_points(np.random.default_rng(2), 9)])
    assert list(fits.status) == [circles.Status.TOO_FEW_POINTS, circles.Status.OK]


@pytest.fixture(scope="module", params=["offsets", "labels", "stacked"])
def robust_fits(request):
    """A robust batch (inliers per row) of 12 groups, one of them degenerate, in each of the three layouts."""
    rng = np.random.default_rng(21)
    groups = [circle_points(rng, 30) for _ in range(12)]
    groups[4][:] = groups[4][0]  # coincident: no circle
    points = np.concatenate(groups)
    options = dict(robust="msac", threshold=1.0, seed=5, max_trials=100)
    if request.param == "offsets":
        return circles.fit_many(points, np.arange(0, 361, 30), **options)
    if request.param == "labels":
        labels = np.repeat(np.arange(12)[::-1] * 2, 30)
        mix = rng.permutation(len(points))
        return circles.fit_many(points[mix], labels=labels[mix], **options)
    return circles.fit_many(points.reshape(12, 30, 2), **options)


@pytest.mark.parametrize(
    "key", [slice(2, 5), slice(None, None, -3), [7, 0, 7], np.array([-1, 4]), "mask", np.array([], np.int64)],
    ids=["slice", "reversed", "list", "negative", "mask", "empty"],
)
def test_subsets_hold_the_chosen_groups(robust_fits, key):
    fits = robust_fits
    if isinstance(key, str):
        key = fits.ok
    chosen = np.arange(len(fits))[key]
    part = fits[key]
    assert isinstance(part, circles.CircleFits) and len(part) == len(chosen)
    for got, i in zip(part, chosen):
        want = fits[int(i)]
        assert got.params.tobytes() == want.params.tobytes() and got.status is want.status
        assert got.method == want.method and got.n_trials == want.n_trials
        assert np.array_equal(got.threshold, want.threshold, equal_nan=True)
        assert np.array_equal(got.inliers, want.inliers)
    assert part.method == fits.method and part.params.tobytes() == fits.params[chosen].tobytes()
    again = pickle.loads(pickle.dumps(part))
    assert again.to_dict().keys() == part.to_dict().keys()
    assert [f.params.tobytes() for f in again] == [f.params.tobytes() for f in part]


@pytest.mark.parametrize(
    "key, error, message",
    [
        (12, IndexError, "group index 12 out of range for 12 groups"),
        ([0, 12], IndexError, "group index 12 out of range"),
        (np.ones(5, bool), IndexError, r"bool mask of CircleFits must have shape \(12,\)"),
        (np.array([[0]]), IndexError, "must be 1-D"),
        (np.array([0.5]), TypeError, "must be bools or integers, not float64"),
        ((0, 1), TypeError, "not tuple"),
        (1.0, TypeError, "not float"),
    ],
)
def test_bad_group_indices(robust_fits, key, error, message):
    with pytest.raises(error, match=message):
        robust_fits[key]


def test_iteration_gives_every_group_in_order(robust_fits):
    listed = list(robust_fits)
    assert len(listed) == len(robust_fits)
    assert [f.params.tobytes() for f in listed] == [robust_fits[i].params.tobytes() for i in range(len(listed))]


@pytest.mark.parametrize("n", [1, 3, 100])
def test_points_on_the_circles(robust_fits, n):
    on = robust_fits.points(n)
    assert on.shape == (len(robust_fits), n, 2)
    ok = robust_fits.ok
    assert np.isnan(on[~ok]).all() and (~ok).sum() == 1
    distance = np.hypot(*(on[ok] - robust_fits.center[ok][:, None, :]).transpose(2, 0, 1))
    np.testing.assert_allclose(distance, np.repeat(robust_fits.radius[ok][:, None], n, 1), rtol=1e-14)
    first = robust_fits[int(np.flatnonzero(ok)[0])]
    assert np.array_equal(first.points(n), on[np.flatnonzero(ok)[0]])
    # Evenly spaced, counter-clockwise from angle 0.
    angles = np.unwrap(np.arctan2(*(first.points(n) - first.center)[:, ::-1].T))
    np.testing.assert_allclose(angles, 2 * np.pi * np.arange(n) / n, atol=1e-12)
