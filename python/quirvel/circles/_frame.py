"""pandas and Dask entries: fit_frame and frame_meta for data frames, fit_block for arrays.

pandas is imported inside the functions that need it, never by ``import quirvel.circles``.
"""

from __future__ import annotations

import inspect
import sys
from collections.abc import Hashable, Sequence
from typing import TYPE_CHECKING, Any, TypeVar, overload

import numpy as np

from ._checks import as_float64, not_real, check_weights, shown
from ._fits import COLUMNS, COV_COLUMNS, STATUS_NAMES
from ._many import fit_many

if TYPE_CHECKING:
    import pandas as _pandas  # type: ignore[import-untyped, import-not-found, unused-ignore]
    from numpy.typing import NDArray

# A pandas or polars DataFrame or a pyarrow Table: the kind given is the kind
# of the points that inliers= returns.
_Frame = TypeVar("_Frame")

__all__ = ["fit_block", "fit_frame", "frame_meta"]

_F64 = np.dtype(np.float64)
# fit_many's options, which fit_frame and frame_meta pass on; its groups come from the frame.
_OPTIONS = frozenset(inspect.signature(fit_many).parameters) - {"points", "offsets", "labels"}
# Columns after fit_many's: with robust=, what the consensus did; with robust= or loss="tukey", the inliers.
_ROBUST_COLUMNS: dict[str, np.dtype[Any]] = {"n_trials": np.dtype(np.int64), "threshold": _F64}
_INLIER_COLUMNS: dict[str, np.dtype[Any]] = {"n_inliers": np.dtype(np.int64)}


@overload
def fit_frame(
    df: _Frame, x: str = "x", y: str = "y", label: Hashable | None = "label", *, inliers: None = None,
    **options: Any
) -> _pandas.DataFrame: ...
@overload
def fit_frame(
    df: _Frame, x: str = "x", y: str = "y", label: Hashable | None = "label", *, inliers: str, **options: Any
) -> tuple[_pandas.DataFrame, _Frame]: ...
def fit_frame(
    df: _Frame, x: str = "x", y: str = "y", label: Hashable | None = "label", *, inliers: str | None = None,
    **options: Any
) -> _pandas.DataFrame | tuple[_pandas.DataFrame, _Frame]:
    """Fit one circle per label of a data frame of points.

    Parameters
    ----------
    df : pandas.DataFrame, polars.DataFrame or pyarrow.Table
        A column of x, one of y (real numbers, as :func:`fit`'s points; a
        missing value of nullable numbers is NaN) and the labels (integers,
        strings, categoricals: anything ``pandas.factorize`` takes; rows in
        any order; rows whose label is missing are left out). polars and
        pyarrow are read through pandas, which then needs pyarrow.
    x, y : str, optional
        The names of the coordinate columns.
    label : str or None, optional
        The label column, or the index of a pandas DataFrame when it names
        the index or is None.
    inliers : str, optional
        With ``robust=`` or ``loss="tukey"``: return the pair (circles,
        points), points being a copy of ``df``, of its own kind, with a bool
        column of this name marking each row that its circle kept.
    **options
        Those of :func:`fit_many`; any other keyword is a ``TypeError``.

    Returns
    -------
    pandas.DataFrame
        One row per label in ascending order, indexed by the labels, with
        the columns cx, cy, r, rms, sigma, se_cx, se_cy, se_r (float64),
        n_points (int64), n_iter (int32), converged (bool), status (uint8)
        and status_name (categorical); ``return_cov=True`` adds cov_cx_cx,
        cov_cx_cy, cov_cx_r, cov_cy_cy, cov_cy_r and cov_r_r; ``robust=``
        adds n_trials and threshold; ``robust=`` or ``loss="tukey"`` adds
        n_inliers. :func:`frame_meta` with the same options has the same
        columns.

    Raises
    ------
    TypeError, ValueError
        As for :func:`fit_many`; a name that is not a column of ``df`` is a
        ``ValueError``.

    Examples
    --------
    With Dask, one partition at a time::

        ddf.shuffle(on="label").map_partitions(circles.fit_frame, meta=circles.frame_meta(), threads=1)

    >>> import numpy as np
    >>> import pandas as pd
    >>> from quirvel import circles
    >>> t = np.linspace(0, 6, 20)
    >>> df = pd.DataFrame({"label": np.repeat(["a", "b"], 20),
    ...                    "x": np.r_[np.cos(t), 5 + 2 * np.cos(t)], "y": np.r_[np.sin(t), 2 * np.sin(t)]})
    >>> print(circles.fit_frame(df)[["cx", "cy", "r"]].round(6))
            cx   cy    r
    label               
    a      0.0  0.0  1.0
    b      5.0  0.0  2.0
    """
    _check_options("fit_frame", options)
    marks = options.get("robust") is not None or options.get("loss") == "tukey"
    if inliers is not None:
        if not isinstance(inliers, str):
            raise TypeError(f"inliers must be a column name (str) or None, not {type(inliers).__name__}")
        if not marks:
            raise ValueError("inliers= needs robust= or loss='tukey', the fits that mark inliers")
    import pandas as pd

    table, kind = _as_pandas(df, x, y, label)
    for argument, asked in (("x", x), ("y", y)):
        _check_column(table, argument, asked)
    if label is not None and _is_column(table, label):
        _check_column(table, "label", label)
        column: Any = table[label]
        name: Hashable = label
    elif label is None or _is_index_name(table, label):
        column, name = table.index, table.index.name
    else:
        columns = shown([str(c) for c in table.columns])
        index = "unnamed" if table.index.name is None else f"named {shown(table.index.name)}"
        raise ValueError(f"label must name a column of df or its index, got {shown(label)}; df has the columns "
                         f"{columns} and an index {index}; label=None takes the labels from the index")
    points = np.column_stack((_coordinates(table, x), _coordinates(table, y)))
    rows = np.arange(len(table))
    if isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu":
        codes = np.asarray(column.to_numpy())
        fits = fit_many(points, labels=codes, **options)
        index = pd.Index(fits.labels, name=name)
    else:
        codes, uniques = pd.factorize(column, sort=True)
        if (codes < 0).any():
            keep = codes >= 0
            points, codes, rows = points[keep], codes[keep], rows[keep]
            weights = check_weights(options.get("weights"), len(keep))
            if weights is not None:
                # Checked against every row, as without missing labels.
                options["weights"] = weights[keep]
        fits = fit_many(points, labels=codes, **options)
        index = pd.Index(uniques.take(fits.labels), name=name)
    frame = fits.to_pandas()
    frame.index = index
    if marks and fits.inliers is not None:
        assert fits.labels is not None
        group = np.searchsorted(fits.labels, codes)
        frame["n_inliers"] = np.bincount(group[fits.inliers], minlength=len(fits)).astype(np.int64)
    if inliers is None:
        return frame
    mask = np.zeros(len(table), np.bool_)
    if fits.inliers is not None:
        mask[rows] = fits.inliers
    return frame, _with_column(df, kind, inliers, mask)


