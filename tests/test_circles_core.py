"""The circles core on its own, through tests/cpp/circles_core_check.cpp: every method
against independent NumPy/SciPy reference fits, the degenerate rules, the geometric fit's
fallback and guarantees, weights, robust losses, a known radius and the statistics."""
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import CORE_FLAGS, ROOT, SRC

if os.environ.get("QUIRVEL_SANITIZED"):
    # The references import SciPy into this process, and SciPy's extension
    # modules keep allocations that the leak scan would report as ours. The
    # core runs under the sanitizers through the extension's own tests.
    pytest.skip("the SciPy references are not run under the sanitizers", allow_module_level=True)

sys.path.insert(0, str(ROOT / "bench"))
import circles_reference as ref  # noqa: E402

ALGEBRAIC = ["kasa", "pratt", "taubin", "hyper"]
METHODS = ALGEBRAIC + ["geometric"]
OK, MAX_ITER, TOO_FEW, COINCIDENT, COLLINEAR, NO_FINITE = 0, 1, 2, 3, 4, 5
PATH_USER, PATH_LM, PATH_CL = 1, 2, 4
INT_KEYS = {"n_points", "n_iter", "converged", "status", "path"}


class CirclesCore:
    def __init__(self, executable):
        self.executable = executable

    def run(self, lines):
        done = subprocess.run(
            [str(self.executable)], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=300
        )
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    @staticmethod
    def request(method, points, weights=None, *, loss="linear", f_scale=0.0, radius=0.0, max_iter=300,
                tol=1e-10, init=None):
        def numbers(values):
            return " ".join(float(v).hex() for v in values)

        p = np.asarray(points, dtype=float)
        head = f"fit {method} {loss} {float(f_scale).hex()} {float(radius).hex()} {max_iter} {tol!r}"
        if init is not None:
            head += " " + numbers(init)
        return f"{head} | {numbers(p[:, 0])} | {numbers(p[:, 1])} | {numbers(weights if weights is not None else [])}"

    @staticmethod
    def parse(line):
        out = {}
        for token in line.split():
            key, value = token.split("=", 1)
            if key == "inliers":
                out[key] = np.array([c == "1" for c in value])
            elif key in INT_KEYS:
                out[key] = int(value)
            else:
                out[key] = float.fromhex(value)
        out["params"] = np.array([out["cx"], out["cy"], out["r"]])
        out["stderr"] = np.array([out["se0"], out["se1"], out["se2"]])
        out["cov"] = np.array([out[f"cov{i}"] for i in range(9)]).reshape(3, 3)
        return out

    def fits(self, requests):
        return [self.parse(line) for line in self.run(requests)]

    def fit(self, method, points, weights=None, **options):
        [result] = self.fits([self.request(method, points, weights, **options)])
        return result


@pytest.fixture(scope="session")
def core(tmp_path_factory):
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    assert compiler, "a C++ compiler is needed to build the circles core driver"
    out = tmp_path_factory.mktemp("circles") / "circles_core_check"
    sources = [SRC / "circles/fit.cpp", SRC / "circles/points.cpp", SRC / "circles/arc.cpp", SRC / "circles/wide.cpp", ROOT / "tests/cpp/circles_core_check.cpp"]
    flags, env = list(CORE_FLAGS), None
    if os.environ.get("QUIRVEL_SANITIZED"):
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer", "-g"]
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, *flags, f"-I{SRC}", *map(str, sources), "-o", str(out)], check=True, timeout=600, env=env)
    return CirclesCore(out)


def arc_points(n, arc_deg, center=(0.0, 0.0), radius=1.0, sigma=0.0, seed=0, start_deg=0.0):
    rng = np.random.default_rng(seed)
    t = np.radians(start_deg) + np.linspace(0.0, np.radians(arc_deg), n, endpoint=arc_deg < 360)
    p = np.stack([center[0] + radius * np.cos(t), center[1] + radius * np.sin(t)], 1)
    return p + sigma * rng.standard_normal(p.shape)


