"""The command line's options: bad input and usage, help and version, and how the modes combine."""

from importlib.metadata import version

import numpy as np
import pytest

from cli_support import METHODS, cli
from conftest import run_python
from quirvel._cli import common as cli_common
from quirvel._cli import methods as cli_methods


# ---- bad input and usage ---------------------------------------------------

BAD = {
    "not a number": (b"1,2\n3,x\n", "points.csv:2: not a number: 'x'"),
    "underscore in a number": (b"x,y\n1,2\n1_0,4\n", "points.csv:3: not a number: '1_0'"),
    "non-ASCII digits": ("x,y\n1,2\n\u0661,4\n".encode(), "points.csv:3: not a number: '\u0661'"),
    "NaN": (b"x,y\n1,2\n3,nan\n5,6\n", "points.csv:3: missing value 'nan'; --omit-nan leaves out the rows that "
            "have one"),
    "infinity": (b"1 2\n-Infinity 3\n", "points.csv:2: not a finite number: '-Infinity'"),
    "overflows to infinity": (b"1e308,1\n2,3e308\n", "points.csv:2: not a finite number: '3e308'"),
    "three columns": (b"x,y\n1,2\n3,4,5\n", "points.csv:3: expected 2 columns, found 3"),
    "one column": (b"1 2\n\n3\n", "points.csv:3: expected 2 columns, found 1"),
    "trailing comma": (b"x,y\n1,2,\n", "points.csv:2: expected 2 columns, found 3"),
    "second header": (b"x,y\n1,2\nx,y\n", "points.csv:3: not a number: 'x'"),
    "half-numeric first line": (b"# c\n1,abc\n2,3\n", "points.csv:2: not a number: 'abc'"),
    "empty field": (b"1,2\n,3\n", "points.csv:2: missing value ''; --omit-nan leaves out the rows that have one"),
    "bad quoting": (b'x,y\n1,2\n"3"4,5\n', "points.csv:3: ',' expected after '\"'"),
    "not UTF-8": (b"1,2\n\xff,3\n", "points.csv:2: not UTF-8 text"),
    "empty file": (b"", "points.csv: no points"),
    "header and comments only": (b"# nothing yet\nx,y\n\n", "points.csv: no points"),
}


@pytest.mark.parametrize("content, message", BAD.values(), ids=BAD.keys())
def test_bad_lines_name_file_and_line(tmp_path, content, message):
    (tmp_path / "points.csv").write_bytes(content)
    done = cli("points.csv", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr.decode() == f"quirvel: {message}\n"


def make_npy(array):
    return lambda d: np.save(d / "a.npy", array) or d / "a.npy"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: d / "missing.csv", "cannot read: No such file or directory"),
        (lambda d: d, "cannot read: Is a directory"),
        (make_npy(np.zeros(3)), "expected an array of shape (n, 2), (n, 1, 2) or wider, found (3,)"),
        (make_npy(np.zeros((3, 2, 2))), "found (3, 2, 2)"),
        (make_npy(np.zeros((2, 1))), "found (2, 1)"),
        (make_npy(np.zeros((0, 2))), "no points"),
        (make_npy(np.array([["a", "b"]])), "expected real numbers"),
        (make_npy(np.array([[1.0, 2.0], [3.0, np.inf]])), "row 1 (counted from 0): not a finite number: [3.0, inf]"),
        (lambda d: (d / "a.npy").write_bytes(b"\x93NUMPY\x01\x00garbage") and d / "a.npy", "not a readable .npy array"),
    ],
    ids=["missing", "directory", "npy 1-d", "npy 3-d", "npy 1 column", "npy empty", "npy strings", "npy infinity",
         "npy damaged"],
)
def test_unreadable_inputs(tmp_path, make, message):
    path = make(tmp_path)
    done = cli(path)
    stderr = done.stderr.decode()
    assert done.returncode == 2
    assert stderr.startswith(f"quirvel: {path}: ") and message in stderr
    assert stderr.count("\n") == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (["--method", "svd"], "quirvel: --method: unknown method 'svd'; choose from geometric (or lm), hyper, "
         "taubin, pratt, kasa, taubin_svd, fit_geometrical (or centroid), lbfgs, nelder_mead, all"),
        (["--method", "lbfgs,svd"], "unknown method 'svd'"),
        (["--x", "east"], "quirvel: --x east: no such column in {f}; its header is x, y, label"),
        (["--y", "3"], "quirvel: --y: {f} has 3 columns, so column 3 (counted from 0) is not there"),
        (["--x", "1"], "quirvel: x and y are both column 1 of {f}; choose them with --x and --y"),
        (["--plot", "fit.jpg"], "quirvel: --plot fit.jpg: name a file ending in .png, .svg, .pdf"),
        (["--sep", "ab"], "quirvel: --sep 'ab': expected one character such as ',' or ';', or the word tab or "
         "whitespace"),
        (["--plot", "{d}/no/fit.png"], "quirvel: {d}/no/fit.png: cannot write: No such file or directory"),
    ],
    ids=["unknown name", "one of a list", "no such header", "index past the end", "x is y",
         "plot format", "sep", "plot folder"],
)
def test_usage_errors(tmp_path, args, message):
    path = tmp_path / "p.csv"
    path.write_text("x,y,label\n4,2,a\n1,5,a\n-2,2,b\n1,-1,b\n")
    done = cli(path, *(a.format(d=tmp_path) for a in args))
    assert done.returncode == 2
    assert message.format(f=path, d=tmp_path) in done.stderr.decode()
    assert done.stderr.decode().count("\n") == 1


