"""Circle fits for NumPy users: geometric and algebraic fits with radius and
uncertainty, robust fits, weights, batches of many circles, circles in 3-D.

Importing this submodule imports NumPy; ``import quirvel`` alone does not.
"""
from . import _core

__all__: list[str] = []