# ---- Exact circles and agreement with the references ----------------------------------

@pytest.mark.parametrize("arc", [360, 90])
@pytest.mark.parametrize("method", METHODS)
def test_exact_circle_is_recovered(core, method, arc):
    """Far from the origin; the geometric fit starts away from the answer (a user init)."""
    truth = np.array([3.0e5, -7.0e4, 2.5])
    points = arc_points(12, arc, truth[:2], truth[2])
    init = truth + [1.0, -0.5, 0.7] if method == "geometric" else None
    r = core.fit(method, points, init=init)
    assert r["status"] == OK and r["converged"] == 1
    assert np.abs(r["params"] - truth).max() <= 1e-9 * truth[2]
    assert r["rms"] <= 1e-9 * truth[2]
    assert r["n_points"] == 12


@pytest.mark.parametrize("arc, sigma", [(360, 0.05), (180, 0.05), (90, 0.01), (45, 0.01), (30, 0.01)])
def test_methods_agree_with_references(core, arc, sigma):
    """Algebraic fits against generalised eigenproblems of the full moment matrix; the
    geometric fit against SciPy's converged LM, at an equal or lower cost."""
    sets = [arc_points(40, arc, (1e3, -2e3), 1.0, sigma, seed) for seed in range(10)]
    results = core.fits([core.request(m, p) for p in sets for m in METHODS])
    for k, points in enumerate(sets):
        got = dict(zip(METHODS, results[k * len(METHODS):(k + 1) * len(METHODS)]))
        for method in ALGEBRAIC:
            expected = ref.algebraic(points, method)
            assert np.abs(got[method]["params"] - expected).max() <= 1e-9 * expected[2], method
        geo = got["geometric"]
        expected, cost = ref.geometric(points, got["hyper"]["params"])
        assert geo["status"] == OK
        assert np.abs(geo["params"] - expected).max() <= 1e-7 * expected[2]
        assert ref.geometric_cost(points, geo["params"]) <= cost * (1 + 1e-12)


# ---- Degenerate data --------------------------------------------------------------

LINE = np.stack([np.linspace(-1.0, 1.0, 9), np.zeros(9)], 1)
ROTATED_LINE = LINE @ np.array([[0.6, 0.8], [-0.8, 0.6]]) + [1e6, 2e6]
# A circle of radius 1e10 seen over a chord of 2: not collinear to rounding (the
# sagitta is 5e-11), but no finite circle is worth reporting.
_x = np.linspace(-1.0, 1.0, 9)
NEARLY_STRAIGHT = np.stack([_x, _x * _x / 2e10], 1)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "points, weights, status",
    [
        pytest.param([[0, 0], [1, 1]], None, TOO_FEW, id="two points"),
        pytest.param([[0, 0], [1, 1], [2, 0]], [1, 0, 1], TOO_FEW, id="third point weighted out"),
        pytest.param([[2.5, -1]] * 5, None, COINCIDENT, id="coincident"),
        pytest.param([[1e8, 1e8], [1e8 + 1e-5, 1e8], [1e8, 1e8 + 1e-5]], None, COINCIDENT, id="coincident to rounding"),
        pytest.param(LINE, None, COLLINEAR, id="collinear"),
        pytest.param(ROTATED_LINE, None, COLLINEAR, id="collinear, rotated and far out"),
        pytest.param(NEARLY_STRAIGHT, None, NO_FINITE, id="no finite minimum"),
    ],
)
def test_degenerate_data_gets_its_status(core, method, points, weights, status):
    r = core.fit(method, np.asarray(points, dtype=float), weights)
    assert r["status"] == status
    assert r["converged"] == 0
    assert np.isnan(r["params"]).all()


def test_barely_curved_data_is_not_collinear(core):
    """A sagitta of 1e-6 of the chord is a real circle, not a degenerate case."""
    x = np.linspace(-1.0, 1.0, 9)
    points = np.stack([x, x * x / 2e6], 1)
    r = core.fit("geometric", points)
    assert r["status"] == OK
    assert r["r"] == pytest.approx(1e6, rel=1e-6)