def test_help_and_version():
    helped = cli("--help")
    assert helped.returncode == 0
    text = " ".join(helped.stdout.decode().split())  # as argparse wraps it
    for word in ("FILE", "--method", *METHODS, "centroid", "all", "--x", "--y", "--json", "--plot",
                 ".svg", "pip install quirvel[plot]", ".npy", "1e8", "Exit status", "--robust", "--estimator",
                 "--threshold", "--seed", "--by", "--out", "--3d", "--z", "stderr", "arc", "--sep", "--omit-nan",
                 "X [mm]", "N/A", "decimal commas"):
        assert word in text
    done = cli("--version")
    assert done.returncode == 0 and done.stdout.decode() == f"quirvel {version('quirvel')}\n"


# ---- the modes' usage errors -----------------------------------------------

MODE_ERRORS = {
    "seed without robust": (["--seed", "1"], "--seed needs --robust"),
    "threshold without robust": (["--threshold", "1"], "--threshold needs --robust"),
    "estimator without robust": (["--estimator", "lmeds"], "--estimator needs --robust"),
    "negative threshold": (["--robust", "--threshold", "-1"],
                           "--threshold: expected a positive finite distance, got -1"),
    "infinite threshold": (["--robust", "--threshold", "inf"],
                           "--threshold: expected a positive finite distance, got inf"),
    "seed too large": (["--robust", "--seed", str(2**64)],
                       f"--seed: expected an integer from 0 to 2**64 - 1, got {2**64}"),
    "robust with a contract method": (["--robust", "--method", "taubin_svd"],
                                      "--robust fits with the methods of quirvel.circles: geometric, hyper, "
                                      "taubin, pratt, kasa; taubin_svd is not one"),
    "by with two methods": (["--by", "g", "--method", "geometric,kasa"],
                            "--by fits with one method; choose one of geometric, hyper, taubin, pratt, kasa"),
    "by with the centroid": (["--by", "g", "--method", "centroid"], "fit_geometrical is not one"),
    "by an unknown column": (["--by", "group"], "--by group: no such column in {f}; its header is x, y, g, z"),
    "by the x column": (["--by", "x"], "x and the labels are both column 0 of {f}; choose them with --x and --by"),
    "out without by": (["--out", "{d}/o.csv"], "--out needs --by"),
    "out unwritable": (["--by", "g", "--out", "{d}/no/o.csv"],
                       "--out {d}/no/o.csv: cannot write: No such file or directory"),
    "z without 3d": (["--z", "z"], "--z needs --3d"),
    "3d and robust": (["--3d", "--robust"], "--3d does not combine with --robust"),
    "3d and by": (["--3d", "--by", "g"], "--3d does not combine with --by"),
    "3d with lbfgs": (["--3d", "--method", "lbfgs"], "lbfgs is not one"),
    "3d with z as x": (["--3d", "--z", "0"], "x and z are both column 0 of {f}"),
}


@pytest.mark.parametrize("args, message", MODE_ERRORS.values(), ids=MODE_ERRORS.keys())
def test_mode_usage_errors(tmp_path, args, message):
    path = tmp_path / "p.csv"
    path.write_text("x,y,g,z\n4,2,a,0\n1,5,a,1\n-2,2,a,2\n1,-1,a,3\n")
    done = cli(path, *(a.format(d=tmp_path) for a in args))
    assert (done.returncode, done.stdout) == (2, b"")
    assert message.format(f=path, d=tmp_path) in done.stderr.decode()
    assert done.stderr.decode().count("\n") == 1


@pytest.mark.parametrize("args, imported", [(["--method", "centroid,taubin_svd"], False), ([], True)])
def test_circles_and_numpy_load_only_for_their_methods(args, imported):
    code = ("import sys\nfrom quirvel.__main__ import main\n"
            f"status = main(['-', *{args!r}])\n"
            "print(status, 'numpy' in sys.modules, 'quirvel.circles' in sys.modules, file=sys.stderr)\n")
    done = run_python(code, stdin="0 0\n1 1\n2 0\n")
    assert done.stderr == f"0 {imported} {imported}\n"


def test_the_rules_the_command_line_restates_are_the_cores():
    # It states them itself only to run without NumPy.
    from quirvel.circles import _core

    assert cli_common.RUNAWAY_RADIUS == _core.NO_FINITE_MINIMUM_RADIUS
    assert sorted(cli_methods.ESTIMATORS) == sorted(_core.ESTIMATORS)
    assert cli_methods.ESTIMATORS[0] == "msac"
