"""The floor of bench/floor.c: compiled on first use into bench/.floor/ with the
machine's C compiler, loaded with ctypes."""

from __future__ import annotations

import ctypes
import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "floor.c"
FLAGS = ["-O3", "-march=native", "-ffast-math", "-shared", "-fPIC"]


def _library():
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        raise RuntimeError("no C compiler for the floor (set CC)")
    digest = hashlib.sha256(SOURCE.read_bytes() + " ".join([cc, *FLAGS]).encode()).hexdigest()[:12]
    target = HERE / ".floor" / f"floor-{digest}.so"
    if not target.exists():
        target.parent.mkdir(exist_ok=True)
        subprocess.run([cc, *FLAGS, str(SOURCE), "-o", str(target)], check=True)
    lib = ctypes.CDLL(str(target))
    lib.floor_sums.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_void_p]
    lib.floor_sums.restype = None
    return lib


_LIB = None


def floor_call(xy: np.ndarray, out: np.ndarray):
    """A call that puts the sums of x, y and x^2 + y^2 of a C-contiguous (n, 2)
    float64 array into out (3,); the pointers are read once, outside the timing."""
    global _LIB
    if _LIB is None:
        _LIB = _library()
    assert xy.flags.c_contiguous and xy.dtype == np.float64 and xy.shape[1] == 2
    fn, data, n, target = _LIB.floor_sums, xy.ctypes.data, xy.shape[0], out.ctypes.data
    return lambda: fn(data, n, target)