# ---- The geometric fit's fallback and guarantees -------------------------------------

def short_arc(seed, n=20, arc=30, sigma=0.05):
    """A short noisy arc of the unit circle (the escape valley's home ground)."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, np.radians(arc), n)
    return np.stack([np.cos(t) + sigma * rng.standard_normal(n), np.sin(t) + sigma * rng.standard_normal(n)], 1)


# A 30-degree arc of the unit circle with noise 0.05 (20 points), written out so
# that the case does not hang on a random generator's stream.
ESCAPING_ARC = np.array([
    [1.0526557877243379, -0.04529215704112044], [1.088444872215801, -0.013261394116383367],
    [0.8708169245104656, 0.05915291317056716], [0.9896862399377494, 0.09665088729773941],
    [1.0446166477706134, 0.0300588047005049], [1.0581291759066027, 0.05081734833958895],
    [1.0190507226235328, 0.1823485104386306], [1.0563073858818097, 0.1486012282823948],
    [0.990294262195753, 0.27909894393892665], [0.996963622527751, 0.26521279699038375],
    [0.9712048846877757, 0.2874626953092248], [0.9007120668057389, 0.3089369424111809],
    [0.9034857933887211, 0.36947322381780345], [0.9554904534974413, 0.3429852479211344],
    [0.8974843071345168, 0.4305909214275023], [0.9793508954779768, 0.37539970867518113],
    [0.9689764903677431, 0.4155265496302209], [0.982193555542913, 0.41750809854730986],
    [0.8781700593292605, 0.5058304871461647], [0.9352108916000365, 0.5017942122979753],
])


def test_fallback_brings_an_escaping_fit_back(core):
    """Plain LM from the Hyper seed runs off towards a line on this arc; the fallback
    finds the finite minimum, below the escaped run's cost, and LM from there confirms it."""
    points = ESCAPING_ARC
    hyper = core.fit("hyper", points)
    escaped, escaped_cost = ref.geometric(points, hyper["params"])
    assert escaped[2] > 1e5   # the escape, in SciPy's MINPACK LM
    r = core.fit("geometric", points)
    assert r["status"] == OK
    assert r["path"] == PATH_LM | PATH_CL
    assert r["r"] < 100
    cost = ref.geometric_cost(points, r["params"])
    assert cost < escaped_cost
    settled, settled_cost = ref.geometric(points, r["params"])
    assert np.abs(settled - r["params"]).max() <= 1e-7 * r["r"]
    assert cost <= settled_cost * (1 + 1e-12)


def test_never_worse_than_the_seed_and_no_runaway(core):
    sets = [short_arc(seed, n=15, arc=arc, sigma=sigma) for seed in range(150)
            for arc, sigma in [(30, 0.05), (45, 0.05), (20, 0.02)]]
    results = core.fits([core.request(m, p) for p in sets for m in ("hyper", "geometric")])
    paths = set()
    for points, hyper, geo in zip(sets, results[::2], results[1::2]):
        paths.add(geo["path"])
        spread = np.sqrt(((points - points.mean(0)) ** 2).sum(1).mean())
        if geo["status"] == NO_FINITE:
            assert np.isnan(geo["params"]).all()
            continue
        assert geo["status"] == OK
        assert geo["r"] <= 1e8 * spread
        if hyper["status"] == OK:
            assert ref.geometric_cost(points, geo["params"]) <= ref.geometric_cost(points, hyper["params"])
    assert PATH_LM | PATH_CL in paths


def test_max_iter_keeps_the_best_point(core):
    points = arc_points(50, 60, (1.0, 2.0), 3.0, 0.1, seed=4)
    start = np.array([1.5, 2.5, 2.0])
    r = core.fit("geometric", points, max_iter=1, init=start)
    assert r["status"] == MAX_ITER and r["converged"] == 0
    assert r["path"] & PATH_USER
    assert ref.geometric_cost(points, r["params"]) < ref.geometric_cost(points, start)


