"""The sequence every single-circle entry (fit, fit_robust, fit_3d) runs its
core through: nan_policy on a row with NaN or infinity, then on_degenerate.

The core reports the first such row instead of fitting. "raise" names it;
"propagate" leaves the entry to give its NaN result; "omit" fits again
without those rows, and the entry maps its per-row flags back over every row
given (`keep`)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from ._checks import nonfinite_rows_dropped, raise_degenerate, raise_nonfinite
from ._status import Status

__all__ = ["Ran", "run"]

Core = Callable[[NDArray[np.float64], "NDArray[np.float64] | None", "NDArray[np.uint8] | None"], Any]


class Ran(NamedTuple):
    """A core's record, and what it was fitted to."""

    core: Any
    n: int  # the rows given
    m: int  # the rows fitted: n less those omitted
    weighted: bool
    flags: NDArray[np.uint8] | None  # per fitted row, when the entry asked for them
    keep: NDArray[np.bool_] | None  # the rows fitted, when some were omitted

    def degenerate(self, on_degenerate: str, detail: Callable[[], str | None]) -> bool:
        """Whether the points gave no circle; with on_degenerate "raise", the
        DegenerateError that says why, `detail` adding what the entry knows."""
        status = self.core.status
        if status <= Status.MAX_ITER:
            return False
        if on_degenerate == "raise":
            raise_degenerate(status, self.m, omitted=self.n - self.m, weighted=self.weighted, detail=detail())
        return True


def run(
    core: Core,
    points: NDArray[np.float64],
    weights: NDArray[np.float64] | None,
    flags: NDArray[np.uint8] | None,
    nan_policy: str,
) -> Ran | None:
    """Runs core(points, weights, flags) under nan_policy; None when the points
    hold NaN or infinity and nan_policy is "propagate"."""
    n = points.shape[0]
    record = core(points, weights, flags)
    keep = None
    if isinstance(record, int):
        if nan_policy == "raise":
            raise_nonfinite(record)
        if nan_policy == "propagate":
            return None
        points, weights, keep = nonfinite_rows_dropped(points, weights)
        if flags is not None:
            flags = np.zeros(points.shape[0], np.uint8)
        record = core(points, weights, flags)
        if isinstance(record, int):
            raise RuntimeError("quirvel.circles internal error: non-finite points left after omitting them")
    return Ran(record, n, points.shape[0], weights is not None, flags, keep)
