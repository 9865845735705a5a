"""The sequence every single-circle entry (fit, fit_robust, fit_3d) runs its
core through: nan_policy on a row with NaN or infinity, then on_degenerate.

Under "omit" the core leaves such rows out itself, fitting the others in one
call, and marks them outliers in its per-row flags. Otherwise it reports the
first such row instead of fitting: "raise" names it; "propagate" leaves the
entry to give its NaN result."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from ._checks import raise_degenerate, raise_nonfinite
from ._status import Status

__all__ = ["Ran", "run"]

Core = Callable[[NDArray[np.float64], "NDArray[np.float64] | None", "NDArray[np.uint8] | None", bool], Any]


class Ran(NamedTuple):
    """A core's record, and what it was fitted to."""

    core: Any
    points: NDArray[np.float64]  # the rows given
    weighted: bool
    flags: NDArray[np.uint8] | None  # per row given, when the entry asked for them
    omit: bool  # whether rows with NaN or infinity were left out

    def degenerate(self, on_degenerate: str, detail: Callable[[], str | None]) -> bool:
        """Whether the points gave no circle; with on_degenerate "raise", the
        DegenerateError that says why, `detail` adding what the entry knows."""
        status = self.core.status
        if status <= Status.MAX_ITER:
            return False
        if on_degenerate == "raise":
            n = self.points.shape[0]
            # The rows fitted, counted only for the message.
            m = int(np.isfinite(self.points).all(axis=1).sum()) if self.omit else n
            raise_degenerate(status, m, omitted=n - m, weighted=self.weighted, detail=detail())
        return True


def run(
    core: Core,
    points: NDArray[np.float64],
    weights: NDArray[np.float64] | None,
    flags: NDArray[np.uint8] | None,
    nan_policy: str,
) -> Ran | None:
    """Runs core(points, weights, flags, omit) under nan_policy; None when the
    points hold NaN or infinity and nan_policy is "propagate"."""
    omit = nan_policy == "omit"
    record = core(points, weights, flags, omit)
    if isinstance(record, int):
        if nan_policy == "raise":
            raise_nonfinite(record)
        if omit:
            raise RuntimeError("quirvel.circles internal error: the core left no non-finite row out")
        return None
    return Ran(record, points, weights is not None, flags, omit)