def _check_options(entry: str, options: dict[str, Any]) -> None:
    for name in options:
        if name not in _OPTIONS:
            raise TypeError(f"{entry}() got an unexpected keyword argument {name!r}")


def _is_column(df: _pandas.DataFrame, name: Any) -> bool:
    try:
        return name in df.columns
    except TypeError:  # unhashable
        return False


def _is_index_name(df: _pandas.DataFrame, name: Any) -> bool:
    if df.index.name is None:
        return False
    try:
        return bool(df.index.name == name)
    except (TypeError, ValueError):  # a name that compares as an array
        return False


def _check_column(df: _pandas.DataFrame, argument: str, name: Any) -> None:
    if not _is_column(df, name):
        raise ValueError(f"{argument} must name a column of df, got {shown(name)}")
    import pandas as pd

    if not isinstance(df[name], pd.Series):
        raise ValueError(f"{argument} must name one column of df, got {shown(name)}, which names several")


def _as_pandas(df: Any, x: Any, y: Any, label: Any) -> tuple[_pandas.DataFrame, str]:
    """df as a pandas DataFrame of the columns fit_frame reads, and its kind:
    "pandas", "polars" or "pyarrow". The polars and pyarrow types are looked up
    only where their modules are loaded already: a frame of theirs implies it."""
    import pandas as pd

    if isinstance(df, pd.DataFrame):
        return df, "pandas"
    polars, arrow = sys.modules.get("polars"), sys.modules.get("pyarrow")
    if polars is not None and isinstance(df, polars.DataFrame):
        kind, names = "polars", list(df.columns)
    elif arrow is not None and isinstance(df, arrow.Table):
        kind, names = "pyarrow", list(df.column_names)
    else:
        raise TypeError(f"df must be a pandas or polars DataFrame or a pyarrow Table, not {type(df).__name__}")
    if label is None:
        raise ValueError(f"label=None takes the labels from the index, which a {kind} frame does not have; "
                         "name the label column")
    for argument, name in (("x", x), ("y", y), ("label", label)):
        if not isinstance(name, str) or name not in names:
            raise ValueError(f"{argument} must name a column of df, got {shown(name)}")
    return df.select(list(dict.fromkeys((x, y, label)))).to_pandas(), kind


