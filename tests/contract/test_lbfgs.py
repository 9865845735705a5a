"""The L-BFGS least-squares fit: stop rules, best-point rule, evaluation counts, bits."""
import math
import random
import struct
import textwrap

import pytest

import quirvel
from conftest import run_python

NAN = math.nan
INF = math.inf
H = float.fromhex
MAX_ITERATIONS = 100

ARC = ([8.0, 7.0, 6.1, 3.0, -0.2], [-1.0, 2.0, 3.0, 4.0, 3.1])
THREE_ON_AN_ARC = ([8.0, 7.0, 6.0], [-1.0, 2.0, 3.0])
TRIANGLE = ([0.0, 2.0, 0.0], [0.0, 0.0, 2.0])


def bits(values):
    return [struct.pack("<d", v) for v in values]


def probe_run(core_probe, xs, ys) -> dict:
    """The core's run summary: best point and cost, iterations, evaluations, stop reason."""
    tokens = core_probe.ask("lbfgs", xs, ys).split()
    assert tokens[0] == "best", tokens
    if tokens[1] == "none":
        best = None
        rest = tokens[2:]
    else:
        best = [H(tokens[1]), H(tokens[2])]
        rest = tokens[3:]
    fields = dict(zip(rest[::2], rest[1::2]))
    return {
        "best": best,
        "cost": H(fields["cost"]),
        "iterations": int(fields["iterations"]),
        "costs": int(fields["costs"]),
        "gradients": int(fields["gradients"]),
        "reason": fields["reason"],
    }


@pytest.mark.parametrize(
    "xs, ys, iterations, reason",
    [
        pytest.param([], [], 0, "gradient_norm", id="no points"),
        pytest.param([5.0], [3.0], 1, "cost_change", id="single point"),
        pytest.param([1.0, -1.0, 0.0, 0.0], [0.0, 0.0, 2.0, -2.0], 0, "gradient_norm", id="symmetric about the origin"),
        pytest.param([4.0, -4.0], [0.0, 0.0], 0, "gradient_norm", id="pair about the origin"),
        pytest.param([2.0, 7.0, 9.0], [], 1, "cost_change", id="no y coordinates"),
        pytest.param(
            [0.0] * 4 + [1.3e154] * 4,
            [0.0] * 8,
            1,
            "line_search_failed",
            id="infinite cost at the start",
        ),
    ],
)
def test_start_point_stays_best(core_probe, xs, ys, iterations, reason):
    """The start is stationary, or no later iterate costs strictly less: the result is the
    origin itself, with positive zeros. An infinite cost qualifies as best (both it and the
    initial best cost are plus infinity), so a start whose sum of squares overflows is still
    a result."""
    result = quirvel.fit_lsq(xs, ys)
    assert bits(result) == bits([0.0, 0.0])
    run = probe_run(core_probe, xs, ys)
    assert (run["iterations"], run["reason"]) == (iterations, reason)


@pytest.mark.parametrize("n", [3, 5, 12, 40])
def test_full_circle_about_its_centroid(n):
    """Evenly spaced points: the centroid is the center, and the search that heads for the
    centroid finds it, starting 3.16 away."""
    xs = [3.0 + 5.0 * math.cos(2.0 * math.pi * k / n) for k in range(n)]
    ys = [-1.0 + 5.0 * math.sin(2.0 * math.pi * k / n) for k in range(n)]
    cx, cy = quirvel.fit_lsq(xs, ys)
    assert abs(cx - 3.0) <= 1e-9 and abs(cy + 1.0) <= 1e-9


def test_triangle_run_and_its_evaluations(core_probe):
    """One iteration reaches the centroid (2/3, 2/3), where the gradient vanishes. Cost and
    gradient once at the start and at each of two trials, then the accepted point's gradient
    once more; its cost comes from the line search."""
    run = probe_run(core_probe, *TRIANGLE)
    assert run == {
        "best": [H("0x1.5555555555556p-1"), H("0x1.5555555555556p-1")],
        "cost": H("0x1.99deadb77e07cp-3"),
        "iterations": 1,
        "costs": 3,
        "gradients": 4,
        "reason": "gradient_norm",
    }
    assert bits(quirvel.fit_lsq(*TRIANGLE)) == bits(run["best"])


@pytest.mark.parametrize(
    "xs, ys, expected",
    [
        pytest.param(
            *ARC,
            {
                "best": [H("0x1.b3097586061c4p+1"), H("0x1.9417c835cbd5cp+0")],
                "cost": H("0x1.1f7dbf415ea7p+2"),
                "iterations": 100,
                "costs": 1272,
                "gradients": 1372,
                "reason": "max_iterations",
            },
            id="five points",
        ),
        pytest.param(
            *THREE_ON_AN_ARC,
            {
                "best": [H("0x1.45bc83d3bb6d1p+3"), H("0x1.f05c3697f907bp+0")],
                "cost": H("0x1.4aa471e409a0ap-1"),
                "iterations": 100,
                "costs": 1292,
                "gradients": 1392,
                "reason": "max_iterations",
            },
            id="three points",
        ),
    ],
)
def test_short_arc_pinned(core_probe, xs, ys, expected):
    """On a short arc about (3, -1) the directions follow the centroid function, whose minimum
    is far from the circle's center, while the cost picks the earliest lowest-cost iterate.
    These bits record what that search returns, so that any change of behaviour shows."""
    run = probe_run(core_probe, xs, ys)
    assert run == expected
    assert bits(quirvel.fit_lsq(xs, ys)) == bits(expected["best"])
    [cost_at_best] = core_probe.floats("cost", xs, ys, expected["best"])
    assert cost_at_best == expected["cost"]


