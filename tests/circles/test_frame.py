"""quirvel.circles.fit_frame and fit_block: batches read from pandas, polars
and Arrow frames, and the Dask recipe built on them."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from quirvel import circles
from test_many import no_frames_under_sanitizers, ragged


@no_frames_under_sanitizers
@pytest.mark.parametrize("kind", ["int", "str", "category"])
def test_fit_frame(kind):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(9)
    points, offsets = ragged(rng, 30)
    group = np.repeat(np.arange(30), np.diff(offsets))
    names = {"int": group * 10, "str": np.array([f"ring-{g:02d}" for g in group], dtype=object)}
    names["category"] = pd.Categorical(names["str"])
    mix = rng.permutation(len(points))
    df = pd.DataFrame({"px": points[mix, 0], "py": points[mix, 1], "ring": names[kind][mix]})
    frame = circles.fit_frame(df, x="px", y="py", label="ring", method="hyper")
    meta = circles.frame_meta(label="ring", label_dtype=frame.index.dtype)
    assert frame.index.name == "ring" and list(frame.columns) == list(meta.columns)
    assert frame.dtypes.equals(meta.dtypes)
    expect = circles.fit_many(points, offsets, method="hyper")
    assert np.allclose(frame[["cx", "cy", "r"]].to_numpy(), expect.params, rtol=1e-9)
    assert list(frame.index) == sorted(set(names["str"] if kind != "int" else names["int"]))
    assert circles.fit_frame(df.iloc[:0], x="px", y="py", label="ring").empty


@no_frames_under_sanitizers
@pytest.mark.parametrize(
    "change, options, error, message",
    [
        ({}, {"x": "X"}, ValueError, "x must name a column of df, got 'X'"),
        ({}, {"label": ["ring"]}, ValueError, r"label must name a column of df or its index, got \['ring'\]"),
        ({}, {"label": "label"}, ValueError, r"^label must name a column of df or its index, got 'label'; df has the "
         r"columns \['x', 'y', 'ring'\] and an index unnamed; label=None takes the labels from the index$"),
        ({}, {"methd": "kasa"}, TypeError, r"^fit_frame\(\) got an unexpected keyword argument 'methd'$"),
        ({}, {"labels": [0] * 8}, TypeError, r"^fit_frame\(\) got an unexpected keyword argument 'labels'$"),
        ({}, {"inliers": "kept"}, ValueError, r"^inliers= needs robust= or loss='tukey'"),
        ({}, {"weights": np.ones(3)}, ValueError, r"weights must have shape \(8,\), got \(3,\)"),
        ({"ring": ["a", None] * 4}, {"weights": np.ones(3)}, ValueError, r"weights must have shape \(8,\), got \(3,\)"),
        ({"ring": ["a", None] * 4}, {"weights": -np.ones(8)}, ValueError, r"weights\[0\] = -1.0"),
        ({"x": [10**400] + [1] * 7}, {}, ValueError, r"; df\['x'\]\[0\] is int beyond it$"),
        ({"y": np.ones(8, complex)}, {}, TypeError, r"^df\['y'\] must be an array of real numbers, not complex128$"),
        ({"x": np.array([1j] * 8, object)}, {}, TypeError, r"^df\['x'\] must be an array of real numbers, not complex$"),
        ({"x": np.ones(8) > 0}, {}, TypeError, r"^df\['x'\] must be an array of real numbers, not bool$"),
        ({"y": ["1.5"] * 8}, {}, TypeError, r"^df\['y'\] must be an array of real numbers, not str$"),
        (lambda df: df.set_axis(["x", "y", "y"], axis=1), {"label": "y"}, ValueError,
         r"^y must name one column of df, got 'y', which names several$"),
    ],
)
def test_fit_frame_bad_arguments(change, options, error, message):
    pd = pytest.importorskip("pandas")
    t = np.arange(8) * np.pi / 4
    df = pd.DataFrame({"x": np.cos(t), "y": np.sin(t), "ring": ["a"] * 8})
    df = change(df) if callable(change) else df.assign(**change)
    with pytest.raises(error, match=message):
        circles.fit_frame(df, **({"label": "ring"} | options))
    with pytest.raises(TypeError, match="df must be a pandas or polars DataFrame or a pyarrow Table, not ndarray"):
        circles.fit_frame(df.to_numpy())


@pytest.fixture
def rings_frame():
    """Twelve noisy circles under string labels in shuffled rows, a few far
    outliers among them, and a row without a label."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(21)
    points, offsets = ragged(rng, 12, low=20, high=40)
    points[offsets[:-1] + 1] += 500.0  # the second point of every group lies far off
    names = np.repeat([f"ring-{g:02d}" for g in range(12)], np.diff(offsets)).astype(object)
    names[offsets[3] + 2] = None
    mix = rng.permutation(len(points))
    return pd.DataFrame({"px": points[mix, 0], "py": points[mix, 1], "ring": names[mix]})


FRAME_OPTIONS = {
    "plain": {},
    "covariances": {"return_cov": True},
    "robust": {"robust": "msac", "threshold": 0.5, "seed": 4},
    "robust, threshold found": {"robust": "msac", "seed": 4},
    "tukey": {"loss": "tukey"},
}


