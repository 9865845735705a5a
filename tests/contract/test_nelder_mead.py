"""The Nelder-Mead least-squares fit: start simplex, steps, stop rules, bit for bit."""
import math
import os
import random
import subprocess
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quirvel
import reference_nelder_mead as reference
from conftest import run_python

NAN = float("nan")
INF = float("inf")

UNREACHABLE = (
    "a step that must succeed returned an error: OptimError(\"Nelder-Mead step reached a branch "
    'that should be unreachable: the reflected cost fits no case, so a compared cost is NaN")'
)
LENGTH_WARNING = "The number of x and y points must be the same."
POINTS_WARNING = "The number of points is too high. Might lead to performance issues"
MAX_ITERATIONS = 1000
MAX_COST_EVALUATIONS = 20 + 1000 * 21


def same(a: float, b: float) -> bool:
    """Bit-for-bit equality for numbers (-0.0 distinct from 0.0); any NaN matches any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


H = float.fromhex


def fit(xs, ys):
    return quirvel.fit_lsq(xs, ys, "nelder_mead")


def probe_run(core_probe, xs, ys) -> dict:
    """The native run's summary: best point, iterations, cost evaluations, stop reason."""
    tokens = core_probe.ask("nelder_mead", xs, ys).split()
    assert tokens[0] == "best", tokens
    return {
        "best": [float.fromhex(t) for t in tokens[1:3]],
        "iterations": int(tokens[tokens.index("iterations") + 1]),
        "costs": int(tokens[tokens.index("costs") + 1]),
        "reason": tokens[tokens.index("reason") + 1],
    }


def noisy_arc(seed, n, cx, cy, radius, noise, reach):
    """Points near an arc about (cx, cy). Only random() and arithmetic, so the points are
    the same on every platform and Python version: the arc uses the rational
    parametrisation ((1 - t^2) / (1 + t^2), 2t / (1 + t^2)) instead of cos and sin."""
    rnd = random.Random(seed)
    xs, ys = [], []
    for _ in range(n):
        t = (2.0 * rnd.random() - 1.0) * reach
        d = 1.0 + t * t
        xs.append(cx + radius * (1.0 - t * t) / d + noise * (rnd.random() - 0.5))
        ys.append(cy + radius * (2.0 * t) / d + noise * (rnd.random() - 0.5))
    return xs, ys


ARCS = {
    "small arc": (1, 12, 3.0, -2.0, 5.0, 0.1, 1.0),
    "short flat arc": (2, 40, -50.0, 20.0, 30.0, 0.5, 0.5),
    "nearly whole circle": (3, 25, 0.25, 0.75, 1.0, 0.01, 3.0),
    "far from the origin": (4, 8, 1000.0, 2000.0, 400.0, 3.0, 0.3),
    "many points": (5, 60, -7.0, 11.0, 2.5, 0.2, 2.0),
    "tiny circle": (6, 5, 0.0, 0.0, 0.1, 0.001, 1.0),
}


@pytest.mark.parametrize(
    "xs, ys, expected",
    [
        # Equidistant from the centroid: start radius 0, every vertex is the centroid.
        ([1.0, 0.0, -1.0, 0.0], [0.0, 1.0, 0.0, -1.0], [0.0, 0.0]),
        ([3.5], [-2.25], [3.5, -2.25]),
        ([1e300], [-1e-300], [1e300, -1e-300]),
        ([0.0, 2.0], [0.0, 0.0], [1.0, 0.0]),
        # No pairs: every cost is 0.0, whatever the (NaN) vertices.
        ([], [], [NAN, NAN]),
        ([1.0, 2.0, 4.0], [], [7.0 / 3.0, NAN]),
        ([], [5.0], [NAN, 5.0]),
        ([NAN], [], [NAN, NAN]),
    ],
)
def test_settled_before_the_first_iteration(core_probe, xs, ys, expected):
    result = fit(xs, ys)
    assert len(result) == 2 and all(same(r, e) for r, e in zip(result, expected)), result
    run = probe_run(core_probe, xs, ys)
    assert (run["iterations"], run["costs"], run["reason"]) == (0, 20, "simplex_settled")


