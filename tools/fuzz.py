"""Fuzz target for quirvel.circles: every entry, its results' methods and its
keywords, over shapes, dtypes, memory layouts and values from the subnormals
to the largest double, with NaN and infinity.

The properties, checked on every call:
- no crash (a signal, an abort, a sanitizer's report) and nothing written to
  the standard output or error by the library;
- a call interrupted by SIGINT ends within the interrupt promise: a call
  still running after --soft-limit seconds gets SIGINT, and so does a random
  sample of calls at random moments;
- only documented exceptions: ValueError, TypeError, CircleFitError and its
  subclasses, KeyboardInterrupt when interrupted, IndexError for an index
  past the end of a batch; no warning (the library's, or NumPy's or pandas'
  while the library runs: by default it is printed to the standard error);
- a result with status OK or MAX_ITER has a finite center, a finite radius
  above 0 and a finite rms, and finite sigma, stderr and cov when it has more
  points than fitted parameters (a cov entry (i, j) may be infinite, never
  NaN, where se_i * se_j exceeds the largest double; fit_robust(refine=None)
  has NaN stderr and cov, as documented); n_iter never exceeds max_iter (the
  call's, or the default in the entries' signatures; fit_3d's own n_iter is
  0 without refine_3d); converged
  says whether the status is OK; a status without a circle carries NaN; the
  arc lies in its documented range and describes the fitted points, not
  whatever the caller's buffer holds later; a result unpickles to itself.

Case number i of a run is a pure function of (seed, i): a pool of
long-lived worker processes makes and runs the cases, each worker many of
them, and is restarted after a crash or a hang; this (parent) process
watches the time, sends the SIGINTs and makes again only the cases it
reports. Every finding is shrunk (fewer keywords, rows and result
methods, a plain layout and dtype) and saved as a standalone Python
reproducer.

    python tools/fuzz.py [SECONDS] [--seed N] [--workers W] [--out DIR]

prints the figures (calls, crashes, hangs, exception types, property
violations) and exits 1 on any finding. tools/fuzz runs it in a venv of its
own.
"""

from __future__ import annotations

import argparse
import dataclasses
import inspect
import math
import os
import pickle
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import warnings
from collections import Counter
from fractions import Fraction
from decimal import Decimal
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve()

# Points per call at most: the budget buys breadth, not long arrays.
MAX_POINTS = 10_000
# Seconds a call may run before it is sent SIGINT.
SOFT_LIMIT = 1.0
# Seconds from SIGINT to the call's end that the library promises (0.2 s),
# with the slack that a loaded machine needs.
PROMISE = 2.0
# Share of calls that are sent SIGINT at a random moment.
INTERRUPT_RATE = 0.03
# Largest element count written into a reproducer as a literal list; larger
# arrays are written as hex bytes.
LITERAL_LIMIT = 64

ENTRIES = {
    "fit": 26,
    "fit_robust": 16,
    "find": 10,
    "fit_many": 16,
    "fit_3d": 12,
    "fit_many_3d": 8,
    "residuals": 8,
    "fit_block": 7,
    "fit_frame": 6,
    "frame_meta": 1,
}
# Names of the positional arguments of each entry, for the reproducers.
ARG_NAMES = {
    "fit": ("points", "method"),
    "fit_robust": ("points",),
    "find": ("points",),
    "fit_many": ("points", "offsets"),
    "fit_3d": ("points", "method"),
    "fit_many_3d": ("points", "offsets"),
    "residuals": ("points", "center", "radius"),
    "fit_block": ("block", "fields"),
    "fit_frame": ("df", "x", "y", "label"),
    "frame_meta": ("label", "label_dtype"),
}

EPS = float(np.finfo(np.float64).eps)
TINY = 5e-324
HUGE = 1.7976931348623157e308
NAN = math.nan
INF = math.inf
SPECIALS = (NAN, INF, -INF, HUGE, -HUGE, TINY, -TINY, 2.2250738585072014e-308, 1e-310, 0.0, -0.0, 1e300, -1e300)


# --------------------------------------------------------------------------
# The case language. A case is plain data: the entry, its arguments and
# keywords as values, and the result methods to run afterwards. A value is
#   ("lit", x)              a Python literal (None, bool, int, float, str, complex)
#   ("np", type, x)         a NumPy scalar, e.g. np.float32(0.5)
#   ("arr", dtype, shape, data, layout)
#                           an array: data holds its elements in C order (bytes,
#                           or a list for object arrays); layout says how it is
#                           laid out in memory or wrapped (see LAYOUTS)
#   ("rng", s)              np.random.default_rng(s)
#   ("tuple", [values]), ("list", [values])
#   ("frame", [(name, value)])   a pandas DataFrame
#   ("cat", value)          a pandas Categorical of an array
# The worker builds the objects (build); the reproducer prints the same as
# source (source). Both go through one table of layouts, so they agree.

LAYOUTS = {
    "C": "{a}",
    "F": "np.asfortranarray({a})",
    "flip0": "np.ascontiguousarray({a}[::-1])[::-1]",
    "flipall": "np.flip(np.flip({a}).copy())",
    "rows2": "np.repeat({a}, 2, axis=0)[::2]",
    "cols": "np.concatenate(({a}, {a}), axis=-1)[..., :{a}.shape[-1]]",
    "unaligned": "unaligned({a})",
    "bcast0": "np.broadcast_to({a}[:1], {a}.shape)",
    "bcastlast": "np.broadcast_to({a}[..., :1], {a}.shape)",
    "readonly": "readonly({a})",
    "list": "{a}.tolist()",
    "masked": "np.ma.masked_invalid({a})",
    "memoryview": "memoryview({a})",
}

PRELUDE = '''\
import pickle
from decimal import Decimal
from fractions import Fraction

import numpy as np
from quirvel import circles

nan, inf = float("nan"), float("inf")


def unaligned(a):
    """a copy of a one byte past an aligned address"""
    b = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, a.size, offset=1).reshape(a.shape)
    b[...] = a
    return b


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def objects(items, shape):
    a = np.empty(len(items), object)
    a[:] = items
    return a.reshape(shape)
'''

_helpers: dict[str, Any] = {}


def _helper_namespace() -> dict[str, Any]:
    if not _helpers:
        exec(PRELUDE.replace("from quirvel import circles\n", ""), _helpers)
    return _helpers


_layout_code: dict[str, Any] = {}


def _apply_layout(layout: str, a: Any) -> Any:
    code = _layout_code.get(layout)
    if code is None:
        code = _layout_code[layout] = compile(LAYOUTS[layout].format(a="a"), layout, "eval")
    namespace = _helper_namespace()
    return eval(code, namespace, {"a": a})


def base_array(dtype: str, shape: tuple[int, ...], data: Any) -> np.ndarray:
    """The C-ordered array that a value's data holds."""
    if dtype == "|O":
        return _helper_namespace()["objects"](list(data), shape)
    return np.frombuffer(data, np.dtype(dtype)).reshape(shape).copy()


def encode_array(array: np.ndarray, layout: str = "C") -> tuple[Any, ...]:
    array = np.ascontiguousarray(array)
    if array.dtype.kind == "O":
        return ("arr", "|O", array.shape, list(array.ravel()), layout)
    return ("arr", array.dtype.str, array.shape, array.tobytes(), layout)


def build(value: Any) -> Any:
    tag = value[0]
    if tag == "lit":
        return value[1]
    if tag == "np":
        return getattr(np, value[1])(value[2])
    if tag == "arr":
        _, dtype, shape, data, layout = value
        return _apply_layout(layout, base_array(dtype, shape, data))
    if tag == "rng":
        return np.random.default_rng(value[1])
    if tag == "tuple":
        return tuple(build(v) for v in value[1])
    if tag == "list":
        return [build(v) for v in value[1]]
    if tag == "frame":
        import pandas as pd

        return pd.DataFrame({name: build(v) for name, v in value[1]})
    if tag == "cat":
        import pandas as pd

        return pd.Categorical(build(value[1]))
    raise ValueError(f"unknown value {tag!r}")


def _literal(x: Any) -> str:
    if isinstance(x, float):
        if math.isnan(x):
            return "nan"
        if math.isinf(x):
            return "inf" if x > 0 else "-inf"
        return repr(x)
    if isinstance(x, complex):
        return f"complex({_literal(x.real)}, {_literal(x.imag)})"
    if isinstance(x, (np.generic,)):
        item = x.item()
        return f"np.{type(x).__name__}({_literal(item)})"
    if isinstance(x, Fraction):
        return f"Fraction({x.numerator}, {x.denominator})"
    if isinstance(x, Decimal):
        return f"Decimal({str(x)!r})"
    if isinstance(x, (list, tuple)):
        inner = ", ".join(_literal(v) for v in x)
        return (f"({inner},)" if x else "()") if isinstance(x, tuple) else f"[{inner}]"
    if isinstance(x, int) and not isinstance(x, bool) and abs(x) > 10**30:
        digits = len(str(abs(x))) - 1
        if abs(x) == 10**digits:
            return f"{'-' if x < 0 else ''}10**{digits}"
    return repr(x)


def source(value: Any, lines: list[str], name: str | None = None) -> str:
    """value as a Python expression; arrays are assigned to a variable first
    (lines gets the statements), named name when given."""
    tag = value[0]
    if tag == "lit":
        return _literal(value[1])
    if tag == "np":
        return f"np.{value[1]}({_literal(value[2])})"
    if tag == "arr":
        _, dtype, shape, data, layout = value
        var = name or f"a{len(lines)}"
        if dtype == "|O":
            expr = f"objects({_literal(list(data))}, {shape!r})"
        else:
            array = base_array(dtype, shape, data)
            if array.size <= LITERAL_LIMIT and array.dtype.kind in "biufcUS":
                expr = f"np.array({_literal(array.ravel().tolist())}, dtype={dtype!r}).reshape({shape!r})"
            else:
                expr = f"np.frombuffer(bytes.fromhex({data.hex()!r}), {dtype!r}).reshape({shape!r}).copy()"
        lines.append(f"{var} = {expr}")
        if layout != "C":
            lines.append(f"{var} = {LAYOUTS[layout].format(a=var)}")
        return var
    if tag == "rng":
        return f"np.random.default_rng({value[1]!r})"
    if tag == "tuple":
        inner = ", ".join(source(v, lines) for v in value[1])
        return f"({inner},)"
    if tag == "list":
        return "[" + ", ".join(source(v, lines) for v in value[1]) + "]"
    if tag == "frame":
        columns = ", ".join(f"{n!r}: {source(v, lines)}" for n, v in value[1])
        return f"pd.DataFrame({{{columns}}})"
    if tag == "cat":
        return f"pd.Categorical({source(value[1], lines)})"
    raise ValueError(f"unknown value {tag!r}")


def _uses_pandas(case: dict[str, Any]) -> bool:
    text = repr(case)
    return "'frame'" in text or "'cat'" in text or "to_pandas" in text


def _call_source(case: dict[str, Any], lines: list[str], points_copy: bool = False, seed: str | None = None) -> str:
    entry = case["entry"]
    names = ARG_NAMES[entry]
    args = []
    for i, value in enumerate(case["args"]):
        if points_copy and i == 0:
            args.append("np.array(points, copy=True)")
        else:
            args.append(source(value, lines, names[i] if value[0] == "arr" else None))
    for key, value in case["kwargs"].items():
        if seed is not None and key == "seed":
            args.append(f"seed={seed}")
        else:
            args.append(f"{key}={source(value, lines, key if value[0] == 'arr' else None)}")
    return f"circles.{entry}({', '.join(args)})"


def _ops_source(ops: list[Any], var: str, lines: list[str], case: dict[str, Any], depth: int = 0) -> None:
    for op in ops:
        kind = op[0]
        if kind == "get":
            lines.append(f"{var}.{op[1]}")
        elif kind == "call":
            lines.append(f"{var}.{op[1]}()")
        elif kind == "repr":
            lines.append(f"repr({var})")
        elif kind == "pickle":
            lines.append(f"print(pickle.loads(pickle.dumps({var})).to_dict())")
        elif kind == "residuals":
            other = source(op[1], lines, "other")
            lines.append(f"{var}.residuals({other})")
        elif kind == "item":
            item = f"g{depth}"
            lines.append(f"{item} = {var}[{source(op[1], lines)}]")
            lines.append(f"print({item}.to_dict())")
            _ops_source(op[2], item, lines, case, depth + 1)
        elif kind == "points":
            lines.append(f"print({var}.points({source(op[1], lines)}).shape)")
        elif kind == "select":
            lines.append(f"print({var}[{source(op[1], lines)}].to_dict())")
        elif kind == "slice":
            lines.append(f"print({var}[{op[1]}:{op[2]}:{op[3]}].to_dict())")
        elif kind == "iter":
            lines.append(f"print([f.radius for f in {var}])")
        elif kind == "in_plane":
            lines.append(f"p{depth} = {var}.in_plane")
            _ops_source(op[1], f"p{depth}", lines, case, depth + 1)
        elif kind == "mutate":
            seed = f"{var}.seed" if "seed" in case["kwargs"] or case["entry"] == "fit_robust" else None
            call = _call_source(case, [], points_copy=True, seed=seed)
            arc = "arc" if case["entry"] != "fit_3d" else "in_plane.arc"
            if not any(line.startswith("expected = ") for line in lines):
                # Once, before the buffer is first reused: the arc of the points as they were.
                lines.append(f"expected = {call}.{arc}  # the same fit on a private copy")
            lines.append(f"points[...] = {source(op[1], lines)}  # the caller reuses its buffer")
            lines.append(f"print({var}.{arc}, 'should be', expected)")


def reproducer(case: dict[str, Any], finding: Finding | None = None) -> str:
    lines: list[str] = []
    call = _call_source(case, lines)
    head = ["# quirvel.circles fuzz finding" if finding is None else f"# {finding.title()}"]
    if finding is not None and finding.detail:
        head += ["#   " + line for line in finding.detail.strip().splitlines()[:12]]
    head.append(f"# case {case['id']}")
    prelude = PRELUDE + ("import pandas as pd\n" if _uses_pandas(case) else "")
    body = [*lines, f"r = {call}"]
    if case["entry"] in ("fit", "fit_robust", "fit_3d", "fit_many", "fit_many_3d"):
        body.append("print(r.to_dict())")
    else:
        body.append("print(r)")
    _ops_source(case["ops"], "r", body, case)
    return "\n".join(head) + "\n" + prelude + "\n" + "\n".join(body) + "\n"


# --------------------------------------------------------------------------
# Case generation, in the workers from each case's (seed, index) key. Each
# draw mixes the common case with values at and beyond every limit.


def _pick(rng: np.random.Generator, options: list[Any], weights: list[float] | None = None) -> Any:
    """One of options, with the relative weights given (equal by default)."""
    x = rng.random()
    if weights is None:
        return options[min(int(x * len(options)), len(options) - 1)]
    x *= sum(weights)
    for option, weight in zip(options, weights):
        x -= weight
        if x < 0:
            return option
    return options[-1]