# ---- Weights -------------------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
def test_integer_weights_equal_repeated_points(core, method):
    points = arc_points(15, 200, (2.0, -1.0), 4.0, 0.05, seed=7)
    counts = np.arange(15) % 3 + 1
    repeated = np.repeat(points, counts, axis=0)
    a = core.fit(method, points, counts.astype(float))
    b = core.fit(method, repeated)
    assert np.abs(a["params"] - b["params"]).max() <= 1e-12 * b["r"]
    assert a["n_points"] == 15
    assert a["rms"] == pytest.approx(b["rms"], rel=1e-10)


@pytest.mark.parametrize("method", METHODS)
def test_zero_weight_drops_a_point_and_scale_does_not_matter(core, method):
    points = arc_points(15, 270, (2.0, -1.0), 4.0, 0.05, seed=8)
    points[4] = [50.0, 50.0]   # a wild point that only the zero weight keeps out
    weights = np.full(15, 1.0)
    weights[4] = 0.0
    dropped = core.fit(method, points, weights)
    without = core.fit(method, np.delete(points, 4, axis=0))
    assert dropped["n_points"] == 14
    assert np.abs(dropped["params"] - without["params"]).max() <= 1e-12 * without["r"]
    scaled = core.fit(method, points, weights * 7.0)
    assert np.abs(scaled["params"] - dropped["params"]).max() <= 1e-12 * dropped["r"]
    assert np.allclose(scaled["cov"], dropped["cov"], rtol=1e-9, atol=0)


def test_weights_agree_with_the_weighted_reference(core):
    points = arc_points(30, 120, (0.5, 0.5), 2.0, 0.03, seed=9)
    weights = np.random.default_rng(1).uniform(0.2, 5.0, 30)
    r = core.fit("geometric", points, weights)
    expected, cost = ref.geometric(points, r["params"] + [0.01, -0.01, 0.02], weights)
    assert np.abs(r["params"] - expected).max() <= 1e-9
    assert ref.geometric_cost(points, r["params"], weights) <= cost * (1 + 1e-12)
    assert np.allclose(r["cov"], ref.covariance(points, r["params"], weights), rtol=1e-8, atol=0)
    for method in ALGEBRAIC:
        got = core.fit(method, points, weights)
        assert np.abs(got["params"] - ref.algebraic(points, method, weights)).max() <= 1e-10, method


# ---- Robust losses --------------------------------------------------------------------

def with_outliers(seed, n=60, share=0.2, arc=360):
    rng = np.random.default_rng(seed)
    points = arc_points(n, arc, (1.0, -2.0), 5.0, 0.02, seed=seed)
    bad = rng.choice(n, int(share * n), replace=False)
    points[bad] = rng.uniform(-9.0, 11.0, (len(bad), 2))
    return points, bad


@pytest.mark.parametrize("loss", ["huber", "soft_l1", "cauchy", "arctan"])
def test_losses_match_scipy_with_the_same_f_scale(core, loss):
    from scipy.optimize import least_squares

    points, _ = with_outliers(11, share=0.1)
    r = core.fit("geometric", points, loss=loss, f_scale=0.1)

    def fun(q):
        return np.hypot(points[:, 0] - q[0], points[:, 1] - q[1]) - q[2]

    expected = least_squares(fun, r["params"] + [0.05, -0.05, 0.05], loss=loss, f_scale=0.1, method="trf",
                             xtol=1e-15, ftol=1e-15, gtol=1e-15).x
    assert r["status"] == OK
    assert np.abs(r["params"] - expected).max() <= 1e-7


