"""The command line, run end to end in subprocesses."""

import io
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quirvel
from conftest import run_python

METHODS = ["taubin", "centroid", "lbfgs", "nelder_mead"]

# Four points on the circle with center (1, 2) and radius 3: the centroid is
# the center, every distance is exactly 3 and the residuals are exactly 0.
XS = [4.0, 1.0, -2.0, 1.0]
YS = [2.0, 5.0, 2.0, -1.0]

# Calls the native functions directly, in a fresh interpreter since bad data
# is among the inputs; prints each center (as float reprs) or failure message.
DIRECT_FITS = """
import json, sys
import quirvel
xs, ys, methods = json.load(sys.stdin)
calls = {
    "taubin": lambda: quirvel.taubin_svd(xs, ys),
    "centroid": lambda: quirvel.fit_geometrical(xs, ys),
    "lbfgs": lambda: quirvel.fit_lsq(xs, ys, "lbfgs"),
    "nelder_mead": lambda: quirvel.fit_lsq(xs, ys, "nelder_mead"),
}
out = {}
for method in methods:
    try:
        out[method] = {"center": [repr(v) for v in calls[method]()]}
    except BaseException as e:
        assert type(e).__name__ == "PanicException", e
        out[method] = {"error": str(e)}
print(json.dumps(out))
"""


def cli(*args, stdin=None):
    return subprocess.run(
        [sys.executable, "-m", "quirvel", *map(str, args)],
        input=stdin, capture_output=True, timeout=120,
    )


def json_number(value):
    return value if math.isfinite(value) else None


def expected_methods(xs, ys, methods=METHODS):
    """What --json should say for each method."""
    done = run_python(DIRECT_FITS, stdin=json.dumps([xs, ys, methods]))
    assert done.returncode == 0, done.stderr
    out = {}
    for method, fitted in json.loads(done.stdout).items():
        if "error" in fitted:
            out[method] = fitted
            continue
        cx, cy = map(float, fitted["center"])
        d = [math.sqrt((x - cx) ** 2 + (y - cy) ** 2) for x, y in zip(xs, ys)]
        r = sum(d) / len(d)
        out[method] = {
            "center": [json_number(cx), json_number(cy)],
            "radius": json_number(r),
            "rms": json_number(math.sqrt(sum((v - r) ** 2 for v in d) / len(d))),
        }
    return out


def assert_same_report(got, want):
    assert list(got) == list(want)
    for method, entry in want.items():
        if "error" in entry:
            assert got[method] == entry
            continue
        assert got[method]["center"] == entry["center"]  # bit for bit, through repr
        for key in ("radius", "rms"):
            if entry[key] is None:
                assert got[method][key] is None
            else:
                assert got[method][key] == pytest.approx(entry[key], rel=1e-12, abs=1e-15)


def npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


# ---- formats ---------------------------------------------------------------

FORMATS = {
    "csv with header": b"x,y\n4,2\n1,5\n-2,2\n1,-1\n",
    "csv without header": b"4.0,2.0\n1.0,5.0\n-2.0,2.0\n1.0,-1.0\n",
    "csv with spaces, CRLF and a BOM": b"\xef\xbb\xbfx , y\r\n4 , 2\r\n1,5\r\n-2, 2\r\n1 ,-1\r\n",
    "whitespace, comments, blank lines": (
        b"# measured points\n\n  x\ty\n4\t2   # first\n1     5\n\n# gap\n-2e0 2\n1 -1\n"
    ),
    "comment before header": b"# made by hand\nX Y\n4 2\n1 5\n-2 2\n1 -1",
}


@pytest.mark.parametrize("content", FORMATS.values(), ids=FORMATS.keys())
def test_text_formats_read_the_same_points(tmp_path, content):
    path = tmp_path / "points.txt"
    path.write_bytes(content)
    done = cli(path, "--method", "centroid", "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report == {
        "file": str(path),
        "points": 4,
        "methods": {"centroid": {"center": [1.0, 2.0], "radius": 3.0, "rms": 0.0}},
    }


