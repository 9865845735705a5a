"""Taubin's algebraic fit: centred points, one SVD of [w | u | v], the center from its third right
singular vector."""
import math
import os
import subprocess
import textwrap

import numpy as np
import pytest

import quirvel
from conftest import run_python

LEAD_IN = "a step that must succeed returned an error: "
NAN = float("nan")
INF = float("inf")


def panic(call):
    """The message of the PanicException that call raises."""
    with pytest.raises(BaseException) as caught:  # PanicException derives from BaseException
        call()
    assert type(caught.value).__name__ == "PanicException"
    return caught.value.args[0]


def circle(cx, cy, r, start, stop, count, endpoint=True):
    steps = count - 1 if endpoint else count
    angles = [start + (stop - start) * i / steps for i in range(count)]
    return [cx + r * math.cos(a) for a in angles], [cy + r * math.sin(a) for a in angles]


def numpy_taubin(xs, ys):
    """The same fit, written with NumPy's SVD (a different LAPACK driver and library)."""
    x = np.asarray(xs, dtype=float)
    y = np.asarray(ys, dtype=float)
    cx, cy = x.mean(), y.mean()
    u, v = x - cx, y - cy
    z = u * u + v * v
    m = z.mean()
    s = 2.0 * np.sqrt(m)
    design = np.column_stack([(z - m) / s, u, v])
    a1, a2, a3 = np.linalg.svd(design)[2][2]
    a = a1 / s
    return [(-a2 / a) / 2 + cx, (-a3 / a) / 2 + cy]


@pytest.mark.parametrize(
    "center, radius, start, stop, count, endpoint",
    [
        ((3.0, -1.0), 1.0, 0.1, 1.3, 10, True),  # a short arc: the smallest singular value is zero
        ((3.0, -1.0), 1.0, 0.0, 2 * math.pi, 12, False),
        ((0.0, 0.0), 2.5, 0.3, 2.0, 3, True),
        ((-40.0, 7.5), 0.01, 0.0, 2 * math.pi, 1000, False),
        ((3e100, -1e100), 1e100, 0.1, 1.3, 10, True),
        ((3e-100, -1e-100), 1e-100, 0.0, 2 * math.pi, 7, False),
    ],
)
def test_points_on_a_circle_give_its_center(center, radius, start, stop, count, endpoint):
    xs, ys = circle(*center, radius, start, stop, count, endpoint)
    got = quirvel.taubin_svd(xs, ys)
    scale = max(abs(center[0]), abs(center[1]), radius)
    assert abs(got[0] - center[0]) <= 1e-12 * scale, got
    assert abs(got[1] - center[1]) <= 1e-12 * scale, got


@pytest.mark.parametrize("seed, count, arc", [(1, 5, 0.8), (2, 50, 2.0), (3, 1000, 2 * math.pi), (4, 20, 0.4)])
def test_noisy_points_agree_with_a_numpy_fit(seed, count, arc):
    rng = np.random.default_rng(seed)
    angles = rng.uniform(0.0, arc, count)
    radii = 4.0 + rng.normal(0.0, 0.2, count)
    xs = (-2.0 + radii * np.cos(angles)).tolist()
    ys = (5.0 + radii * np.sin(angles)).tolist()
    got = quirvel.taubin_svd(xs, ys)
    want = numpy_taubin(xs, ys)
    scale = max(abs(want[0]), abs(want[1]))
    assert abs(got[0] - want[0]) <= 1e-9 * scale, (got, want)
    assert abs(got[1] - want[1]) <= 1e-9 * scale, (got, want)


def test_result_is_a_new_list_of_two_floats():
    xs, ys = [0, 4, 0], [0, 0, 2]  # integers in, floats out
    first = quirvel.taubin_svd(xs, ys)
    second = quirvel.taubin_svd(xs=xs, ys=ys)
    assert type(first) is list and len(first) == 2
    assert all(type(c) is float for c in first)
    assert first is not second and first == second
    assert first == pytest.approx([2.0, 1.0], rel=1e-12)


def test_empty_points_give_nan_like_the_centroid():
    got = quirvel.taubin_svd([], [])
    assert len(got) == 2 and all(math.isnan(c) for c in got)


