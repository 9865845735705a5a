"""The least-squares problem: point distance, spread of the distances, cost and gradient."""
import math
import subprocess

import pytest

import quirvel

NAN = math.nan
INF = math.inf
H = float.fromhex


def same(a: float, b: float) -> bool:
    """Bit-for-bit equality (-0.0 distinct from 0.0); any NaN matches any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def reference_spread(xs, ys, center):
    """The spread S written out in plain Python floats, in the stated order: distances of
    the paired points, their left-to-right mean, then the left-to-right sum of squared
    deviations. Python neither fuses nor reorders, so this gives the exact bits."""
    n = min(len(xs), len(ys))
    if n == 0:
        return 0.0
    distances = []
    for x, y in zip(xs[:n], ys[:n]):
        dx = x - center[0]
        dy = y - center[1]
        distances.append(math.sqrt(dx * dx + dy * dy))
    total = 0.0
    for d in distances:
        total += d
    mean = total / n
    spread = 0.0
    for d in distances:
        deviation = d - mean
        spread += deviation * deviation
    return spread


def reference_gradient(xs, ys, p):
    gx = 0.0
    for x in xs:
        gx = gx - (x - p[0])
    gy = 0.0
    for y in ys:
        gy = gy - (y - p[1])
    return [gx, gy]


TRIANGLE = ([0.0, 2.0, 0.0], [0.0, 0.0, 2.0])
UNIT_POINTS = ([1.0, 0.0, -1.0, 0.0], [0.0, 1.0, 0.0, -1.0])
ARC = ([8.0, 7.0, 6.1, 3.0, -0.2], [-1.0, 2.0, 3.0, 4.0, 3.1])


def test_triangle_cost_and_gradient(core_probe):
    """Distances 0, 2, 2 from the origin: mean 4/3, cost 24/9, gradient [-2, -2]."""
    [cost] = core_probe.floats("cost", *TRIANGLE, [0.0, 0.0])
    # The stated order of operations ends one unit in the last place above the
    # double nearest 24/9.
    assert cost == H("0x1.5555555555556p+1") == reference_spread(*TRIANGLE, [0.0, 0.0])
    assert cost == pytest.approx(24 / 9, rel=2**-52)
    assert core_probe.floats("gradient", *TRIANGLE, [0.0, 0.0]) == [-2.0, -2.0]


@pytest.mark.parametrize(
    "xs, ys, center, expected",
    [
        pytest.param(*UNIT_POINTS, [0.0, 0.0], 0.0, id="unit points about their center"),
        pytest.param([5.0], [-3.0], [1e6, -7.5], 0.0, id="single point"),
        pytest.param([], [], [4.0, 4.0], 0.0, id="no points"),
        pytest.param([1.0, 2.0], [], [4.0, 4.0], 0.0, id="no y coordinates"),
        pytest.param([1.0, NAN], [0.0, 1.0], [0.0, 0.0], NAN, id="NaN in a paired point"),
        pytest.param([1.0, 2.0], [0.0, 1.0], [NAN, 0.0], NAN, id="NaN center"),
        pytest.param([1.0, INF], [0.0, 1.0], [0.0, 0.0], NAN, id="infinite point"),
        pytest.param(
            [1.0, 2.0, NAN],
            [0.0, 1.0],
            [0.0, 0.0],
            reference_spread([1.0, 2.0], [0.0, 1.0], [0.0, 0.0]),
            id="NaN beyond the pairs",
        ),
    ],
)
def test_spread_values(core_probe, xs, ys, center, expected):
    [cost] = core_probe.floats("cost", xs, ys, center)
    [spread] = core_probe.floats("mean_distance", xs, ys, center)
    assert same(cost, expected) and same(spread, expected)


@pytest.mark.parametrize(
    "xs, ys",
    [TRIANGLE, ARC, ([1e16, 1.0, -1e16, 3.5], [0.1, 0.2, 0.3, 1e-300]), ([0.1] * 10, [0.3, -0.7] * 5)],
    ids=["triangle", "arc", "cancellation", "repeated"],
)
@pytest.mark.parametrize("center", [[0.0, 0.0], [3.0, -1.0], [0.1, 1e8], [-0.0, 2.5e-310]])
def test_spread_and_gradient_bits_follow_the_stated_order(core_probe, xs, ys, center):
    [cost] = core_probe.floats("cost", xs, ys, center)
    assert same(cost, reference_spread(xs, ys, center))
    gradient = core_probe.floats("gradient", xs, ys, center)
    assert all(map(same, gradient, reference_gradient(xs, ys, center)))


def test_elements_after_the_center_are_ignored(core_probe):
    for op in ("cost", "gradient"):
        plain = core_probe.floats(op, *ARC, [3.0, -1.0])
        assert core_probe.floats(op, *ARC, [3.0, -1.0, 7.0]) == plain
        assert core_probe.floats(op, *ARC, [3.0, -1.0, NAN, 1e300]) == plain


def test_unequal_lengths_pair_for_the_cost_and_not_for_the_gradient(core_probe):
    """Three x and two y coordinates: the cost uses two points, g_x all three x, g_y both y."""
    xs, ys, p = [0.0, 2.0, 9.0], [0.0, 2.0], [1.0, 1.0]
    [cost] = core_probe.floats("cost", xs, ys, p)
    assert cost == reference_spread(xs[:2], ys, p) == 0.0
    assert core_probe.floats("gradient", xs, ys, p) == [-8.0, 0.0]
    [cost] = core_probe.floats("cost", ys, xs, p)
    assert cost == 0.0
    assert core_probe.floats("gradient", ys, xs, p) == [0.0, -8.0]


def test_gradient_vanishes_at_the_centroid(core_probe):
    assert core_probe.floats("gradient", [1.0, 2.0, 6.0], [-3.0, 0.5, 4.0], [3.0, 0.5]) == [0.0, 0.0]


def test_distance(core_probe):
    assert core_probe.floats("distance", [3.0, 0.0], [0.0, 4.0]) == [5.0]
    assert core_probe.floats("distance", [1.0, 1.0, 99.0], [1.0, 1.0, -5.0]) == [0.0]


def index_message(length, index):
    return f"index out of bounds: the len is {length} but the index is {index}"


INDEX_FAILURES = [
    ("cost", [1.0], [2.0], [], index_message(0, 0), "src/circle_fit.cpp"),
    ("cost", [1.0], [2.0], [1.0], index_message(1, 1), "src/circle_fit.cpp"),
    ("cost", [], [], [], index_message(0, 0), "src/circle_fit.cpp"),
    ("gradient", [1.0], [2.0], [], index_message(0, 0), "src/circle_fit.cpp"),
    ("gradient", [1.0], [2.0], [1.0], index_message(1, 1), "src/circle_fit.cpp"),
    ("gradient", [], [2.0], [], index_message(0, 1), "src/circle_fit.cpp"),
    ("distance", [], [], [], index_message(0, 0), "src/aux_funcs"),
    ("distance", [1.0], [], [], index_message(0, 0), "src/aux_funcs"),
    ("distance", [1.0], [1.0], [], index_message(1, 1), "src/aux_funcs"),
    ("distance", [1.0, 2.0], [1.0], [], index_message(1, 1), "src/aux_funcs"),
    ("mean_distance", [1.0], [2.0], [5.0], index_message(1, 1), "src/aux_funcs"),
]


@pytest.mark.parametrize("op, xs, ys, p, message, source", INDEX_FAILURES)
def test_index_failures(core_probe, op, xs, ys, p, message, source):
    """The first missing index decides the message; the report names the raising source."""
    numbers = lambda values: " ".join(map(str, values))  # noqa: E731
    completed = subprocess.run(
        [str(core_probe.executable)],
        input=f"{op} | {numbers(xs)} | {numbers(ys)} | {numbers(p)}\n",
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert completed.stdout == f"failure {message}\n"
    assert f" at {source}" in completed.stderr
    assert message in completed.stderr


@pytest.mark.parametrize("xs, ys", [([], []), ([1.0, 2.0], []), ([], [3.0])])
@pytest.mark.parametrize("center", [[], [7.0], [NAN, NAN]])
def test_spread_without_pairs_never_reads_the_center(core_probe, xs, ys, center):
    assert core_probe.floats("mean_distance", xs, ys, center) == [0.0]


# Through fit_lsq the problem shows in what the run can and cannot do with it.


def panic_message(call):
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - PanicException is a BaseException
        assert type(error).__name__ == "PanicException"
        return error.args[0]
    raise AssertionError("no failure")


def test_fit_lsq_sees_nan_only_in_paired_points():
    """A NaN in a paired point makes every cost NaN, so no iterate qualifies as best; the
    same NaN beyond the pairs leaves the cost finite and only spoils the gradient."""
    assert panic_message(lambda: quirvel.fit_lsq([1.0, NAN, 3.0], [0.0, 1.0, 2.0])) == "Found params"
    result = quirvel.fit_lsq([1.0, 4.0, NAN], [0.0, 1.0])
    assert result == [0.0, 0.0]


def test_fit_lsq_without_pairs_keeps_the_start():
    """With no paired point the cost is 0.0 everywhere and no later iterate beats the start,
    while the x coordinates alone still give a direction to search."""
    assert quirvel.fit_lsq([5.0, 7.0, 9.0], []) == [0.0, 0.0]
    assert quirvel.fit_lsq([], [5.0, 7.0]) == [0.0, 0.0]
