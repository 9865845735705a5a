"""The command line, run end to end through main(argv) in this process, and in
subprocesses where a case needs the real entry point, standard streams that are
closed or of another encoding, or a crash to stay in a child."""

import contextlib
import io
import json
import math
import os
import pty
import subprocess
import sys
import tempfile
import warnings
from importlib.metadata import version
from pathlib import Path

import numpy as np
import pytest

import quirvel
from conftest import run_python
from quirvel._cli import batch as cli_batch
from quirvel._cli import common as cli_common
from quirvel._cli import main
from quirvel._cli import methods as cli_methods
from quirvel._cli import plane as cli_plane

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


# ---- formats and columns ---------------------------------------------------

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


@pytest.mark.parametrize("content, args, columns", FORMATS.values(), ids=FORMATS.keys())
def test_text_formats_and_columns_read_the_same_points(tmp_path, capsys, content, args, columns):
    path = tmp_path / "points.txt"
    path.write_bytes(content)
    assert main([str(path), "--method", "centroid", "--json", *args]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report == {"file": str(path), "points": 4, "columns": columns, "no_circle": None,
                      "methods": CENTROID_REPORT}


# Files whose columns are not plain: refused, naming the columns found and the options.
UNCLEAR = {
    "id and two unnamed": (b"id,px,py\n1,4,2\n2,1,5\n3,-2,2\n", [],
                           "p.csv: no column headed x or y; its columns are id, px, py; choose them with --x and --y"),
    "letters": (b"id,a,b\n1,4,2\n2,1,5\n3,-2,2\n", [], "its columns are id, a, b; choose them with --x and --y"),
    "only y named": (b"t,y\n1,4\n2,1\n3,-2\n", [], "no column headed x; its columns are t, y; choose one with --x"),
    "x given, y not": (b"t,east,north\n0,4,2\n", ["--x", "east"], "no column headed y; its columns are t, east, "
                       "north; choose one with --y"),
    "two with units": (b"x_mm,x_px,y\n1,2,3\n", [], "p.csv: columns x_mm, x_px could all be x; choose one with --x"),
    "three without header": (b"1,4,2\n2,1,5\n3,-2,2\n", [], "p.csv has no header and 3 columns: which are x "
                             "and y is not plain; choose with --x and --y (numbers from 0)"),
    "four without header in 3-D": (b"0,1,0,0\n1,0,1,0\n", ["--3d"], "p.csv has no header and 4 columns: which are "
                                   "x and y and z is not plain; choose with --x and --y and --z (numbers from 0)"),
    "a header without z in 3-D": (b"x,y,q\n0,1,0\n", ["--3d"], "no column headed z; its columns are x, y, q; "
                                  "choose one with --z"),
}


@pytest.mark.parametrize("content, args, message", UNCLEAR.values(), ids=UNCLEAR.keys())
def test_columns_that_are_not_plain_are_refused(tmp_path, capsys, content, args, message):
    path = tmp_path / "p.csv"
    path.write_bytes(content)
    assert main([str(path), "--method", "kasa", *args]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert message.replace("p.csv", str(path)) in err


def test_columns_used_are_said_on_a_terminal(tmp_path, monkeypatch, capsys):
    path = tmp_path / "p.csv"
    path.write_bytes(b"part,X [mm],Y [mm]\na,4,2\na,1,5\na,-2,2\n")
    monkeypatch.setattr(sys, "stderr", Terminal())
    assert main([str(path), "--method", "kasa", "--by", "0"]) == 0
    # Then the progress bar, also drawn only on a terminal.
    assert sys.stderr.getvalue().startswith(f"quirvel: {path}: columns x = 'X [mm]', y = 'Y [mm]', by = 'part'\n")
    out = capsys.readouterr().out
    assert out.startswith(f"{path}: 3 points in 1 group by part; method kasa\n")


def test_npy_columns(tmp_path):
    path = tmp_path / "wide.npy"
    np.save(path, np.array([[7.0] * 4, YS, XS]).T)
    report = report_of(cli(path, "--method", "centroid", "--json", "--x", "2", "--y", "1"))
    assert report["methods"] == CENTROID_REPORT


# ---- where the points come from --------------------------------------------

def open_closed_or_tty(kind):
    """Arguments for subprocess.run that give the child this standard input."""
    if kind == "closed":
        return {"stdin": None, "preexec_fn": lambda: os.close(0)}
    if kind == "terminal":
        leader, follower = pty.openpty()
        return {"stdin": follower, "_close": (leader, follower)}
    return {"stdin": subprocess.DEVNULL}


@pytest.mark.parametrize("kind", ["/dev/null", "closed", "terminal"])
def test_without_data_on_stdin_the_sample_is_fitted(kind):
    options = open_closed_or_tty(kind)
    to_close = options.pop("_close", ())
    try:
        done = subprocess.run([sys.executable, "-m", "quirvel", "--method", "centroid", "--json"],
                              capture_output=True, timeout=120, **options)
    finally:
        for fd in to_close:
            os.close(fd)
    report = report_of(done)
    assert report["file"] == "sample_arc.csv" and report["points"] == 60


@pytest.mark.parametrize("how", ["pipe", "regular file", "pipe and '-'", "regular file and '-'"])
def test_data_on_stdin_is_read(tmp_path, how):
    path = tmp_path / "points.csv"
    path.write_bytes(FORMATS["csv with header"][0])
    args = [sys.executable, "-m", "quirvel", "--method", "centroid", "--json"] + (["-"] if "-" in how else [])
    if how.startswith("pipe"):
        done = subprocess.run(args, input=path.read_bytes(), capture_output=True, timeout=120)
    else:
        with open(path, "rb") as f:
            done = subprocess.run(args, stdin=f, capture_output=True, timeout=120)
    report = report_of(done)
    assert report["file"] == "<stdin>" and report["methods"] == CENTROID_REPORT


@pytest.mark.parametrize("source", ["npy float64", "npy int32", "npy on stdin", "npy fortran order", "npy contour"])
def test_npy(tmp_path, source):
    points = np.array([XS, YS]).T
    stdin = None
    if source == "npy on stdin":
        arg, stdin = "-", npy_bytes(points)
    else:
        array = {"npy float64": points, "npy int32": points.astype(np.int32),
                 "npy fortran order": np.asfortranarray(points), "npy contour": points.reshape(-1, 1, 2)}[source]
        arg = tmp_path / "points.npy"
        np.save(arg, array)
    report = report_of(cli(arg, "--method", "centroid", "--json", stdin=stdin))
    assert report["file"] == ("<stdin>" if arg == "-" else str(arg))
    assert report["points"] == 4 and report["methods"] == CENTROID_REPORT


# ---- missing values ----------------------------------------------------------

NA_MARKERS = ["", "NA", "N/A", "NaN", "nan", "null"]


@pytest.mark.parametrize("na", NA_MARKERS)
def test_by_reads_missing_values_as_nan_and_leaves_out_rows_without_a_label(tmp_path, capsys, na):
    path = tmp_path / "e.csv"
    path.write_text(f"part,x,y\na,0,1\na,1,0\na,-1,0\na,{na},-1\nb,0,2\nb,2,0\nb,-2,0\nb,0,-2\n,7,7\n")
    for extra, rows, status, left_out in [
        ([], 4, "NONFINITE", ["1 row without a label"]),
        (["--omit-nan"], 3, "OK", ["1 row without a label", "1 row with a missing coordinate"]),
    ]:
        assert main([str(path), "--by", "part", "--json", *extra]) == 0
        out, err = capsys.readouterr()
        assert err == "".join(f"quirvel: {path}: {what} left out\n" for what in left_out)
        report = json.loads(out)
        assert [(c["label"], c["rows"], c["status"]) for c in report["circles"]] == [
            ("a", rows, status), ("b", 4, "OK")]
        assert report["points"] == 3 + rows + 1


@pytest.mark.parametrize("na", NA_MARKERS)
def test_without_by_a_missing_value_names_its_line_unless_omitted(tmp_path, capsys, na):
    path = tmp_path / "p.csv"
    path.write_text(f"x,y\n4,2\n1,5\n{na},3\n-2,2\n1,-1\n")
    assert main([str(path), "--method", "centroid"]) == 2
    assert capsys.readouterr().err == (f"quirvel: {path}:4: missing value {na!r}; --omit-nan leaves out the rows "
                                       "that have one\n")
    assert main([str(path), "--method", "centroid", "--json", "--omit-nan"]) == 0
    out, err = capsys.readouterr()
    assert json.loads(out)["methods"] == CENTROID_REPORT
    assert err == f"quirvel: {path}: 1 row with a missing coordinate left out\n"


def test_omit_nan_leaves_infinity_an_error_and_npy_nan_rows_out(tmp_path, capsys):
    path = tmp_path / "p.csv"
    path.write_text("x,y\n4,2\ninf,3\n")
    assert main([str(path), "--omit-nan"]) == 2
    assert capsys.readouterr().err == f"quirvel: {path}:3: not a finite number: 'inf'\n"
    np.save(tmp_path / "p.npy", np.array([XS + [np.nan], YS + [0.0]]).T)
    assert main([str(tmp_path / "p.npy"), "--method", "centroid", "--json", "--omit-nan"]) == 0
    assert json.loads(capsys.readouterr().out)["methods"] == CENTROID_REPORT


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


# ---- when the points define no circle --------------------------------------

# (x, y) of point sets that define no circle, and the reason given.
LINE = [(0.1 * k, 0.3 + 0.7 * (0.1 * k)) for k in range(50)]  # collinear up to rounding
DEGENERATE = {
    "one point": ([(1.0, 1.0)], "fewer than three points"),
    "two points": ([(0.0, 0.0), (1.0, 1.0)], "fewer than three points"),
    "coincident": ([(2.5, -1.0)] * 5, "all points coincide"),
    "on a diagonal": ([(0.0, 0.0), (1.0, 1.0), (2.0, 2.0)], "all points lie on one line"),
    "on a vertical line": ([(3.0, 0.0), (3.0, 1.0), (3.0, 5.0), (3.0, -2.0)], "all points lie on one line"),
    "on a line, rounded": (LINE, "all points lie on one line"),
    "on a line at 1e300": ([(x * 1e300, y * 1e300) for x, y in LINE], "all points lie on one line"),
    "on a line at 1e-300": ([(x * 1e-300, y * 1e-300) for x, y in LINE], "all points lie on one line"),
}


@pytest.mark.parametrize("points, reason", DEGENERATE.values(), ids=DEGENERATE.keys())
def test_degenerate_points_define_no_circle(points, reason):
    text = "".join(f"{x!r} {y!r}\n" for x, y in points).encode()
    report = report_of(cli("-", "--json", stdin=text), status=1)
    assert report["no_circle"] == reason
    assert report["methods"] == {m: {"no_circle": reason} for m in METHODS}
    done = cli("-", stdin=text)
    assert done.returncode == 1
    n = len(points)
    assert done.stdout.decode() == f"<stdin>: {n} point{'s' * (n != 1)}\nno circle: {reason}\n"


def test_a_thin_triangle_still_defines_a_circle():
    """Height 1e-10 of the length: the scatter's eigenvalue ratio is about 1e-21."""
    report = report_of(cli("-", "--json", "--method", "centroid", stdin=b"0 0\n1 1e-10\n2 0\n"))
    assert report["no_circle"] is None and "center" in report["methods"]["fit_geometrical"]


@pytest.fixture
def fake_methods(monkeypatch):
    """Replaces the table of methods by the given ones, name=callable(xs, ys),
    and returns the command line's main()."""
    def install(**fits):
        monkeypatch.setattr(cli_methods, "METHODS", {
            name: cli_methods.Method(name, "a stand-in", fit) for name, fit in fits.items()
        })
        return main
    return install


class NativeLikeFailure(BaseException):
    pass


def failing(xs, ys):
    os.write(2, b"a long report\nthat the terminal must not see\n")
    raise NativeLikeFailure("step\n   failed")


@pytest.fixture
def circle_file(tmp_path):
    path = tmp_path / "p.csv"
    path.write_bytes(FORMATS["csv with header"][0])
    return str(path)


def test_each_method_says_why_it_gave_no_circle(fake_methods, circle_file, capfd):
    Fitted = cli_methods.Fitted
    main = fake_methods(
        nan_center=lambda xs, ys: Fitted((math.nan, 0.0)),
        infinite_radius=lambda xs, ys: Fitted((1.0, 2.0), math.inf),
        far_center=lambda xs, ys: Fitted((1.0, 2.0 + 1e9)),
        huge_radius=lambda xs, ys: Fitted((1.0, 2.0), 1.7e308),
        raised=failing,
        own_radius=lambda xs, ys: Fitted((1.0, 2.0), 2.5),
    )
    assert main([circle_file, "--json"]) == 0
    out, err = capfd.readouterr()
    assert err == ""
    # 3: the RMS distance of the four points from their centroid.
    assert json.loads(out)["methods"] == {
        "nan_center": {"no_circle": "its center is not finite (nan, 0)"},
        "infinite_radius": {"no_circle": "its radius is not finite"},
        "far_center": {"no_circle": "its radius 1e+09 is more than 1e8 times the points' RMS spread (3)"},
        "huge_radius": {"no_circle": "its radius 1.7e+308 is more than 1e8 times the points' RMS spread (3)"},
        "raised": {"no_circle": "the fit failed: step failed"},
        # A method's own radius is reported as it is; the residuals are taken from it.
        "own_radius": {"center": [1.0, 2.0], "radius": 2.5, "rms": 0.5},
    }


def test_no_method_with_a_circle_exits_1(fake_methods, circle_file, capfd):
    main = fake_methods(raised=failing, nan_center=lambda xs, ys: cli_methods.Fitted((math.nan, 0.0)))
    assert main([circle_file]) == 1
    out, err = capfd.readouterr()
    assert err == ""
    assert [line.split(None, 1) for line in out.splitlines()[2:] if not line.startswith("-- ")] == [
        ["raised", "no circle: the fit failed: step failed"],
        ["nan_center", "no circle: its center is not finite (nan, 0)"],
    ]


def test_runaway_fit_of_real_data_is_named():
    """Three points very nearly on a line: Taubin's circle is far larger than 1e8 times their spread."""
    report = report_of(cli("-", "--json", stdin=b"0 0\n1 0\n2 1e-9\n"))
    assert report["no_circle"] is None
    assert report["methods"]["taubin_svd"]["no_circle"].startswith("its radius 1e+09 is more than 1e8 times")
    assert report["methods"]["fit_geometrical"]["center"] == [1.0, 1e-9 / 3]


# ---- extreme coordinates, streams and names --------------------------------

@pytest.mark.parametrize("scale", [2.0**-1070, 2.0**530, 2.0**1020])
def test_extreme_scales_measure_exactly(tmp_path, scale):
    """Powers of two scale exactly, so the centroid's circle is the small one's."""
    path = tmp_path / "p.csv"
    path.write_text("".join(f"{x * scale!r},{y * scale!r}\n" for x, y in zip(XS, YS)))
    report = report_of(cli(path, "--json", "--method", "centroid"))
    assert report["methods"] == {
        "fit_geometrical": {"center": [1.0 * scale, 2.0 * scale], "radius": 3.0 * scale, "rms": 0.0}
    }


@pytest.mark.parametrize("content", [b"1e160,1\n2,3e160\n4,5\n", b"1e308,1\n2,1.5e308\n-1e308,5\n",
                                     b"1e308,1e308\n-1e308,1e308\n1e308,-1e308\n"])
def test_large_coordinates_give_a_table_not_a_traceback(tmp_path, content):
    path = tmp_path / "p.csv"
    path.write_bytes(content)
    done = cli(path)
    assert done.returncode in (0, 1) and done.stderr == b""
    lines = done.stdout.decode().splitlines()
    assert [line.split()[0] for line in lines[2:] if not line.startswith("-- ")] == METHODS
    assert lines[7] == f"-- {cli_methods.CONTRACT_RULE} --"
    done = cli(path, "--plot", tmp_path / "p.png")
    assert done.stderr.count(b"\n") <= 1 and b"Traceback" not in done.stderr


def test_closed_stderr_loses_the_message_but_not_the_status(tmp_path):
    """With descriptor 2 closed, a message must not land on standard output."""
    (tmp_path / "bad.csv").write_text("1,2\n3,x\n")
    close_2 = {"preexec_fn": lambda: os.close(2)}
    done = cli_process(tmp_path / "bad.csv", **close_2)
    assert (done.returncode, done.stdout) == (2, b"")
    done = cli_process("--method", "centroid", **close_2)
    assert done.returncode == 0 and done.stdout.startswith(b"sample_arc.csv: 60 points\n")


def test_dash_with_closed_stdin():
    done = subprocess.run([sys.executable, "-m", "quirvel", "-"], capture_output=True, timeout=120,
                          preexec_fn=lambda: os.close(0))
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr == b"quirvel: <stdin>: cannot read: standard input is closed\n"


@pytest.mark.parametrize(
    "name, shown",
    [(b"p\xc3\xa9.csv", "p\\xe9.csv"), (b"p\xff.csv", "p\\xff.csv")],
    ids=["not ASCII", "not UTF-8"],
)
def test_file_names_the_terminal_cannot_show(tmp_path, name, shown):
    path = os.path.join(os.fsencode(tmp_path), name)
    with open(path, "wb") as f:
        f.write(FORMATS["csv with header"][0])
    env = {**os.environ, "PYTHONIOENCODING": "ascii"}
    done = cli_process(os.fsdecode(path), "--method", "centroid", env=env)
    assert done.returncode == 0 and done.stderr == b""
    assert done.stdout.decode("ascii").startswith(f"{tmp_path}/{shown}: 4 points\n")
    done = cli_process(os.fsdecode(path) + ".missing", env=env)
    assert done.returncode == 2 and done.stderr.decode("ascii").startswith(f"quirvel: {tmp_path}/{shown}.missing:")


def test_reader_that_stops_early():
    """`quirvel | head -1`: the closed pipe ends the run quietly."""
    child = subprocess.Popen([sys.executable, "-m", "quirvel"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdout.close()
    _, err = child.communicate(timeout=120)
    assert err == b"" and child.returncode == 2


# ---- fits and their report -------------------------------------------------

def test_sample_ships_and_every_method_is_reported():
    report = report_of(cli("--json"))
    xs, ys = sample_points()
    assert len(xs) == 60 and report["file"] == "sample_arc.csv" and report["points"] == 60
    assert list(report["methods"]) == METHODS
    assert_same_report(report["methods"], expected_methods(xs, ys))
    cx, cy = report["methods"]["taubin_svd"]["center"]  # an arc of 200 degrees, little noise
    assert math.hypot(cx - 3.5, cy + 2.0) < 0.1


@pytest.mark.parametrize(
    "spec, methods",
    [(m, [m]) for m in METHODS]
    + [("centroid", ["fit_geometrical"]), ("lm", ["geometric"]),
       ("nelder_mead,kasa,taubin_svd", ["kasa", "taubin_svd", "nelder_mead"]), ("all", METHODS)],
)
def test_method_selects_fits_in_table_order(spec, methods):
    report = report_of(cli("--method", spec, "--json"))
    assert list(report["methods"]) == methods
    contract = [m for m in methods if m in CONTRACT_METHODS]
    assert_same_report(report["methods"], expected_methods(*sample_points(), methods=contract))


def test_plain_table():
    done = cli("-", "--method", "centroid", stdin=b"0 0\n3 0\n0 3\n")
    assert done.returncode == 0, done.stderr
    d = [math.sqrt(2), math.sqrt(5), math.sqrt(5)]
    r = sum(d) / 3
    rms = math.sqrt(sum((v - r) ** 2 for v in d) / 3)
    lines = done.stdout.decode().splitlines()
    assert lines[0] == "<stdin>: 3 points"
    assert lines[1].split() == ["method", "center", "x", "center", "y", "radius", "\u00b1", "stderr", "rms", "arc"]
    assert lines[2] == f"-- {cli_methods.CONTRACT_RULE} --"
    assert lines[3].split() == ["fit_geometrical", "1", "1", f"{r:.10g}", f"{rms:.10g}"]
    assert len(lines) == 4
    # The columns line up under their headers.
    assert lines[1].index("radius") + len("radius") == lines[3].index(f"{r:.10g}") + len(f"{r:.10g}")


def test_console_script():
    script = Path(sys.executable).parent / "quirvel"
    done = subprocess.run([str(script), "--method", "centroid"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("sample_arc.csv: 60 points\n")


# ---- pictures --------------------------------------------------------------

@pytest.mark.parametrize("suffix, magic", [("png", b"\x89PNG\r\n\x1a\n"), ("svg", b"<?xml"), ("PDF", b"%PDF-")])
def test_plot_format_follows_the_extension(tmp_path, suffix, magic):
    out = tmp_path / f"fit.{suffix}"
    report = report_of(cli("--plot", out, "--json"))
    assert report["plot"] == str(out)
    assert out.read_bytes().startswith(magic)


def test_png_is_drawn(tmp_path):
    from matplotlib.image import imread

    out = tmp_path / "fit.png"
    report_of(cli("--plot", out, "--json"))
    image = imread(out)
    assert image.shape[:2] == (880, 640)  # the points, and the residuals below them
    assert len(np.unique(image.reshape(-1, image.shape[2]), axis=0)) > 10  # more than a blank canvas


def test_figure_draws_points_over_distinct_circles_and_residuals_below():
    from matplotlib.patches import Circle

    from quirvel._cli.report import Outcome
    from quirvel._cli.plot import make_figure
    from quirvel._cli.reading import Points

    points = Points("p.csv", [*XS, 1.0], [*YS, 5.5])  # one point off the circle, at 90 degrees
    same = [Outcome(m, center=(1.0, 2.0), radius=3.0, rms=0.0) for m in METHODS[:3]]
    failed = Outcome("nelder_mead", no_circle="the fit failed: " + "x" * 200)
    figure = make_figure(points, None, [*same, failed])
    axes, below = figure.axes
    circles = [p for p in axes.patches if isinstance(p, Circle)]
    assert len(circles) == 3
    # Coinciding circles: thin, each its own dashes, and a center marker each.
    assert len({str(c.get_linestyle()) for c in circles}) == 3 and max(c.get_linewidth() for c in circles) < 2
    centers = [line for line in axes.get_lines() if list(line.get_xdata()) == [1.0]]
    assert len({line.get_marker() for line in centers}) == 3
    dots = next(line for line in axes.get_lines() if line.get_label() == "points (5)")
    assert dots.get_zorder() > max(c.get_zorder() for c in circles)
    labels = [t.get_text() for t in figure.legends[0].get_texts()]
    assert labels[-1].startswith("nelder_mead: no circle (the fit failed: ") and len(labels[-1]) < 100

    # Residuals of the first method against the angle: the point off the circle stands out.
    angle, residual = (np.asarray(v) for v in below.get_lines()[-1].get_data())
    assert below.get_title() == "residuals of geometric"
    assert residual == pytest.approx([0, 0, 0, 0, 0.5], abs=1e-12)
    assert np.mod(angle, 360) == pytest.approx([0, 90, 180, 270, 90])

    figure = make_figure(points, "all points coincide", [])
    assert len(figure.axes) == 1
    assert [t.get_text() for t in figure.legends[0].get_texts()] == ["points (5)", "no circle: all points coincide"]


def test_plot_leaves_out_the_contract_fits_unless_named(tmp_path, monkeypatch, capsys):
    drawn = []
    monkeypatch.setattr(cli_plane, "make_figure",
                        lambda points, reason, results: drawn.append([r.method for r in results]))
    monkeypatch.setattr(cli_plane, "draw", lambda path, make: make() or path)
    for spec in (None, "all", "kasa,centroid"):
        main(["--plot", str(tmp_path / "p.png"), *(["--method", spec] if spec else [])])
    capsys.readouterr()
    assert drawn == [CIRCLES_METHODS, CIRCLES_METHODS, ["kasa", "fit_geometrical"]]


@pytest.mark.parametrize(
    "hidden, args, message",
    [
        ("matplotlib", ["--plot", "{tmp}/fit.png"], "quirvel: --plot needs Matplotlib; install it with: pip install quirvel[plot]\n"),
        ("numpy", ["{tmp}/a.npy"], "quirvel: {tmp}/a.npy: reading a .npy file needs NumPy (pip install numpy)\n"),
    ],
)
def test_without_optional_packages(tmp_path, hidden, args, message):
    np.save(tmp_path / "a.npy", np.array([XS, YS]).T)
    args = [a.format(tmp=tmp_path) for a in args]
    code = (
        "import sys\n"
        f"sys.modules[{hidden!r}] = None\n"
        "from quirvel.__main__ import main\n"
        f"sys.exit(main({args!r}))\n"
    )
    done = run_python(code)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr == message.format(tmp=tmp_path)
    assert not (tmp_path / "fit.png").exists()


# ---- the methods of quirvel.circles ----------------------------------------

def test_circles_entries_are_what_circles_fit_gives():
    from quirvel import circles

    report = report_of(cli("--json"))
    xy = np.column_stack(sample_points())
    for method in CIRCLES_METHODS:
        entry, fit = report["methods"][method], circles.fit(xy, method)
        assert entry["center"] == fit.center.tolist() and entry["radius"] == fit.radius  # bit for bit
        assert entry["stderr"] == fit.stderr.tolist() and entry["sigma"] == fit.sigma
        assert entry["rms"] == fit.rms and entry["arc"] == fit.arc._asdict()
        assert (entry["status"], entry["method"], entry["n_iter"], entry["converged"], entry["n_points"]) == (
            fit.status.name, fit.method, fit.n_iter, fit.converged, 60)
    assert report["methods"]["geometric"]["method"] == "hyper+lm"


def test_default_table_leads_with_geometric_radius_stderr_and_arc():
    from quirvel import circles

    lines = cli(encoding="utf-8").stdout.decode().splitlines()
    fit = circles.fit(np.column_stack(sample_points()))
    assert lines[1].split() == ["method", "center", "x", "center", "y", "radius", "\u00b1", "stderr", "rms", "arc"]
    assert lines[2].split() == ["geometric", *(f"{v:.10g}" for v in (*fit.center, fit.radius)), "\u00b1",
                                f"{fit.stderr[2]:.4g}", f"{fit.rms:.10g}", f"{360 * fit.arc.fraction:.1f}\u00b0"]
    # A terminal that cannot show the signs gets ASCII.
    ascii_lines = cli(encoding="ascii").stdout.decode("ascii").splitlines()
    assert ascii_lines[2].split()[4:6] == ["+-", f"{fit.stderr[2]:.4g}"] and ascii_lines[2].endswith(" deg")


def test_nearly_collinear_points_give_no_finite_minimum_in_words():
    report = report_of(cli("-", "--json", "--method", "geometric,kasa", stdin=b"0 0\n1 0\n2 1e-9\n"), status=1)
    for entry in report["methods"].values():
        assert entry == {"no_circle": "the points lie so nearly on one line that the best circle is infinitely "
                         "large", "status": "NO_FINITE_MINIMUM"}


@pytest.mark.parametrize("scale", [2.0**-1070, 2.0**-700, 2.0**530, 2.0**1020])
def test_circles_methods_fit_any_scale(tmp_path, scale):
    """quirvel.circles squares coordinates; the command line scales them by a power of two first."""
    path = tmp_path / "p.csv"
    path.write_text("".join(f"{x * scale!r},{y * scale!r}\n" for x, y in zip(XS, YS)))
    report = report_of(cli(path, "--json", "--method", "geometric,hyper"))
    for entry in report["methods"].values():
        assert entry["status"] == "OK"
        assert entry["center"] == pytest.approx([1.0 * scale, 2.0 * scale], rel=1e-12)
        assert entry["radius"] == pytest.approx(3.0 * scale, rel=1e-12)


# ---- robust fits -----------------------------------------------------------

@pytest.fixture
def arc_with_outliers(tmp_path):
    """A 170-degree arc of radius 5 about (1, -2) with 30 % scattered outliers."""
    rng = np.random.default_rng(7)
    t = rng.uniform(0.0, 3.0, 70)
    arc = np.column_stack((1 + 5 * np.cos(t), -2 + 5 * np.sin(t))) + rng.normal(0, 0.02, (70, 2))
    junk = rng.uniform([-5, -3], [7, 4], (30, 2))
    points = rng.permutation(np.vstack((arc, junk)))
    path = tmp_path / "outliers.csv"
    path.write_text("x,y\n" + "".join(f"{x!r},{y!r}\n" for x, y in points.tolist()))
    return path, points


@pytest.mark.parametrize("estimator", ["msac", "ransac", "lmeds"])
def test_robust_fit_matches_fit_robust_and_replays_from_its_seed(arc_with_outliers, estimator):
    from quirvel import circles

    path, points = arc_with_outliers
    args = [path, "--robust", "--estimator", estimator, "--method", "geometric,hyper", "--json"]
    if estimator != "lmeds":
        args += ["--threshold", "0.1"]
    first = report_of(cli(*args))
    assert list(first["methods"]) == ["geometric", "hyper"]  # the names asked for, whatever ran
    seed = first["methods"]["geometric"]["seed"]
    assert {e["seed"] for e in first["methods"].values()} == {seed}  # one seed for every row
    assert report_of(cli(*args, "--seed", seed)) == first
    for method in ("geometric", "hyper"):
        entry = first["methods"][method]
        assert entry["method"].startswith(f"{estimator}+")
        fit = circles.fit_robust(points, estimator=estimator, threshold=0.1 if estimator != "lmeds" else None,
                                 seed=seed, refine=method)
        assert entry["center"] == fit.center.tolist() and entry["radius"] == fit.radius
        assert entry["outliers"] == np.flatnonzero(~fit.inliers).tolist()
        assert entry["inliers"] == 100 - len(entry["outliers"]) and entry["n_trials"] == fit.n_trials
        assert math.hypot(entry["center"][0] - 1, entry["center"][1] + 2) < 0.05
        assert abs(entry["radius"] - 5) < 0.05


def test_robust_table_prints_inliers_and_seed(arc_with_outliers):
    path, _ = arc_with_outliers
    done = cli(path, "--robust", "--seed", "12", "--threshold", "0.1")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    assert lines[1].split()[-1] == "inliers" and lines[2].split()[0] == "msac+geometric"
    kept, total = map(int, lines[2].split()[-1].split("/"))
    assert total == 100 and 68 <= kept <= 72
    assert lines[3] == "seed: 12"


def test_plot_rings_the_outliers(arc_with_outliers):
    path, points = arc_with_outliers
    from quirvel._cli.plot import make_figure
    from quirvel._cli.reading import Columns, read_points

    data = read_points("p", path.read_bytes(), Columns())
    robust = cli_methods.robust_method(cli_methods.METHODS["geometric"], "msac", 0.1, 3)
    results = [cli_plane.fit(robust, data, cli_plane.Scaled.of(data))]
    axes = make_figure(data, None, results).axes[0]
    outliers = results[0].fit.inliers.size - results[0].fit.inliers.sum()
    ringed = [line for line in axes.get_lines() if line.get_label().startswith("outliers of msac+geometric")]
    assert len(ringed) == 1 and ringed[0].get_label() == f"outliers of msac+geometric ({outliers})"
    assert len(ringed[0].get_xdata()) == outliers


# ---- one circle per label --------------------------------------------------

@pytest.fixture
def labelled(tmp_path):
    """Three noisy circles under string labels, rows interleaved, plus a group
    with NaN and one of two points."""
    rng = np.random.default_rng(3)
    rows = []
    for label, (cx, cy, r) in {"b": (0, 0, 1), "a": (5, 1, 2), "c": (-3, 4, 0.5)}.items():
        t = rng.uniform(0, 2 * np.pi, 25)
        rows += [(label, float(cx + r * np.cos(a) + rng.normal(0, 0.01)), float(cy + r * np.sin(a))) for a in t]
    rows = [rows[i] for i in rng.permutation(len(rows))]
    rows += [("nan", 1.0, 2.0), ("nan", float("nan"), 1.0), ("nan", 3.0, 0.0)]
    rows += [("two", 0.0, 0.0), ("two", 1.0, 1.0)]
    path = tmp_path / "rings.csv"
    path.write_text("id,x,y\n" + "".join(f"{label},{x!r},{y!r}\n" for label, x, y in rows))
    return path, rows


def per_label_fits(rows, **options):
    from quirvel import circles

    labels = list(dict.fromkeys(label for label, _, _ in rows))
    groups = {label: np.array([(x, y) for lab, x, y in rows if lab == label]) for label in labels}
    return {label: circles.fit_many(xy, [0, len(xy)], **options)[0] for label, xy in groups.items()}


@pytest.mark.parametrize("method", ["geometric", "kasa"])
def test_by_fits_one_circle_per_label_in_order_of_appearance(labelled, method):
    path, rows = labelled
    report = report_of(cli(path, "--by", "id", "--method", method, "--json"))
    assert report["by"] == "id" and report["points"] == len(rows) and report["method"] == method
    want = per_label_fits(rows, method=method)
    assert [c["label"] for c in report["circles"]] == list(want)
    for circle in report["circles"]:
        fit = want[circle["label"]]
        if fit.status.name in ("OK", "MAX_ITER"):
            assert [circle["cx"], circle["cy"], circle["r"]] == fit.params.tolist()  # bit for bit
            assert [circle["se_cx"], circle["se_cy"], circle["se_r"]] == fit.stderr.tolist()
        else:
            assert circle["r"] is None
        assert circle["status"] == fit.status.name
    assert {c["label"]: c["status"] for c in report["circles"]}.items() >= {
        "nan": "NONFINITE", "two": "TOO_FEW_POINTS"}.items()


def test_by_table_csv_and_json_files(labelled, tmp_path):
    path, rows = labelled
    done = cli(path, "--by", "id")
    assert done.returncode == 0 and done.stderr == b""
    lines = done.stdout.decode().splitlines()
    assert lines[0] == f"{path}: {len(rows)} points in 5 groups by id; method geometric"
    assert lines[1].split()[:2] == ["label", "rows"] and lines[1].split()[-1] == "status"
    order = list(dict.fromkeys(label for label, _, _ in rows))
    assert order[3:] == ["nan", "two"]
    assert [(line.split()[0], line.split()[1], line.split()[-1]) for line in lines[2:]] == [
        *((label, "25", "OK") for label in order[:3]), ("nan", "3", "NONFINITE"), ("two", "2", "TOO_FEW_POINTS")]

    report = report_of(cli(path, "--by", "id", "--json"))
    for out, as_json in [("fits.csv", False), ("fits.json", True), ("fits.txt", False)]:
        extra = ["--json"] if out == "fits.txt" else []
        done = cli(path, "--by", "id", "--out", tmp_path / out, *extra)
        assert done.returncode == 0 and done.stdout.decode().splitlines()[-1] == f"out: {tmp_path / out}"
        text = (tmp_path / out).read_text()
        if as_json or extra:
            assert json.loads(text) == report
        else:
            import csv

            table = list(csv.DictReader(io.StringIO(text)))
            assert [r["label"] for r in table] == order
            for got, want in zip(table, report["circles"]):
                assert got["status"] == want["status"]
                assert (float(got["r"]) if got["r"] else None) == want["r"]


def test_by_with_robust_fits_each_group_and_keeps_its_seed(labelled):
    path, rows = labelled
    report = report_of(cli(path, "--by", "id", "--robust", "--threshold", "0.05", "--seed", "99", "--json"))
    assert report["seed"] == 99 and report["method"] == "msac+geometric"
    want = per_label_fits(rows, robust="msac", threshold=0.05, seed=99)
    for circle in report["circles"]:
        assert circle["status"] == want[circle["label"]].status.name
        if circle["status"] == "OK":
            assert circle["r"] == want[circle["label"]].radius


def test_by_without_any_circle_exits_1(tmp_path):
    path = tmp_path / "p.csv"
    path.write_text("g,x,y\na,0,0\na,1,1\nb,2,2\nb,nan,3\nb,1,1\n")
    report = report_of(cli(path, "--by", "g", "--json"), status=1)
    assert [c["status"] for c in report["circles"]] == ["TOO_FEW_POINTS", "NONFINITE"]


def test_by_needs_no_pandas(labelled):
    path, _ = labelled
    code = ("import sys\nsys.modules['pandas'] = None\nfrom quirvel.__main__ import main\n"
            f"sys.exit(main([{str(path)!r}, '--by', 'id', '--json']))\n")
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert len(json.loads(done.stdout)["circles"]) == 5


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "not a terminal"])
def test_progress_bar_only_on_a_terminal_and_pieces_change_no_bit(labelled, monkeypatch, capsys, terminal):
    path, _ = labelled
    main([str(path), "--by", "id", "--json"])
    whole = capsys.readouterr().out
    monkeypatch.setattr(cli_batch, "PROGRESS_POINTS", 20)  # a piece every group or so
    err = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    assert main([str(path), "--by", "id", "--json"]) == 0
    assert capsys.readouterr().out == whole
    if terminal:
        assert err.getvalue().count("\r") >= 4 and err.getvalue().endswith("] 5/5 circles\n")
    else:
        assert err.getvalue() == ""


# ---- circles in space ------------------------------------------------------

NORMAL = np.array([1.0, 2.0, 2.0]) / 3
U = np.array([2.0, -2.0, 1.0]) / 3
V = np.cross(NORMAL, U)


def tilted_circle(n=30, center=(100.0, 200.0, -50.0), radius=4.0):
    t = np.linspace(0, 4, n)
    return np.asarray(center) + radius * (np.cos(t)[:, None] * U + np.sin(t)[:, None] * V)


@pytest.mark.parametrize(
    "header, args",
    [("x,y,z", []), (",x,y,z", []), ("id,east,north,up", ["--x", "east", "--y", "north", "--z", "up"]),
     (None, ["--x", "1", "--y", "2", "--z", "3"])],
    ids=["headed", "pandas index", "by name", "by number"],
)
def test_3d_recovers_a_tilted_circle(tmp_path, header, args):
    points = tilted_circle()
    path = tmp_path / "p.csv"
    lead = "" if header == "x,y,z" else "7,"
    path.write_text((header + "\n" if header else "") + "".join(lead + ",".join(map(repr, p)) + "\n"
                                                                  for p in points.tolist()))
    report = report_of(cli(path, "--3d", "--json", *args))
    assert list(report["methods"]) == CIRCLES_METHODS
    for entry in report["methods"].values():
        assert entry["center"] == pytest.approx([100.0, 200.0, -50.0], abs=1e-9)
        assert entry["normal"] == pytest.approx(NORMAL.tolist(), abs=1e-12)
        assert entry["radius"] == pytest.approx(4.0, abs=1e-9) and entry["plane_rms"] < 1e-9
        assert entry["status"] == "OK" and entry["arc"]["fraction"] == pytest.approx(4 / (2 * math.pi))
    lines = cli(path, "--3d", "--method", "geometric", *args).stdout.decode().splitlines()
    assert lines[1].split()[:7] == ["method", "center", "x", "center", "y", "center", "z"]
    assert lines[2].split()[:4] == ["geometric", "100", "200", "-50"]


@pytest.mark.parametrize(
    "content, reason",
    [("x y z\n1 2 3\n2 4 6\n3 6 9\n5 10 15\n", "all points lie on one line"),
     ("x y z\n1 2 3\n1 2 3\n1 2 3\n", "all points coincide"),
     ("x y z\n1 2 3\n0 1 0\n", "fewer than three points")],
    ids=["on a line", "coincident", "two points"],
)
def test_3d_degenerate_points_define_no_circle(content, reason):
    report = report_of(cli("-", "--3d", "--json", stdin=content.encode()), status=1)
    assert report["no_circle"] == reason
    done = cli("-", "--3d", stdin=content.encode())
    assert done.returncode == 1 and done.stdout.decode().splitlines()[1] == f"no circle: {reason}"


def test_3d_plot_draws_points_and_circles(tmp_path):
    from quirvel._cli.plot import make_figure_3d
    from quirvel._cli.reading import Points
    from quirvel._cli.space import fit_3d

    points = tilted_circle()
    data = Points("p", *points.T.tolist())
    reason, results = fit_3d([cli_methods.METHODS["geometric"]], data)
    axes = make_figure_3d(data, reason, results).axes[0]
    assert axes.name == "3d"
    ring = next(line for line in axes.get_lines() if line.get_label().startswith("geometric: center"))
    xyz = np.array(ring.get_data_3d()).T
    assert np.allclose(np.linalg.norm(xyz - [100, 200, -50], axis=1), 4.0)
    assert np.allclose((xyz - [100, 200, -50]) @ NORMAL, 0.0, atol=1e-9)
    path = tmp_path / "p.csv"
    path.write_text("x,y,z\n" + "".join(",".join(map(repr, p)) + "\n" for p in points.tolist()))
    done = cli(path, "--3d", "--plot", tmp_path / "p.svg")
    assert done.returncode == 0 and (tmp_path / "p.svg").read_bytes().startswith(b"<?xml")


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


def test_3d_takes_the_only_three_columns_of_a_file_without_header(tmp_path, capsys):
    path = tmp_path / "p.csv"
    path.write_text("".join(",".join(map(repr, p)) + "\n" for p in tilted_circle().tolist()))
    assert main([str(path), "--3d", "--method", "geometric", "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["columns"] == {"x": 0, "y": 1, "z": 2}
    assert report["methods"]["geometric"]["radius"] == pytest.approx(4.0, abs=1e-9)


def test_by_reads_labels_of_an_npy_column(tmp_path):
    xy = np.array([XS, YS]).T
    np.save(tmp_path / "p.npy", np.column_stack((np.repeat([1234567.0, 0.5], 4), np.vstack((xy, xy + 10)))))
    report = report_of(cli(tmp_path / "p.npy", "--by", "0", "--json"))
    assert [(c["label"], c["rows"], c["cx"], c["cy"]) for c in report["circles"]] == [
        ("1234567", 4, pytest.approx(1.0), pytest.approx(2.0)),
        ("0.5", 4, pytest.approx(11.0), pytest.approx(12.0))]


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
