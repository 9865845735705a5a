# The native core of quirvel.circles; the facade is its only caller.
from typing import Any

def first_nonfinite(points: Any, /) -> int: ...
