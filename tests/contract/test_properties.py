"""Generated calls of all three functions.

Whatever the caller passes, a call ends in a list of two floats, a TypeError,
the caller's own exception (as argument conversion passes it on) or
PanicException where a fit cannot go on; never in a crash, a hang or an
exception of another type. Each property runs in a child interpreter, so that
a crash fails one test instead of ending the suite. Hypothesis is
derandomised and bounded, and keeps no example database.
"""
import array
import math
import struct
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quirvel
from conftest import run_python

TESTS = Path(__file__).resolve().parent
UNWRAP = "a step that must succeed returned an error: "
ABSENT = object()  # method not passed at all

SETTINGS = settings(
    derandomize=True,
    deadline=None,
    database=None,
    print_blob=False,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# ---- what argument conversion makes of an object -------------------------


def convert_item(item):
    """The interpreter's real-number conversion of one item."""
    if type(item) is float:
        return item
    if isinstance(item, (str, bytes, bytearray)):  # float() would parse these; the module refuses
        raise TypeError(f"must be real number, not {type(item).__name__}")
    if isinstance(item, float):
        return float.__float__(item)
    return float(item)


def convert(points):
    """The floats a point argument converts to, or the exception it raises."""
    if isinstance(points, str) or isinstance(points, dict) or not hasattr(type(points), "__getitem__"):
        raise TypeError("not a sequence")
    return [convert_item(item) for item in points]


def tame(values):
    """Finite and small enough that no distance, cost or start radius overflows."""
    return all(math.isfinite(v) and abs(v) <= 1e30 for v in values)


def expected(name, xs, ys, method):
    """What a call may end in: a set of outcome kinds, each a tuple
    ("ok",), ("raise", type) or ("panic", message predicate name)."""
    try:
        x = convert(xs)
        y = convert(ys)
    except BaseException as error:  # noqa: BLE001
        return {("raise", type(error))}
    if name == "fit_geometrical":
        return {("ok",)}
    if name == "taubin_svd":
        if len(x) != len(y):
            return {("panic", "shape")}
        return {("ok",), ("panic", "lapack")}
    if method is ABSENT or method is None:
        method = "lbfgs"
    if not isinstance(method, str):
        return {("raise", TypeError)}
    try:
        method.encode("utf-8")
    except UnicodeEncodeError:
        return {("raise", UnicodeEncodeError)}
    if method not in ("lbfgs", "nelder_mead"):
        return {("panic", "not yet implemented")}
    if tame(x) and tame(y):
        return {("ok",)}
    if method == "lbfgs":
        return {("ok",), ("panic", "Found params")}
    return {("ok",), ("panic", "optimiser")}


PANIC_MESSAGES = {
    "shape": lambda m: m.startswith(UNWRAP + "ShapeError(") and "incompatible shapes" in m,
    "lapack": lambda m: m.startswith(UNWRAP + "LapackError(\"dgesvd did not converge\", return code "),
    "not yet implemented": lambda m: m == "not yet implemented",
    "Found params": lambda m: m == "Found params",
    "optimiser": lambda m: m.startswith(UNWRAP + "OptimError("),
}


def call(name, xs, ys, method, by_keyword):
    function = getattr(quirvel, name)
    args = {"xs": xs, "ys": ys}
    if name == "fit_lsq" and method is not ABSENT:
        args["method"] = method
    if by_keyword:
        return function(**args)
    return function(*args.values())


def outcome(thunk):
    """The end of a call, in a form that compares bit for bit (NaN included)."""
    try:
        result = thunk()
    except BaseException as error:  # noqa: BLE001 - PanicException is a BaseException
        return ("error", type(error), str(error))
    assert type(result) is list and len(result) == 2, result
    assert all(type(v) is float for v in result), result
    return ("ok", tuple(struct.pack("<d", v) for v in result))


def classify(end):
    if end[0] == "ok":
        return ("ok",)
    _, kind, message = end
    if kind.__name__ == "PanicException" and kind.__bases__ == (BaseException,):
        for label, matches in PANIC_MESSAGES.items():
            if matches(message):
                return ("panic", label)
        return ("panic", message)
    return ("raise", kind)


def check_call(name, xs, ys, method=ABSENT, by_keyword=False):
    allowed = expected(name, xs, ys, method)
    end = outcome(lambda: call(name, xs, ys, method, by_keyword))
    assert classify(end) in allowed, (end, allowed)
    if end[0] == "error" and end[1] is TypeError:
        assert end[2].startswith("argument '") or end[2].startswith(f"{name}()"), end
    return end


# ---- strategies ----------------------------------------------------------

SPECIAL = [
    math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
    1e-308, 1e308, -1e308, sys.float_info.max, 1.0, -1.0,
]
special_floats = st.sampled_from(SPECIAL)
floats = st.one_of(special_floats, st.floats(), st.floats(-1e3, 1e3))
numbers = st.one_of(
    floats,
    st.integers(-(2**1100), 2**1100),
    st.integers(-5, 5),
    st.booleans(),
    st.fractions(max_denominator=100),
    st.decimals(allow_nan=True),
)
non_numbers = st.one_of(
    st.none(),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.complex_numbers(max_magnitude=10),
    st.just([1.0]),
    st.just(object()),
)
items = st.one_of(numbers, numbers, numbers, non_numbers)
DTYPES = ["float64", "float32", "float16", "int64", "int32", "uint8", "bool", "object"]


@st.composite
def point_arguments(draw, elements):
    """A list, tuple, array, array.array, generator or non-sequence of drawn items."""
    values = draw(st.lists(elements, max_size=25))
    form = draw(st.sampled_from(["list", "list", "tuple", "ndarray", "array.array", "memoryview", "generator", "other"]))
    if form == "tuple":
        return tuple(values)
    if form in ("ndarray", "array.array", "memoryview"):
        floats_only = [float(v) for v in values if type(v) is float]
        if form == "ndarray":
            dtype = draw(st.sampled_from(DTYPES))
            with np.errstate(all="ignore"):
                return np.array(floats_only).astype(dtype)
        buffer = array.array("d", floats_only)
        return buffer if form == "array.array" else memoryview(buffer)
    if form == "generator":
        return (v for v in values)
    if form == "other":
        return draw(st.one_of(st.none(), st.text(max_size=4), st.just({1: 2}), st.just({1.0}), numbers))
    return values


methods = st.one_of(
    st.just(ABSENT),
    st.none(),
    st.sampled_from(["lbfgs", "nelder_mead", "LBFGS", "lbfgs ", "nelder-mead", "", "L-BFGS"]),
    st.text(max_size=12),
    st.integers(),
    st.floats(),
    st.binary(max_size=5),
    st.just(["lbfgs"]),
)

CASES = {"count": 0}


def counted(check):
    def run():
        check()
        print(f"{check.__name__}: {CASES['count']} cases")

    return run


# ---- properties ----------------------------------------------------------


@settings(SETTINGS, max_examples=300)
@given(
    xs=point_arguments(items),
    ys=point_arguments(items),
    method=methods,
    by_keyword=st.booleans(),
)
def arbitrary_arguments(xs, ys, method, by_keyword):
    """Any mix of numbers and non-numbers, of any form and length, any method."""
    CASES["count"] += 1
    for name in ("taubin_svd", "fit_geometrical", "fit_lsq"):
        check_call(name, xs, ys, method, by_keyword)


@settings(SETTINGS, max_examples=200)
@given(
    xs=st.lists(floats, max_size=40),
    ys=st.lists(floats, max_size=40),
    method=st.sampled_from([ABSENT, "lbfgs", "nelder_mead"]),
)
def float_points(xs, ys, method):
    """Every float, special or not: the fits run; the same call ends the same way twice."""
    CASES["count"] += 1
    for name in ("taubin_svd", "fit_geometrical", "fit_lsq"):
        first = check_call(name, xs, ys, method)
        assert outcome(lambda: call(name, xs, ys, method, False)) == first
    total_x = 0.0
    for v in xs:
        total_x += v
    total_y = 0.0
    for v in ys:
        total_y += v
    mean = [total_x / len(xs) if xs else math.nan, total_y / len(ys) if ys else math.nan]
    centroid = quirvel.fit_geometrical(xs, ys)
    for got, want in zip(centroid, mean):
        # Bit for bit, except the sign of a NaN, which Python's division does not make.
        assert (math.isnan(got) and math.isnan(want)) or struct.pack("<d", got) == struct.pack("<d", want)


@settings(SETTINGS, max_examples=150)
@given(
    values=st.lists(st.tuples(floats, floats), max_size=30),
    dtype=st.sampled_from(["float64", "float32", "float16", "int64", "int32", "uint8"]),
    step=st.sampled_from([1, 1, 2, -1]),
    method=st.sampled_from(["lbfgs", "nelder_mead"]),
)
def arrays_as_lists(values, dtype, step, method):
    """An array read from its buffer ends exactly as the list of its items does."""
    CASES["count"] += 1
    with np.errstate(all="ignore"):
        xs = np.array([v[0] for v in values], dtype=np.float64).astype(dtype)[::step]
        ys = np.array([v[1] for v in values], dtype=np.float64).astype(dtype)[::step]
    for name in ("taubin_svd", "fit_geometrical", "fit_lsq"):
        as_array = check_call(name, xs, ys, method)
        assert as_array == outcome(lambda: call(name, list(xs), list(ys), method, False))


PROPERTIES = {
    check.__name__: counted(check) for check in (arbitrary_arguments, float_points, arrays_as_lists)
}


@pytest.mark.parametrize("name", PROPERTIES)
def test_property(name):
    result = run_python(
        textwrap.dedent(
            f"""
            import sys
            sys.path[:0] = [{str(TESTS)!r}, {str(TESTS.parent)!r}]
            import test_properties
            test_properties.PROPERTIES[{name!r}]()
            """
        ),
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr[-20000:]
    assert result.stdout.strip().startswith(f"{name}: ")