@pytest.mark.parametrize("method, share", [("geometric", 0.2), ("hyper", 0.1)])
@pytest.mark.parametrize("loss, f_scale", [("huber", 0.0), ("cauchy", 0.0), ("tukey", 0.0), ("cauchy", 0.06)])
def test_losses_resist_outliers(core, method, share, loss, f_scale):
    """Reweighted moments need a milder case than IRLS inside LM: an algebraic seed
    weighs far points more."""
    points, bad = with_outliers(12, share=share)
    truth = np.array([1.0, -2.0, 5.0])
    plain = core.fit(method, points)
    robust = core.fit(method, points, loss=loss, f_scale=f_scale)
    assert robust["status"] == OK
    assert np.abs(robust["params"] - truth).max() < 0.2 * np.abs(plain["params"] - truth).max()
    if loss == "tukey":
        outliers = ~robust["inliers"]
        assert set(np.flatnonzero(outliers)) <= set(bad)
        assert outliers.sum() >= 0.8 * len(bad)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("loss", ["huber", "tukey"])
def test_mad_scale_on_exact_data_is_the_plain_fit(core, method, loss):
    points = arc_points(20, 180, (4.0, 4.0), 3.0)
    r = core.fit(method, points, loss=loss)
    assert np.abs(r["params"] - [4.0, 4.0, 3.0]).max() <= 1e-12
    if loss == "tukey":
        assert r["inliers"].all()


# ---- Known radius, statistics, arc coverage, repeatability ------------------------------

def test_known_radius_fits_the_center_only(core):
    points = arc_points(25, 100, (1.0, 1.0), 2.0, 0.02, seed=13)
    r = core.fit("geometric", points, radius=2.1)
    assert r["r"] == 2.1 and r["stderr"][2] == 0.0
    assert (r["cov"][2] == 0).all() and (r["cov"][:, 2] == 0).all()
    expected, cost = ref.geometric(points, [0.0, 0.0], radius=2.1)
    assert np.abs(r["params"] - expected).max() <= 1e-9
    assert r["sigma"] == pytest.approx(np.sqrt(cost / (25 - 2)), rel=1e-10)
    assert np.allclose(r["cov"][:2, :2], ref.covariance(points, expected, n_params=2), rtol=1e-8, atol=0)


@pytest.mark.parametrize("method", METHODS)
def test_statistics_at_the_fitted_circle(core, method):
    points = arc_points(30, 150, (-3.0, 2.0), 1.5, 0.04, seed=14)
    r = core.fit(method, points)
    d = np.hypot(points[:, 0] - r["cx"], points[:, 1] - r["cy"]) - r["r"]
    assert r["rms"] == pytest.approx(np.sqrt(np.mean(d * d)), rel=1e-12)
    assert r["sigma"] == pytest.approx(np.sqrt(np.sum(d * d) / 27), rel=1e-12)
    cov = ref.covariance(points, r["params"])
    assert np.allclose(r["cov"], cov, rtol=1e-9, atol=0)
    assert np.allclose(r["stderr"], np.sqrt(np.diag(cov)), rtol=1e-9, atol=0)


def test_three_points_leave_sigma_undefined(core):
    r = core.fit("geometric", [[0.0, 1.0], [1.0, 0.0], [-1.0, 0.0]])
    assert r["status"] == OK and r["r"] == pytest.approx(1.0, rel=1e-14)
    assert np.isnan(r["sigma"]) and np.isnan(r["cov"]).all() and np.isnan(r["stderr"]).all()


@pytest.mark.parametrize(
    "angles, weights, start, fraction",
    [
        pytest.param(np.linspace(0, 90, 10), None, 0.0, 0.25, id="quarter"),
        pytest.param(np.linspace(150, 210, 7), None, 150.0, 60 / 360, id="across the cut at 180"),
        pytest.param(np.r_[np.linspace(0, 90, 10), 180.0], np.r_[np.ones(10), 0.0], 0.0, 0.25, id="weight 0 ignored"),
        pytest.param(np.linspace(0, 340, 35), None, 0.0, 340 / 360, id="nearly full"),
    ],
)
def test_arc_coverage(core, angles, weights, start, fraction):
    t = np.radians(angles)
    x, y = 2.0 + 3.0 * np.cos(t), -1.0 + 3.0 * np.sin(t)
    xs, ys, w = (" ".join(float(v).hex() for v in c) for c in (x, y, weights if weights is not None else []))
    [line] = core.run([f"arc 2.0 -1.0 | {xs} | {ys} | {w}"])
    got_start, got_end, got_fraction = (float.fromhex(v) for v in line.split())
    expected_start = np.angle(np.exp(1j * np.radians(start)))
    assert got_fraction == pytest.approx(fraction, abs=1e-12)
    assert np.angle(np.exp(1j * (got_start - expected_start))) == pytest.approx(0.0, abs=1e-12)
    assert got_end - got_start == pytest.approx(2 * np.pi * fraction, abs=1e-12)


