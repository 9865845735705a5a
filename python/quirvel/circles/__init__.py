"""Circle fits for NumPy users: geometric and algebraic fits with radius and
uncertainty, robust fits, weights, batches of many circles, circles in 3-D.

Importing this submodule imports NumPy; ``import quirvel`` alone does not.
After ``import quirvel.circles``, ``quirvel.circles`` is an attribute of the
``quirvel`` module, as for any submodule.

Start with ``from quirvel import circles; result = circles.fit(xy)`` for an
(n, 2) array xy; ``help(circles.fit)`` lists the options.
"""
from typing import TYPE_CHECKING

from ._fit import fit, native_fit, residuals
from ._find import FoundCircles, find
from ._frame import fit_block, fit_frame, frame_meta
from ._fits import CircleFits
from ._many import fit_many
from ._fit3d import Circle3DFit, fit_3d, native_fit_3d
from ._many3d import Circle3DFits, fit_many_3d
from ._results import Arc, CircleFit
from ._status import CircleFitError, DegenerateError, Status
from ._robust import fit_robust, native_fit_robust

if not TYPE_CHECKING:
    # The same calls as _fit.fit, _fit3d.fit_3d and _robust.fit_robust, their
    # common case native.
    fit = native_fit
    fit_3d = native_fit_3d
    fit_robust = native_fit_robust
del native_fit, native_fit_3d, native_fit_robust, TYPE_CHECKING

__all__ = [
    "Arc",
    "Circle3DFit",
    "Circle3DFits",
    "CircleFit",
    "CircleFits",
    "CircleFitError",
    "DegenerateError",
    "FoundCircles",
    "Status",
    "fit",
    "fit_block",
    "fit_frame",
    "fit_many",
    "fit_many_3d",
    "fit_robust",
    "frame_meta",
    "fit_3d",
    "find",
    "residuals",
]
