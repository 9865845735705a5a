"""The passes behind quirvel.circles.fit: what they must keep whatever way they run."""

import numpy as np
import pytest

circles = pytest.importorskip("quirvel.circles")

CENTER = (3e3, -2e3)
RADIUS = 10.0


def reference_arc(xy, center, weights=None):
    """Start and covered share of the points of positive weight about center, from sorted true angles."""
    keep = np.ones(len(xy), bool) if weights is None else weights > 0
    t = np.sort(np.arctan2(xy[keep, 1] - center[1], xy[keep, 0] - center[0]))
    gaps = np.diff(np.concatenate([t, [t[0] + 2 * np.pi]]))
    widest = int(np.argmax(gaps))
    return t[(widest + 1) % len(t)], 1.0 - gaps[widest] / (2 * np.pi)


def points(angles, seed, sigma=0.01 * RADIUS):
    rng = np.random.default_rng(seed)
    xy = np.column_stack((CENTER[0] + RADIUS * np.cos(angles), CENTER[1] + RADIUS * np.sin(angles)))
    return xy + sigma * rng.standard_normal(xy.shape)


def shuffled_arc(n, degrees, seed):
    rng = np.random.default_rng(seed)
    return points(0.7 + np.radians(degrees) * rng.uniform(0.0, 1.0, n), seed)


def even_turn(n, seed):
    """A full turn of evenly spread points in no order, one left out, without noise: its gap is
    only twice the spacing, narrower than a coarse bucket, so the arc's buckets are split and the
    points read again."""
    rng = np.random.default_rng(seed)
    i = rng.permutation(np.arange(1, n))
    return points(2 * np.pi * (i + 0.2 * rng.uniform(-1.0, 1.0, len(i))) / n, seed, sigma=0.0)


CASES = [
    pytest.param(lambda: shuffled_arc(12, 200, 1), id="12-points"),
    pytest.param(lambda: shuffled_arc(1_000, 270, 2), id="1000-points"),
    pytest.param(lambda: shuffled_arc(100_003, 90, 3), id="coarse-buckets"),
    pytest.param(lambda: even_turn(120_000, 4), id="split-buckets"),
]