def arc_request(x, y, weights, center):
    xs, ys, w = (" ".join(float(v).hex() for v in c) for c in (x, y, [] if weights is None else weights))
    return f"arc {float(center[0]).hex()} {float(center[1]).hex()} | {xs} | {ys} | {w}"


def reference_gaps(x, y, weights, center):
    """The counted points' angles about the center, sorted, and the gap after each (the last wraps)."""
    keep = np.ones(len(x), bool) if weights is None else np.asarray(weights) > 0
    dx, dy = np.asarray(x)[keep] - center[0], np.asarray(y)[keep] - center[1]
    keep = np.isfinite(dx) & np.isfinite(dy) & ((dx != 0) | (dy != 0))
    t = np.sort(np.arctan2(dy[keep], dx[keep]))
    return t, np.append(np.diff(t), t[0] + 2 * np.pi - t[-1])


def arc_is_right(arc, t, gaps, unique_within=1e-9):
    """The arc covers every angle, the gap it leaves out is a largest one (to rounding),
    and when that gap is the only largest one the arc starts where it ends."""
    start, end, fraction = arc
    extent = end - start
    assert fraction == pytest.approx(extent / (2 * np.pi), rel=1e-15, abs=0)
    assert 2 * np.pi - extent == pytest.approx(gaps.max(), rel=1e-12, abs=1e-13)
    assert np.all(np.mod(t - start + 1e-13, 2 * np.pi) <= extent + 2e-13)
    top = np.sort(gaps)[-2:] if len(gaps) > 1 else gaps
    if len(gaps) > 1 and top[1] - top[0] > unique_within * top[1]:
        k = int(np.argmax(gaps))
        expected = t[(k + 1) % len(t)]
        assert math.remainder(start - expected, 2 * np.pi) == pytest.approx(0.0, abs=1e-14)


def diagonal_versus_axis(n=400):
    """Two wide gaps: a smaller one about the x axis and a larger one about the
    diagonal, where a pseudo-angle grows only half as fast as the angle: by
    pseudo-angle the axis gap looks the wider."""
    axis = (-0.105, 0.105)
    diagonal = (np.pi / 4 - 0.15, np.pi / 4 + 0.15)
    t = np.linspace(-np.pi, np.pi, n, endpoint=False)
    t = t[((t < axis[0]) | (t > axis[1])) & ((t < diagonal[0]) | (t > diagonal[1]))]
    t = np.concatenate((t, axis, diagonal))
    return np.cos(t), np.sin(t)


