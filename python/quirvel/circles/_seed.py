"""Keys for the counter-based sampler of the robust fits.

A key is an int in [0, 2**64). Every sample a robust fit draws is a pure
function of (key, group, trial), so a key recorded in a result replays the
fit bit for bit, on any number of threads.
"""

from __future__ import annotations

import operator
import secrets
from typing import TypeAlias, Union

import numpy as np

from ._checks import shown

__all__ = ["SeedLike", "resolve_seed"]

SeedLike: TypeAlias = Union[None, int, np.integer, np.random.Generator]

_KEY_LIMIT = 2**64


def resolve_seed(seed: SeedLike) -> int:
    """The sampler's key for ``seed``: an int is the key itself; a
    ``numpy.random.Generator`` gives one draw ``integers(0, 2**63)`` (and
    advances by it); None draws the key from the operating system's entropy."""
    if seed is None:
        return secrets.randbits(64)
    if isinstance(seed, np.random.Generator):
        return int(seed.integers(0, 2**63))
    if not isinstance(seed, bool):
        try:
            key = operator.index(seed)
        except TypeError:
            pass
        else:
            if 0 <= key < _KEY_LIMIT:
                return key
            raise ValueError(f"seed must be an int >= 0 and < 2**64, got {shown(key)}")
    raise TypeError(
        f"seed must be None, an int >= 0 or a numpy.random.Generator, not {type(seed).__name__}"
    )