def _lit(x: Any) -> tuple[str, Any]:
    return ("lit", x)


def _scale(rng: np.random.Generator) -> float:
    kind = _pick(rng, ["one", "mid", "tiny", "huge", "subnormal"], [4, 4, 1, 1, 0.5])
    if kind == "one":
        return 1.0
    if kind == "mid":
        return float(10.0 ** rng.uniform(-4, 6))
    if kind == "tiny":
        return float(10.0 ** rng.uniform(-305, -200))
    if kind == "huge":
        return float(10.0 ** rng.uniform(200, 308))
    return float(TINY * rng.integers(1, 2**20))


def _count(rng: np.random.Generator, cap: int = MAX_POINTS) -> int:
    kind = _pick(rng, ["few", "small", "medium", "large"], [3, 6, 2, 0.5])
    if kind == "few":
        n = int(rng.integers(0, 7))
    elif kind == "small":
        n = int(rng.integers(7, 60))
    elif kind == "medium":
        n = int(rng.integers(60, 1000))
    else:
        n = int(rng.integers(1000, MAX_POINTS + 1))
    return min(n, cap)


def _points(rng: np.random.Generator, n: int, dim: int = 2) -> np.ndarray:
    """n points in dim dimensions (float64), of one of several geometries."""
    with np.errstate(all="ignore"):
        scale = _scale(rng)
        geometry = _pick(
            rng,
            ["circle", "arc", "short_arc", "line", "near_line", "coincident", "uniform", "grid", "outliers"],
            [4, 3, 1, 1, 1.5, 0.5, 1, 0.5, 1.5],
        )
        t = rng.uniform(0, 2 * np.pi, n)
        if geometry == "arc":
            t = rng.uniform(0, rng.uniform(0.1, 2 * np.pi), n)
        elif geometry == "short_arc":
            t = rng.uniform(0, 10.0 ** rng.uniform(-6, -1), n)
        unit = np.stack((np.cos(t), np.sin(t)), axis=1)
        if geometry == "line":
            unit = np.outer(rng.uniform(-1, 1, n), rng.normal(size=2))
        elif geometry == "near_line":
            unit = np.outer(rng.uniform(-5, 5, n), rng.normal(size=2))
            unit += rng.normal(0, 10.0 ** rng.uniform(-16, -5), (n, 2))
        elif geometry == "coincident":
            unit = np.zeros((n, 2)) + rng.normal(size=2)
            if rng.random() < 0.5:
                unit += rng.normal(0, 10.0 ** rng.uniform(-17, -8), (n, 2))
        elif geometry == "uniform":
            unit = rng.uniform(-1, 1, (n, 2))
        elif geometry == "grid":
            unit = rng.integers(-3, 4, (n, 2)).astype(float)
        noise = _pick(rng, [0.0, 1e-12, 1e-4, 0.01, 0.3], [2, 1, 2, 3, 1])
        unit = unit + rng.normal(0, noise, unit.shape)
        if geometry == "outliers":
            bad = rng.random(n) < rng.uniform(0.1, 0.6)
            unit[bad] = rng.uniform(-3, 3, (int(bad.sum()), 2))
        if dim == 3:
            basis = np.linalg.qr(rng.normal(size=(3, 3)))[0][:, :2].T
            unit = unit @ basis
            unit += rng.normal(0, _pick(rng, [0.0, 1e-9, 0.01, 0.5]), unit.shape)
        offset = _pick(rng, [0.0, 0.0, 1.0, 1e3, 1e8, 1e16])
        xy = (unit + offset * rng.normal(size=dim)) * scale
        if rng.random() < 0.12 and n:
            count = int(rng.integers(1, min(n, 4) + 1))
            rows = rng.integers(0, n, count)
            cols = rng.integers(0, dim, count)
            xy[rows, cols] = [_pick(rng, list(SPECIALS)) for _ in range(count)]
    return xy


def _object_items(rng: np.random.Generator, values: np.ndarray) -> list[Any]:
    """values as Python objects of several kinds; now and then one that is not
    a real number."""
    kinds = _pick(rng, [("float",), ("int", "float"), ("np", "float"), ("fraction", "decimal", "float")])
    flat = values.ravel().tolist()
    which = rng.integers(0, len(kinds), len(flat)).tolist()
    scalar = _pick(rng, [np.float64, np.float32, np.float16])
    items: list[Any] = []
    for v, k in zip(flat, which):
        kind = kinds[k]
        if kind == "float" or not math.isfinite(v):
            items.append(v)
        elif kind == "int":
            items.append(int(v))
        elif kind == "np":
            items.append(scalar(v))
        elif kind == "fraction":
            items.append(Fraction(v))
        else:
            items.append(Decimal(repr(v)))
    if items and rng.random() < 0.25:
        bad = _pick(rng, [10**400, -(10**400), "1.5", None, complex(1, 2), True, np.int64(3), b"1", [1.0]])
        items[int(rng.integers(len(items)))] = bad
    return items


NUMERIC_DTYPES = ["<f4", "<f2", ">f8", ">f4", "<i8", "<i4", "<i2", "|i1", "|u1", "<u8", ">i4", "|b1", "<c16", "<c8"]
ODD_DTYPES = ["|O", "<U8", "<M8[s]", "<m8[s]", "|S4"]


def _array_value(rng: np.random.Generator, values: np.ndarray, plain: float = 0.7) -> tuple[Any, ...]:
    """values (float64) as an array value of a random dtype and layout."""
    kind = _pick(rng, ["f8", "numeric", "odd"], [plain, (1 - plain) * 0.8, (1 - plain) * 0.2])
    with np.errstate(all="ignore"):
        if kind == "f8":
            array = values
        elif kind == "numeric":
            dtype = np.dtype(_pick(rng, NUMERIC_DTYPES))
            if dtype.kind in "iu":
                info = np.iinfo(dtype)
                v = np.nan_to_num(values, nan=0.0, posinf=info.max, neginf=info.min)
                if rng.random() < 0.5:
                    v = v / max(1.0, float(np.max(np.abs(v), initial=0.0))) * info.max
                array = np.clip(np.round(v), info.min, info.max).astype(dtype)
            elif dtype.kind == "c":
                array = (values + 1j * (rng.random(values.shape) < 0.1)).astype(dtype)
            else:
                array = values.astype(dtype)
        else:
            dtype = _pick(rng, ODD_DTYPES, [6, 1, 1, 1, 1])
            if dtype == "|O":
                array = np.empty(values.shape, object)
                array.ravel()[:] = _object_items(rng, values) if values.size else []
                if values.size == 0:
                    array = np.empty(values.shape, object)
            elif dtype in ("<U8", "|S4"):
                array = values.astype(dtype)
            else:
                array = np.nan_to_num(values).clip(-1e9, 1e9).astype(np.int64).astype(dtype)
    layout = _layout(rng, array)
    return encode_array(array, layout)


def _layout(rng: np.random.Generator, array: np.ndarray) -> str:
    choices = ["C", "F", "flip0", "flipall", "rows2", "cols", "unaligned", "bcast0", "bcastlast", "readonly",
               "list", "masked", "memoryview"]
    weights = [10, 3, 2, 1, 2, 1, 2, 0.5, 0.3, 1, 1, 0.3, 0.5]
    layout = _pick(rng, choices, weights)
    numeric = array.dtype.kind in "biufc"
    if array.ndim == 0 and layout in ("flip0", "rows2", "cols", "bcast0", "bcastlast"):
        return "C"
    if layout in ("bcast0",) and (array.ndim == 0 or array.shape[0] == 0):
        return "C"
    if layout == "bcastlast" and (array.ndim == 0 or array.shape[-1] == 0):
        return "C"
    if layout in ("unaligned", "memoryview") and not numeric:
        return "C"
    if layout == "masked" and array.dtype.kind not in "fc":
        return "C"
    return layout


def _shaped_points(rng: np.random.Generator, xy: np.ndarray, dim: int) -> np.ndarray:
    """xy (n, dim) in the shape expected, or now and then in another."""
    n = xy.shape[0]
    shape = _pick(rng, ["ok", "contour", "flat", "column", "transposed", "extra", "scalar", "lead1", "wide"],
                  [40, 3 if dim == 2 else 0, 1, 1, 1, 0.5, 0.3, 0.5, 0.5])
    if shape == "contour":
        return xy.reshape(n, 1, dim)
    if shape == "flat":
        return xy.ravel()
    if shape == "column":
        return xy[:, 0].copy()
    if shape == "transposed":
        return xy.T.copy()
    if shape == "extra":
        return xy.reshape(n, dim, 1)
    if shape == "scalar":
        return np.array(xy.ravel()[0] if xy.size else 1.0)
    if shape == "lead1":
        return xy.reshape(1, n, dim)
    if shape == "wide":
        return np.concatenate((xy, xy[:, :1]), axis=1)
    return xy


def _points_value(rng: np.random.Generator, dim: int = 2, n: int | None = None) -> tuple[tuple[Any, ...], int]:
    n = _count(rng) if n is None else n
    xy = _points(rng, n, dim)
    return _array_value(rng, _shaped_points(rng, xy, dim)), n


def _weights_value(rng: np.random.Generator, n: int, shape: tuple[int, ...] | None = None) -> tuple[Any, ...]:
    shape = (n,) if shape is None else shape
    kind = _pick(rng, ["ones", "uniform", "spread", "zeros", "one_huge", "special", "wrong_shape"],
                 [2, 3, 2, 1, 2, 1, 0.5])
    size = int(np.prod(shape))
    with np.errstate(all="ignore"):
        if kind == "ones":
            w = np.ones(size)
        elif kind == "uniform":
            w = rng.uniform(0, 1, size)
        elif kind == "spread":
            w = 10.0 ** rng.uniform(-300, 308, size)
        elif kind == "zeros":
            w = (rng.random(size) < 0.5).astype(float)
        elif kind == "one_huge":
            w = np.ones(size)
            if size:
                w[int(rng.integers(size))] = _pick(rng, [1e308, HUGE, 1e200, 1e100, 1e30])
        elif kind == "special":
            w = rng.uniform(0, 1, size)
            if size:
                w[int(rng.integers(size))] = _pick(rng, [NAN, INF, -1.0, -TINY, TINY, -0.0])
        else:
            return _array_value(rng, rng.uniform(0, 1, size + int(rng.integers(1, 3))))
    return _array_value(rng, w.reshape(shape), plain=0.8)


def _positive(rng: np.random.Generator, typical: float, name: str) -> Any:
    """A value for a keyword that takes a positive finite number."""
    kind = _pick(rng, ["typical", "limit", "beyond", "type"], [6, 2, 1, 0.6])
    if kind == "typical":
        return _lit(float(typical * 10.0 ** rng.uniform(-3, 3)))
    if kind == "limit":
        return _lit(_pick(rng, [TINY, 1e-310, 2.2250738585072014e-308, 1e-300, 1e-200, 1e200, 1e300, HUGE]))
    if kind == "beyond":
        return _lit(_pick(rng, [0.0, -0.0, -1.0, INF, -INF, NAN]))
    return _pick(rng, [_lit(2), _lit(True), ("np", "float32", 0.5), ("np", "int64", 3), _lit("1"), _lit(None),
                       _lit((1.0,)), _lit(complex(1, 0))])


def _method(rng: np.random.Generator) -> Any:
    return _lit(_pick(rng, ["geometric", "lm", "kasa", "pratt", "taubin", "hyper", "GEOMETRIC", "", None, 3],
                      [6, 1, 1, 1, 1, 2, 0.1, 0.1, 0.1, 0.1]))


def _loss(rng: np.random.Generator) -> Any:
    return _lit(_pick(rng, ["linear", "huber", "soft_l1", "cauchy", "arctan", "tukey", "Huber", None, 0],
                      [4, 1, 1, 1, 1, 1, 0.1, 0.1, 0.1]))


def _f_scale(rng: np.random.Generator, scale: float) -> Any:
    return _lit("mad") if rng.random() < 0.4 else _positive(rng, scale * 0.05, "f_scale")


def _max_iter(rng: np.random.Generator) -> Any:
    kind = _pick(rng, ["small", "limit", "long", "beyond", "type"], [6, 2, 0.6, 1, 0.6])
    if kind == "small":
        return _lit(_pick(rng, [1, 2, 3, 5, 10, 50, 200]))
    if kind == "limit":
        return _lit(_pick(rng, [1, 2**29, 536_870_912, 2**31 - 1, 2**31, 2**63, 10**30]))
    if kind == "long":
        return _lit(10**8)
    if kind == "beyond":
        return _lit(_pick(rng, [0, -1, -(2**63)]))
    return _pick(rng, [_lit(True), _lit(1.5), _lit("5"), _lit(None), ("np", "int64", 7), ("np", "uint8", 3)])


def _tol(rng: np.random.Generator) -> Any:
    kind = _pick(rng, ["typical", "limit", "beyond", "type"], [5, 3, 1, 0.5])
    if kind == "typical":
        return _lit(_pick(rng, [1e-10, 1e-6, 1e-3, 1e-12, 1e-15]))
    if kind == "limit":
        return _lit(_pick(rng, [EPS, 2 * EPS, 1e-16, EPS / 2, 1e-17, 1e-300, TINY, 0.5, 1.0, 10.0, 1e300]))
    if kind == "beyond":
        return _lit(_pick(rng, [0.0, -1e-10, INF, NAN]))
    return _pick(rng, [_lit(1), _lit(True), _lit("1e-10"), ("np", "float32", 1e-6)])


def _choice(rng: np.random.Generator, valid: list[str], wrong: list[Any]) -> Any:
    if rng.random() < 0.05:
        return _lit(_pick(rng, wrong))
    return _lit(_pick(rng, valid))


def _seed(rng: np.random.Generator) -> Any:
    kind = _pick(rng, ["int", "limit", "rng", "beyond", "none"], [6, 1, 1, 0.5, 0.3])
    if kind == "int":
        return _lit(int(rng.integers(0, 2**63)))
    if kind == "limit":
        return _lit(_pick(rng, [0, 2**63, 2**64 - 1]))
    if kind == "rng":
        return ("rng", int(rng.integers(0, 2**32)))
    if kind == "beyond":
        return _pick(rng, [_lit(-1), _lit(2**64), _lit(True), _lit(1.5), _lit("1"), ("np", "uint64", 5)])
    return _lit(None)


def _max_trials(rng: np.random.Generator) -> Any:
    kind = _pick(rng, ["typical", "limit", "beyond", "type"], [6, 1, 0.6, 0.4])
    if kind == "typical":
        return _lit(_pick(rng, [1, 2, 3, 10, 100, 1000, 5000]))
    if kind == "limit":
        return _lit(_pick(rng, [2**31 - 1, 2**31, 2**40, 10**20]))
    if kind == "beyond":
        return _lit(_pick(rng, [0, -1]))
    return _pick(rng, [_lit(True), _lit(1.5), _lit("10"), ("np", "int64", 10)])