@pytest.mark.parametrize(
    "x, y, weights, covered",
    [
        pytest.param(*diagonal_versus_axis(), None, 1 - 0.3 / (2 * np.pi), id="largest gap not the widest in pseudo-angle"),
        pytest.param(*diagonal_versus_axis(40), None, 1 - 0.3 / (2 * np.pi), id="the same on few points"),
        pytest.param([1.0, 0.0, np.nan, -1.0, np.inf], [0.0, 1.0, 1.0, 0.0, 0.0], None, 0.5, id="nan and inf left out"),
        pytest.param([1.0, 0.0, -1.0, 0.0], [0.0, 1.0, 0.0, 0.0], None, 0.5, id="a point at the center left out"),
        pytest.param([1.0, 0.0, -1.0, 5.0], [0.0, 1.0, 0.0, -5.0], [1.0, 1.0, 1.0, 0.0], 0.5, id="weight 0 left out"),
        pytest.param([-1.0, -2.0], [-0.0, 0.0], None, 0.0, id="-0 and 0 on the cut are one direction"),
    ],
)
def test_arc_finds_the_largest_gap_by_true_angle(core, x, y, weights, covered):
    [line] = core.run([arc_request(x, y, weights, (0.0, 0.0))])
    arc = [float.fromhex(v) for v in line.split()]
    assert arc[2] == pytest.approx(covered, abs=1e-14)
    if covered:
        arc_is_right(arc, *reference_gaps(x, y, weights, (0.0, 0.0)))
    else:
        assert arc[0] == arc[1] and abs(arc[0]) == np.pi


def test_arc_overflowing_differences_keep_their_direction(core):
    [line] = core.run([arc_request([1e308, 1e308, 1e308], [-1e300, 0.0, 1e300], None, (-1e308, 0.0))])
    start, end, fraction = (float.fromhex(v) for v in line.split())
    assert start == pytest.approx(-5e-9, rel=1e-6) and end == pytest.approx(5e-9, rel=1e-6)


def random_arc_sets():
    """Angles of every kind: uniform over the turn, on arcs across any cut, in
    clusters, evenly spread with jitter, points about another center, and
    weights with zeros; from 1 to 70,000 points (enough for buckets in two levels)."""
    rng = np.random.default_rng(2024)
    for n in [1, 2, 3, 5, 10, 31, 100, 999, 5000, 70000]:
        for kind in ["uniform", "arc", "clusters", "jitter", "off center", "weights"]:
            weights = None
            if kind == "uniform":
                t = rng.uniform(-np.pi, np.pi, n)
            elif kind == "arc":
                t = rng.uniform(-np.pi, np.pi) + rng.uniform(0, rng.uniform(0.01, 2 * np.pi), n)
            elif kind == "clusters":
                centres = rng.uniform(-np.pi, np.pi, rng.integers(1, 6))
                t = rng.choice(centres, n) + rng.normal(0, rng.uniform(1e-4, 0.3), n)
            elif kind == "jitter":
                t = np.linspace(-np.pi, np.pi, n, endpoint=False) + rng.normal(0, 0.3 * np.pi / n, n)
            else:
                t = rng.uniform(-np.pi, np.pi, n)
                if kind == "weights":
                    weights = rng.choice([0.0, 0.5, 2.0], n)
            radius = rng.uniform(0.5, 2.0, n) if kind != "jitter" else 1.0
            x, y = radius * np.cos(t), radius * np.sin(t)
            center = rng.normal(0, 3.0, 2) if kind == "off center" else (0.0, 0.0)
            yield f"{kind} {n}", x + (center[0] if kind != "off center" else 0.0), y, weights, center


def test_arc_matches_sorted_angles_on_points_of_every_kind(core):
    sets = list(random_arc_sets())
    lines = core.run([arc_request(x, y, w, c) for _, x, y, w, c in sets])
    for (name, x, y, w, c), line in zip(sets, lines):
        arc = [float.fromhex(v) for v in line.split()]
        t, gaps = reference_gaps(x, y, w, c)
        if len(t) == 0:
            assert arc == [0.0, 0.0, 0.0], name
        elif len(t) == 1 or t[0] == t[-1]:
            assert arc[0] == arc[1] == pytest.approx(t[0], abs=1e-14) and arc[2] == 0.0, name
        else:
            arc_is_right(arc, t, gaps)


@pytest.mark.parametrize("method", METHODS)
def test_a_reused_workspace_changes_nothing(core, method):
    points = arc_points(40, 80, (0.0, 0.0), 1.0, 0.05, seed=15)
    xs, ys = (" ".join(float(v).hex() for v in c) for c in points.T)
    assert core.run([f"repeat 5 {method} | {xs} | {ys} |"]) == ["same"]
