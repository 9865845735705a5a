"""--by: one circle per label, its tables and files, robust groups and the progress bar."""

import io
import json
import sys

import numpy as np
import pytest

from cli_support import XS, YS, Terminal, cli, report_of
from conftest import run_python
from quirvel._cli import batch as cli_batch
from quirvel._cli import main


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


def test_by_reads_labels_of_an_npy_column(tmp_path):
    xy = np.array([XS, YS]).T
    np.save(tmp_path / "p.npy", np.column_stack((np.repeat([1234567.0, 0.5], 4), np.vstack((xy, xy + 10)))))
    report = report_of(cli(tmp_path / "p.npy", "--by", "0", "--json"))
    assert [(c["label"], c["rows"], c["cx"], c["cy"]) for c in report["circles"]] == [
        ("1234567", 4, pytest.approx(1.0), pytest.approx(2.0)),
        ("0.5", 4, pytest.approx(11.0), pytest.approx(12.0))]