def _with_column(df: Any, kind: str, name: str, values: NDArray[np.bool_]) -> Any:
    """A copy of df, of its own kind, with the column `name` set to `values`."""
    if kind == "polars":
        return df.with_columns(sys.modules["polars"].Series(name, values))
    if kind == "pyarrow":
        column = sys.modules["pyarrow"].array(values)
        names = list(df.column_names)
        return df.set_column(names.index(name), name, column) if name in names else df.append_column(name, column)
    out = df.copy()
    out[name] = values
    return out


def _coordinates(df: _pandas.DataFrame, name: Any) -> NDArray[np.float64]:
    """The column ``name`` of df as float64, under the rules of fit's points:
    complex, bool, str and other values that are not real numbers raise
    TypeError, an int beyond the float range ValueError, naming the column.
    pandas' nullable numbers give NaN for a missing value."""
    column = df[name]
    where = f"df[{shown(name)}]"
    dtype = column.dtype
    if isinstance(dtype, np.dtype):
        values = column.to_numpy()
        return values if dtype == _F64 else as_float64(values, where)
    if dtype.kind in "fiu":
        return column.to_numpy(dtype=np.float64, na_value=np.nan)  # type: ignore[no-any-return]
    not_real(where, str(dtype))


def frame_meta(label: Hashable = "label", label_dtype: Any = "int64", **options: Any) -> _pandas.DataFrame:
    """An empty frame with the columns, dtypes and index of :func:`fit_frame`.

    Parameters
    ----------
    label : str, optional
        The name of the index.
    label_dtype : str or dtype, optional
        The dtype of the index.
    **options
        Those of :func:`fit_frame`: ``return_cov=``, ``robust=`` and
        ``loss=`` add columns.

    Returns
    -------
    pandas.DataFrame
        No rows: the ``meta=`` that Dask's ``map_partitions`` takes, so that
        it runs nothing to learn them.

    Examples
    --------
    >>> from quirvel import circles
    >>> list(circles.frame_meta().columns)[:4]
    ['cx', 'cy', 'r', 'rms']
    """
    _check_options("frame_meta", options)
    import pandas as pd

    columns: dict[str, Any] = {name: np.empty(0, dtype) for name, dtype in COLUMNS.items()}
    columns["status_name"] = pd.Categorical([], categories=STATUS_NAMES)
    extra: dict[str, np.dtype[Any]] = {}
    if options.get("return_cov"):
        extra.update(dict.fromkeys(COV_COLUMNS, _F64))
    if options.get("robust") is not None:
        extra.update(_ROBUST_COLUMNS)
    if options.get("robust") is not None or options.get("loss") == "tukey":
        extra.update(_INLIER_COLUMNS)
    columns.update((name, np.empty(0, dtype)) for name, dtype in extra.items())
    return pd.DataFrame(columns, index=pd.Index([], dtype=label_dtype, name=label))


def fit_block(
    block: NDArray[Any], fields: Sequence[str] = ("cx", "cy", "r"), **options: Any
) -> NDArray[np.float64]:
    """Fit a (k, m, 2) block of k circles of m points each, for Dask arrays.

    Parameters
    ----------
    block : array_like, shape (k, m, 2)
        The points of k circles.
    fields : sequence of str, optional
        The columns to return, any numeric column of :func:`frame_meta`'s:
        cx, cy, r, rms, sigma, se_cx, se_cy, se_r, n_points, n_iter,
        converged, status. ``("cx", "cy", "r")`` by default.
    **options
        Those of :func:`fit_many`.

    Returns
    -------
    ndarray, shape (k, len(fields))
        float64.

    Examples
    --------
    For ``dask.array.map_blocks`` over an array chunked along its first axis only::

        xy.map_blocks(circles.fit_block, drop_axis=[1, 2], new_axis=[1],
                      chunks=(xy.chunks[0], (3,)), dtype=float, threads=1)

    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0, 6, 20)
    >>> ring = np.column_stack((np.cos(t), np.sin(t)))
    >>> print(circles.fit_block(np.stack((ring, 2 * ring))).round(6))
    [[0. 0. 1.]
     [0. 0. 2.]]
    """
    if isinstance(fields, str):
        fields = (fields,)
    names = tuple(fields)
    unknown = [name for name in names if name not in COLUMNS]
    if unknown or not names:
        known = ", ".join(repr(name) for name in COLUMNS)
        raise ValueError(f"fields must name some of {known}; got {unknown[0] if unknown else 'none'!r}")
    array = np.asarray(block)
    if array.ndim != 3:
        raise ValueError(f"block must have shape (k, m, 2), got {array.shape}")
    if array.size == 0:
        # Dask probes with empty blocks to learn the output's type.
        return np.empty((array.shape[0], len(names)))
    columns = fit_many(array, **options).to_dict()
    out = np.empty((array.shape[0], len(names)))
    for j, name in enumerate(names):
        out[:, j] = columns[name]
    return out
