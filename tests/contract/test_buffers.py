"""Arrays read from their buffers give exactly what iterating their items gives."""
import array
import math
import os
import struct
import sys
import textwrap

import numpy as np
import pytest

import quirvel
from conftest import run_python


def outcome(call):
    """The result or the error of a call, in a form that compares bit for bit."""
    try:
        values = call()
    except BaseException as error:  # noqa: BLE001 - PanicException is a BaseException
        return ("error", type(error), str(error))
    return ("ok", tuple(struct.pack("<d", v) for v in values))


def per_element(points):
    """Each element alone, so every converted value shows in a result unchanged."""
    return [outcome(lambda i=i: quirvel.fit_geometrical(points[i : i + 1], [0.0])) for i in range(len(points))]


SPECIAL = [0.0, -0.0, 1.5, -2.25, math.nan, math.inf, -math.inf, 5e-324, 2.2250738585072014e-308, 1e308]
BIG_INTS = [0, 1, -1, 2**53 + 1, 2**62 + 2**9 + 1, 2**63 - 1, -(2**63)]


def arrays():
    cases = {
        "float64": np.array(SPECIAL, dtype=np.float64),
        "float32": np.array(SPECIAL[:7] + [1e-40, 3.4e38], dtype=np.float32),
        "int64 above 2**53": np.array(BIG_INTS, dtype=np.int64),
        "uint64 top": np.array([2**64 - 1, 2**63 + 2**10 + 1, 7], dtype=np.uint64),
        "int8": np.array([-128, 0, 127], dtype=np.int8),
        "uint8": np.array([0, 255], dtype=np.uint8),
        "int16": np.array([-32768, 32767], dtype=np.int16),
        "uint16": np.array([65535], dtype=np.uint16),
        "int32": np.array([-(2**31), 2**31 - 1], dtype=np.int32),
        "uint32": np.array([2**32 - 1], dtype=np.uint32),
        "bool": np.array([True, False]),
        "float16": np.array([1.5, -0.0, 65504.0], dtype=np.float16),
        "big-endian float64": np.array(SPECIAL, dtype=">f8"),
        "big-endian int32": np.array([1, -5], dtype=">i4"),
        "strided": np.arange(10.0)[::3],
        "reversed": np.array(SPECIAL)[::-1],
        "column of 2-d": np.arange(12.0).reshape(4, 3)[:, 1],
        "unaligned": np.frombuffer(b"\0" + np.array(SPECIAL).tobytes(), dtype=np.float64, offset=1),
        "broadcast": np.broadcast_to(np.array([2.5]), (4,)),
        "empty": np.array([], dtype=np.float64),
        "object": np.array([1, 2.5, 3], dtype=object),
        "array.array d": array.array("d", SPECIAL),
        "array.array f": array.array("f", [1.1, -0.0]),
        "array.array q": array.array("q", BIG_INTS),
        "array.array B": array.array("B", [0, 200]),
        "memoryview d": memoryview(array.array("d", SPECIAL)),
        "memoryview of bytes": memoryview(b"\x01\x02\xff"),
        "memoryview cast i": memoryview(array.array("i", [-3, 4]).tobytes()).cast("i"),
        "memoryview strided": memoryview(array.array("d", SPECIAL))[::2],
    }
    return cases


@pytest.mark.parametrize("points", list(arrays().values()), ids=list(arrays()))
def test_buffer_and_items_agree(points):
    items = list(points)
    assert per_element(points) == per_element(items)
    assert outcome(lambda: quirvel.fit_geometrical(points, points)) == outcome(
        lambda: quirvel.fit_geometrical(items, items)
    )


class Sub(np.ndarray):
    def __iter__(self):
        return iter([42.0])


class AsSequence:
    """A plain sequence whose items are exactly what iterating the array yields."""

    def __init__(self, wrapped):
        self.wrapped = wrapped

    def __len__(self):
        return len(self.wrapped)

    def __getitem__(self, index):
        return self.wrapped[index]

    def __iter__(self):
        return iter(self.wrapped)


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize(
    "points",
    [np.array(3.5), np.arange(6.0).reshape(3, 2), np.array([1 + 2j, -0.5])],
    ids=["0-d", "2-d", "complex"],
)
def test_other_arrays_take_the_item_path(points):
    assert outcome(lambda: quirvel.fit_geometrical(points, [0.0])) == outcome(
        lambda: quirvel.fit_geometrical(AsSequence(points), [0.0])
    )


def test_subclasses_are_iterated():
    assert quirvel.fit_geometrical(np.array([1.0, 2.0]).view(Sub), [0.0]) == [42.0, 0.0]


def test_caller_code_cannot_change_xs_read_in_place():
    xs = np.array([1.0, 2.0, 3.0])

    class Meddler:
        def __float__(self):
            xs[:] = 100.0
            return 0.0

    assert quirvel.fit_geometrical(xs, [Meddler()]) == [2.0, 0.0]
    assert xs[0] == 100.0


def impostor(type_name):
    """A sequence class whose type name copies an array type's, exporting its buffer through
    __buffer__ and changing the caller's array `victim` whenever its buffer or items are read."""

    def meddle(self):
        self.victim[0] = 100.0

    def buffer(self, flags):
        meddle(self)
        return memoryview(self.data)

    def item(self, index):
        meddle(self)
        return self.data[index]

    def init(self, data, victim):
        self.data, self.victim = data, victim

    namespace = {"__init__": init, "__buffer__": buffer, "__len__": lambda self: len(self.data), "__getitem__": item}
    return type(type_name, (), namespace)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="a Python class exports a buffer from 3.12 on")
@pytest.mark.parametrize("type_name", ["numpy.ndarray", "array.array"])
def test_a_class_named_like_an_array_runs_no_code_while_xs_is_read_in_place(type_name):
    xs = array.array("d", [1.0, 2.0, 3.0])
    ys = impostor(type_name)(array.array("d", [0.0, 0.0, 3.0]), xs)
    assert quirvel.fit_geometrical(xs, ys) == [2.0, 1.0]
    assert xs[0] == 100.0


@pytest.mark.parametrize(
    "length",
    [2**62, 2**40],
    ids=["beyond what a vector can address", "beyond the memory"],
)
def test_a_point_vector_too_large_for_memory_is_a_memory_error(length):
    if length == 2**40 and os.environ.get("QUIRVEL_SANITIZED"):
        pytest.skip("the sanitizer's allocator ends the process on a request of this size")
    code = textwrap.dedent(
        f"""
        import numpy as np, quirvel
        huge = np.broadcast_to(np.int8(1), ({length},))
        calls = [
            lambda: quirvel.fit_geometrical(huge, [1.0]),
            lambda: quirvel.taubin_svd([1.0], memoryview(huge)),
            lambda: quirvel.fit_lsq(huge, [1.0]),
        ]
        for call in calls:
            try:
                call()
            except BaseException as error:
                print(type(error).__name__, error.args)
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["MemoryError ()"] * 3
    assert result.stderr == ""


@pytest.mark.parametrize("function", [quirvel.fit_geometrical])
def test_arrays_and_lists_give_the_same_fit(function):
    rng = np.random.default_rng(7)
    xs = rng.normal(3.0, 2.0, 1001)
    ys = rng.normal(-1.0, 2.0, 1001).astype(np.float32)
    assert function(xs, ys) == function(xs.tolist(), [float(y) for y in ys])
