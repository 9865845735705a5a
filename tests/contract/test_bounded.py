"""Every call ends, whatever the points: L-BFGS within its iteration limit and
the bounded line search, Nelder-Mead within its 1,000 iterations.

The worst inputs go twice: through the core probe, which reports the
iterations and evaluations a run took, and through the module in a child
interpreter with a generous timeout, where every call must end in a list of
two floats or PanicException.
"""
import json
import math
import random
import re
import textwrap
from pathlib import Path

import pytest

from conftest import ROOT, run_python

SETTINGS = (ROOT / "src/optim/settings.hpp").read_text()


def setting(role, name):
    """A named constant of src/optim/settings.hpp."""
    block = SETTINGS[SETTINGS.index(f"struct {role}") :]
    return int(re.search(rf"\b{name} = (\d+);", block).group(1))


LBFGS_ITERATIONS = setting("LbfgsSettings", "max_iterations")
LINE_SEARCH_TRIALS = setting("MoreThuenteSettings", "max_trials")
NELDER_MEAD_ITERATIONS = setting("NelderMeadSettings", "max_iterations")
VERTICES = setting("NelderMeadSettings", "vertices")

NAN, INF = math.nan, math.inf


def spread(n, scale, seed):
    rng = random.Random(seed)
    return [rng.uniform(-scale, scale) for _ in range(n)], [rng.uniform(-scale, scale) for _ in range(n)]


def big_arc(n):
    xs = [3.0 + 1e5 * math.cos(0.001 * k) for k in range(n)]
    ys = [-1.0 + 1e5 * math.sin(0.001 * k) for k in range(n)]
    return xs, ys


WORST = {
    "all nan": ([NAN] * 3, [NAN] * 3),
    "one nan": ([0.0, 2.0, NAN], [0.0, 0.0, 2.0]),
    "nan only in the longer tail": ([0.0, 2.0, 0.0, NAN], [0.0, 0.0, 2.0]),
    "inf": ([INF, 0.0, 1.0], [0.0, 1.0, 0.0]),
    "inf and -inf": ([INF, -INF, 0.0], [-INF, INF, 1.0]),
    "1e308": ([1e308, 1e308, -1e308], [1e308, -1e308, 1e308]),
    "largest float": ([1.7976931348623157e308, 0.0, 0.0], [0.0, 1.7976931348623157e308, 0.0]),
    "1e-308": ([1e-308, -1e-308, 0.0], [0.0, 1e-308, -1e-308]),
    "subnormal": ([5e-324, 0.0, -5e-324], [0.0, 5e-324, 1e-323]),
    "1e-300 and 1e300": ([1e-300, 1e300, -1e-300], [1e300, 1e-300, -1e300]),
    "coincident": ([1.5] * 50, [-2.5] * 50),
    "collinear": ([float(k) for k in range(50)], [2.0 * k for k in range(50)]),
    "10,001 points": spread(10_001, 1.0, 1),
    "10,001 points at 1e150": spread(10_001, 1e150, 2),
    "10,001 points at 1e300": spread(10_001, 1e300, 3),
    "10,001 points on a wide arc": big_arc(10_001),
    "10,001 points and a nan": (spread(10_001, 1.0, 4)[0][:-1] + [NAN], spread(10_001, 1.0, 4)[1]),
}


def numbers(values):
    return " ".join(v.hex() if math.isfinite(v) else repr(v) for v in values)


@pytest.mark.parametrize("case", WORST)
def test_optimiser_runs_are_bounded(core_probe, case):
    xs, ys = WORST[case]
    lines = core_probe.run(
        f"lbfgs | {numbers(xs)} | {numbers(ys)} |", f"nelder_mead | {numbers(xs)} | {numbers(ys)} |"
    )
    assert len(lines) == 2, lines
    for line, max_iterations, max_costs in (
        # One cost at the start, then at most one per line-search trial.
        (lines[0], LBFGS_ITERATIONS, 1 + LBFGS_ITERATIONS * LINE_SEARCH_TRIALS),
        # The start simplex, then at most a contraction and a shrink per iteration.
        (lines[1], NELDER_MEAD_ITERATIONS, VERTICES + NELDER_MEAD_ITERATIONS * (VERTICES + 1)),
    ):
        if line.startswith("error "):
            # Only the NaN branch of a Nelder-Mead step ends a run with an error.
            assert line is lines[1], line
            continue
        iterations = int(re.search(r" iterations (\d+)", line).group(1))
        costs = int(re.search(r" costs (\d+)", line).group(1))
        assert iterations <= max_iterations, line
        assert costs <= max_costs, line


CALL_ALL = """
import json, math, sys
import quirvel
xs, ys = json.loads(sys.stdin.read())
xs = [float(v) for v in xs]
ys = [float(v) for v in ys]
ends = []
for name, args in (
    ("taubin_svd", (xs, ys)),
    ("fit_geometrical", (xs, ys)),
    ("lbfgs", (xs, ys)),
    ("nelder_mead", (xs, ys, "nelder_mead")),
):
    function = quirvel.fit_lsq if name in ("lbfgs", "nelder_mead") else getattr(quirvel, name)
    try:
        result = function(*args)
    except BaseException as error:
        ends.append([name, type(error).__name__])
    else:
        assert type(result) is list and len(result) == 2 and all(type(v) is float for v in result)
        ends.append([name, "list"])
print(json.dumps(ends))
"""


@pytest.mark.parametrize("case", WORST)
def test_every_call_ends(case):
    xs, ys = WORST[case]
    payload = json.dumps([[repr(v) for v in xs], [repr(v) for v in ys]])
    result = run_python(CALL_ALL, stdin=payload, timeout=600)
    assert result.returncode == 0, result.stderr[-5000:]
    ends = json.loads(result.stdout)
    assert [name for name, _ in ends] == ["taubin_svd", "fit_geometrical", "lbfgs", "nelder_mead"]
    for name, end in ends:
        assert end in ("list", "PanicException"), (name, end)
    assert dict(ends)["fit_geometrical"] == "list"