@pytest.mark.parametrize(
    "xs, ys",
    [([1.0, 2.0, 3.0], [1.0, 2.0]), ([1.0, 2.0], [0.0, 1.0, 2.0]), ([], [1.0]), ([1.0], [])],
)
def test_unequal_lengths_are_incompatible_shapes(xs, ys):
    message = panic(lambda: quirvel.taubin_svd(xs, ys))
    assert message.startswith(LEAD_IN)
    assert "incompatible shapes" in message


# Degenerate point sets, each in its own interpreter: LAPACK must neither crash nor spin.
# "nan" pins the outcome where the design matrix would hold NaN or infinity, which is
# never handed to LAPACK; "floats" accepts any two floats or the LAPACK failure.
@pytest.mark.parametrize(
    "xs, ys, outcome",
    [
        ([1.0], [2.0], "nan"),
        ([1.0, 1.0, 1.0], [2.0, 2.0, 2.0], "nan"),
        ([-3.5] * 40, [0.25] * 40, "nan"),
        ([1.0, 2.0, 3.0], [1.0, 2.0, NAN], "nan"),
        ([1.0, INF, 3.0, 0.0], [1.0, 2.0, 3.0, 5.0], "nan"),
        ([1e200, 0.0, 1.0], [0.0, 1.0, 0.0], "nan"),  # the squared distances overflow
        ([0.0, 1.0], [0.0, 1.0], "floats"),
        ([2.0, 5.0], [-1.0, 3.0], "floats"),
        ([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0], "collinear"),
        ([0.1, 0.7, 2.2, 3.1], [1.0, 1.0, 1.0, 1.0], "collinear"),
        ([0.0, 0.0, 0.0], [-1.0, 0.5, 2.0], "collinear"),
    ],
)
def test_degenerate_points_never_crash(xs, ys, outcome):
    def literal(values):
        return repr(values).replace("nan", "float('nan')").replace("inf", "float('inf')")

    code = textwrap.dedent(
        f"""
        import quirvel
        try:
            result = quirvel.taubin_svd({literal(xs)}, {literal(ys)})
        except BaseException as error:
            print(type(error).__name__, error.args[0])
        else:
            print(type(result).__name__, len(result), *(type(c).__name__ for c in result), *result)
        """
    )
    completed = run_python(code, timeout=60)
    assert completed.returncode == 0, completed.stderr
    words = completed.stdout.split()
    if words[0] == "PanicException":
        assert outcome != "nan"
        assert " ".join(words[1:]).startswith(LEAD_IN + "LapackError(\"dgesvd did not converge\", return code ")
        return
    assert words[:4] == ["list", "2", "float", "float"], completed.stdout
    center = [float(w) for w in words[4:]]
    if outcome == "nan":
        assert all(math.isnan(c) for c in center)
    elif outcome == "collinear":
        # A is zero or nearly so: the circle through a line is at infinity.
        assert not all(math.isfinite(c) and abs(c) < 1e6 for c in center), center


def test_importing_numpy_and_scipy_changes_no_result():
    """The bundled OpenBLAS and theirs come from one build; each library keeps its own copy."""
    fits = textwrap.dedent(
        """
        import math, random
        def fits():
            t = [0.1 + 1.2 * i / 9 for i in range(10)]
            rng = random.Random(7)
            noisy = ([1 + 3 * math.cos(a) + rng.gauss(0, 0.1) for a in range(30)],
                     [2 + 3 * math.sin(a) + rng.gauss(0, 0.1) for a in range(30)])
            sets = [([3 + math.cos(a) for a in t], [-1 + math.sin(a) for a in t]), noisy,
                    ([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]), ([2.0, 5.0], [-1.0, 3.0])]
            return [c.hex() for xs, ys in sets for c in quirvel.taubin_svd(xs, ys)]
        def use_theirs():
            import numpy, scipy.linalg
            a = numpy.arange(12.0).reshape(4, 3) ** 1.5
            numpy.linalg.svd(a)
            scipy.linalg.svd(a, lapack_driver="gesvd")
        def loaded_blas():
            return sorted({line.split()[-1].rsplit("/", 2)[-2] for line in open("/proc/self/maps")
                           if "openblas" in line})
        """
    )
    orders = {
        "alone": "import quirvel\nprint(fits())\nprint(loaded_blas())",
        "after": "use_theirs()\nimport quirvel\nprint(fits())\nprint(loaded_blas())",
        "before": "import quirvel\nfirst = fits()\nuse_theirs()\nassert fits() == first\nprint(first)\n"
        "print(loaded_blas())",
    }
    env = None
    if os.environ.get("QUIRVEL_SANITIZED"):
        # Their extension modules keep what they allocate at import for good; the leak scan
        # would report that, not ours. Memory errors are still caught.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    outputs = {}
    for name, body in orders.items():
        completed = run_python(fits + body, env=env)
        assert completed.returncode == 0, (name, completed.stderr)
        outputs[name] = completed.stdout.splitlines()
    assert outputs["alone"][0] == outputs["after"][0] == outputs["before"][0]
    assert outputs["alone"][1] == "['quirvel.libs']"
    for name in ("after", "before"):
        folders = eval(outputs[name][1])
        assert "quirvel.libs" in folders and len(folders) >= 3, (name, folders)