def _confidence(rng: np.random.Generator) -> Any:
    kind = _pick(rng, ["typical", "limit", "beyond", "type"], [6, 1.5, 0.6, 0.4])
    if kind == "typical":
        return _lit(_pick(rng, [0.5, 0.9, 0.99, 0.999, 0.999999]))
    if kind == "limit":
        return _lit(_pick(rng, [1 - EPS / 2, 1 - EPS, TINY, 1e-300, 0.5]))
    if kind == "beyond":
        return _lit(_pick(rng, [0.0, 1.0, -0.1, 1.1, NAN, INF]))
    return _pick(rng, [_lit(True), _lit(0), _lit(1), _lit("0.9"), ("np", "float32", 0.9)])


def _threshold(rng: np.random.Generator, scale: float) -> Any:
    return _lit(None) if rng.random() < 0.4 else _positive(rng, scale * 0.05, "threshold")


def _radius_range(rng: np.random.Generator, scale: float) -> Any:
    kind = _pick(rng, ["none", "valid", "limit", "wrong"], [4, 3, 1, 1])
    if kind == "none":
        return _lit(None)
    if kind == "valid":
        low = scale * rng.uniform(0, 1.5)
        return _lit((float(low), float(low + scale * rng.uniform(0, 3))))
    if kind == "limit":
        return _lit(_pick(rng, [(0.0, INF), (0.0, 0.0), (1.0, 1.0), (TINY, HUGE), (HUGE, INF), (0, 1)]))
    return _pick(rng, [_lit((2.0, 1.0)), _lit((NAN, 1.0)), _lit((-1.0, 1.0)), _lit((1.0, 2.0, 3.0)),
                       _lit("ab"), _lit((True, 2.0)), _lit(5), _lit([0.5, 2.0]), _lit((INF, INF)),
                       encode_array(np.array([0.5, 2.0]))])


def _fit_kwargs(rng: np.random.Generator, scale: float, n: int, weights_shape: tuple[int, ...] | None = None,
                geometric_keys: bool = True) -> dict[str, Any]:
    kwargs: dict[str, Any] = {}
    if rng.random() < 0.2:
        kwargs["weights"] = _weights_value(rng, n, weights_shape)
    if rng.random() < 0.35:
        kwargs["loss"] = _loss(rng)
    if rng.random() < 0.3:
        kwargs["f_scale"] = _f_scale(rng, scale)
    if geometric_keys and rng.random() < 0.12:
        kwargs["radius"] = _lit(None) if rng.random() < 0.1 else _positive(rng, scale, "radius")
    if rng.random() < 0.25:
        kwargs["max_iter"] = _max_iter(rng)
    if rng.random() < 0.2:
        kwargs["tol"] = _tol(rng)
    return kwargs


def _init(rng: np.random.Generator, scale: float) -> Any:
    kind = _pick(rng, ["near", "far", "special", "wrong"], [3, 3, 1, 1])
    if kind == "near":
        return _lit(tuple(float(v) for v in scale * (rng.normal(0, 0.1, 3) + [0, 0, 1])))
    if kind == "far":
        cx, cy, r = (_pick(rng, [0.0, 1e5, -1e10, 1e150, 1e300]) * scale for _ in range(3))
        return _lit((cx, cy, abs(r) or scale * 1e5))
    if kind == "special":
        return _lit((_pick(rng, [0.0, NAN, INF, HUGE]), 0.0, _pick(rng, [1.0, 0.0, -1.0, TINY, INF, HUGE])))
    return _pick(rng, [_lit((1.0, 2.0)), _lit("abc"), _lit(5), _lit([0.0, 0.0, 1.0]), _lit((0.0, 0.0, True)),
                       encode_array(np.array([0.0, 0.0, 1.0])), _lit((0, 0, 1, 2)), _lit(None)])


def _result_ops(rng: np.random.Generator, dim: int = 2) -> list[Any]:
    ops: list[Any] = []
    if rng.random() < 0.5:
        return ops
    for _ in range(int(rng.integers(1, 4))):
        kind = _pick(rng, ["get", "repr", "pickle", "residuals", "mutate"], [4, 1, 1, 2, 0.6])
        if kind == "get":
            ops.append(("get", _pick(rng, ["params", "stderr", "cov", "center", "inliers", "arc", "n_trials",
                                           "threshold"])))
        elif kind == "repr":
            ops.append(("repr",))
        elif kind == "pickle":
            ops.append(("pickle",))
        elif kind == "residuals":
            ops.append(("residuals", _points_value(rng, dim, _count(rng, 200))[0]))
        else:
            ops.append(("mutate", _lit(_pick(rng, [NAN, 0.0, 1e300, -INF, 3.0]))))
    return ops


