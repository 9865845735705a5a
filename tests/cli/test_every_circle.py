"""quirvel FILE --find: every circle in the file's points, one row each."""

import json

import numpy as np
import pytest

from quirvel.__main__ import main


@pytest.fixture
def three(tmp_path):
    """Three circles of radius 10, 40 points each, and 30 points of clutter."""
    rng = np.random.default_rng(1)
    parts = []
    for cx, cy in ((0, 0), (40, 5), (15, 40)):
        t = rng.uniform(0, 2 * np.pi, 40)
        parts.append(np.c_[cx + 10 * np.cos(t), cy + 10 * np.sin(t)] + rng.normal(0, 0.05, (40, 2)))
    parts.append(rng.uniform(-10, 50, (30, 2)))
    path = tmp_path / "three.csv"
    np.savetxt(path, np.concatenate(parts), delimiter=",", header="x,y", comments="")
    return path


def test_table_has_one_row_per_circle(three, capsys):
    assert main([str(three), "--find", "--seed", "5"]) == 0
    out = capsys.readouterr().out.splitlines()
    # A clutter point may fall in a circle's band.
    assert "150 points, 3 circles, " in out[0] and out[0].endswith("points on none (seed 5)")
    assert out[1].split() == ["circle", "cx", "cy", "radius", "±", "stderr", "points", "arc"]
    radii = sorted(float(line.split()[3]) for line in out[2:])
    assert len(radii) == 3 and all(abs(r - 10) < 0.05 for r in radii)


def test_json_carries_the_assignment(three, capsys):
    assert main([str(three), "--find", "--seed", "5", "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    assignment = np.array(report["assignment"])
    assert assignment.shape == (150,) and report["seed"] == 5
    assert [c["points"] for c in report["circles"]] == [np.count_nonzero(assignment == i) for i in range(3)]
    assert np.count_nonzero(assignment[:120] >= 0) == 120 and np.count_nonzero(assignment[120:] >= 0) <= 3


def test_plot_colours_each_circle(three, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    plot = tmp_path / "found.png"
    assert main([str(three), "--find", "--seed", "5", "--plot", str(plot)]) == 0
    assert plot.stat().st_size > 1000


def test_no_circle_in_clutter_exits_1(tmp_path, capsys):
    path = tmp_path / "clutter.csv"
    np.savetxt(path, np.random.default_rng(2).uniform(0, 100, (500, 2)), delimiter=",")
    assert main([str(path), "--find", "--seed", "1"]) == 1
    assert "0 circles" in capsys.readouterr().out


@pytest.mark.parametrize("extra", [["--robust"], ["--by", "0"], ["--3d"], ["--estimator", "msac"]])
def test_find_combines_with_no_other_mode(three, capsys, extra):
    assert main([str(three), "--find", *extra]) == 2
    assert "--find does not combine" in capsys.readouterr().err
