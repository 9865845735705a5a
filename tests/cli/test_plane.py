"""One circle in the plane by each method: no circle and why, extreme coordinates, streams,
the table and JSON, the figures, the methods of quirvel.circles and robust fits."""

import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from cli_support import (CIRCLES_METHODS, CONTRACT_METHODS, FORMATS, METHODS, XS, YS, assert_same_report,
                         cli, cli_process, expected_methods, report_of, sample_points)
from conftest import run_python
from quirvel._cli import main
from quirvel._cli import methods as cli_methods
from quirvel._cli import plane as cli_plane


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