def test_three_points_give_the_circumcenter(core_probe):
    """The run starts from a simplex around the centroid (2/3, 2/3), away from (1, 1)."""
    result = fit([0.0, 2.0, 0.0], [0.0, 0.0, 2.0])
    assert result == pytest.approx([1.0, 1.0], abs=1e-6)
    assert result == [H("0x1.000000822c540p+0"), H("0x1.00000007c0298p+0")]
    assert probe_run(core_probe, [0.0, 2.0, 0.0], [0.0, 0.0, 2.0])["iterations"] > 0


@pytest.mark.parametrize("arc", ARCS.values(), ids=ARCS.keys())
def test_noisy_arcs_match_the_reference_bit_for_bit(core_probe, arc):
    xs, ys = noisy_arc(*arc)
    expected, iterations, evaluations, _ = reference.fit(xs, ys)
    result = fit(xs, ys)
    assert all(same(r, e) for r, e in zip(result, expected)), (result, expected)
    # The fit lands near the center the arc was drawn around.
    _, _, cx, cy, radius, _, _ = arc
    assert math.dist(result, (cx, cy)) < 0.05 * radius
    run = probe_run(core_probe, xs, ys)
    assert run["best"] == result
    assert (run["iterations"], run["costs"]) == (iterations, evaluations)
    assert run["iterations"] <= MAX_ITERATIONS and run["costs"] <= MAX_COST_EVALUATIONS


@pytest.mark.parametrize(
    "arc, expected",
    [
        (ARCS["small arc"], [H("0x1.8659e2534f28ep+1"), H("-0x1.02686146ea1f2p+1")]),
        (ARCS["short flat arc"], [H("-0x1.9085db1acc368p+5"), H("0x1.3fd4ad89c7a99p+4")]),
        (ARCS["tiny circle"], [H("0x1.134bcbb878792p-10"), H("0x1.780b5d048c97fp-12")]),
    ],
)
def test_pinned_results(arc, expected):
    """Catches a change of the last bit made to the fit and the reference at once."""
    assert fit(*noisy_arc(*arc)) == expected


def test_iteration_limit(core_probe):
    """A flat noisy arc keeps its vertex costs apart: the run ends on the limit."""
    xs, ys = noisy_arc(*ARCS["short flat arc"])
    run = probe_run(core_probe, xs, ys)
    assert (run["iterations"], run["reason"]) == (MAX_ITERATIONS, "max_iterations")
    assert 20 + MAX_ITERATIONS <= run["costs"] <= MAX_COST_EVALUATIONS


coordinates = st.lists(
    st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, allow_subnormal=False), max_size=7
)


@settings(max_examples=60, deadline=None)
@given(xs=coordinates, ys=coordinates)
def test_any_points_match_the_reference(xs, ys):
    try:
        expected = reference.fit(xs, ys)[0]
    except reference.UnreachableBranch:
        with pytest.raises(BaseException) as info:
            fit(xs, ys)
        assert info.value.args == (UNREACHABLE,)
        return
    result = fit(xs, ys)
    assert all(same(r, e) for r, e in zip(result, expected)), (result, expected)


# Sized so that the start radius is exactly 2^512, where a squared distance
# is at the edge of overflow: the rounding of cos and sin sends some vertices'
# distances to infinity (cost NaN) and not others. NaN costs never move in the
# sort, so the NaN vertex 0 stays first and the first step finds no case.
OVERFLOW_EDGE = [
    H("-0x1.186f174f88473p+255"),
    H("0x1.186f174f88473p+255"),
    H("0x1.8e45e1df3b015p+201"),
]


