"""quirvel.circles.fit_many_3d: one circle in space per group, as fit_3d fits each."""

import pickle

import numpy as np
import pytest

from quirvel import circles
from test_fit3d import circle3


def batch_3d(seed, k=40):
    rng = np.random.default_rng(seed)
    groups = []
    for _ in range(k):
        arc = circle3(rng.uniform(-50, 50, 3), rng.normal(size=3), rng.uniform(2, 20),
                      rng.uniform(0, 4, int(rng.integers(3, 40))))
        groups.append(arc + rng.normal(0, 0.01, arc.shape))
    groups[3] = np.ones((5, 3))                      # coincident
    groups[4] = np.outer(np.arange(6.0), [1, 1, 0])  # collinear
    groups[6] = groups[6][:2]                        # too few
    groups[9] = groups[9].copy()
    groups[9][1, 2] = np.nan                         # non-finite
    return groups


FIELDS_3D = ("center", "normal", "basis", "radius", "rms", "plane_rms", "center_stderr", "radius_stderr",
             "normal_stderr", "n_points", "n_iter", "status")


@pytest.mark.parametrize(
    "options",
    [{}, {"method": "hyper"}, {"refine_3d": True}, {"radius": 6.0}, {"loss": "tukey"},
     {"robust": "msac", "threshold": 0.05, "seed": 3}, {"robust": "lmeds", "seed": 3, "refine_3d": True}],
    ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()) or "geometric",
)
@pytest.mark.parametrize("nan_policy", ["propagate", "omit"])
def test_fit_many_3d_matches_fit_3d_per_group(options, nan_policy):
    groups = batch_3d(1)
    fits = circles.fit_many_3d(groups, nan_policy=nan_policy, threads=1, **options)
    assert len(fits) == len(groups) and fits.labels is None
    rows = np.concatenate(([0], np.cumsum([len(g) for g in groups])))
    for i, group in enumerate(groups):
        # Group i samples with stream i: compare robust groups by the first only.
        if "robust" in options and i > 0:
            break
        one = circles.fit_3d(group, nan_policy=nan_policy, on_degenerate="nan", **options)
        assert int(fits.status[i]) == one.status, i
        for name in ("center", "normal", "center_stderr"):
            assert getattr(fits, name)[i].tobytes() == getattr(one, name).tobytes(), (i, name)
        assert fits.radius[i].tobytes() == np.float64(one.radius).tobytes() and fits.n_points[i] == one.n_points
        assert fits.rms[i].tobytes() == np.float64(one.rms).tobytes()
        if one.status <= circles.Status.MAX_ITER:
            assert fits.method_of(i) == one.method
        if one.inliers is not None:
            assert np.array_equal(fits.inliers[rows[i] : rows[i + 1]], one.inliers)
    expected = {3: "COINCIDENT", 4: "COLLINEAR", 6: "TOO_FEW_POINTS", 9: "NONFINITE"}
    if nan_policy == "omit":
        expected.pop(9)
    for i, name in expected.items():
        assert circles.Status(fits.status[i]).name == name
        assert np.isnan(fits.center[i]).all()
    many = circles.fit_many_3d(np.concatenate(groups), rows, nan_policy=nan_policy, threads=3, **options)
    for name in FIELDS_3D:
        assert getattr(many, name).tobytes() == getattr(fits, name).tobytes(), name


def test_fit_many_3d_layouts_agree():
    rng = np.random.default_rng(4)
    stacked = np.stack([circle3(rng.uniform(-9, 9, 3), rng.normal(size=3), 3.0, np.linspace(0, 2, 12))
                        + rng.normal(0, 0.01, (12, 3)) for _ in range(9)])
    by_stack = circles.fit_many_3d(stacked, robust="msac", threshold=0.05, seed=2)
    labels = np.repeat(np.arange(9) * 5, 12)
    # Rows of the groups interleaved, each group's in its own order.
    mix = np.argsort(np.sort(rng.uniform(size=(9, 12)), axis=1).reshape(-1), kind="stable")
    by_label = circles.fit_many_3d(stacked.reshape(-1, 3)[mix], labels=labels[mix], robust="msac", threshold=0.05,
                                   seed=2)
    assert np.array_equal(by_label.labels, np.arange(9) * 5)
    # Rows in any order: each group's are gathered in their input order.
    for name in FIELDS_3D:
        assert getattr(by_label, name).tobytes() == getattr(by_stack, name).tobytes(), name
    assert by_stack.inliers.shape == (9, 12) and by_label.inliers.shape == (9 * 12,)
    assert np.array_equal(by_label.inliers, by_stack.inliers.reshape(-1)[mix])
    on = by_stack.points(5)
    assert on.shape == (9, 5, 3)
    np.testing.assert_allclose(np.linalg.norm(on - by_stack.center[:, None], axis=2),
                               np.repeat(by_stack.radius[:, None], 5, 1), rtol=1e-12)
    columns = by_label.to_dict()
    assert list(columns)[:4] == ["label", "cx", "cy", "cz"] and columns["status"].dtype == np.uint8
    assert columns["status_name"].tolist() == [circles.Status(s).name for s in by_label.status]
    again = pickle.loads(pickle.dumps(by_label))
    assert again.center.tobytes() == by_label.center.tobytes() and again.method == "msac+geometric"
    assert "9 circles" in repr(again) and again.threshold.tolist() == [0.05] * 9


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: circles.fit_many_3d(np.zeros((4, 3)), [0, 4], labels=[0, 0, 0, 0]), TypeError,
         "give offsets or labels, not both"),
        (lambda: circles.fit_many_3d(np.zeros((4, 2)), [0, 4]), ValueError, r"points must have shape \(n, 3\)"),
        (lambda: circles.fit_many_3d(np.zeros((2, 4, 2))), ValueError, r"\(n, 3\) or \(k, m, 3\)"),
        (lambda: circles.fit_many_3d(np.zeros((4, 3))), ValueError, "fit_many_3d needs offsets="),
        (lambda: circles.fit_many_3d([np.zeros((3, 3)), np.zeros((2, 2))]), ValueError,
         r"points\[1\] must have shape \(n, 3\)"),
        (lambda: circles.fit_many_3d(np.full((4, 3), np.nan), [0, 4], nan_policy="raise"), ValueError,
         "NaN or infinity at row 0"),
        (lambda: circles.fit_many_3d(np.zeros((4, 3)), [0, 4], loss="huber", refine_3d=True), ValueError,
         "refine_3d=True needs loss='linear'"),
        (lambda: circles.fit_many_3d(np.zeros((4, 3)), [0, 4], threshold=1.0), ValueError, "threshold= needs"),
    ],
)
def test_fit_many_3d_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()