@pytest.mark.parametrize(
    "source",
    ["stdin text", "npy float64", "npy int32", "npy on stdin", "npy fortran order"],
)
def test_stdin_and_npy(tmp_path, source):
    points = np.array([XS, YS]).T
    stdin = None
    if source == "stdin text":
        arg, stdin = "-", FORMATS["csv with header"]
    elif source == "npy on stdin":
        arg, stdin = "-", npy_bytes(points)
    else:
        array = {"npy float64": points, "npy int32": points.astype(np.int32),
                 "npy fortran order": np.asfortranarray(points)}[source]
        arg = tmp_path / "points.npy"
        np.save(arg, array)
    done = cli(arg, "--method", "centroid", "--json", stdin=stdin)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["file"] == ("<stdin>" if arg == "-" else str(arg))
    assert report["points"] == 4
    assert report["methods"] == {"centroid": {"center": [1.0, 2.0], "radius": 3.0, "rms": 0.0}}


# ---- bad input -------------------------------------------------------------

BAD = {
    "not a number": (b"1,2\n3,x\n", "points.csv:2: not a number: 'x'"),
    "three columns": (b"x,y\n1,2\n3,4,5\n", "points.csv:3: expected 2 columns, found 3"),
    "one column": (b"1 2\n\n3\n", "points.csv:3: expected 2 columns, found 1"),
    "trailing comma": (b"1,2,\n", "points.csv:1: expected 2 columns, found 3"),
    "second header": (b"x,y\n1,2\nx,y\n", "points.csv:3: not a number: 'x'"),
    "half-numeric first line": (b"# c\n1,abc\n2,3\n", "points.csv:2: not a number: 'abc'"),
    "not UTF-8": (b"1,2\n\xff,3\n", "points.csv:2: not UTF-8 text"),
    "empty file": (b"", "points.csv: no points"),
    "header and comments only": (b"# nothing yet\nx,y\n\n", "points.csv: no points"),
}


@pytest.mark.parametrize("content, message", BAD.values(), ids=BAD.keys())
def test_bad_lines_name_file_and_line(tmp_path, content, message):
    (tmp_path / "points.csv").write_bytes(content)
    done = subprocess.run(
        [sys.executable, "-m", "quirvel", "points.csv"],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
    )
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr == f"quirvel: {message}\n"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: d / "missing.csv", "cannot read: No such file or directory"),
        (lambda d: d, "cannot read: Is a directory"),
        (lambda d: np.save(d / "a.npy", np.zeros(3)) or d / "a.npy", "expected an array of shape (n, 2), found (3,)"),
        (lambda d: np.save(d / "a.npy", np.zeros((2, 3))) or d / "a.npy", "found (2, 3)"),
        (lambda d: np.save(d / "a.npy", np.zeros((0, 2))) or d / "a.npy", "no points"),
        (lambda d: np.save(d / "a.npy", np.array([["a", "b"]])) or d / "a.npy", "expected real numbers"),
        (lambda d: (d / "a.npy").write_bytes(b"\x93NUMPY\x01\x00garbage") and d / "a.npy", "not a readable .npy array"),
    ],
    ids=["missing", "directory", "npy 1-d", "npy 3 columns", "npy empty", "npy strings", "npy damaged"],
)
def test_unreadable_inputs(tmp_path, make, message):
    path = make(tmp_path)
    done = cli(path)
    stderr = done.stderr.decode()
    assert done.returncode == 2
    assert stderr.startswith(f"quirvel: {path}: ") and message in stderr
    assert stderr.count("\n") == 1 and "Traceback" not in stderr


def test_usage_errors_and_help():
    done = cli("--method", "svd")
    assert done.returncode == 2 and b"invalid choice" in done.stderr
    helped = cli("--help")
    assert helped.returncode == 0
    text = helped.stdout.decode()
    for word in ("FILE", "--method", *METHODS, "all", "--json", "--plot", "pip install quirvel[plot]", ".npy"):
        assert word in text


# ---- fits and their report -------------------------------------------------

