"""--3d: a circle through points in space, its table and figure."""

import json
import math

import numpy as np
import pytest

from cli_support import CIRCLES_METHODS, cli, report_of
from quirvel._cli import main
from quirvel._cli import methods as cli_methods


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


def test_3d_takes_the_only_three_columns_of_a_file_without_header(tmp_path, capsys):
    path = tmp_path / "p.csv"
    path.write_text("".join(",".join(map(repr, p)) + "\n" for p in tilted_circle().tolist()))
    assert main([str(path), "--3d", "--method", "geometric", "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["columns"] == {"x": 0, "y": 1, "z": 2}
    assert report["methods"]["geometric"]["radius"] == pytest.approx(4.0, abs=1e-9)