@pytest.mark.parametrize(
    "xs, ys",
    [
        ([NAN, 1.0, 2.0], [0.0, 1.0, 0.0]),
        ([0.0, 1.0, 2.0], [0.0, NAN, 0.0]),
        ([NAN], [1.0]),
        # Only an unpaired x is NaN, but it makes the centroid and so every vertex NaN.
        ([0.0, 1.0, 2.0, NAN], [0.0, 1.0, 0.0]),
        ([INF, 1.0], [0.0, 1.0]),
        # Finite points whose start radius is infinite.
        ([-1e154, 1e154, 0.0], [0.0, 0.0, 1.0]),
        (OVERFLOW_EDGE, [0.0, 0.0, 0.0]),
    ],
)
def test_nan_costs_end_in_a_panic(core_probe, xs, ys):
    with pytest.raises(BaseException) as info:
        fit(xs, ys)
    assert type(info.value).__name__ == "PanicException"
    assert info.value.args == (UNREACHABLE,)
    with pytest.raises(reference.UnreachableBranch):
        reference.fit(xs, ys)


def test_overflow_edge_mixes_nan_and_finite_costs(monkeypatch):
    """Guards OVERFLOW_EDGE against losing its point: some start costs must stay finite."""
    costs = []
    spread = reference.spread
    monkeypatch.setattr(reference, "spread", lambda *args: costs.append(spread(*args)) or costs[-1])
    with pytest.raises(reference.UnreachableBranch):
        reference.fit(OVERFLOW_EDGE, [0.0, 0.0, 0.0])
    start = costs[1:21]  # after the one evaluation that sizes the simplex
    assert 0 < sum(math.isnan(c) for c in start) < 20


@pytest.mark.parametrize(
    "costs, order",
    [
        ("3 1 2 0", "3 1 2 0"),
        # Ties keep their order: the later 1 stays behind the earlier one.
        ("2 1 1 0 1", "3 1 2 4 0"),
        # NaN neither moves nor lets anything past it.
        ("3 nan 1 2 1 0", "0 1 5 2 4 3"),
        ("nan 2 1", "0 2 1"),
        ("2 1 nan", "1 0 2"),
        ("nan nan 0", "0 1 2"),
        ("inf 1 -inf inf", "2 1 0 3"),
    ],
)
def test_sort_with_strict_less_than(core_probe, costs, order):
    [line] = core_probe.run(f"nelder_mead_sort | {costs} | |")
    assert line == order
    simplex = [[i, float(c)] for i, c in enumerate(costs.split())]
    reference.insertion_sort(simplex)
    assert " ".join(str(i) for i, _ in simplex) == order


@pytest.mark.parametrize(
    "n_x, n_y, stderr",
    [
        (10000, 10000, ""),
        (10001, 10001, POINTS_WARNING),
        # The y count is not looked at.
        (10000, 10001, LENGTH_WARNING),
        (10001, 3, LENGTH_WARNING + POINTS_WARNING),
    ],
)
def test_point_count_warning_on_fd2(n_x, n_y, stderr):
    code = textwrap.dedent(
        f"""
        import sys, quirvel
        sys.stderr = open("/dev/null", "w")  # the warning bypasses this object
        print(quirvel.fit_lsq([1.0] * {n_x}, [2.0] * {n_y}, "nelder_mead"))
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[1.0, 2.0]\n"
    assert result.stderr == stderr


def test_a_run_allocates_nothing(probes):
    """Long and short runs alike: the simplex sits in fixed storage and each cost reuses
    the problem's scratch buffer."""
    out = probes("nelder_mead_allocations", sanitized=False)
    # Counted without any preloaded allocator of a sanitized test run.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    completed = subprocess.run([str(out)], capture_output=True, text=True, check=True, timeout=60, env=env)
    lines = completed.stdout
    runs = [line.split() for line in lines.splitlines()]
    assert len(runs) == 3
    assert max(int(run[1]) for run in runs) > 100
    assert all(run[3] == "0" for run in runs), runs
