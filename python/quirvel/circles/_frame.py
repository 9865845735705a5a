"""pandas and Dask entries: fit_frame and frame_meta for data frames, fit_block for arrays.

pandas is imported inside the functions that need it, never by ``import quirvel.circles``.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._checks import _as_float64, _not_real, check_weights, shown
from ._many import COLUMNS, fit_many

if TYPE_CHECKING:
    import pandas as _pandas  # type: ignore[import-untyped, import-not-found, unused-ignore]
    from numpy.typing import NDArray

__all__ = ["fit_block", "fit_frame", "frame_meta"]

_F64 = np.dtype(np.float64)


def fit_frame(
    df: _pandas.DataFrame, x: str = "x", y: str = "y", label: str = "label", **options: Any
) -> _pandas.DataFrame:
    """Fits one circle per label of a pandas DataFrame of points.

    ``df`` has a column of x, one of y (real numbers, as fit's points: a
    complex, bool or str column is a TypeError naming it; a missing value of
    pandas' nullable numbers is NaN) and one of labels (integers, strings,
    categoricals: anything ``pandas.factorize`` takes; rows in any order;
    rows whose label is missing are left out). The options are those of
    :func:`fit_many`. Returns one row per label, in ascending label order,
    indexed by the labels under the label column's name, with the columns
    cx, cy, r, rms, sigma, se_cx, se_cy, se_r (float64), n_points (int64),
    n_iter (int32), converged (bool) and status (uint8). Bad arguments raise
    TypeError or ValueError, as for fit_many; a name that is not a column of
    ``df`` is a ValueError.

    With Dask: ``ddf.shuffle(on="label").map_partitions(circles.fit_frame,
    meta=circles.frame_meta(), threads=1)``.
    """
    import pandas as pd

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"df must be a pandas DataFrame, not {type(df).__name__}")
    for argument, name in (("x", x), ("y", y), ("label", label)):
        try:
            present = name in df.columns
        except TypeError:   # unhashable
            present = False
        if not present:
            raise ValueError(f"{argument} must name a column of df, got {shown(name)}")
        if not isinstance(df[name], pd.Series):
            raise ValueError(f"{argument} must name one column of df, got {shown(name)}, which names several")
    column = df[label]
    points = np.column_stack((_coordinates(df, x), _coordinates(df, y)))
    if isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu":
        fits = fit_many(points, labels=column.to_numpy(), **options)
        index = pd.Index(fits.labels, name=label)
    else:
        codes, uniques = pd.factorize(column, sort=True)
        if (codes < 0).any():
            keep = codes >= 0
            points, codes = points[keep], codes[keep]
            weights = check_weights(options.get("weights"), len(keep))
            if weights is not None:
                # Checked against every row, as without missing labels.
                options["weights"] = weights[keep]
        fits = fit_many(points, labels=codes, **options)
        index = pd.Index(uniques.take(fits.labels), name=label)
    frame = fits.to_pandas()
    frame.index = index
    return frame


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
        return values if dtype == _F64 else _as_float64(values, where)
    if dtype.kind in "fiu":
        return column.to_numpy(dtype=np.float64, na_value=np.nan)  # type: ignore[no-any-return]
    _not_real(where, str(dtype))


def frame_meta(label: str = "label", label_dtype: Any = "int64") -> _pandas.DataFrame:
    """An empty DataFrame with fit_frame's columns, dtypes and index: the
    ``meta=`` that Dask's ``map_partitions`` takes, so it runs nothing to learn them."""
    import pandas as pd

    index = pd.Index([], dtype=label_dtype, name=label)
    return pd.DataFrame({name: np.empty(0, dtype) for name, dtype in COLUMNS.items()}, index=index)


def fit_block(
    block: NDArray[Any], fields: Sequence[str] = ("cx", "cy", "r"), **options: Any
) -> NDArray[np.float64]:
    """Fits the (k, m, 2) block of k circles of m points each and returns a
    (k, len(fields)) float64 array of the named fields (any column of
    :func:`frame_meta`'s: cx, cy, r, rms, sigma, se_cx, se_cy, se_r, n_points,
    n_iter, converged, status). The options are those of :func:`fit_many`.

    For ``dask.array.map_blocks`` over an array chunked along its first axis only::

        xy.map_blocks(circles.fit_block, drop_axis=[1, 2], new_axis=[1],
                      chunks=(xy.chunks[0], (3,)), dtype=float, threads=1)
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