@pytest.mark.parametrize("make", CASES)
@pytest.mark.parametrize("method", ["geometric", "hyper", "kasa"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_the_fit_s_arc_is_the_widest_gap_between_the_true_angles(make, method, weighted):
    xy = make()
    weights = None
    if weighted:
        # Points of zero weight fill the widest gap: they must not close it.
        rng = np.random.default_rng(len(xy))
        weights = rng.uniform(0.5, 2.0, len(xy))
        start, _ = reference_arc(xy, CENTER)
        filler = points(start - rng.uniform(0.05, 0.2, 5), 9)
        xy = np.concatenate([xy, filler])
        weights = np.concatenate([weights, np.zeros(len(filler))])
    fit = circles.fit(xy, method, weights=weights)
    start, fraction = reference_arc(xy, fit.center, weights)
    assert fit.arc.fraction == pytest.approx(fraction, abs=1e-12)
    assert np.remainder(fit.arc.start - start + np.pi, 2 * np.pi) - np.pi == pytest.approx(0.0, abs=1e-12)
    assert fit.arc.end == pytest.approx(fit.arc.start + 2 * np.pi * fit.arc.fraction, abs=1e-12)


@pytest.mark.parametrize("scale", [1e-200, 1e200])
def test_far_from_the_safe_range_the_arc_is_the_one_at_unit_scale(scale):
    xy = shuffled_arc(500, 150, 5)
    for method in ("geometric", "hyper"):
        base = circles.fit(xy, method)
        scaled = circles.fit(xy * scale, method)
        np.testing.assert_allclose(scaled.arc, base.arc, rtol=1e-12, atol=1e-12)


BUILDS = ["avx2"]


@pytest.fixture
def pass_build():
    """Forces a build of the passes (skipping one this CPU does not run), then restores the chosen one."""
    core = circles._core
    chosen = core._pass_build()

    def force(name):
        try:
            core._pass_build(name)
        except ValueError:
            pytest.skip(f"this CPU does not run the {name} build")

    yield force
    core._pass_build(chosen)


def fits_of_every_kind():
    """Fits through each pass that has builds of its own: the first pass, the moments, LM and the
    statistics with the arc, unweighted and weighted, on point counts that leave 0 to 3 points
    past the last group of four, and across the interrupt check's blocks; robust fits for the
    consensus score."""
    out = []
    for n in (5, 6, 7, 8, 50_003):
        xy = shuffled_arc(n, 240, n)
        weights = np.random.default_rng(n).uniform(0.0, 2.0, n)
        for method in ("geometric", "hyper", "kasa", "taubin", "pratt"):
            for kw in ({}, {"weights": weights}):
                fit = circles.fit(xy, method, **kw)
                out.append(np.concatenate([fit.params, fit.stderr, fit.cov.ravel(), [fit.rms, fit.n_iter], fit.arc]))
        fit = circles.fit(xy, radius=RADIUS * 1.1)
        out.append(np.concatenate([fit.params, fit.stderr, [fit.rms, fit.n_iter], fit.arc]))
        fit = circles.fit(xy, init=(CENTER[0] + 30.0, CENTER[1], 40.0))
        out.append(np.concatenate([fit.params, fit.stderr, [fit.rms, fit.n_iter], fit.arc]))
    for method in ("geometric", "hyper"):
        many = circles.fit_many(np.concatenate([shuffled_arc(50, 180, k) for k in range(40)]),
                                np.arange(0, 40 * 50 + 1, 50), method=method, threads=2)
        out.append(np.concatenate([many.center.ravel(), many.radius, many.rms, many.stderr.ravel()]))
    # Four small algebraic fits at once: their algebra in lanes, one build for each pass build.
    for method in ("geometric", "hyper", "taubin", "kasa"):
        many = circles.fit_many(*mixed_groups(), method=method)
        out.append(np.concatenate([many.center.ravel(), many.radius, many.rms, many.sigma, many.stderr.ravel()]))
    # The consensus score: its last points past the groups of four, and its early stop a block at a time.
    for n in (6, 7, 41, 1_003):
        xy = shuffled_arc(n, 270, n)
        xy[: n // 4] = np.asarray(CENTER) + np.random.default_rng(n).uniform(-2 * RADIUS, 2 * RADIUS, (n // 4, 2))
        for estimator in ("msac", "ransac"):
            fit = circles.fit_robust(xy, threshold=0.03 * RADIUS, estimator=estimator, seed=n)
            out.append(np.concatenate([fit.params, fit.stderr, [fit.rms, fit.n_trials], fit.inliers]))
    return out


@pytest.mark.parametrize("build", BUILDS)
def test_every_build_of_the_passes_gives_the_baseline_s_bits(pass_build, build):
    pass_build("baseline")
    expected = fits_of_every_kind()
    pass_build(build)
    got = fits_of_every_kind()
    for a, b in zip(expected, got):
        np.testing.assert_array_equal(b, a)


def mixed_groups():
    """Small groups in runs of four that leave the shared lanes at every step: too few points,
    coincident, collinear, a NaN row, far beyond the safe range (a rescaled fit), exact points,
    a line-like arc, and plain noisy arcs of 3 to 60 points."""
    rng = np.random.default_rng(22)
    groups = []
    for k in range(64):
        n = int(rng.integers(3, 61))
        xy = shuffled_arc(n, float(rng.uniform(20.0, 360.0)), k)
        kind = k % 9
        if kind == 0:
            xy = xy[:2]
        elif kind == 1:
            xy = np.full((n, 2), 7.25)
        elif kind == 2:
            xy = np.column_stack((np.arange(n, dtype=float), 3.0 * np.arange(n) - 1.0))
        elif kind == 3:
            xy[n // 2, 1] = np.nan
        elif kind == 4:
            xy = xy * 1e200
        elif kind == 5:
            t = rng.uniform(0.0, 2 * np.pi, n)
            xy = np.column_stack((3.0 + 5.0 * np.cos(t), -1.0 + 5.0 * np.sin(t)))
        elif kind == 6:
            xy = shuffled_arc(n, 0.5, k)
        groups.append(xy)
    return np.concatenate(groups), np.concatenate(([0], np.cumsum([len(g) for g in groups])))


@pytest.mark.parametrize("method", ["geometric", "hyper", "kasa", "taubin", "pratt"])
def test_groups_fitted_four_at_once_have_the_bits_of_each_alone(method):
    xy, offsets = mixed_groups()
    fits = circles.fit_many(xy, offsets, method=method, return_cov=True)
    for g in range(len(offsets) - 1):
        one = circles.fit(xy[offsets[g]:offsets[g + 1]], method, nan_policy="propagate", on_degenerate="nan")
        got = fits[g]
        assert got.status is one.status, g
        for name in ("params", "stderr", "cov"):
            assert getattr(got, name).tobytes() == getattr(one, name).tobytes(), (g, name)
        assert np.array([got.rms, got.sigma]).tobytes() == np.array([one.rms, one.sigma]).tobytes(), g
        assert (got.n_points, got.n_iter, got.method) == (one.n_points, one.n_iter, one.method), g