def _case_fit(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    points, n = _points_value(rng)
    scale = _scale(rng)
    args = [points]
    kwargs = _fit_kwargs(rng, scale, n)
    if rng.random() < 0.6:
        args.append(_method(rng))
    if rng.random() < 0.1:
        kwargs["init"] = _init(rng, scale)
    if rng.random() < 0.15:
        kwargs["nan_policy"] = _choice(rng, ["raise", "omit", "propagate"], ["RAISE", None, 1])
    if rng.random() < 0.15:
        kwargs["on_degenerate"] = _choice(rng, ["raise", "nan"], ["warn", None])
    return args, kwargs, _result_ops(rng)


def _case_fit_robust(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    points, n = _points_value(rng)
    scale = _scale(rng)
    kwargs: dict[str, Any] = {}
    if rng.random() < 0.6:
        kwargs["estimator"] = _choice(rng, ["ransac", "msac", "lmeds"], ["RANSAC", None, 0])
    if rng.random() < 0.5:
        kwargs["threshold"] = _threshold(rng, scale)
    if rng.random() < 0.3:
        kwargs["max_trials"] = _max_trials(rng)
    if rng.random() < 0.25:
        kwargs["confidence"] = _confidence(rng)
    kwargs["seed"] = _seed(rng)
    if rng.random() < 0.3:
        kwargs["refine"] = _lit(_pick(rng, ["geometric", "lm", "kasa", "pratt", "taubin", "hyper", None, "x", 1],
                                      [2, 1, 1, 1, 1, 1, 2, 0.2, 0.2]))
    if rng.random() < 0.25:
        kwargs["radius_range"] = _radius_range(rng, scale)
    if rng.random() < 0.2:
        kwargs["weights"] = _weights_value(rng, n)
    if rng.random() < 0.15:
        kwargs["nan_policy"] = _choice(rng, ["raise", "omit", "propagate"], ["x"])
    if rng.random() < 0.15:
        kwargs["on_degenerate"] = _choice(rng, ["raise", "nan"], ["x"])
    return [points], kwargs, _result_ops(rng)


def _scene_value(rng: np.random.Generator) -> tuple[tuple[Any, ...], int]:
    """Points of several noisy circles and clutter, or any points at all."""
    if rng.random() < 0.4:
        return _points_value(rng)
    k = int(rng.integers(0, 6))
    scale = _pick(rng, [1.0, 1e-3, 1e6, 1e150])
    parts = []
    for _ in range(k):
        m = int(rng.integers(3, 200))
        t = rng.uniform(0.0, rng.uniform(0.5, 2 * np.pi), m)
        c, r = rng.uniform(-50, 50, 2), rng.uniform(1, 40)
        parts.append(c + r * np.column_stack((np.cos(t), np.sin(t))) + rng.normal(0, r * rng.uniform(0, 0.05), (m, 2)))
    parts.append(rng.uniform(-60, 60, (int(rng.integers(0, 300)), 2)))
    xy = np.concatenate(parts) * scale
    if rng.random() < 0.1 and len(xy):
        xy[rng.integers(0, len(xy), 3)] = _pick(rng, [NAN, INF, -INF])
    return _array_value(rng, xy), xy.shape[0]


def _case_find(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    points, n = _scene_value(rng)
    scale = _scale(rng)
    kwargs: dict[str, Any] = {}
    if rng.random() < 0.3:
        kwargs["threshold"] = _threshold(rng, scale)
    if rng.random() < 0.2:
        kwargs["min_points"] = _lit(_pick(rng, [None, 3, 6, 20, 2**40, 2, 0, -1, 1.5, "6", True]))
    if rng.random() < 0.2:
        kwargs["max_circles"] = _lit(_pick(rng, [None, 1, 2, 5, 2**63, 0, -1, 1.5]))
    if rng.random() < 0.2:
        kwargs["radius_range"] = _radius_range(rng, scale)
    if rng.random() < 0.2:
        kwargs["min_arc"] = _lit(_pick(rng, [None, 0.0, 0.25, 0.9, 1.0, -0.1, 1.1, NAN, "x", True]))
    if rng.random() < 0.3:
        kwargs["max_trials"] = _max_trials(rng)
    kwargs["seed"] = _seed(rng)
    if rng.random() < 0.3:
        kwargs["refine"] = _lit(_pick(rng, ["geometric", "lm", "kasa", "hyper", None, "x", 1], [2, 1, 1, 1, 2, 0.2, 0.2]))
    if rng.random() < 0.2:
        kwargs["weights"] = _weights_value(rng, n)
    if rng.random() < 0.2:
        kwargs["nan_policy"] = _choice(rng, ["raise", "omit", "propagate"], ["x"])
    ops: list[Any] = []
    if rng.random() < 0.5:
        ops = [_pick(rng, [("repr",), ("pickle",), ("iter",), ("slice", 0, 2, None), ("get", "params")])]
    return [points], kwargs, ops


def _groups(rng: np.random.Generator) -> tuple[np.ndarray, list[int]]:
    """Points of several groups (float64, (n, 2)) and the group sizes: noisy
    circles and arcs of their own center and radius each, a few groups of
    another geometry among them."""
    k = int(_pick(rng, [0, 1, 2, 3, 5, 20, 100, 1000], [0.3, 2, 2, 2, 2, 2, 1, 0.3]))
    choices = np.array([0, 1, 2, 3, 4, 12, 30, 200])
    p = np.array([0.3, 0.3, 0.3, 0.5, 0.5, 3, 2, 1])
    sizes = choices[rng.choice(len(choices), k, p=p / p.sum())] if k else np.zeros(0, int)
    sizes = np.minimum(sizes, np.maximum(0, MAX_POINTS - np.concatenate(([0], np.cumsum(sizes)[:-1]))))
    n = int(sizes.sum())
    group = np.repeat(np.arange(k), sizes)
    with np.errstate(all="ignore"):
        center = rng.normal(0, _pick(rng, [0.0, 1.0, 1e3, 1e8]), (k, 2))
        radius = 10.0 ** rng.uniform(-1, 1, k)
        span = rng.uniform(0.05, 2 * np.pi, k)
        t = rng.uniform(0, 1, n) * span[group]
        xy = center[group] + radius[group, None] * np.stack((np.cos(t), np.sin(t)), axis=1)
        xy += rng.normal(0, _pick(rng, [0.0, 1e-6, 0.01, 0.2]), (n, 2)) * radius[group, None]
        starts = np.concatenate(([0], np.cumsum(sizes)))
        for g in rng.choice(k, min(k, 3), replace=False) if k else ():
            xy[starts[g] : starts[g + 1]] = _points(rng, int(sizes[g]))
        xy *= _scale(rng)
    return xy, [int(m) for m in sizes]


def _many_kwargs(rng: np.random.Generator, scale: float, n: int, weights_shape: tuple[int, ...] | None) -> dict[str, Any]:
    kwargs = _fit_kwargs(rng, scale, n, weights_shape)
    if rng.random() < 0.4:
        kwargs["method"] = _method(rng)
    if rng.random() < 0.3:
        kwargs["robust"] = _choice(rng, ["ransac", "msac", "lmeds"], ["x", 1])
        if rng.random() < 0.5:
            kwargs["threshold"] = _threshold(rng, scale)
        if rng.random() < 0.3:
            kwargs["max_trials"] = _max_trials(rng)
        if rng.random() < 0.3:
            kwargs["confidence"] = _confidence(rng)
        kwargs["seed"] = _seed(rng)
    elif rng.random() < 0.03:
        kwargs["threshold"] = _lit(1.0)
    if rng.random() < 0.2:
        kwargs["nan_policy"] = _choice(rng, ["propagate", "omit", "raise"], ["x", None])
    if rng.random() < 0.25:
        kwargs["return_cov"] = _lit(_pick(rng, [True, False, 1, None, "yes"], [4, 2, 0.3, 0.3, 0.3]))
    if rng.random() < 0.4:
        kwargs["threads"] = _pick(rng, [_lit(None), _lit(1), _lit(2), _lit(3), _lit(64), _lit(2**16), _lit(2**16 + 1),
                                        _lit(2**31), _lit(0), _lit(-1), _lit(True), _lit(1.5), ("np", "int64", 2),
                                        _lit("2")], [2, 4, 4, 1, 1, 0.5, 0.3, 0.3, 0.2, 0.2, 0.2, 0.2, 0.5, 0.2])
    return kwargs


def _offsets_value(rng: np.random.Generator, sizes: list[int], n: int) -> Any:
    offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
    kind = _pick(rng, ["ok", "int32", "list", "wrong"], [8, 1, 1, 1])
    if kind == "int32":
        return encode_array(offsets.astype(np.int32), _pick(rng, ["C", "unaligned", "flip0"]))
    if kind == "list":
        return _lit(offsets.tolist())
    if kind == "wrong":
        bad = offsets.copy()
        which = _pick(rng, ["start", "end", "fall", "float", "frac", "2d", "empty", "bool", "huge", "neg"])
        if which == "start" and bad.size:
            bad[0] = 1
        elif which == "end" and bad.size:
            bad[-1] += 1
        elif which == "fall" and bad.size > 2:
            bad[1] = bad[-1] + 1
        elif which == "float":
            return encode_array(bad.astype(float))
        elif which == "frac":
            return encode_array(bad.astype(float) + 0.5)
        elif which == "2d":
            return encode_array(bad.reshape(1, -1))
        elif which == "empty":
            return encode_array(np.empty(0, np.int64))
        elif which == "bool":
            return encode_array(bad.astype(bool))
        elif which == "huge":
            return encode_array(np.array([0, 2**64 - 1, n], np.uint64))
        elif which == "neg" and bad.size > 1:
            bad[1] = -(2**62)
        return encode_array(bad)
    return encode_array(offsets, _layout(rng, offsets) if rng.random() < 0.2 else "C")


def _labels_value(rng: np.random.Generator, sizes: list[int], n: int) -> Any:
    k = len(sizes)
    spread = _pick(rng, ["small", "negative", "huge", "extreme"], [5, 1, 1, 0.5])
    if spread == "small":
        keys = rng.permutation(max(k, 1) * 2)[:k]
    elif spread == "negative":
        keys = -rng.permutation(max(k, 1) * 3)[:k] - 1
    elif spread == "huge":
        keys = rng.integers(-(2**62), 2**62, k)
    else:
        keys = np.array([np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0][:k] + [5] * max(0, k - 3))
    labels = np.repeat(np.asarray(keys, np.int64), sizes) if k else np.empty(0, np.int64)
    if rng.random() < 0.5:
        labels = rng.permutation(labels)
    kind = _pick(rng, ["ok", "dtype", "wrong"], [8, 1, 1])
    if kind == "dtype":
        dtype = _pick(rng, ["<i4", "|u1", "<u8", ">i8"])
        with np.errstate(all="ignore"):
            return encode_array(labels.astype(dtype), _pick(rng, ["C", "unaligned", "flip0", "F"]))
    if kind == "wrong":
        which = _pick(rng, ["length", "float", "str", "bool", "huge", "object", "2d"])
        if which == "length":
            return encode_array(np.append(labels, 1))
        if which == "float":
            return encode_array(labels.astype(float))
        if which == "str":
            return encode_array(labels.astype(str))
        if which == "bool":
            return encode_array(labels.astype(bool))
        if which == "huge":
            return encode_array(np.full(n, 2**64 - 1, np.uint64))
        if which == "object":
            return encode_array(labels.astype(object))
        return encode_array(labels.reshape(1, -1))
    return encode_array(labels, _layout(rng, labels) if rng.random() < 0.2 else "C")


def _many_ops(rng: np.random.Generator, k: int) -> list[Any]:
    ops: list[Any] = []
    if rng.random() < 0.4:
        return ops
    for _ in range(int(rng.integers(1, 4))):
        kind = _pick(rng, ["item", "call", "get", "repr", "pickle", "to_pandas", "select", "slice", "iter", "points"],
                     [5, 1, 1, 1, 1, 0.4, 1, 1, 0.5, 1])
        if kind == "select":
            index = rng.integers(-k - 1, k + 1, int(rng.integers(0, 5))) if k else np.zeros(0, np.int64)
            ops.append(("select", _pick(rng, [_lit(index.tolist()), encode_array(index.astype(np.int64)),
                                              encode_array(rng.random(k) < 0.5), encode_array(rng.random(k + 1) < 0.5),
                                              encode_array(np.zeros(2)), _lit((0, 1))], [3, 2, 4, 0.5, 0.3, 0.3])))
        elif kind == "slice":
            ops.append(("slice", *(_pick(rng, [None, int(rng.integers(-k - 2, k + 3))]) for _ in range(2)),
                        _pick(rng, [None, 1, 2, -1, -3])))
        elif kind == "iter":
            ops.append(("iter",))
        elif kind == "points":
            ops.append(("points", _points_count(rng)))
        elif kind == "item":
            index = int(rng.integers(-k - 2, k + 2)) if k else int(rng.integers(-2, 2))
            wrap = _pick(rng, [_lit(index), ("np", "int64", index)], [4, 1])
            # The item's own ops: a mutation would mean refitting the whole batch.
            sub = [op for op in _result_ops(rng)[:1] if op[0] != "mutate"] if rng.random() < 0.3 else []
            ops.append(("item", wrap, sub))
        elif kind == "call":
            ops.append(("call", "to_dict"))
        elif kind == "get":
            ops.append(("get", _pick(rng, ["params", "ok", "labels", "inliers", "n_trials", "threshold"])))
        elif kind == "repr":
            ops.append(("repr",))
        elif kind == "pickle":
            ops.append(("pickle",))
        else:
            ops.append(("call", "to_pandas"))
    return ops


def _case_fit_many(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    scale = _scale(rng)
    form = _pick(rng, ["block", "offsets", "labels", "contours"], [4, 3, 3, 1.5])
    if form == "block":
        k = int(_pick(rng, [0, 1, 2, 5, 30, 200], [0.3, 2, 2, 2, 2, 1]))
        m = int(_pick(rng, [0, 1, 2, 3, 5, 12, 50], [0.3, 0.3, 0.3, 1, 2, 3, 2]))
        m = min(m, MAX_POINTS // max(k, 1))
        xy = _points(rng, k * m).reshape(k, m, 2)
        points = _array_value(rng, xy)
        kwargs = _many_kwargs(rng, scale, k * m, (k, m))
        args = [points]
        groups = k
    else:
        xy, sizes = _groups(rng)
        n = xy.shape[0]
        points = _array_value(rng, _shaped_points(rng, xy, 2) if rng.random() < 0.1 else xy)
        kwargs = _many_kwargs(rng, scale, n, None)
        if form == "contours":
            # As contour finders give them: (m, 2) or (m, 1, 2) arrays of any dtype, or lists.
            bounds = np.concatenate(([0], np.cumsum(sizes))).astype(int)
            parts = []
            for g in range(len(sizes)):
                part = xy[bounds[g]:bounds[g + 1]]
                shape = _pick(rng, ["flat", "opencv", "list"], [3, 3, 1])
                if shape == "opencv":
                    with np.errstate(all="ignore"):
                        part = np.clip(np.nan_to_num(np.round(part)), -2**31, 2**31 - 1).astype(np.int32)[:, None, :]
                    parts.append(encode_array(part))
                elif shape == "list":
                    parts.append(_lit(part.tolist()))
                else:
                    parts.append(_array_value(rng, part))
            args = [("list", parts)]
        elif form == "offsets":
            args = [points, _offsets_value(rng, sizes, n)]
        else:
            args = [points]
            kwargs["labels"] = _labels_value(rng, sizes, n)
        groups = len(sizes)
    return args, kwargs, _many_ops(rng, groups)


def _case_fit_3d(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    points, n = _points_value(rng, 3)
    scale = _scale(rng)
    args = [points]
    if rng.random() < 0.5:
        args.append(_method(rng))
    kwargs = _fit_kwargs(rng, scale, n, geometric_keys=False)
    kwargs.pop("max_iter", None)
    kwargs.pop("tol", None)
    if rng.random() < 0.4:
        kwargs["refine_3d"] = _pick(rng, [_lit(True), _lit(False), ("np", "bool_", True), _lit(1), _lit(None)],
                                    [5, 2, 1, 0.3, 0.3])
    if rng.random() < 0.15:
        kwargs["nan_policy"] = _choice(rng, ["raise", "omit", "propagate"], ["x"])
    if rng.random() < 0.15:
        kwargs["on_degenerate"] = _choice(rng, ["raise", "nan"], ["x"])
    if rng.random() < 0.15:
        kwargs["radius"] = _lit(None) if rng.random() < 0.1 else _positive(rng, scale, "radius")
    kwargs.update(_robust_3d_kwargs(rng, scale))
    ops: list[Any] = []
    if rng.random() < 0.6:
        for _ in range(int(rng.integers(1, 4))):
            kind = _pick(rng, ["in_plane", "residuals", "get", "repr", "pickle", "mutate", "points"],
                         [3, 3, 1, 1, 1, 0.5, 1])
            if kind == "points":
                ops.append(("points", _points_count(rng)))
                continue
            if kind == "in_plane":
                ops.append(("in_plane", _result_ops(rng)[:2]))
            elif kind == "residuals":
                ops.append(("residuals", _points_value(rng, 3, _count(rng, 200))[0]))
            elif kind == "get":
                ops.append(("get", _pick(rng, ["basis", "normal", "center_stderr", "center", "inliers", "n_trials",
                                                "threshold", "seed"])))
            elif kind == "repr":
                ops.append(("repr",))
            elif kind == "pickle":
                ops.append(("pickle",))
            else:
                ops.append(("mutate", _lit(_pick(rng, [NAN, 0.0, 1e300]))))
    # A mutation inside in_plane's own ops would mean the 2-D points; drop it.
    ops = [("in_plane", [o for o in op[1] if o[0] != "mutate"]) if op[0] == "in_plane" else op for op in ops]
    return args, kwargs, ops


def _robust_3d_kwargs(rng: np.random.Generator, scale: float) -> dict[str, Any]:
    """The consensus options of a fit in space, in three of ten cases."""
    kwargs: dict[str, Any] = {}
    if rng.random() < 0.3:
        kwargs["robust"] = _choice(rng, ["ransac", "msac", "lmeds"], ["x", 1])
        if rng.random() < 0.6:
            kwargs["threshold"] = _threshold(rng, scale)
        if rng.random() < 0.3:
            kwargs["max_trials"] = _max_trials(rng)
        if rng.random() < 0.3:
            kwargs["confidence"] = _confidence(rng)
        kwargs["seed"] = _seed(rng)
    elif rng.random() < 0.03:
        kwargs["threshold"] = _lit(1.0)
    return kwargs


def _points_count(rng: np.random.Generator) -> Any:
    """The n of result.points(n): mostly valid, sometimes at or beyond its limits."""
    return _pick(rng, [_lit(int(rng.integers(1, 50))), _lit(1), _lit(0), _lit(-3), _lit(2.5), _lit(True),
                       ("np", "int64", 7), _lit("5"), _lit(None)], [6, 1, 0.5, 0.3, 0.3, 0.3, 0.5, 0.3, 0.3])


def _case_many_3d(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    scale = _scale(rng)
    xy, sizes = _groups(rng)
    n = xy.shape[0]
    with np.errstate(all="ignore"):
        tilt = rng.normal(0, 1, 2)
        z = xy @ tilt + rng.normal(0, 0.01 * scale, n)
        xyz = np.column_stack((xy, z))
    form = _pick(rng, ["offsets", "labels", "contours", "block"], [4, 2, 2, 1])
    kwargs = _many_kwargs(rng, scale, n, None)
    for key in ("max_iter", "tol", "return_cov"):
        kwargs.pop(key, None)
    if rng.random() < 0.3:
        kwargs["refine_3d"] = _lit(_pick(rng, [True, False, 1], [4, 2, 0.3]))
    if form == "block" and sizes and len(set(sizes)) == 1:
        args = [_array_value(rng, xyz.reshape(len(sizes), sizes[0], 3))]
        kwargs.pop("weights", None)
    elif form == "contours":
        bounds = np.concatenate(([0], np.cumsum(sizes))).astype(int)
        args = [("list", [_array_value(rng, xyz[bounds[g]:bounds[g + 1]]) for g in range(len(sizes))])]
    elif form == "labels":
        args = [_array_value(rng, xyz)]
        kwargs["labels"] = _labels_value(rng, sizes, n)
    else:
        args = [_array_value(rng, xyz), _offsets_value(rng, sizes, n)]
    ops: list[Any] = []
    for _ in range(int(rng.integers(0, 3))):
        kind = _pick(rng, ["points", "call", "repr", "pickle", "get"])
        if kind == "points":
            ops.append(("points", _points_count(rng)))
        elif kind == "call":
            ops.append(("call", "to_dict"))
        elif kind == "get":
            ops.append(("get", _pick(rng, ["ok", "labels", "inliers", "n_trials", "threshold", "basis"])))
        else:
            ops.append((kind,))
    return args, kwargs, ops


def _case_residuals(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    points, _ = _points_value(rng)
    scale = _scale(rng)
    center = _pick(rng, [
        _lit((float(rng.normal() * scale), float(rng.normal() * scale))),
        _lit([0.0, 0.0]),
        encode_array(rng.normal(size=2) * scale),
        _lit((NAN, INF)),
        _lit((HUGE, -HUGE)),
        _lit((1.0, 2.0, 3.0)),
        _lit((1.0,)),
        _lit("ab"),
        _lit(None),
        _lit(((1.0, 2.0),)),
        _lit((10**400, 0)),
        encode_array(np.array([1, 2], np.int8)),
        _lit((complex(1, 1), 0.0)),
    ], [6, 1, 2, 1, 1, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.5, 0.3])
    radius = _pick(rng, [
        _lit(float(abs(rng.normal()) * scale)),
        _lit(_pick(rng, [0.0, -1.0, NAN, INF, TINY, HUGE])),
        _lit(2),
        ("np", "float32", 1.5),
        ("np", "int64", 3),
        _lit(True),
        _lit("1"),
        _lit(None),
        _lit(complex(1, 0)),
        _lit(10**400),
    ], [6, 2, 1, 1, 1, 0.3, 0.3, 0.3, 0.3, 0.3])
    return [points, center, radius], {}, []


def _case_fit_block(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    scale = _scale(rng)
    k = int(_pick(rng, [0, 1, 3, 20, 100], [0.5, 2, 2, 2, 1]))
    m = int(_pick(rng, [0, 2, 3, 8, 30], [0.5, 0.5, 1, 3, 2]))
    shape = _pick(rng, ["ok", "2d", "4d"], [10, 0.5, 0.5])
    xy = _points(rng, k * m)
    block = xy.reshape(k, m, 2) if shape == "ok" else xy if shape == "2d" else xy.reshape(k, m, 2, 1)
    args = [_array_value(rng, block)]
    if rng.random() < 0.5:
        names = ["cx", "cy", "r", "rms", "sigma", "se_cx", "se_cy", "se_r", "n_points", "n_iter", "converged", "status"]
        fields = _pick(rng, [
            _lit(tuple(rng.choice(names, int(rng.integers(1, 5)), replace=False).tolist())),
            _lit("r"),
            _lit(()),
            _lit(("cx", "bogus")),
            _lit(["status", "n_iter"]),
            _lit((5,)),
        ], [6, 1, 0.3, 0.3, 1, 0.3])
        args.append(fields)
    kwargs = _many_kwargs(rng, scale, k * m, (k, m))
    if rng.random() < 0.03:
        kwargs["offsets"] = encode_array(np.arange(k + 1) * m)
    return args, kwargs, []


def _case_fit_frame(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    scale = _scale(rng)
    xy, sizes = _groups(rng)
    n = xy.shape[0]
    codes = np.repeat(np.arange(len(sizes)), sizes).astype(np.int64)
    codes = rng.permutation(codes)
    kind = _pick(rng, ["int", "str", "category", "float", "missing", "uint8"], [3, 2, 1, 1, 1, 0.5])
    if kind == "int":
        label = encode_array(codes * int(_pick(rng, [1, -7, 2**40])))
    elif kind == "uint8":
        label = encode_array((codes % 256).astype(np.uint8))
    elif kind == "str":
        label = encode_array(np.array([f"c{c}" for c in codes], object))
    elif kind == "category":
        label = ("cat", encode_array(np.array([f"c{c}" for c in codes], object)))
    elif kind == "float":
        values = codes.astype(float)
        if n:
            values[rng.random(n) < 0.1] = NAN
        label = encode_array(values)
    else:
        items = np.array([f"c{c}" for c in codes], object)
        if n:
            items[rng.random(n) < 0.2] = None
        label = encode_array(items)
    # A frame's columns are 1-D sequences: no memoryview or masked wrapper.
    x, y = (_array_value(rng, xy[:, j].copy(), plain=0.8) for j in (0, 1))
    x, y = (v[:4] + ("C",) if v[4] in ("memoryview", "masked") else v for v in (x, y))
    frame = ("frame", [("x", x), ("y", y), ("label", label)])
    args: list[Any] = [frame]
    if rng.random() < 0.05:
        args += [_lit(_pick(rng, ["x", "a"])), _lit("y"), _lit(_pick(rng, ["label", "z"]))]
    kwargs = _many_kwargs(rng, scale, n, None)
    if "weights" in kwargs and rng.random() < 0.3:
        kwargs["weights"] = encode_array(np.ones(n + 1))
    if rng.random() < 0.3:
        # The mask route: valid with robust= or loss="tukey", a ValueError otherwise.
        kwargs["inliers"] = _lit(_pick(rng, ["kept", "x", 3], [4, 1, 0.3]))
    if rng.random() < 0.02:
        kwargs["methd"] = _lit("kasa")
    return args, kwargs, []


def _case_frame_meta(rng: np.random.Generator) -> tuple[list[Any], dict[str, Any], list[Any]]:
    args = [_lit(_pick(rng, ["label", "", "k"])), _pick(rng, [
        _lit("int64"), _lit("object"), _lit("category"), _lit("float32"), _lit("bogus"), ("np", "dtype", "int32")])]
    kwargs: dict[str, Any] = {}
    for name, value in (("return_cov", True), ("robust", "msac"), ("loss", "tukey"), ("methd", 1)):
        if rng.random() < 0.2:
            kwargs[name] = _lit(value)
    return args, kwargs, []


CASE_MAKERS = {
    "fit": _case_fit,
    "fit_robust": _case_fit_robust,
    "find": _case_find,
    "fit_many": _case_fit_many,
    "fit_3d": _case_fit_3d,
    "fit_many_3d": _case_many_3d,
    "residuals": _case_residuals,
    "fit_block": _case_fit_block,
    "fit_frame": _case_fit_frame,
    "frame_meta": _case_frame_meta,
}


def resolve(case: Any) -> dict[str, Any]:
    """A case, from itself or from its (seed, index) key: workers make the
    cases of a run themselves, so the parent only makes those it reports."""
    return case if isinstance(case, dict) else make_case(*case)


def make_case(seed: int, index: int) -> dict[str, Any]:
    """Case number index of the run with this seed: a pure function of both."""
    rng = np.random.default_rng([seed, index])
    entry = _pick(rng, list(ENTRIES), list(ENTRIES.values()))
    args, kwargs, ops = CASE_MAKERS[entry](rng)
    # Mutating the caller's buffer only means something for an array passed in place.
    if args and args[0][0] == "arr" and args[0][1] != "<f8":
        ops = [op for op in ops if op[0] != "mutate"]
    return {"entry": entry, "args": args, "kwargs": kwargs, "ops": ops, "id": f"{seed}:{index}"}


# --------------------------------------------------------------------------
# The worker: runs cases and reports what happened.


class _State:
    armed = False
    sigints = 0
    ki_at: float | None = None


def _on_sigint(signum: int, frame: Any) -> None:
    # One KeyboardInterrupt per call, and only inside it: a signal that
    # arrives between calls (the call had already ended) is not the call's.
    _State.sigints += 1
    if _State.armed:
        _State.armed = False
        _State.ki_at = time.monotonic()
        raise KeyboardInterrupt


def _finite(*values: Any) -> bool:
    return all(bool(np.all(np.isfinite(np.asarray(v, dtype=np.float64)))) for v in values)


# The properties of a result's statistics, in the order they are judged: a
# result reports the first it breaks (a radius of infinity also makes the
# rms infinite; that is one fault, not two).
NO_CENTER = "a circle-carrying status with a non-finite center"
NO_RADIUS = "a circle-carrying status with a radius not finite and > 0"
NO_RMS = "a circle-carrying status with a non-finite rms"
NO_SIGMA = "non-finite sigma with more points than parameters"
NO_STDERR = "non-finite stderr with more points than parameters"
NO_COV = "non-finite cov with more points than parameters"
NAN_COV = "stderr and cov of fit_robust(refine=None) not NaN as documented"
FOUND_THRESHOLD = "fit_robust without a threshold: an OK result's rms exceeds the threshold it found"


def _cov_in_range(cov: np.ndarray, stderr: np.ndarray) -> np.ndarray:
    """Per fit of a (k, 3, 3) cov and its (k, 3) stderr: whether every entry
    is finite, or infinite only where it cannot be represented: an entry
    (i, j) of size se_i * se_j beyond the largest double (points near 1e251
    have stderr near 1e242 and cov near 1e484). NaN never."""
    with np.errstate(over="ignore", invalid="ignore"):
        beyond = np.isinf(stderr[:, :, None] * stderr[:, None, :])
    return (np.isfinite(cov) | (np.isinf(cov) & beyond)).all(axis=(1, 2))  # type: ignore[no-any-return]


class Checker:
    """The properties of the results, as (name, detail) violations."""

    def __init__(self) -> None:
        self.violations: list[tuple[str, str]] = []

    def fail(self, ctx: dict[str, Any], name: str, detail: str) -> None:
        self.violations.append((name, f"{ctx['where']}: {detail}"))

    def found(self, r: Any, ctx: dict[str, Any]) -> None:
        """find: every circle a circle, each row in at most one, the masks
        and the assignment one and the same."""
        k, a = len(r), r.assignment
        n = a.shape[0]
        if not (a.dtype == np.int64 and a.ndim == 1 and np.all((a >= -1) & (a < k))):
            self.fail(ctx, "find: the assignment is not (n,) int64 in [-1, k)", repr(a)[:200])
            return
        if r.inliers.shape != (k, n) or not np.array_equal(r.inliers, a[None, :] == np.arange(k)[:, None]):
            self.fail(ctx, "find: the inlier masks are not the assignment's", f"{r.inliers.shape} for k={k}, n={n}")
        if r.params.shape != (k, 3) or not np.all(np.isfinite(r.params)) or not np.all(r.radius > 0):
            self.fail(ctx, "find: a circle without a finite center and radius", repr(r.params)[:200])
        if not np.array_equal(r.n_points, np.bincount(a[a >= 0], minlength=k)[:k]):
            self.fail(ctx, "find: n_points is not the number of rows assigned", repr(r.n_points)[:200])
        for i, one in enumerate(r):
            if not np.array_equal(one.inliers, a == i):
                self.fail(ctx, "find: a circle's inliers are not its rows", f"circle {i}")

    def fit(self, r: Any, ctx: dict[str, Any], batch: bool = False) -> None:
        d = r.to_dict()
        status = int(d["status"])
        shown = f"status={d['status'].name} cx={d['cx']!r} cy={d['cy']!r} r={d['r']!r} rms={d['rms']!r} " \
                f"sigma={d['sigma']!r} stderr={[d['se_cx'], d['se_cy'], d['se_r']]} n_points={d['n_points']} " \
                f"n_iter={d['n_iter']} method={d['method']!r}"
        if status <= 1:
            problem = None
            if not _finite(d["cx"], d["cy"]):
                problem = NO_CENTER
            elif not (_finite(d["r"]) and d["r"] > 0):
                problem = NO_RADIUS
            elif not _finite(d["rms"]):
                problem = NO_RMS
            elif d["n_points"] > ctx["p"]:
                stderr = np.array([d["se_cx"], d["se_cy"], d["se_r"]], dtype=np.float64)
                cov = None if d["cov"] is None else np.array(d["cov"], dtype=np.float64)
                if not _finite(d["sigma"]) and not (d["sigma"] == math.inf and _sigma_beyond_range(d["rms"], ctx, d["n_points"])):
                    problem = NO_SIGMA
                elif ctx["nan_cov"]:
                    if not (np.isnan(stderr).all() and (cov is None or np.isnan(cov).all())):
                        problem = NAN_COV
                elif not _finite(stderr):
                    problem = NO_STDERR
                elif cov is not None and not _cov_in_range(cov[None], stderr[None])[0]:
                    problem = NO_COV
            # A threshold found from the data vouches for its inliers: their rms lies within it.
            threshold = d.get("threshold", math.nan)
            if ctx.get("found_threshold") and not batch and _finite(threshold) and not d["rms"] <= threshold:
                problem = problem or FOUND_THRESHOLD
            if problem:
                self.fail(ctx, problem, shown + f" threshold={threshold!r}")
            if d["converged"] != (status == 0):
                self.fail(ctx, "converged disagrees with status", shown)
        elif _finite(d["cx"]) or _finite(d["cy"]) or _finite(d["r"]):
            self.fail(ctx, "a status without a circle carries a circle", shown)
        limit = ctx.get("max_iter")
        if limit is not None and d["n_iter"] > limit:
            self.fail(ctx, "n_iter exceeds max_iter", shown + f" max_iter={limit}")
        arc = d["arc"]
        if arc is not None:
            a, b, f = arc["start"], arc["end"], arc["fraction"]
            if not (_finite(a, b, f) and -math.pi <= a <= math.pi and 0.0 <= f <= 1.0 and b >= a):
                self.fail(ctx, "arc outside its documented range", f"arc={arc} " + shown)
        elif not batch and status <= 1 and d["n_points"] > 0:
            self.fail(ctx, "no arc for a fitted circle", shown)

    def fits(self, r: Any, ctx: dict[str, Any]) -> None:
        status = np.asarray(r.status)
        k = len(r)
        circle = status <= 1
        columns = r.to_dict()
        if any(np.shape(v) != (k,) for v in columns.values()):
            self.fail(ctx, "batch columns of the wrong length", f"k={k}")
            return

        def show(mask: np.ndarray) -> str:
            g = int(np.flatnonzero(mask)[0])
            return f"group {g}: " + ", ".join(f"{key}={np.asarray(v)[g]!r}" for key, v in columns.items())

        many = circle & (r.n_points > ctx["p"])
        judged = np.zeros(k, bool)
        checks = [
            (circle & ~np.isfinite(r.center).all(axis=1), NO_CENTER),
            (circle & ~(np.isfinite(r.radius) & (r.radius > 0)), NO_RADIUS),
            (circle & ~np.isfinite(r.rms), NO_RMS),
            (many & ~np.isfinite(r.sigma) & ~(np.isposinf(r.sigma) & _sigma_beyond_range(r.rms, ctx, r.n_points)), NO_SIGMA),
            (many & ~np.isfinite(r.stderr).all(axis=1) & (not ctx["nan_cov"]), NO_STDERR),
        ]
        if r.cov is not None and not ctx["nan_cov"]:
            checks.append((many & ~_cov_in_range(np.asarray(r.cov), np.asarray(r.stderr)), NO_COV))
        for mask, name in checks:
            mask = mask & ~judged
            if mask.any():
                self.fail(ctx, name, show(mask))
            judged |= mask
        wrong = circle & (r.converged != (status == 0))
        if wrong.any():
            self.fail(ctx, "converged disagrees with status", show(wrong))
        carries = ~circle & (np.isfinite(r.center).any(axis=1) | np.isfinite(r.radius))
        if carries.any():
            self.fail(ctx, "a status without a circle carries a circle", show(carries))
        limit = ctx.get("max_iter")
        if limit is not None and (r.n_iter > limit).any():
            self.fail(ctx, "n_iter exceeds max_iter", show(r.n_iter > limit) + f" max_iter={limit}")

    def frame(self, df: Any, ctx: dict[str, Any]) -> None:
        if isinstance(df, tuple):  # inliers= gives (circles, points with their mask)
            df, points = df
            mask = points[ctx["inliers"]]
            if mask.dtype != np.bool_ or "n_inliers" not in df or int(mask.sum()) != int(df["n_inliers"].sum()):
                self.fail(ctx, "inliers=: the mask disagrees with n_inliers", repr(mask.to_numpy())[:200])
        status = df["status"].to_numpy()
        from quirvel.circles import Status

        names = [Status(int(value)).name for value in status]
        if list(df["status_name"]) != names:
            self.fail(ctx, "status_name disagrees with status", f"{list(df['status_name'])} for {names}")
        circle = status <= 1
        values = {c: df[c].to_numpy() for c in ("cx", "cy", "r", "rms")}
        bad = circle & ~(np.isfinite(values["cx"]) & np.isfinite(values["cy"]) & np.isfinite(values["r"])
                         & (values["r"] > 0) & np.isfinite(values["rms"]))
        if bad.any():
            g = int(np.flatnonzero(bad)[0])
            self.fail(ctx, "a circle-carrying status with a non-finite center, radius or rms",
                      repr(df.iloc[g].to_dict()))

    def fit3d(self, r: Any, ctx: dict[str, Any]) -> None:
        d = r.to_dict()
        status = int(d["status"])
        shown = f"status={d['status'].name} center={d['center']} normal={d['normal']} radius={d['radius']!r} " \
                f"rms={d['rms']!r} plane_rms={d['plane_rms']!r} n_points={d['n_points']} method={d['method']!r}"
        if status <= 1:
            problem = None
            if not (_finite(d["center"], d["normal"]) and abs(float(np.linalg.norm(d["normal"])) - 1) < 1e-9):
                problem = NO_CENTER
            elif not (_finite(d["radius"]) and d["radius"] > 0):
                problem = NO_RADIUS
            elif not _finite(d["rms"], d["plane_rms"]):
                problem = NO_RMS
            elif d["n_points"] > 3 and not _finite(d["center_stderr"], d["radius_stderr"], d["normal_stderr"]):
                problem = NO_STDERR
                shown += f" center_stderr={d['center_stderr']} radius_stderr={d['radius_stderr']!r} " \
                         f"normal_stderr={d['normal_stderr']!r}"
            if problem:
                self.fail(ctx, problem, shown)
        elif _finite(d["radius"]) or _finite(d["center"]):
            self.fail(ctx, "a status without a circle carries a circle", shown)
        if not ctx.get("refine_3d") and d["n_iter"] != 0:
            self.fail(ctx, "n_iter of the 3-D refinement without refine_3d", shown + f" n_iter={d['n_iter']}")
        self.fit(r.in_plane, {**ctx, "where": ctx["where"] + ".in_plane", "p": 3, "nan_cov": False})


    def fits3d(self, r: Any, ctx: dict[str, Any]) -> None:
        status = np.asarray(r.status)
        k = len(r)
        columns = r.to_dict()
        if any(np.shape(v) != (k,) for v in columns.values()):
            self.fail(ctx, "batch columns of the wrong length", f"k={k}")
            return
        circle = status <= 1

        def show(mask: np.ndarray) -> str:
            g = int(np.flatnonzero(mask)[0])
            return f"group {g}: " + ", ".join(f"{key}={np.asarray(v)[g]!r}" for key, v in columns.items())

        with np.errstate(invalid="ignore"):
            unit = np.abs(np.linalg.norm(r.normal, axis=1) - 1) < 1e-9
        checks = [
            (circle & ~(np.isfinite(r.center).all(axis=1) & np.isfinite(r.normal).all(axis=1) & unit), NO_CENTER),
            (circle & ~(np.isfinite(r.radius) & (r.radius > 0)), NO_RADIUS),
            (circle & ~(np.isfinite(r.rms) & np.isfinite(r.plane_rms)), NO_RMS),
        ]
        judged = np.zeros(k, bool)
        for mask, name in checks:
            mask = mask & ~judged
            if mask.any():
                self.fail(ctx, name, show(mask))
            judged |= mask
        carries = ~circle & (np.isfinite(r.center).any(axis=1) | np.isfinite(r.radius))
        if carries.any():
            self.fail(ctx, "a status without a circle carries a circle", show(carries))
        if not ctx.get("refine_3d") and (r.n_iter != 0).any():
            self.fail(ctx, "n_iter of the 3-D refinement without refine_3d", show(r.n_iter != 0))


def _equal(a: Any, b: Any) -> bool:
    """a == b for results' values, NaN equal to NaN."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_equal(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.shape(a) == np.shape(b) and bool(np.array_equal(a, b, equal_nan=np.asarray(a).dtype.kind == "f"))
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return bool(a == b)


def _int_or_none(value: Any) -> int | None:
    try:
        return int(value) if not isinstance(value, bool) else None
    except (TypeError, ValueError):
        return None


def _default_budgets(circles: Any) -> dict[str, int]:
    """The max_iter that bounds n_iter when a call gives none, read from the
    entries' signatures. fit_robust's refits and fit_3d's in-plane fit run
    with fit's defaults (its result is the last refit, not their sum), and
    fit_many's robust groups with the max_iter of the call."""
    fit = inspect.signature(circles.fit).parameters["max_iter"].default
    many = inspect.signature(circles.fit_many).parameters["max_iter"].default
    return {"fit": fit, "fit_robust": fit, "fit_3d": fit, "fit_many": many}


def _log_weight_sum(weights: Any) -> float:
    """log of the sum of the weights given (-inf without any): sigma, the noise
    of a point of weight 1, is at most rms * sqrt(that sum), and only beyond
    the double range may it be infinite."""
    if weights is None:
        return -math.inf
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            w = np.asarray(weights, dtype=np.float64).ravel()
    except (TypeError, ValueError, OverflowError):
        return -math.inf
    w = w[np.isfinite(w) & (w > 0)]
    if w.size == 0:
        return -math.inf
    top = float(w.max())
    return math.log(top) + math.log(float(np.sum(w / top)))


def _sigma_beyond_range(rms: Any, ctx: dict[str, Any], n_points: Any) -> np.ndarray:
    """Whether an infinite sigma may be the true value rounded: rms times the
    root of the weights' sum (the point count without weights) beyond the
    largest double."""
    with np.errstate(divide="ignore"):
        log_rms = np.log(np.asarray(rms, dtype=np.float64))
        log_count = np.log(np.asarray(n_points, dtype=np.float64))
    log_sum = np.maximum(ctx.get("log_weight_sum", -math.inf), log_count)
    return log_rms + 0.5 * log_sum > math.log(np.finfo(np.float64).max) - 1.0  # type: ignore[no-any-return]


def _context(case: dict[str, Any], kwargs: dict[str, Any], budgets: dict[str, int]) -> dict[str, Any]:
    entry = case["entry"]
    max_iter = budgets.get(entry)
    if entry in ("fit", "fit_many") and "max_iter" in kwargs:
        max_iter = _int_or_none(kwargs["max_iter"])
        max_iter = None if max_iter is None else min(max_iter, 2**31 - 1)
    p = 2 if kwargs.get("radius") is not None else 3
    # fit_robust(refine=None) keeps the sampled circle, and find(refine=None)
    # the polished one, whose cov and stderr are NaN by design.
    nan_cov = entry in ("fit_robust", "find") and "refine" in kwargs and kwargs["refine"] is None
    found = entry == "fit_robust" and kwargs.get("threshold") is None
    return {"where": entry, "max_iter": max_iter, "p": p, "nan_cov": nan_cov, "found_threshold": found,
            "log_weight_sum": _log_weight_sum(kwargs.get("weights")),
            "refine_3d": entry in ("fit_3d", "fit_many_3d") and bool(kwargs.get("refine_3d", False)),
            "inliers": kwargs.get("inliers")}


class Runner:
    """Runs one case in this (worker) process."""

    def __init__(self) -> None:
        from quirvel import circles

        # The library imports pandas (and pandas pyarrow's compute module) on
        # first use, inside a call; an interrupt aimed at that call could land
        # in the middle of their extensions' initialisation, which leaves them
        # broken for the rest of the worker (a SystemError from every later
        # import): theirs, not the library's. So they are imported here,
        # before any interrupt is aimed.
        for name in ("pandas", "pyarrow.compute"):
            try:
                __import__(name)
            except ImportError:
                pass
        self.circles = circles
        self.documented = (ValueError, TypeError, circles.CircleFitError, circles.DegenerateError)
        self.budgets = _default_budgets(circles)
        # The arc the first reuse of the buffer compares with: the same fit
        # of a private copy of the points as they were at the call.
        self.arc_before: tuple[Any] | None = None
        t = np.arange(12) / 12 * 2 * np.pi
        self.canary = np.c_[np.cos(t), np.sin(t)] * 3 + 1
        # The library's folder, as frames and warnings name it and resolved.
        folder = Path(circles.__file__).parent.parent
        self.package = (str(folder) + os.sep, str(folder.resolve()) + os.sep)

    def check(self, checker: Checker, r: Any, ctx: dict[str, Any]) -> None:
        circles = self.circles
        if ctx["where"] == "fit_frame":
            checker.frame(r, ctx)
        elif ctx["where"] == "residuals":
            if not (type(r) is np.ndarray and r.dtype == np.float64 and r.ndim == 1):
                checker.fail(ctx, "residuals(): not a 1-D float64 array", repr(r)[:200])
        elif isinstance(r, circles.CircleFit):
            checker.fit(r, ctx, batch=ctx.get("batch", False))
        elif isinstance(r, circles.FoundCircles):
            checker.found(r, ctx)
        elif isinstance(r, circles.CircleFits):
            checker.fits(r, ctx)
        elif isinstance(r, circles.Circle3DFit):
            checker.fit3d(r, ctx)
        elif isinstance(r, circles.Circle3DFits):
            checker.fits3d(r, ctx)

    def _arc_of(self, r: Any) -> Any:
        return r.in_plane.arc if isinstance(r, self.circles.Circle3DFit) else r.arc

    def _ops(self, ops: list[Any], r: Any, case: dict[str, Any], args: list[Any], kwargs: dict[str, Any],
             ctx: dict[str, Any], checker: Checker, later: list[Any]) -> None:
        for op in ops:
            kind = op[0]
            if kind == "get":
                getattr(r, op[1], None)
            elif kind == "call":
                getattr(r, op[1])()
            elif kind == "repr":
                repr(r)
            elif kind == "pickle":
                copy = pickle.loads(pickle.dumps(r))
                if not _equal(_values(r), _values(copy)):
                    checker.fail(ctx, "unpickling changes the result", f"{_values(r)} became {_values(copy)}")
            elif kind == "residuals":
                out = r.residuals(op[1])
                if not (isinstance(out, np.ndarray) and out.dtype == np.float64 and out.ndim == 1):
                    checker.fail(ctx, "residuals(): not a 1-D float64 array", repr(type(out)))
            elif kind == "item":
                try:
                    g = r[op[1]]
                except IndexError as e:
                    if not str(e).startswith("group index"):
                        raise
                    continue
                item_ctx = {**ctx, "where": ctx["where"] + "[i]", "batch": True}
                later.append((g, item_ctx))
                self._ops(op[2], g, case, args, kwargs, item_ctx, checker, later)
            elif kind == "points":
                try:
                    out = r.points(op[1])
                except (TypeError, ValueError):
                    continue
                dim = 3 if isinstance(r, (self.circles.Circle3DFit, self.circles.Circle3DFits)) else 2
                shape = (len(r), op[1], dim) if hasattr(r, "__len__") else (op[1], dim)
                if not (type(out) is np.ndarray and out.dtype == np.float64 and out.shape == shape):
                    checker.fail(ctx, "points(n): not an array of the documented shape",
                                 f"{getattr(out, 'shape', type(out))} for n={op[1]!r}, expected {shape}")
            elif kind in ("select", "slice"):
                try:
                    part = r[op[1]] if kind == "select" else r[slice(*op[1:])]
                except (IndexError, TypeError):
                    if kind == "slice":
                        raise
                    continue
                k_part = len(np.arange(len(r))[op[1] if kind == "select" else slice(*op[1:])])
                if not isinstance(part, self.circles.CircleFits) or len(part) != k_part:
                    checker.fail(ctx, "a subset of a batch is no CircleFits of the groups chosen", repr(part))
                    continue
                later.append((part, {**ctx, "where": ctx["where"] + "[subset]"}))
            elif kind == "iter":
                items = list(r)
                if len(items) != len(r):
                    checker.fail(ctx, "iterating a batch gives another number of groups", f"{len(items)} of {len(r)}")
            elif kind == "in_plane":
                p = r.in_plane
                self._ops(op[1], p, case, args, kwargs, {**ctx, "where": ctx["where"] + ".in_plane"}, checker, later)
            elif kind == "mutate":
                points = args[0]
                if not (isinstance(points, np.ndarray) and points.flags.writeable and points.dtype == np.float64):
                    continue
                if self.arc_before is None:
                    copy_kwargs = dict(kwargs)
                    if getattr(r, "seed", None) is not None:
                        copy_kwargs["seed"] = r.seed
                    reference = getattr(self.circles, case["entry"])(
                        np.array(points, copy=True), *args[1:], **copy_kwargs)
                    self.arc_before = (self._arc_of(reference),)
                expected = self.arc_before[0]
                points[...] = op[1]
                got = self._arc_of(r)
                if not _same(expected, got):
                    checker.fail(ctx, "the arc changed when the caller reused its buffer",
                                 f"arc {got} after writing {op[1]!r} into the points; {expected} before")

    def run(self, case: dict[str, Any], report_start: Any) -> dict[str, Any]:
        out: dict[str, Any] = {"outcome": "returned", "exc": None, "violations": [], "warnings": []}
        try:
            args = [build(v) for v in case["args"]]
            kwargs = {k: build(v) for k, v in case["kwargs"].items()}
            ops = _build_ops(case["ops"])
        except Exception as e:  # the harness' own fault: say so, never blame the library
            out.update(outcome="harness", exc=_describe(e, self.package))
            return out
        entry = getattr(self.circles, case["entry"])
        ctx = _context(case, kwargs, self.budgets)
        self.arc_before = None
        checker = Checker()
        later: list[Any] = []
        import warnings

        _State.ki_at = None
        _State.sigints = 0
        caught: list[tuple[Any, ...]] = []
        returned: tuple[Any, ...] = ()   # what the entry returned, when it did (before any op)

        def on_warning(message: Any, category: type, filename: str, lineno: int, *rest: Any) -> None:
            # A warning is the library's when one of its frames is on the
            # stack: pandas or NumPy name their caller, which may be theirs.
            frame = sys._getframe(1)
            ours = False
            while frame is not None and not ours:
                ours = frame.f_code.co_filename.startswith(self.package)
                frame = frame.f_back
            caught.append((category.__name__, str(message), filename, lineno, ours))

        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = on_warning
            started = time.monotonic()
            try:
                _State.armed = True
                try:
                    report_start()
                    r = entry(*args, **kwargs)
                    returned = (r,)
                    later.append((r, ctx))
                    self._ops(ops, r, case, args, kwargs, ctx, checker, later)
                finally:
                    _State.armed = False
                    out["t_end"] = time.monotonic()
            except KeyboardInterrupt as e:
                out["outcome"] = "interrupted" if _State.ki_at is not None else "raised"
                out["exc"] = _describe(e, self.package)
            except Exception as e:
                out["outcome"] = "raised"
                out["exc"] = _describe(e, self.package)
                allowed = self.documented
                if isinstance(e, self.circles.DegenerateError) and not isinstance(e.status, self.circles.Status):
                    checker.fail(ctx, "DegenerateError without a Status", repr(e.status))
                out["exc"]["documented"] = type(e) in allowed
            except BaseException as e:  # SystemExit and the like: never the library's to raise
                out["outcome"] = "raised"
                out["exc"] = _describe(e, self.package)
            out["t_start"] = started
            out["ki_at"] = _State.ki_at
            # fit_3d's keywords may draw a seed, which two calls would draw
            # apart; fit_robust's native call takes an int seed or draws one,
            # which its result holds.
            native = (case["entry"] == "fit" or (case["entry"] == "fit_3d" and not case["kwargs"])
                      or (case["entry"] == "fit_robust" and set(case["kwargs"]) in ({"threshold"}, {"threshold", "seed"})))
            if native and out["outcome"] in ("returned", "raised"):
                self._facade_agrees(case, returned[0] if returned else None, None if returned else out["exc"],
                                    ctx, checker)
            if (returned and case["entry"] in ("fit", "fit_robust", "fit_3d", "find")
                    and kwargs.get("nan_policy") == "omit"):
                self._omission_agrees(case, returned[0], ctx, checker)
            if out["outcome"] != "interrupted":
                for result, result_ctx in later:
                    try:
                        self.check(checker, result, result_ctx)
                    except Exception as e:
                        place = _where(e, self.package)
                        checker.fail(result_ctx, f"reading the result raised {type(e).__name__} "
                                     f"[{place.split(' in ')[0]}]", f"{type(e).__name__}: {e}\n  at {place}")
        out["warnings"] = caught
        out["violations"] = checker.violations
        if out["outcome"] == "interrupted":
            out["usable"] = self.usable()
        return out

    def _facade_agrees(self, case: dict[str, Any], r: Any, exc: Any, ctx: dict[str, Any], checker: Checker) -> None:
        """circles.fit and fit_3d take their common calls natively and hand
        the rest to the Python facade: the facade, called the same way on
        fresh copies of the arguments, must return the same fit or raise the
        same error."""
        try:
            args = [build(v) for v in case["args"]]
            kwargs = {k: build(v) for k, v in case["kwargs"].items()}
        except Exception:
            return
        try:
            facade = {"fit": self.circles._fit.fit, "fit_3d": self.circles._fit3d.fit_3d,
                      "fit_robust": self.circles._robust.fit_robust}[case["entry"]]
            if case["entry"] == "fit_robust":
                if r is None:
                    return   # a fit that raised drew its seed and says how many trials it ran
                kwargs["seed"] = r.seed
            expected = facade(*args, **kwargs)
        except Exception as e:
            if r is not None:
                checker.fail(ctx, "the native entry returned where the Python facade raises", f"{type(e).__name__}: {e}")
            elif exc is not None and (exc.get("type"), exc.get("message")) != (type(e).__name__, str(e)[:2000]):
                checker.fail(ctx, "the native entry raised otherwise than the Python facade",
                             f"{exc.get('type')}: {exc.get('message')} against {type(e).__name__}: {e}")
            return
        if r is None:
            checker.fail(ctx, "the native entry raised where the Python facade returns", repr(expected))
        elif repr(_values(expected)) != repr(_values(r)):
            checker.fail(ctx, "the native entry's fit differs from the Python facade's",
                         f"{_values(r)!r} against {_values(expected)!r}")
        else:
            self._builds_agree(facade, args, kwargs, expected, ctx, checker)

    def _omission_agrees(self, case: dict[str, Any], r: Any, ctx: dict[str, Any], checker: Checker) -> None:
        """nan_policy="omit" leaves the rows with NaN or infinity out: the fit
        (or the search) is, to the bit, that of the other rows alone (with
        their weights and the same seed), and every row left out is an
        outlier (of every circle found, and in none)."""
        from quirvel.circles import _checks

        try:
            args = [build(v) for v in case["args"]]
            kwargs = {k: build(v) for k, v in case["kwargs"].items()}
            points = (_checks.as_points3 if case["entry"] == "fit_3d" else _checks.as_points)(args[0])
            keep = np.isfinite(points).all(axis=1)
            if keep.all():
                return
            if kwargs.get("weights") is not None:
                kwargs["weights"] = np.asarray(kwargs["weights"], dtype=np.float64).reshape(-1)[keep]
        except Exception:
            return
        if getattr(r, "seed", None) is not None:
            kwargs["seed"] = r.seed
        kwargs["nan_policy"] = "raise"
        try:
            expected = getattr(self.circles, case["entry"])(points[keep], *args[1:], **kwargs)
        except Exception as e:
            checker.fail(ctx, "omitting rows returned where a fit of the other rows raises",
                         f"{type(e).__name__}: {e}")
            return
        got, want = _values(r), _values(expected)
        inliers, kept_inliers = (got.pop("inliers", None), want.pop("inliers", None)) if isinstance(got, dict) \
            else (None, None)
        if repr(got) != repr(want):
            checker.fail(ctx, "omitting rows differs from a fit of the other rows", f"{got!r} against {want!r}")
        elif (inliers is None) != (kept_inliers is None) or (inliers is not None and (
                inliers.shape[-1:] != keep.shape or inliers[..., ~keep].any()
                or not np.array_equal(inliers[..., keep], kept_inliers))):
            checker.fail(ctx, "omitting rows marks other inliers than a fit of the other rows",
                         f"{inliers!r} against {kept_inliers!r} over the rows kept {keep!r}")
        elif case["entry"] == "find" and (
                r.assignment.shape != keep.shape or (r.assignment[~keep] != -1).any()
                or not np.array_equal(r.assignment[keep], expected.assignment)):
            checker.fail(ctx, "omitting rows assigns otherwise than a search of the other rows",
                         f"{r.assignment!r} against {expected.assignment!r} over the rows kept {keep!r}")

    def _builds_agree(self, facade: Any, args: list[Any], kwargs: dict[str, Any], expected: Any,
                      ctx: dict[str, Any], checker: Checker) -> None:
        """The passes have a build per instruction set (the widest the CPU
        runs is chosen): the x86-64 baseline's must give the same fit to
        the bit."""
        core = self.circles._core
        chosen = core._pass_build()
        if chosen == "baseline":
            return
        try:
            core._pass_build("baseline")
            baseline = facade(*args, **kwargs)
        except Exception as e:
            checker.fail(ctx, "the baseline build of the passes raised where the chosen build returns",
                         f"{type(e).__name__}: {e}")
            return
        finally:
            core._pass_build(chosen)
        if repr(_values(baseline)) != repr(_values(expected)):
            checker.fail(ctx, f"the baseline build of the passes differs from the {chosen} build",
                         f"{_values(baseline)!r} against {_values(expected)!r}")

    def usable(self) -> bool:
        """Whether the library still fits after an interrupt."""
        try:
            r = self.circles.fit(self.canary)
            return abs(r.radius - 3) < 1e-9 and abs(r.center[0] - 1) < 1e-9 and int(r.status) == 0
        except BaseException:
            return False


def _values(r: Any) -> Any:
    """What a result holds, for comparing two of them."""
    if hasattr(r, "to_dict"):
        values = r.to_dict()
        if hasattr(r, "inliers"):
            values = {**values, "inliers": r.inliers, "seed": getattr(r, "seed", None), "method": r.method}
        return values
    return r


def _build_ops(ops: list[Any]) -> list[Any]:
    """ops with their values built (before the call, so that a fault of the
    harness is never taken for the library's)."""
    built = []
    for op in ops:
        if op[0] in ("residuals", "mutate", "points", "select"):
            built.append((op[0], build(op[1])))
        elif op[0] == "item":
            built.append(("item", build(op[1]), _build_ops(op[2])))
        elif op[0] == "in_plane":
            built.append(("in_plane", _build_ops(op[1])))
        else:
            built.append(op)
    return built


def _same(a: Any, b: Any) -> bool:
    if a is None or b is None:
        return a is b
    return all((x == y) or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


def _where(e: BaseException, package: tuple[str, ...]) -> str:
    """The innermost frame of the traceback inside the library (or the last one)."""
    # Source lines are read for the one frame shown, not for all of them.
    frames = traceback.StackSummary.extract(traceback.walk_tb(e.__traceback__), lookup_lines=False)
    inside = [f for f in frames if f.filename.startswith(package)]
    frame = (inside or frames or [None])[-1]
    if frame is None:
        return ""
    return f"{Path(frame.filename).name}:{frame.lineno} in {frame.name}: {frame.line}"


def _describe(e: BaseException, package: tuple[str, ...]) -> dict[str, Any]:
    return {"type": type(e).__name__, "module": type(e).__module__, "message": str(e)[:2000],
            "where": _where(e, package), "documented": False}


def _send(fd: int, payload: bytes) -> None:
    data = struct.pack("<I", len(payload)) + payload
    while data:
        written = os.write(fd, data)
        data = data[written:]


def _read_exact(fd: int, size: int) -> bytes | None:
    chunks = []
    while size:
        try:
            chunk = os.read(fd, size)
        except InterruptedError:
            continue
        if not chunk:
            return None
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def worker_main(out_fd: int) -> None:
    import faulthandler

    # A crash prints the Python stack to fd 2, which the parent captures.
    faulthandler.enable()
    signal.signal(signal.SIGINT, _on_sigint)
    runner = Runner()
    _send(out_fd, b"R")
    while True:
        # A SIGINT aimed at a call that has just ended can land here; it was
        # counted and ignored by the handler, and the read goes on.
        head = _read_exact(0, 4)
        if head is None:
            break
        payload = _read_exact(0, struct.unpack("<I", head)[0])
        if payload is None:
            break
        case = resolve(pickle.loads(payload))
        before = os.fstat(2).st_size
        out = runner.run(case, lambda: _send(out_fd, b"S"))
        out["entry"] = case["entry"]
        after = os.fstat(2).st_size
        if after != before:
            # fd 2 is open for writing only: read the file through a new descriptor.
            with open("/proc/self/fd/2", "rb") as err:
                err.seek(before)
                out["stderr"] = err.read(min(after - before, 4000)).decode(errors="replace")
        _send(out_fd, pickle.dumps(out))


# --------------------------------------------------------------------------
# The parent: a pool of workers, a watchdog per call, findings.


@dataclasses.dataclass
class Finding:
    kind: str  # crash, hang, exception, property, stderr, warning, unusable
    entry: str
    key: str
    detail: str
    case: dict[str, Any]
    count: int = 1
    path: Path | None = None

    @property
    def signature(self) -> tuple[str, str, str]:
        return (self.kind, self.entry, self.key)

    def title(self) -> str:
        return f"{self.kind} in {self.entry}: {self.key}"


def _normalise(text: str) -> str:
    text = re.sub(r"0x[0-9a-fA-F]+", "#", text)
    text = re.sub(r"'[^']*'|\"[^\"]*\"|\([^()]*\)|\[[^\[\]]*\]", "…", text)
    text = re.sub(r"[-+]?\d[\d.e+-]*|\b(?:nan|inf)\b", "#", text)
    return text[:90]


def _crash_key(returncode: int, stderr: str) -> str:
    if returncode < 0:
        try:
            what = signal.Signals(-returncode).name
        except ValueError:
            what = f"signal {-returncode}"
    else:
        what = f"exit status {returncode}"
    for pattern in (r"runtime error: .*", r"ERROR: AddressSanitizer: [\w-]+", r"Fatal Python error: .*"):
        match = re.search(pattern, stderr)
        if match:
            location = re.search(r"(\S+\.(?:cpp|hpp|h|c)):(\d+)", stderr)
            if location:
                place = f" at {Path(location.group(1)).name}:{location.group(2)}"
            else:
                # faulthandler lists the most recent Python frame first.
                frame = re.search(r'File "([^"]+)", line (\d+) in (\w+)', stderr)
                place = f" in {Path(frame.group(1)).name}:{frame.group(2)} {frame.group(3)}" if frame else ""
            return f"{what}: {_normalise(match.group(0))[:100]}{place}"
    return what


class Worker:
    def __init__(self, python: str, number: int, scratch: Path) -> None:
        self.python = python
        self.number = number
        self.log_path = scratch / f"worker{number}.log"
        self.proc: subprocess.Popen[bytes] | None = None
        self.buffer = b""
        self.case: dict[str, Any] | None = None
        self.case_tag: Any = None
        self.sent_at = 0.0
        self.started_at: float | None = None
        self.interrupt_after = SOFT_LIMIT
        self.sampled = False
        self.sigint_at: float | None = None
        self.log_offset = 0
        self.ready = False

    def start(self) -> None:
        read_fd, write_fd = os.pipe()
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [self.python, str(HERE), "--worker", str(write_fd)],
            stdin=subprocess.PIPE, stdout=self.log, stderr=self.log, pass_fds=(write_fd,),
            # Its own session: a Ctrl-C at the terminal is the parent's, not the calls'.
            start_new_session=True,
        )
        os.close(write_fd)
        self.fd = read_fd
        self.buffer = b""
        self.ready = False
        self.log_offset = 0
        self.case = None

    def send(self, case: dict[str, Any], tag: Any, interrupt_after: float, sampled: bool) -> None:
        assert self.proc is not None and self.proc.stdin is not None
        self.case, self.case_tag = case, tag
        self.sent_at = time.monotonic()
        self.started_at = None
        self.interrupt_after = interrupt_after
        self.sampled = sampled
        self.sigint_at = None
        self.log_offset = self.log_path.stat().st_size
        payload = pickle.dumps(case)
        self.proc.stdin.write(struct.pack("<I", len(payload)) + payload)
        self.proc.stdin.flush()

    def messages(self) -> tuple[list[bytes], bool]:
        """The complete messages that have arrived, and whether the pipe closed."""
        chunk = os.read(self.fd, 1 << 20)
        closed = not chunk
        self.buffer += chunk
        found = []
        while len(self.buffer) >= 4:
            size = struct.unpack("<I", self.buffer[:4])[0]
            if len(self.buffer) < 4 + size:
                break
            found.append(self.buffer[4 : 4 + size])
            self.buffer = self.buffer[4 + size :]
        return found, closed

    def log_tail(self) -> str:
        """What the worker wrote to fd 1 and 2 during its case, and the
        report AddressSanitizer wrote to its own file, if any."""
        text = ""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self.log_offset)
                text = f.read()[-6000:].decode(errors="replace")
        except OSError:
            pass
        match = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get("ASAN_OPTIONS", ""))
        if match and self.proc is not None:
            report = Path(f"{match.group(1)}.{self.proc.pid}")
            if report.exists():
                text += "\n" + report.read_text(errors="replace")[:8000]
        return text

    def stop(self, kill: bool = False) -> int | None:
        if self.proc is None:
            return None
        if kill:
            self.proc.kill()
        else:
            try:
                assert self.proc.stdin is not None
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        try:
            if self.proc.stdin:
                self.proc.stdin.close()
        except OSError:
            pass
        os.close(self.fd)
        self.log.close()
        self.proc = None
        return code


@dataclasses.dataclass
class Stats:
    calls: int = 0
    crashes: int = 0
    hangs: int = 0
    violations: int = 0
    exceptions: Counter = dataclasses.field(default_factory=Counter)
    by_entry: Counter = dataclasses.field(default_factory=Counter)
    outcomes: Counter = dataclasses.field(default_factory=Counter)
    sampled_interrupts: int = 0
    interrupts_in_call: int = 0
    slowest_interrupt: float = 0.0
    harness_warnings: Counter = dataclasses.field(default_factory=Counter)
    harness_errors: list[str] = dataclasses.field(default_factory=list)
    restarts: int = 0
    elapsed: float = 0.0


class Pool:
    """Long-lived workers that run cases under a watchdog."""

    def __init__(self, python: str, workers: int, scratch: Path, soft_limit: float, promise: float,
                 interrupt_rate: float, rng_seed: int) -> None:
        self.workers = [Worker(python, i, scratch) for i in range(workers)]
        self.soft_limit = soft_limit
        self.promise = promise
        # A call that has not ended this long after SIGINT is killed: it has
        # broken the promise, and every second waited is taken from the budget.
        self.kill_after = promise + 0.5
        self.interrupt_rate = interrupt_rate
        self.restarts = 0
        self.rng = np.random.default_rng([rng_seed, 2**32])
        for w in self.workers:
            w.start()

    def close(self, kill: bool = False) -> None:
        for w in self.workers:
            w.stop(kill=kill)

    def _restart(self, w: Worker, kill: bool) -> tuple[int | None, str]:
        tail = w.log_tail()
        code = w.stop(kill=kill)
        self.restarts += 1
        w.start()
        return code, tail

    def run(self, cases: Any, stop_at: float = math.inf) -> Any:
        """Runs the (case, tag) pairs of the iterable cases; yields (case, tag,
        events) for each, events being what the watchdog saw. Stops feeding
        new cases at stop_at and returns once the running ones are done."""
        iterator = iter(cases)
        exhausted = False
        while True:
            now = time.monotonic()
            if not exhausted and now < stop_at:
                for w in self.workers:
                    if w.ready and w.case is None:
                        try:
                            case, tag = next(iterator)
                        except StopIteration:
                            exhausted = True
                            break
                        sampled = bool(self.rng.random() < self.interrupt_rate)
                        after = float(10.0 ** self.rng.uniform(-4.5, -2)) if sampled else self.soft_limit
                        w.send(case, tag, after, sampled)
            busy = [w for w in self.workers if w.case is not None]
            if not busy and (exhausted or now >= stop_at):
                return
            deadlines = []
            for w in busy:
                if w.sigint_at is not None:
                    deadlines.append(w.sigint_at + self.kill_after)
                elif w.started_at is not None:
                    deadlines.append(w.started_at + w.interrupt_after)
                else:
                    deadlines.append(w.sent_at + 60.0)
            timeout = min(0.5, max(0.0, min(deadlines, default=now + 0.5) - now))
            watch = {w.fd: w for w in self.workers if w.case is not None or not w.ready}
            readable, _, _ = select.select(list(watch), [], [], timeout)
            for fd in readable:
                w = watch[fd]
                messages, closed = w.messages()
                for message in messages:
                    if message == b"R":
                        w.ready = True
                    elif message == b"S":
                        w.started_at = time.monotonic()
                    else:
                        out = pickle.loads(message)
                        case, tag = w.case, w.case_tag
                        events = {"out": out, "sigint_at": w.sigint_at, "sampled": w.sampled}
                        w.case = None
                        yield case, tag, events
                if closed:
                    case, tag = w.case, w.case_tag
                    code, tail = self._restart(w, kill=False)
                    if case is None:
                        raise RuntimeError(f"fuzz worker {w.number} died outside a case (status {code}):\n{tail}")
                    yield case, tag, {"crash": code, "stderr": tail}
            now = time.monotonic()
            for w in self.workers:
                if w.case is None:
                    continue
                if w.sigint_at is not None and now >= w.sigint_at + self.kill_after:
                    case, tag, waited = w.case, w.case_tag, now - w.sigint_at
                    _, tail = self._restart(w, kill=True)
                    yield case, tag, {"hang": waited, "stderr": tail}
                elif w.started_at is None and now >= w.sent_at + 60.0:
                    case, tag = w.case, w.case_tag
                    _, tail = self._restart(w, kill=True)
                    yield case, tag, {"hang": now - w.sent_at, "stderr": "never started: " + tail}
                elif w.sigint_at is None and w.started_at is not None and now >= w.started_at + w.interrupt_after:
                    w.sigint_at = time.monotonic()
                    assert w.proc is not None
                    w.proc.send_signal(signal.SIGINT)


def classify(case: Any, events: dict[str, Any], stats: Stats, promise: float) -> list[Finding]:
    """The findings of one case's run (case itself or its key), and its share
    of the figures."""
    entry = events["out"]["entry"] if "out" in events else resolve(case)["entry"]
    stats.calls += 1
    stats.by_entry[entry] += 1
    findings = []
    if "crash" in events:
        stats.crashes += 1
        stats.outcomes["crash"] += 1
        code, tail = events["crash"], events["stderr"]
        findings.append(Finding("crash", entry, _crash_key(code, tail), f"status {code}\n{tail}", case))
        return findings
    if "hang" in events:
        stats.hangs += 1
        stats.outcomes["hang"] += 1
        findings.append(Finding("hang", entry, "no end after SIGINT: killed",
                                f"killed {events['hang']:.1f} s after SIGINT; " + events["stderr"][-2000:], case))
        return findings
    out = events["out"]
    stats.outcomes[out["outcome"]] += 1
    if events["sampled"]:
        stats.sampled_interrupts += 1
    if out["outcome"] == "harness":
        stats.harness_errors.append(f"{resolve(case)['id']}: {out['exc']}")
        return findings
    sigint_at = events["sigint_at"]
    if sigint_at is not None and out.get("t_end") is not None and out["t_end"] > sigint_at:
        # The call was running when SIGINT was sent: it must end within the promise.
        latency = out["t_end"] - sigint_at
        stats.interrupts_in_call += 1
        stats.slowest_interrupt = max(stats.slowest_interrupt, latency)
        if latency > promise:
            stats.hangs += 1
            findings.append(Finding("hang", entry, "the call ended later than the promise after SIGINT",
                                    f"{latency:.2f} s from SIGINT to the end of the call ({out['outcome']})", case))
    exc = out["exc"]
    if exc is not None:
        stats.exceptions[exc["type"]] += 1
        if out["outcome"] == "interrupted":
            if not out.get("usable", True):
                findings.append(Finding("unusable", entry, "the library fails after an interrupted call", "", case))
        elif exc["type"] == "KeyboardInterrupt":
            findings.append(Finding("exception", entry, "KeyboardInterrupt without SIGINT", exc["where"], case))
        elif not exc["documented"]:
            key = f"{exc['type']}: {_normalise(exc['message'])} [{exc['where'].split(' in ')[0]}]"
            findings.append(Finding("exception", entry, key,
                                    f"{exc['type']}: {exc['message']}\n  at {exc['where']}", case))
    for name, detail in out["violations"]:
        stats.violations += 1
        findings.append(Finding("property", entry, name, detail, case))
    if out.get("stderr"):
        findings.append(Finding("stderr", entry, _normalise(out["stderr"].strip().splitlines()[0]),
                                out["stderr"], case))
    for category, message, filename, lineno, ours in out["warnings"]:
        if ours:
            findings.append(Finding("warning", entry, f"{category}: {_normalise(message)} [{Path(filename).name}:{lineno}]",
                                    f"{category}: {message} at {filename}:{lineno}", case))
        else:
            stats.harness_warnings[f"{category}: {message[:60]} [{Path(filename).name}]"] += 1
    return findings


# --------------------------------------------------------------------------
# Shrinking: smaller cases with the same finding.


def _rows_of(value: Any) -> int | None:
    if value[0] == "arr" and len(value[2]) >= 1:
        return value[2][0]
    return None


def _take_rows(value: Any, rows: np.ndarray) -> Any:
    _, dtype, shape, data, layout = value
    array = base_array(dtype, shape, data)[rows]
    return encode_array(array, layout)


def _shrink_candidates(case: dict[str, Any]) -> Any:
    def variant(**changes: Any) -> dict[str, Any]:
        return {**case, **changes}

    ops = case["ops"]
    if ops:
        yield variant(ops=[])
        for i in range(len(ops)):
            yield variant(ops=ops[:i] + ops[i + 1 :])
        for i, op in enumerate(ops):
            if op[0] in ("item", "in_plane") and op[-1]:
                yield variant(ops=ops[:i] + [op[:-1] + ([],)] + ops[i + 1 :])
    for key in case["kwargs"]:
        # Without its seed a robust case would draw a fresh key each run and
        # its reproducer would replay only now and then.
        if key != "seed":
            yield variant(kwargs={k: v for k, v in case["kwargs"].items() if k != key})
    if len(case["args"]) > 1 and case["entry"] in ("fit", "fit_3d", "fit_block"):
        yield variant(args=case["args"][:1])
    # Plainer arrays: C order, then float64.
    for where in ("args", "kwargs"):
        items = list(enumerate(case["args"])) if where == "args" else list(case["kwargs"].items())
        for key, value in items:
            if value[0] != "arr":
                continue
            simpler = []
            if value[4] != "C":
                simpler.append(value[:4] + ("C",))
            if value[1] != "<f8":
                try:
                    with np.errstate(all="ignore"), _quiet():
                        as_float = base_array(*value[1:4]).astype(np.float64)
                    simpler.append(encode_array(as_float, value[4]))
                except (TypeError, ValueError, OverflowError):
                    pass
            for s in simpler:
                if where == "args":
                    args = list(case["args"])
                    args[key] = s
                    yield variant(args=args)
                else:
                    yield variant(kwargs={**case["kwargs"], key: s})
    # Fewer rows, in every array with the points' row count.
    first = case["args"][0] if case["args"] else None
    n = _rows_of(first) if first is not None else None
    if n and n > 1:
        subsets = [np.arange(0, n // 2), np.arange(n // 2, n), np.arange(0, n - n // 4), np.arange(n // 4, n)]
        if n <= 24:
            subsets += [np.delete(np.arange(n), i) for i in range(n)]
        for rows in subsets:
            if rows.size == 0:
                continue

            def cut(value: Any) -> Any:
                return _take_rows(value, rows) if _rows_of(value) == n else value

            yield variant(args=[cut(v) for v in case["args"]], kwargs={k: cut(v) for k, v in case["kwargs"].items()})


class _quiet:
    def __enter__(self) -> None:
        import warnings

        self._w = warnings.catch_warnings()
        self._w.__enter__()
        warnings.simplefilter("ignore")

    def __exit__(self, *exc: Any) -> None:
        self._w.__exit__(*exc)


def _size(case: dict[str, Any]) -> int:
    return len(pickle.dumps(case))


def shrink(pool: Pool, finding: Finding, deadline: float, promise: float) -> None:
    """Makes finding's case smaller, keeping the finding, within the time
    left; its detail then tells what the smaller case gave."""
    best = resolve(finding.case)
    batch = max(1, len(pool.workers))
    while time.monotonic() < deadline:
        candidates = [c for c in _shrink_candidates(best) if _size(c) < _size(best)]
        improved = False
        for start in range(0, len(candidates), batch):
            if time.monotonic() >= deadline:
                break
            chunk = candidates[start : start + batch]
            results: dict[int, Finding] = {}
            for case, tag, events in pool.run(((c, i) for i, c in enumerate(chunk))):
                for f in classify(case, events, Stats(), promise):
                    if f.signature == finding.signature:
                        results[tag] = f
            for i in range(len(chunk)):
                if i in results:
                    best = chunk[i]
                    finding.detail = results[i].detail
                    improved = True
                    break
            if improved:
                break
        if not improved:
            break
    finding.case = best


# --------------------------------------------------------------------------


def run(seconds: float, seed: int, workers: int, out_dir: Path, *, python: str | None = None,
        soft_limit: float = SOFT_LIMIT, promise: float = PROMISE, interrupt_rate: float = INTERRUPT_RATE,
        shrink_seconds: float = 60.0, log: Any = print, cases: int | None = None) -> tuple[Stats, list[Finding]]:
    """Fuzzes for seconds, or until the first `cases` cases of the seed have
    run if that comes first, and returns the figures and the distinct
    findings, each saved as a reproducer in out_dir."""
    out_dir.mkdir(parents=True, exist_ok=True)
    stats = Stats()
    findings: dict[tuple[str, str, str], Finding] = {}
    with tempfile.TemporaryDirectory(prefix="quirvel-fuzz-") as scratch:
        pool = Pool(python or sys.executable, workers, Path(scratch), soft_limit, promise, interrupt_rate, seed)
        try:
            started = time.monotonic()
            stop_at = started + seconds
            numbered = (((seed, i), i) for i in range(sys.maxsize if cases is None else cases))
            next_report = started + 10
            for case, _, events in pool.run(numbered, stop_at):
                for f in classify(case, events, stats, promise):
                    known = findings.get(f.signature)
                    if known is None:
                        findings[f.signature] = f
                        log(f"fuzz: new finding: {f.title()}  (case {resolve(case)['id']})")
                    else:
                        known.count += 1
                now = time.monotonic()
                if now >= next_report:
                    log(f"fuzz: {stats.calls} calls in {now - started:.0f} s, {len(findings)} distinct findings")
                    next_report = now + 30
            stats.elapsed = time.monotonic() - started
            # Shrinking replays cases: a random SIGINT would only blur them.
            pool.interrupt_rate = 0.0
            shrink_end = time.monotonic() + shrink_seconds
            for f in sorted(findings.values(), key=lambda f: f.kind != "crash"):
                remaining = shrink_end - time.monotonic()
                if remaining <= 0:
                    break
                per = remaining / max(1, sum(1 for g in findings.values() if g.path is None))
                shrink(pool, f, time.monotonic() + min(per, 30.0), promise)
                f.path = _save(out_dir, f)
            for f in findings.values():
                if f.path is None:
                    f.path = _save(out_dir, f)
        except BaseException:
            pool.close(kill=True)
            raise
        else:
            pool.close()
        finally:
            stats.restarts = pool.restarts
    return stats, sorted(findings.values(), key=lambda f: (f.kind, f.entry, f.key))


def _save(out_dir: Path, f: Finding) -> Path:
    import hashlib

    digest = hashlib.sha1(repr(f.signature).encode()).hexdigest()[:10]
    path = out_dir / f"{f.kind}-{f.entry}-{digest}.py"
    f.case = resolve(f.case)
    path.write_text(reproducer(f.case, f))
    return path


def summary(stats: Stats, findings: list[Finding], seconds: float) -> str:
    rate = stats.calls / seconds if seconds > 0 else 0.0
    lines = [
        f"calls: {stats.calls} in {seconds:.0f} s ({rate:.0f}/s); by entry: "
        + ", ".join(f"{k} {v}" for k, v in stats.by_entry.most_common()),
        f"crashes: {stats.crashes}",
        f"hangs: {stats.hangs} (calls not ended within the promise after SIGINT)",
        f"interrupts: {stats.sampled_interrupts} sampled, {stats.interrupts_in_call} reached a running call, "
        f"slowest {stats.slowest_interrupt:.3f} s from SIGINT to the call's end",
        "exception types: " + (", ".join(f"{k} {v}" for k, v in stats.exceptions.most_common()) or "none"),
        f"property violations: {stats.violations}",
        f"worker restarts: {stats.restarts}",
    ]
    if stats.harness_errors:
        lines.append(f"harness errors (not findings): {len(stats.harness_errors)}; first: {stats.harness_errors[0]}")
    if stats.harness_warnings:
        lines.append("warnings from outside the library: " + ", ".join(f"{k} ({v})" for k, v in stats.harness_warnings.most_common(5)))
    # One line per cause, with the entries it shows in.
    causes: dict[tuple[str, str], list[Finding]] = {}
    for f in findings:
        causes.setdefault((f.kind, f.key), []).append(f)
    lines.append(f"distinct findings: {len(causes)} causes, {len(findings)} with their entries")
    for (kind, key), group in sorted(causes.items()):
        lines.append(f"  {kind}: {key}")
        for f in group:
            lines.append(f"      {f.entry} ({f.count}x): {f.path}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=60.0, help="how long to fuzz (default 60)")
    parser.add_argument("--cases", type=int, default=None,
                        help="stop after the seed's first CASES cases, if that comes before the time is up")
    parser.add_argument("--seed", type=int, default=None, help="the run's seed (default: a fresh one)")
    parser.add_argument("--workers", type=int, default=None, help="worker processes (default: usable CPUs)")
    parser.add_argument("--out", type=Path, default=HERE.parent.parent / "build" / "fuzz",
                        help="folder for the reproducers (default build/fuzz)")
    parser.add_argument("--soft-limit", type=float, default=SOFT_LIMIT, help="seconds before a call gets SIGINT")
    parser.add_argument("--promise", type=float, default=PROMISE, help="seconds a call may take after SIGINT")
    parser.add_argument("--slowdown", type=float, default=1.0,
                        help="widen the soft limit and the promise this many times (for builds under sanitizers)")
    parser.add_argument("--interrupt-rate", type=float, default=INTERRUPT_RATE, help="share of calls sent SIGINT")
    parser.add_argument("--shrink-seconds", type=float, default=120.0, help="time for shrinking the findings")
    parser.add_argument("--case", metavar="SEED:INDEX", help="print the reproducer of one case and exit")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker is not None:
        worker_main(args.worker)
        return 0
    if args.case:
        seed, index = (int(part) for part in args.case.split(":"))
        print(reproducer(make_case(seed, index)))
        return 0
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
    workers = args.workers or len(os.sched_getaffinity(0))
    budget = f"{args.seconds:.0f} s" + ("" if args.cases is None else f" or {args.cases} cases")
    print(f"fuzz: seed {seed}, {workers} workers, {budget}; reproducers go to {args.out}", flush=True)
    stats, findings = run(args.seconds, seed, workers, args.out, soft_limit=args.soft_limit * args.slowdown,
                          promise=args.promise * args.slowdown,
                          interrupt_rate=args.interrupt_rate, shrink_seconds=args.shrink_seconds,
                          log=lambda text: print(text, flush=True), cases=args.cases)
    print(summary(stats, findings, stats.elapsed))
    if findings:
        return 1
    # Not the library's fault, but the run did not test what it says it did.
    return 2 if stats.harness_errors or not stats.calls else 0


if __name__ == "__main__":
    sys.exit(main())