# ---- Against a stand-in dgesvd ----------------------------------------------------------------
# Failures that the real LAPACK cannot be made to report, the arguments of both calls, and the
# refusal of a point count that 32-bit dimensions cannot hold.

@pytest.fixture(scope="module")
def fake_lapack(probes):
    # The stand-in defines the routine itself, under the prefix the driver is built with.
    out = probes("taubin_fake_lapack")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def run(*args):
        completed = subprocess.run([str(out), *args], capture_output=True, text=True, timeout=120, env=env)
        assert completed.returncode == 0, completed.stderr
        lines = completed.stdout.splitlines()
        return [line for line in lines if line.startswith("call ")], lines[-1]

    return run


FAKE_XS = [1.0, 0.0, -1.0, 0.0, 0.6]
FAKE_YS = [0.0, 1.0, 0.0, -1.0, 0.8]


def test_dgesvd_arguments_and_the_center_from_the_third_row(fake_lapack):
    calls, last = fake_lapack("info", "0", "0")
    assert calls == [
        "call N A m=5 n=3 a=null lda=5 u=null ldu=5 ldvt=3 lwork=-1 lengths=1,1",
        "call N A m=5 n=3 a=array lda=5 u=null ldu=5 ldvt=3 lwork=37 lengths=1,1",
    ]
    # The stand-in's third row of VT is (0.5, -1, 1); the rest is this fit's own arithmetic.
    cx = sum(FAKE_XS) / 5
    cy = sum(FAKE_YS) / 5
    total = 0.0
    for x, y in zip(FAKE_XS, FAKE_YS):
        u, v = x - cx, y - cy
        total += u * u + v * v
    s = 2.0 * math.sqrt(total / 5)
    a = 0.5 / s
    expected = [(1.0 / a) / 2 + cx, (-1.0 / a) / 2 + cy]
    assert [float.fromhex(t) for t in last.split()[1:]] == expected


@pytest.mark.parametrize(
    "query_info, decomposition_info, call_count, message",
    [
        ("0", "3", 2, LEAD_IN + 'LapackError("dgesvd did not converge", return code 3)'),
        ("1", "0", 1, LEAD_IN + 'LapackError("dgesvd did not converge", return code 1)'),
        ("-4", "0", 1, "dgesvd rejected its argument 4: quirvel passed it wrongly, which is a bug in quirvel"),
        ("0", "-13", 2, "dgesvd rejected its argument 13: quirvel passed it wrongly, which is a bug in quirvel"),
    ],
)
def test_lapack_failures(fake_lapack, query_info, decomposition_info, call_count, message):
    calls, last = fake_lapack("info", query_info, decomposition_info)
    assert len(calls) == call_count
    assert last == "failure " + message


def test_more_points_than_32_bit_dimensions_hold(fake_lapack):
    """Refused before a single coordinate is read: the points lie in unreadable memory."""
    calls, last = fake_lapack("huge")
    assert calls == []
    assert last == (
        "failure taubin_svd: the point count 2147483648 is beyond what the SVD solver accepts (at most 2147483647)"
    )