@no_frames_under_sanitizers
@pytest.mark.parametrize("options", FRAME_OPTIONS.values(), ids=FRAME_OPTIONS.keys())
def test_fit_frame_options_give_their_columns(rings_frame, options):
    pd = pytest.importorskip("pandas")
    df = rings_frame
    frame = circles.fit_frame(df, x="px", y="py", label="ring", **options)
    meta = circles.frame_meta(label="ring", label_dtype=frame.index.dtype, **options)
    assert list(frame.columns) == list(meta.columns) and frame.dtypes.equals(meta.dtypes)
    labelled = df[df["ring"].notna()]
    codes, uniques = pd.factorize(labelled["ring"], sort=True)
    fits = circles.fit_many(labelled[["px", "py"]].to_numpy(), labels=codes, **options)
    assert np.array_equal(frame[["cx", "cy", "r"]].to_numpy(), fits.params)
    assert list(frame["status_name"]) == [s.name for s in map(circles.Status, fits.status)]
    if options.get("return_cov"):
        assert np.array_equal(frame[["cov_cx_cx", "cov_cx_cy", "cov_cx_r"]].to_numpy(), fits.cov[:, 0])
        assert np.array_equal(frame[["cov_cy_cy", "cov_cy_r", "cov_r_r"]].to_numpy(),
                              fits.cov[:, [1, 1, 2], [1, 2, 2]])
    if fits.inliers is None:
        assert "n_inliers" not in frame
        return
    kept = labelled.assign(kept=fits.inliers).groupby("ring")["kept"].sum()
    assert frame["n_inliers"].tolist() == kept.tolist()
    if "robust" in options:
        assert frame["n_trials"].tolist() == fits.n_trials.tolist()
        assert frame["threshold"].to_numpy().tobytes() == fits.threshold.tobytes()
        assert (frame["threshold"] == options.get("threshold", frame["threshold"])).all()
        assert (frame["n_inliers"] == frame["n_points"]).all()  # the far points left out
    circles_again, points = circles.fit_frame(df, x="px", y="py", label="ring", inliers="kept", **options)
    assert circles_again.equals(frame) and points.drop(columns="kept").equals(df) and "kept" not in df
    assert points["kept"].dtype == bool and not points["kept"][df["ring"].isna()].any()
    assert points.loc[df["ring"].notna(), "kept"].tolist() == fits.inliers.tolist()


@no_frames_under_sanitizers
def test_fit_frame_takes_labels_from_the_index(rings_frame):
    df = rings_frame.dropna()
    by_column = circles.fit_frame(df, x="px", y="py", label="ring")
    indexed = df.set_index("ring")
    for label in (None, "ring"):
        assert circles.fit_frame(indexed, x="px", y="py", label=label).equals(by_column)
    unnamed = circles.fit_frame(indexed.rename_axis(None), x="px", y="py", label=None)
    assert unnamed.index.name is None and unnamed.reset_index(drop=True).equals(by_column.reset_index(drop=True))


@no_frames_under_sanitizers
@pytest.mark.parametrize("kind", ["polars", "pyarrow"])
def test_fit_frame_reads_polars_and_arrow_frames(rings_frame, kind):
    """Read through pandas: the same circles, and the inlier column added to a frame of the caller's kind."""
    module = pytest.importorskip(kind)
    pytest.importorskip("pyarrow")
    convert = {"polars": lambda d: module.from_pandas(d), "pyarrow": lambda d: module.Table.from_pandas(d)}[kind]
    df = rings_frame
    frame = convert(df)
    options = {"robust": "msac", "threshold": 0.5, "seed": 4}
    want, want_points = circles.fit_frame(df, x="px", y="py", label="ring", inliers="kept", **options)
    got, points = circles.fit_frame(frame, x="px", y="py", label="ring", inliers="kept", **options)
    assert got.equals(want) and type(points) is type(frame)
    assert list(points.column_names if kind == "pyarrow" else points.columns) == ["px", "py", "ring", "kept"]
    assert list(points["kept"].to_pylist() if kind == "pyarrow" else points["kept"]) == want_points["kept"].tolist()
    with pytest.raises(ValueError, match="^x must name a column of df, got 'x'$"):
        circles.fit_frame(frame, label="ring")
    with pytest.raises(ValueError, match=f"label=None takes the labels from the index, which a {kind} frame"):
        circles.fit_frame(frame, x="px", y="py", label=None)
    texts = convert(df.assign(px=df["px"].astype(str)))
    with pytest.raises(TypeError, match=r"^df\['px'\] must be an array of real numbers, not "):
        circles.fit_frame(texts, x="px", y="py", label="ring")


@no_frames_under_sanitizers
@pytest.mark.cluster
def test_guide_dask_recipe_on_a_local_cluster(tmp_path):
    """The guide's Dask recipe runs as written on worker processes, and its
    circles are those that fit_frame finds in this process."""
    pd = pytest.importorskip("pandas")
    pytest.importorskip("dask.distributed")
    guide = (Path(__file__).resolve().parents[2] / "docs" / "guide" / "dataframes.md").read_text(encoding="utf-8")
    section = guide[guide.index("## More data than one machine") :]
    recipe = re.findall(r"```python\n(.*?)```", section, flags=re.S)[0]
    printed = re.findall(r"```text\n(.*?)```", section, flags=re.S)[0]
    done = subprocess.run([sys.executable, "-c", recipe], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == printed

    points = pd.read_parquet(tmp_path / "points")
    assert points["label"].nunique() >= 10_000
    got = pd.read_parquet(tmp_path / "circles").sort_index()
    expect = circles.fit_frame(points)
    assert got.index.equals(expect.index) and got.dtypes.equals(expect.dtypes)
    assert np.array_equal(got["status"].to_numpy(), expect["status"].to_numpy())
    # Rows of a label may reach its partition in another order: equal to rounding.
    assert np.allclose(got[["cx", "cy", "r"]].to_numpy(), expect[["cx", "cy", "r"]].to_numpy(),
                       rtol=1e-9, atol=1e-9)
