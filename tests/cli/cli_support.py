"""What the command line's tests share: running it in-process or in a child, the
fixed points they fit, and reading its reports."""

import contextlib
import io
import json
import math
import os
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np
import pytest

import quirvel
from conftest import run_python
from quirvel._cli import main

CIRCLES_METHODS = ["geometric", "hyper", "taubin", "pratt", "kasa"]
CONTRACT_METHODS = ["taubin_svd", "fit_geometrical", "lbfgs", "nelder_mead"]
METHODS = CIRCLES_METHODS + CONTRACT_METHODS

# Four points on the circle with center (1, 2) and radius 3: the centroid is
# the center, every distance is exactly 3 and the residuals are exactly 0.
XS = [4.0, 1.0, -2.0, 1.0]
YS = [2.0, 5.0, 2.0, -1.0]
CENTROID_REPORT = {"fit_geometrical": {"center": [1.0, 2.0], "radius": 3.0, "rms": 0.0}}

# Calls the native functions directly, in a fresh interpreter since bad data
# is among the inputs; prints each center (as float reprs) or failure message.
DIRECT_FITS = """
import json, sys
import quirvel
xs, ys, methods = json.load(sys.stdin)
calls = {
    "taubin_svd": lambda: quirvel.taubin_svd(xs, ys),
    "fit_geometrical": lambda: quirvel.fit_geometrical(xs, ys),
    "lbfgs": lambda: quirvel.fit_lsq(xs, ys, "lbfgs"),
    "nelder_mead": lambda: quirvel.fit_lsq(xs, ys, "nelder_mead"),
}
print(json.dumps({method: [repr(v) for v in calls[method]()] for method in methods}))
"""


def cli(*args, stdin=None, cwd=None, encoding="utf-8"):
    """Runs main(args) in this process, as `python -m quirvel` would run in a child:
    standard input is /dev/null unless bytes are given (a regular file holds
    them), standard output and error are captured as bytes in `encoding`, and
    a warning is written to standard error as the interpreter would write it."""
    out, err = io.BytesIO(), io.BytesIO()
    with contextlib.ExitStack() as stack:
        if stdin is None:
            source = stack.enter_context(open(os.devnull, "rb"))
        else:
            source = stack.enter_context(tempfile.TemporaryFile())
            source.write(stdin)
            source.seek(0)
        streams = (io.TextIOWrapper(source, encoding=encoding),
                   io.TextIOWrapper(out, encoding=encoding, write_through=True),
                   io.TextIOWrapper(err, encoding=encoding, errors="backslashreplace", write_through=True))
        saved = sys.stdin, sys.stdout, sys.stderr
        stack.callback(lambda: (setattr(sys, "stdin", saved[0]), setattr(sys, "stdout", saved[1]),
                                setattr(sys, "stderr", saved[2])))
        sys.stdin, sys.stdout, sys.stderr = streams
        if cwd is not None:
            stack.callback(os.chdir, os.getcwd())
            os.chdir(cwd)
        caught = stack.enter_context(warnings.catch_warnings(record=True))
        warnings.simplefilter("default")
        try:
            status = main([*map(str, args)])
        except SystemExit as e:  # argparse's --help, --version and usage errors
            status = e.code if isinstance(e.code, int) else 0 if e.code is None else 1
            if not isinstance(e.code, int) and e.code is not None:
                print(e.code, file=sys.stderr)
        for w in caught:
            sys.stderr.write(warnings.formatwarning(w.message, w.category, w.filename, w.lineno))
        sys.stdout.flush()
        sys.stderr.flush()
    return subprocess.CompletedProcess(["quirvel", *map(str, args)], status, out.getvalue(), err.getvalue())


def cli_process(*args, stdin=None, **kwargs):
    """Runs `python -m quirvel` in a child; standard input is /dev/null unless bytes
    are given, so that the test never reads whatever the test runner was started with."""
    return subprocess.run(
        [sys.executable, "-m", "quirvel", *map(str, args)],
        input=stdin, stdin=subprocess.DEVNULL if stdin is None else None,
        capture_output=True, timeout=120, **kwargs,
    )


def report_of(done, status=0):
    assert done.returncode == status, done.stderr
    assert done.stderr == b""
    return json.loads(done.stdout)


def expected_methods(xs, ys, methods=CONTRACT_METHODS):
    """What --json should say for each method of points that make a circle."""
    done = run_python(DIRECT_FITS, stdin=json.dumps([xs, ys, methods]))
    assert done.returncode == 0, done.stderr
    out = {}
    for method, center in json.loads(done.stdout).items():
        cx, cy = map(float, center)
        d = [math.hypot(x - cx, y - cy) for x, y in zip(xs, ys)]
        r = math.fsum(d) / len(d)
        out[method] = {
            "center": [cx, cy],
            "radius": r,
            "rms": math.sqrt(math.fsum((v - r) ** 2 for v in d) / len(d)),
        }
    return out


