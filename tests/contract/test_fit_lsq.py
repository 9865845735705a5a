"""The least-squares entry: method selection, the length warning, failures."""
import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import quirvel
from conftest import run_python

LENGTH_WARNING = "The number of x and y points must be the same."

ARC = ([8.0, 7.0, 6.1, 3.0, -0.2], [-1.0, 2.0, 3.0, 4.0, 3.1])
DATASETS = [
    ARC,
    ([0.0, 2.0, 0.0], [0.0, 0.0, 2.0]),
    ([1.0, 2.0, 3.0], [1.0, 2.0]),
    ([], []),
]


def bits(values):
    return [struct.pack("<d", v) for v in values]


def panic(call):
    """The message of the PanicException that call raises."""
    with pytest.raises(BaseException) as caught:  # PanicException derives from BaseException
        call()
    assert type(caught.value).__name__ == "PanicException"
    assert len(caught.value.args) == 1
    return caught.value.args[0]


@pytest.mark.parametrize("xs, ys", DATASETS)
def test_default_method_is_lbfgs(xs, ys):
    expected = bits(quirvel.fit_lsq(xs, ys, "lbfgs"))
    for result in (
        quirvel.fit_lsq(xs, ys),
        quirvel.fit_lsq(xs, ys, None),
        quirvel.fit_lsq(xs, ys, method=None),
        quirvel.fit_lsq(xs=xs, ys=ys, method="lbfgs"),
        quirvel.fit_lsq(ys=ys, method="lbfgs", xs=xs),
    ):
        assert bits(result) == expected


def test_result_is_a_new_list_of_two_floats():
    first = quirvel.fit_lsq(*ARC)
    second = quirvel.fit_lsq(*ARC)
    assert type(first) is list and len(first) == 2 and all(type(v) is float for v in first)
    assert first is not second


@pytest.mark.parametrize(
    "method",
    [
        "LBFGS",
        "Lbfgs",
        "L-BFGS",
        "lbfgs ",
        " lbfgs",
        "lbfgs\n",
        "lbfgs\0",
        "lbfg",
        "NELDER_MEAD",
        "Nelder_Mead",
        "nelder-mead",
        "nelder_mead ",
        "neldermead",
        "",
        "l\u0062fgs\u0301",
        "\uff4c\uff42\uff46\uff47\uff53",
    ],
)
def test_other_method_texts_are_not_implemented(method):
    assert panic(lambda: quirvel.fit_lsq(*ARC, method)) == "not yet implemented"


def test_str_subclass_is_matched_by_its_text():
    class Text(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    assert quirvel.fit_lsq(*ARC, Text("lbfgs")) == quirvel.fit_lsq(*ARC)
    assert panic(lambda: quirvel.fit_lsq(*ARC, Text("anything"))) == "not yet implemented"


def test_length_warning_goes_to_fd_2_without_line_end(capfd):
    result = quirvel.fit_lsq([1.0, 2.0, 3.0], [1.0, 2.0])
    assert len(result) == 2
    assert capfd.readouterr() == ("", LENGTH_WARNING)
    assert len(LENGTH_WARNING) == 46


def test_length_warning_bypasses_sys_stderr():
    completed = run_python(
        textwrap.dedent(
            """
            import io, sys
            import quirvel
            sys.stderr = captured = io.StringIO()
            quirvel.fit_lsq([1.0, 2.0], [1.0])
            sys.stderr = sys.__stderr__
            print(repr(captured.getvalue()))
            """
        ),
        timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == "''\n"
    assert completed.stderr == LENGTH_WARNING


def test_equal_lengths_write_nothing(capfd):
    quirvel.fit_lsq(*ARC)
    quirvel.fit_lsq([], [])
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("method", [5, b"lbfgs", 1.5, ["lbfgs"]])
def test_method_conversion_failure_comes_before_the_warning(capfd, method):
    with pytest.raises(TypeError) as caught:
        quirvel.fit_lsq([1.0, 2.0, 3.0], [1.0], method)
    assert str(caught.value).startswith("argument 'method': ")
    assert capfd.readouterr() == ("", "")


def test_point_conversion_failure_comes_before_the_warning(capfd):
    with pytest.raises(TypeError):
        quirvel.fit_lsq([1.0, 2.0], ["y"], "unknown")
    assert capfd.readouterr() == ("", "")


def test_unequal_lengths_and_unknown_method_warn_then_fail(capfd):
    assert panic(lambda: quirvel.fit_lsq([1.0, 2.0, 3.0], [1.0, 2.0], "LBFGS")) == "not yet implemented"
    err = capfd.readouterr().err
    assert err.startswith(LENGTH_WARNING)
    report = err[len(LENGTH_WARNING) :]
    assert "src/circle_fit.cpp" in report and "not yet implemented" in report


def test_no_best_point_fails_with_found_params(capfd):
    assert panic(lambda: quirvel.fit_lsq([math.nan], [0.0])) == "Found params"
    assert "src/circle_fit.cpp" in capfd.readouterr().err


INTERRUPTED_FIT = """
import signal, sys
import numpy as np
import quirvel

class Stop(Exception):
    pass

def handler(signum, frame):
    raise Stop("from the handler")

signal.signal(signal.SIGINT, handler)
method, count, center = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
angles = np.random.default_rng(5).uniform(0.0, 2.0 * np.pi, count)
xs, ys = center + np.cos(angles), center + np.sin(angles)
print("fitting", flush=True)
try:
    quirvel.fit_lsq(xs, ys, method)
except Stop as error:
    print("stopped", error.args, flush=True)
"""


@pytest.mark.parametrize(
    "method, count, center",
    [
        # Each runs for about twenty seconds uninterrupted.
        ("nelder_mead", 4_000_000, 0.0),
        # Far from the start point, every line search takes many trials.
        ("lbfgs", 3_000_000, 1000.0),
    ],
)
def test_ctrl_c_ends_a_long_fit_with_the_handlers_exception(method, count, center):
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_FIT, method, str(count), str(center)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "fitting\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=60)
        waited = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out == "stopped ('from the handler',)\n"
    # One iteration at most; the sanitizer slows each one many times over.
    assert waited < (40.0 if os.environ.get("QUIRVEL_SANITIZED") else 8.0)
