"""pandas and Dask entries: fit_frame and frame_meta for data frames, fit_block for arrays.

pandas is imported inside the functions that need it, never by ``import quirvel.circles``.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._many import COLUMNS, fit_many

if TYPE_CHECKING:
    import pandas as _pandas  # type: ignore[import-untyped, import-not-found, unused-ignore]
    from numpy.typing import NDArray

__all__ = ["fit_block", "fit_frame", "frame_meta"]


def fit_frame(
    df: _pandas.DataFrame, x: str = "x", y: str = "y", label: str = "label", **options: Any
) -> _pandas.DataFrame:
    """Fits one circle per label of a pandas DataFrame of points.

    ``df`` has a column of x, one of y and one of labels (integers, strings,
    categoricals: anything ``pandas.factorize`` takes; rows in any order;
    rows whose label is missing are left out). The options are those of
    :func:`fit_many`. Returns one row per label, in ascending label order,
    indexed by the labels under the label column's name, with the columns
    cx, cy, r, rms, sigma, se_cx, se_cy, se_r (float64), n_points (int64),
    n_iter (int32), converged (bool) and status (uint8).

    With Dask: ``ddf.shuffle(on="label").map_partitions(circles.fit_frame,
    meta=circles.frame_meta(), threads=1)``.
    """
    import pandas as pd

    column = df[label]
    points = df[[x, y]].to_numpy(dtype=np.float64)
    if isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu":
        fits = fit_many(points, labels=column.to_numpy(), **options)
        index = pd.Index(fits.labels, name=label)
    else:
        codes, uniques = pd.factorize(column, sort=True)
        if (codes < 0).any():
            keep = codes >= 0
            points, codes = points[keep], codes[keep]
            if options.get("weights") is not None:
                options["weights"] = np.asarray(options["weights"])[keep]
        fits = fit_many(points, labels=codes, **options)
        index = pd.Index(uniques.take(fits.labels), name=label)
    frame = fits.to_pandas()
    frame.index = index
    return frame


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