def assert_same_report(got, want):
    """`want` holds the contract's methods among those of `got`."""
    assert [m for m in got if m in CONTRACT_METHODS] == list(want)
    for method, entry in want.items():
        assert got[method]["center"] == entry["center"]  # bit for bit
        for key in ("radius", "rms"):
            assert got[method][key] == pytest.approx(entry[key], rel=1e-12, abs=1e-15)


def npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def sample_points():
    xs, ys = [], []
    text = (Path(quirvel.__file__).parent / "sample_arc.csv").read_text()
    for line in text.splitlines()[3:]:
        x, y = line.split(",")
        xs.append(float(x))
        ys.append(float(y))
    return xs, ys


# Contents, options, and the columns that --json says were read.
FORMATS = {
    "csv with header": (b"x,y\n4,2\n1,5\n-2,2\n1,-1\n", [], {"x": "x", "y": "y"}),
    "csv without header": (b"4.0,2.0\n1.0,5.0\n-2.0,2.0\n1.0,-1.0\n", [], {"x": 0, "y": 1}),
    "csv with spaces, CRLF and a BOM": (b"\xef\xbb\xbfx , y\r\n4 , 2\r\n1,5\r\n-2, 2\r\n1 ,-1\r\n", [],
                                        {"x": "x", "y": "y"}),
    "whitespace, comments, blank lines": (
        b"# measured points\n\n  x\ty\n4\t2   # first\n1     5\n\n# gap\n-2e0 2\n1 -1\n", [], {"x": "x", "y": "y"}
    ),
    "comment before header": (b"# made by hand\nX Y\n4 2\n1 5\n-2 2\n1 -1", [], {"x": "X", "y": "Y"}),
    "pandas to_csv with its index": (b",x,y\n0,4.0,2.0\n1,1.0,5.0\n2,-2.0,2.0\n3,1.0,-1.0\n", [],
                                     {"x": "x", "y": "y"}),
    "header y before x": (b"y,x\n2,4\n5,1\n2,-2\n-1,1\n", [], {"x": "x", "y": "y"}),
    "quoted fields": (b'label,x,y\n"a, b",4,2\n"say ""hi""",1,5\nc,"-2",2\n# note\nd,1,-1\n', [],
                      {"x": "x", "y": "y"}),
    "columns by name": (b"t,east,north\n0,4,2\n1,1,5\n2,-2,2\n3,1,-1\n", ["--x", "east", "--y", "north"],
                        {"x": "east", "y": "north"}),
    "columns by index": (b"north t east\n2 0 4\n5 1 1\n2 2 -2\n-1 3 1\n", ["--x", "2", "--y", "0"],
                         {"x": "east", "y": "north"}),
    "index beats no header": (b"9,4,2\n9,1,5\n9,-2,2\n9,1,-1\n", ["--x", "1", "--y", "2"], {"x": 1, "y": 2}),
    "units after an underscore": (b"n,x_mm,y_mm\n0,4,2\n1,1,5\n2,-2,2\n3,1,-1\n", [], {"x": "x_mm", "y": "y_mm"}),
    "units in brackets": (b"point,X [mm],Y [mm]\n0,4,2\n1,1,5\n2,-2,2\n3,1,-1\n", [],
                          {"x": "X [mm]", "y": "Y [mm]"}),
    "units in parentheses": (b"x (px)\ty (px)\n4\t2\n1\t5\n-2\t2\n1\t-1\n", [], {"x": "x (px)", "y": "y (px)"}),
    "x before x_err": (b"x,x_err,y\n4,9,2\n1,9,5\n-2,9,2\n1,9,-1\n", [], {"x": "x", "y": "y"}),
    "semicolons": (b"x;y\n4;2\n1;5\n-2;2\n1;-1\n", [], {"x": "x", "y": "y"}),
    "semicolons and decimal commas": (b"x;y\n4,0;2\n1;5,00\n-2;2\n1;-1\n", [], {"x": "x", "y": "y"}),
    "sep given": (b"x|y\n4|2\n1|5\n-2|2\n1|-1\n", ["--sep", "|"], {"x": "x", "y": "y"}),
    "sep tab keeps empty fields apart": (b"x\ty\tnote\n4\t2\t\n1\t5\ta b\n-2\t2\t\n1\t-1\t\n", ["--sep", "tab"],
                                         {"x": "x", "y": "y"}),
    "a NaN row left out": (b"x,y\n4,2\n1,5\nNA,3\n-2,2\n,\n1,-1\n", ["--omit-nan"], {"x": "x", "y": "y"}),
}


class Terminal(io.StringIO):
    def isatty(self):
        return True
