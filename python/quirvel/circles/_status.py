"""How a fit ended, and the errors of quirvel.circles: the leaf every other
module of the facade may import, importing none of them."""

from __future__ import annotations

import enum
from typing import Any

from . import _core

__all__ = ["CircleFitError", "DegenerateError", "Status"]


class Status(enum.IntEnum):
    """How a fit ended.

    ``OK`` and ``MAX_ITER`` carry a circle; the others carry NaN center and
    radius and say why there is none.

    Attributes
    ----------
    OK
        The fit converged.
    MAX_ITER
        The fit reached ``max_iter``; its best circle is returned.
    TOO_FEW_POINTS
        Fewer than 3 points (with positive weight).
    COINCIDENT
        The points coincide.
    COLLINEAR
        The points lie on a line.
    NO_FINITE_MINIMUM
        The points are so nearly on a line that the best circle runs off to
        infinity, or no finite circle can be reported.
    NONFINITE
        NaN or infinity in the points, with ``nan_policy="propagate"``.
    NO_CONSENSUS
        A robust fit found no circle that enough points agree with.
    """

    OK = 0
    """Converged."""
    MAX_ITER = 1
    """Stopped at ``max_iter``; the best circle found so far."""
    TOO_FEW_POINTS = 2
    """Fewer than 3 points (with positive weight)."""
    COINCIDENT = 3
    """All points at one place."""
    COLLINEAR = 4
    """All points on a line: no circle fits them."""
    NO_FINITE_MINIMUM = 5
    """Nearly collinear: the best circle is infinitely large."""
    NONFINITE = 6
    """NaN or infinity in the points, with ``nan_policy="propagate"``."""
    NO_CONSENSUS = 7
    """A robust fit found no circle that enough points agree with, or a robust
    loss left fewer than 3 points the weight to determine one."""


assert tuple(Status.__members__) == _core.STATUSES, "the statuses are the core's"

# Status(i) costs a call into the enum machinery; an index does not.
STATUSES: tuple[Status, ...] = tuple(Status)


class CircleFitError(ValueError):
    """A fit could not be made from the data given; a ``ValueError``."""


class DegenerateError(CircleFitError):
    """The points determine no circle.

    Too few, coincident, collinear or nearly collinear points, or no
    consensus in a robust fit; a :class:`CircleFitError`.

    Attributes
    ----------
    status : Status
        Which of these it is.
    """

    def __init__(self, message: str, status: Status) -> None:
        super().__init__(message)
        self.status = status

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.status))
