"""The command line's reading of points: formats, columns, sources and missing values."""

import json
import os
import pty
import subprocess
import sys

import numpy as np
import pytest

from cli_support import CENTROID_REPORT, FORMATS, XS, YS, Terminal, cli, npy_bytes, report_of
from quirvel._cli import main


# ---- formats and columns ---------------------------------------------------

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
