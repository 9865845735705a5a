"""Circle fits for NumPy users: geometric and algebraic fits with radius and
uncertainty, robust fits, weights, batches of many circles, circles in 3-D.

Importing this submodule imports NumPy; ``import quirvel`` alone does not.
After ``import quirvel.circles``, ``quirvel.circles`` is an attribute of the
``quirvel`` module, as for any submodule.

Start with ``from quirvel import circles; result = circles.fit(xy)`` for an
(n, 2) array xy; ``help(circles.fit)`` lists the options.
"""
from ._fit import fit, residuals
from ._fit3d import Circle3DFit, fit_3d
from ._results import Arc, CircleFit, CircleFitError, DegenerateError, Status

__all__ = [
    "Arc",
    "Circle3DFit",
    "CircleFit",
    "CircleFitError",
    "DegenerateError",
    "Status",
    "fit",
    "fit_3d",
    "residuals",
]