def random_problems(count):
    """Deterministic point sets of many shapes and scales; only random() and arithmetic."""
    rnd = random.Random(20240917)
    problems = []
    for index in range(count):
        n = 1 + index % 17
        scale = 10.0 ** rnd.randint(-3, 4)
        cx, cy = (rnd.random() - 0.5) * 20.0 * scale, (rnd.random() - 0.5) * 20.0 * scale
        radius = scale * (0.05 + 4.0 * rnd.random())
        reach = rnd.random() * 3.0
        xs, ys = [], []
        for _ in range(n):
            t = (2.0 * rnd.random() - 1.0) * reach
            noise = 1.0 + (rnd.random() - 0.5) * 0.1 * (index % 3)
            xs.append(cx + radius * noise * (1.0 - t * t) / (1.0 + t * t))
            ys.append(cy + radius * noise * 2.0 * t / (1.0 + t * t))
        if index % 7 == 0:
            xs.append(cx)
        problems.append((xs, ys))
    return problems


def test_runs_end_within_the_limits_at_an_iterate_of_their_best_cost(core_probe):
    problems = random_problems(150)

    def numbers(values):
        return " ".join(v.hex() for v in values)

    runs = core_probe.run(*(f"lbfgs | {numbers(xs)} | {numbers(ys)} |" for xs, ys in problems))
    bests = [[H(token) for token in line.split()[1:3]] for line in runs]
    costs_at_best = core_probe.run(
        *(f"cost | {numbers(xs)} | {numbers(ys)} | {numbers(best)}" for (xs, ys), best in zip(problems, bests))
    )
    costs_at_start = core_probe.run(*(f"cost | {numbers(xs)} | {numbers(ys)} | 0 0" for xs, ys in problems))
    reasons = set()
    for (xs, ys), line, best, at_best, at_start in zip(problems, runs, bests, costs_at_best, costs_at_start):
        tokens = line.split()
        iterations = int(tokens[tokens.index("iterations") + 1])
        reason = tokens[tokens.index("reason") + 1]
        reasons.add(reason)
        assert iterations <= MAX_ITERATIONS
        if reason == "max_iterations":
            assert iterations == MAX_ITERATIONS
        best_cost = H(tokens[tokens.index("cost") + 1])
        assert H(at_best) == best_cost <= H(at_start)
        if best_cost == H(at_start):  # ties keep the earlier point
            assert bits(best) == bits([0.0, 0.0])
        assert bits(quirvel.fit_lsq(xs, ys)) == bits(best)
    assert {"gradient_norm", "cost_change", "max_iterations"} <= reasons


NON_FINITE = [
    ([NAN], [0.0], "Found params"),
    ([1.0, NAN, 3.0], [0.0, 1.0, 2.0], "Found params"),
    ([1.0, 2.0, 3.0], [NAN, NAN, NAN], "Found params"),
    ([INF, 1.0], [1.0, 2.0], "Found params"),
    ([-INF, INF], [0.0, 1.0], "Found params"),
    ([1e308, -1e308, 1e308], [1.0, 2.0, 3.0], "Found params"),
    ([1e200, 2e200], [0.0, 1.0], "Found params"),
    ([1.0, 2.0, INF], [0.0, 1.0], [0.0, 0.0]),
    ([1.0, 2.0, NAN], [0.0, 1.0], [0.0, 0.0]),
    ([NAN] * 50, [NAN] * 50, "Found params"),
]


def test_non_finite_input_ends_promptly():
    """Every case in one fresh interpreter with a generous timeout, so a hang fails the test
    instead of stalling the suite."""
    code = textwrap.dedent(
        f"""
        import quirvel
        nan, inf = float("nan"), float("inf")
        for xs, ys, _ in {NON_FINITE!r}:
            try:
                print(repr(quirvel.fit_lsq(xs, ys)))
            except BaseException as error:
                print(type(error).__name__, error.args[0])
        """
    )
    completed = run_python(code, timeout=120)
    assert completed.returncode == 0, completed.stderr
    outcomes = completed.stdout.splitlines()
    expected = [
        f"PanicException {outcome}" if isinstance(outcome, str) else repr(outcome) for _, _, outcome in NON_FINITE
    ]
    assert outcomes == expected


@pytest.mark.parametrize("xs, ys, outcome", NON_FINITE)
def test_non_finite_input_ends_at_the_first_line_search(core_probe, xs, ys, outcome):
    run = probe_run(core_probe, xs, ys)
    assert (run["iterations"], run["reason"]) == (1, "line_search_failed")
    assert run["best"] == (None if isinstance(outcome, str) else outcome)
