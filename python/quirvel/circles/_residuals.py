"""Signed distances of points from a circle, for residuals() and CircleFit.residuals."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core
from ._checks import as_float, as_points, shown

__all__ = ["residuals"]


def _check_center(center: Any) -> tuple[float, float]:
    """center as (cx, cy), or the ValueError that names it."""
    try:
        values = np.asarray(center)
        # Complex numbers would lose their imaginary part, with a warning.
        if values.dtype.kind != "c":
            with np.errstate(over="ignore"):
                cx, cy = (float(v) for v in values.astype(np.float64).reshape(-1))
            return cx, cy
    except (TypeError, ValueError, OverflowError):
        pass
    raise ValueError(f"center must be 2 real numbers (cx, cy), got {shown(center)}")


def residuals(points: ArrayLike, center: ArrayLike, radius: float) -> NDArray[np.float64]:
    """Signed orthogonal distances of points from a circle.

    Parameters
    ----------
    points : array_like, shape (n, 2)
        As for :func:`fit`.
    center : array_like, shape (2,)
        The circle's center (cx, cy).
    radius : float
        Its radius.

    Returns
    -------
    ndarray, shape (n,)
        ``|p - center| - radius`` for each point p, positive outside; NaN in
        a row of points gives NaN in that row.

    Examples
    --------
    >>> from quirvel import circles
    >>> print(circles.residuals([[3.0, 0.0], [0.0, 1.0]], (0.0, 0.0), 2.0))
    [ 1. -1.]
    """
    pts = as_points(points)
    cx, cy = _check_center(center)
    if isinstance(radius, (bool, np.bool_, str)) or not isinstance(radius, (int, float, np.integer, np.floating)):
        raise TypeError(f"radius must be a real number, got {type(radius).__name__}")
    out = np.empty(pts.shape[0], np.float64)
    _core.residuals(pts, cx, cy, as_float(radius, "radius", "a real number"), out)
    return out