def sample_points():
    xs, ys = [], []
    text = (Path(quirvel.__file__).parent / "sample_arc.csv").read_text()
    for line in text.splitlines()[3:]:
        x, y = line.split(",")
        xs.append(float(x))
        ys.append(float(y))
    return xs, ys


def test_sample_ships_and_every_method_is_reported():
    done = cli("--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    xs, ys = sample_points()
    assert len(xs) == 60 and report["file"] == "sample_arc.csv" and report["points"] == 60
    assert "centroid" in report["methods"]
    assert_same_report(report["methods"], expected_methods(xs, ys))
    if "taubin" in report["methods"]:  # an arc of 200 degrees, little noise
        cx, cy = report["methods"]["taubin"]["center"]
        assert math.hypot(cx - 3.5, cy + 2.0) < 0.1


@pytest.mark.parametrize("method", METHODS)
def test_method_selects_one_fit(method):
    done = cli("--method", method, "--json")
    report = json.loads(done.stdout)
    want = expected_methods(*sample_points(), methods=[method])
    assert_same_report(report["methods"], want)
    assert done.returncode == (1 if "error" in want[method] else 0)


def test_plain_table():
    done = cli("-", "--method", "centroid", stdin=b"0 0\n3 0\n0 3\n")
    assert done.returncode == 0, done.stderr
    d = [math.sqrt(2), math.sqrt(5), math.sqrt(5)]
    r = sum(d) / 3
    rms = math.sqrt(sum((v - r) ** 2 for v in d) / 3)
    lines = done.stdout.decode().splitlines()
    assert lines[0] == "<stdin>: 3 points"
    assert lines[1].split() == ["method", "center", "x", "center", "y", "radius", "rms"]
    assert lines[2].split() == ["centroid", "1", "1", f"{r:.10g}", f"{rms:.10g}"]
    assert len(lines) == 3
    # The columns line up under their headers.
    assert lines[1].index("radius") + len("radius") == lines[2].index(f"{r:.10g}") + len(f"{r:.10g}")


def test_failing_fit_is_one_line_and_others_still_print(tmp_path):
    """NaN makes Nelder-Mead fail; the failure is one table row and the native
    report does not reach the terminal."""
    path = tmp_path / "nan.csv"
    path.write_text("nan,1\n2,3\n4,5\n")
    xs, ys = [math.nan, 2.0, 4.0], [1.0, 3.0, 5.0]
    done = cli(path, "--json")
    report = json.loads(done.stdout)
    want = expected_methods(xs, ys)
    assert_same_report(report["methods"], want)
    assert report["methods"]["centroid"]["center"] == [None, 3.0]
    assert done.returncode == (1 if any("error" in v for v in want.values()) else 0)

    done = cli(path, "--method", "nelder_mead")
    [message] = [v["error"] for v in expected_methods(xs, ys, ["nelder_mead"]).values()]
    stdout = done.stdout.decode()
    assert done.returncode == 1
    assert stdout.splitlines()[-1].split(None, 1) == ["nelder_mead", f"failed: {message}"]
    assert done.stderr == b""


def test_console_script():
    script = Path(sys.executable).parent / "quirvel"
    done = subprocess.run([str(script), "--method", "centroid"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("sample_arc.csv: 60 points\n")


# ---- pictures --------------------------------------------------------------

def test_plot_writes_a_png(tmp_path):
    from matplotlib.image import imread

    out = tmp_path / "fit.png"
    done = cli("--plot", out, "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["plot"] == str(out)
    assert out.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    image = imread(out)
    assert image.shape[:2] == (640, 640)
    assert len(np.unique(image.reshape(-1, image.shape[2]), axis=0)) > 10  # more than a blank canvas


def test_plot_to_a_missing_folder(tmp_path):
    done = cli("--plot", tmp_path / "no" / "fit.png", "--method", "centroid")
    assert done.returncode == 1
    assert done.stderr.decode().startswith(f"quirvel: {tmp_path / 'no' / 'fit.png'}: cannot write")
    assert done.stdout.decode().startswith("sample_arc.csv: 60 points")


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
