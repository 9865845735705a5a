"""Hostile arguments: sequences and numbers whose own code raises, lies or
changes what is being read.

Every case goes through all three functions, each time with fresh objects.
The call ends as argument conversion says (a result, a TypeError with the
argument's prefix, or the caller's own exception unchanged), and afterwards
every object the caller passed, containers and items alike, has the
reference count it had before: on the success paths and on every failure
path. Where the caller's own code takes items out of or puts them into a list,
the count changes by exactly the references that list gave up or took.
Cases that change objects while they are being read run in a child
interpreter, since a fault there would be a crash.
"""
import array
import gc
import json
import sys
import textwrap
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

import quirvel
from conftest import run_python

TESTS = Path(__file__).resolve().parent
FUNCTIONS = ("taubin_svd", "fit_geometrical", "fit_lsq")


def fresh(*values):
    """New float objects, so that no other code shares their reference counts."""
    return [float(repr(float(v))) for v in values]


def xs_values():
    return fresh(0.0, 2.0, 0.0)


def ys_values():
    return fresh(0.0, 0.0, 2.0)


# ---- hostile sequences ---------------------------------------------------


class LenRaises(list):
    def __init__(self, items, error):
        super().__init__(items)
        self.error = error

    def __len__(self):
        raise self.error()


class LenSays(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


class Iterating:
    """A sequence that says it has `length` items and yields `items`."""

    def __init__(self, items, length=None, iter_error=None, next_error_at=None, next_error=None):
        self.items = items
        self.length = len(items) if length is None else length
        self.iter_error = iter_error
        self.next_error_at = next_error_at
        self.next_error = next_error

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        if self.iter_error is not None:
            raise self.iter_error()
        return Iterator(self)


class Iterator:
    def __init__(self, owner):
        self.owner = owner
        self.position = 0

    def __iter__(self):
        return self

    def __next__(self):
        owner = self.owner
        if self.position == owner.next_error_at:
            raise owner.next_error()
        if self.position >= len(owner.items):
            raise StopIteration
        self.position += 1
        return owner.items[self.position - 1]


class IterReturnsInt(list):
    def __iter__(self):
        return 5


class GetItemOnly:
    """The old sequence protocol: items by index until IndexError (or another error)."""

    def __init__(self, items, error_at=None, error=None):
        self.items = items
        self.error_at = error_at
        self.error = error

    def __getitem__(self, index):
        if index == self.error_at:
            raise self.error()
        return self.items[index]


# ---- hostile items -------------------------------------------------------


class MyTypeError(TypeError):
    pass


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error()


class FloatReturns:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatSub(float):
    pass


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Acts:
    """An item whose __float__ runs `action` (once) and then gives `value`."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

        self.done = False

    def __float__(self):
        # Keeps the action (and what it refers to) alive: only the caller's
        # own changes may move reference counts.
        if not self.done:
            self.done = True
            self.action(self)
        return self.value


# ---- the table -----------------------------------------------------------


@dataclass
class Case:
    # Returns (xs, ys); called afresh for every function.
    make: Callable[[], tuple]
    # ("ok", centroid) or (exception type, message or None)
    expect: tuple
    # Changes objects while they are read: runs in a child interpreter.
    risky: bool = False
    warnings_as_errors: bool = False
    extra: dict = field(default_factory=dict)


def with_item(item, at=1):
    def make():
        xs = xs_values()
        xs[at] = item() if callable(item) else item
        return xs, ys_values()

    return make


def clearing_xs():
    xs = xs_values()
    xs[1] = Acts(2.0, lambda self: xs.clear())
    return xs, ys_values()


def appending_to_xs():
    xs = xs_values()
    xs[1] = Acts(2.0, lambda self: xs.append(float("7.0")))
    return xs, ys_values()


def removing_itself():
    xs = xs_values() + fresh(6.0)
    xs[1] = Acts(2.0, lambda self: xs.remove(self))
    return xs, ys_values() + fresh(6.0)


def ys_item_clears_xs():
    xs = xs_values()
    ys = ys_values()
    ys[1] = Acts(0.0, lambda self: xs.clear())
    return xs, ys


def ys_item_collects_garbage():
    xs = xs_values()
    ys = ys_values()
    ys[0] = Acts(0.0, lambda self: gc.collect())
    return xs, ys


def ys_item_grows_array_xs():
    xs = array.array("d", [0.0, 2.0, 0.0])
    ys = ys_values()
    # Grows xs far enough that its storage moves while ys is read.
    ys[1] = Acts(0.0, lambda self: xs.extend([1e9] * 100_000))
    return xs, ys


def ys_item_releases_memoryview_xs():
    xs = memoryview(array.array("d", [0.0, 2.0, 0.0]))
    ys = ys_values()
    ys[1] = Acts(0.0, lambda self: xs.release())
    return xs, ys


def ys_item_overwrites_array_xs():
    xs = array.array("d", [0.0, 2.0, 0.0])
    ys = ys_values()

    def overwrite(self):
        for i in range(len(xs)):
            xs[i] = 100.0

    ys[2] = Acts(2.0, overwrite)
    return xs, ys


CENTROID = ("ok", [2.0 / 3.0, 2.0 / 3.0])

CASES = {
    # __len__ is only a hint: whatever it does, the items are read by iteration.
    "len raises": Case(lambda: (LenRaises(xs_values(), lambda: RuntimeError("len")), ys_values()), CENTROID),
    "len raises KeyboardInterrupt": Case(
        lambda: (LenRaises(xs_values(), lambda: KeyboardInterrupt()), ys_values()), CENTROID
    ),
    "len says 2**62": Case(lambda: (LenSays(xs_values(), 2**62), ys_values()), CENTROID),
    "len says 0": Case(lambda: (LenSays(xs_values(), 0), ys_values()), CENTROID),
    "len negative": Case(lambda: (LenSays(xs_values(), -1), ys_values()), CENTROID),
    "len beyond ssize_t": Case(lambda: (LenSays(xs_values(), 2**64), ys_values()), CENTROID),
    "len larger than iteration": Case(lambda: (Iterating(xs_values(), length=1000), ys_values()), CENTROID),
    "len smaller than iteration": Case(lambda: (Iterating(xs_values(), length=1), ys_values()), CENTROID),
    # Iteration: the caller's errors pass unchanged, exactly TypeError gets the prefix.
    "iter raises": Case(lambda: (Iterating(xs_values(), iter_error=lambda: LookupError("no iter")), ys_values()), (LookupError, "no iter")),
    "iter raises TypeError": Case(
        lambda: (Iterating(xs_values(), iter_error=lambda: TypeError("no iter")), ys_values()),
        (TypeError, "argument 'xs': no iter"),
    ),
    "iter returns a non-iterator": Case(
        lambda: (IterReturnsInt(xs_values()), ys_values()),
        (TypeError, "argument 'xs': iter() returned non-iterator of type 'int'"),
    ),
    "next raises midway": Case(
        lambda: (Iterating(xs_values(), next_error_at=2, next_error=lambda: RuntimeError("midway")), ys_values()),
        (RuntimeError, "midway"),
    ),
    "next raises in ys": Case(
        lambda: (xs_values(), Iterating(ys_values(), next_error_at=1, next_error=lambda: OSError("ys midway"))),
        (OSError, "ys midway"),
    ),
    "next stops early": Case(
        lambda: (Iterating(xs_values(), next_error_at=2, next_error=lambda: StopIteration()), ys_values()),
        ("ok", [1.0, 2.0 / 3.0]),
    ),
    "getitem protocol": Case(lambda: (GetItemOnly(xs_values()), ys_values()), CENTROID),
    "getitem raises": Case(
        lambda: (GetItemOnly(xs_values(), error_at=1, error=lambda: KeyError("k")), ys_values()), (KeyError, None)
    ),
    # Items.
    "float raises a TypeError subclass": Case(with_item(lambda: FloatRaises(lambda: MyTypeError("sub"))), (MyTypeError, "sub")),
    "float raises ValueError": Case(with_item(lambda: FloatRaises(lambda: ValueError("value"))), (ValueError, "value")),
    "float raises KeyboardInterrupt": Case(with_item(lambda: FloatRaises(lambda: KeyboardInterrupt())), (KeyboardInterrupt, None)),
    "float raises TypeError": Case(with_item(lambda: FloatRaises(lambda: TypeError("plain"))), (TypeError, "argument 'xs': plain")),
    "float returns an int": Case(
        with_item(lambda: FloatReturns(2)),
        (TypeError, "argument 'xs': FloatReturns.__float__ returned non-float (type int)"),
    ),
    "float returns a float subclass, warning as error": Case(
        with_item(lambda: FloatReturns(FloatSub(2.0))), (DeprecationWarning, None), warnings_as_errors=True
    ),
    "float returns a float subclass": Case(with_item(lambda: FloatReturns(FloatSub(2.0))), CENTROID),
    "index only": Case(with_item(lambda: IndexOnly(2)), CENTROID),
    "index returns a huge int": Case(with_item(lambda: IndexOnly(2**1024)), (OverflowError, None)),
    "huge int": Case(with_item(lambda: 2**1024), (OverflowError, None)),
    "huge negative int": Case(with_item(lambda: -(2**1024)), (OverflowError, None)),
    "largest int below overflow": Case(
        with_item(lambda: 2**1024 - 2**971), ("ok", [(0.0 + 1.7976931348623157e308) / 3, 2.0 / 3.0])
    ),
    "str item in ys": Case(lambda: (xs_values(), fresh(1.0) + ["2"]), (TypeError, "argument 'ys': must be real number, not str")),
    "list containing itself": Case(
        lambda: ((lambda xs: (xs.append(xs), xs)[1])(xs_values()), ys_values()), (TypeError, "argument 'xs': must be real number, not list")
    ),
    # The caller's code changes what is being read.
    "item clears xs": Case(clearing_xs, ("ok", [1.0, 2.0 / 3.0]), risky=True),
    "item appends to xs": Case(appending_to_xs, ("ok", [9.0 / 4.0, 2.0 / 3.0]), risky=True),
    "item removes itself from xs": Case(removing_itself, ("ok", [8.0 / 3.0, 2.0]), risky=True),
    "ys item clears xs": Case(ys_item_clears_xs, CENTROID, risky=True),
    "ys item collects garbage": Case(ys_item_collects_garbage, CENTROID, risky=True),
    "ys item grows array.array xs": Case(ys_item_grows_array_xs, CENTROID, risky=True),
    "ys item releases memoryview xs": Case(ys_item_releases_memoryview_xs, CENTROID, risky=True),
    "ys item overwrites array.array xs": Case(ys_item_overwrites_array_xs, CENTROID, risky=True),
}


# ---- running a case ------------------------------------------------------


def members(container):
    """The items a container holds, read without running any of its own code."""
    if isinstance(container, list):
        return [v for v in list.__iter__(container)]
    if isinstance(container, tuple):
        return [v for v in tuple.__iter__(container)]
    items = getattr(container, "items", None)
    return list(items) if isinstance(items, list) else []


def call_once(name, xs, ys, warnings_as_errors):
    """The end of one call: ("ok", result) or (exception type, message)."""
    with warnings.catch_warnings():
        warnings.simplefilter("error" if warnings_as_errors else "ignore")
        try:
            return ("ok", getattr(quirvel, name)(xs, ys))
        except BaseException as error:  # noqa: BLE001 - KeyboardInterrupt and PanicException included
            return (type(error), str(error))


def check_case(case_id):
    case = CASES[case_id]
    for name in FUNCTIONS:
        xs, ys = case.make()
        tracked = [xs, ys, *members(xs), *members(ys)]
        lists = [c for c in (xs, ys) if isinstance(c, list)]

        def held(obj):
            return sum(1 for c in lists for v in members(c) if v is obj)

        before = [(sys.getrefcount(obj), held(obj)) for obj in tracked]
        end = call_once(name, xs, ys, case.warnings_as_errors)
        after = [(sys.getrefcount(obj), held(obj)) for obj in tracked]
        for obj, (count0, held0), (count1, held1) in zip(tracked, before, after):
            assert count1 - count0 == held1 - held0, (name, type(obj), count0, count1, held0, held1)

        kind, detail = case.expect
        if kind == "ok" and name != "fit_geometrical":
            # The arguments were read; what the fit makes of them is its own matter.
            if end[0] != "ok":
                assert end[0].__name__ == "PanicException", (name, end)
            else:
                assert type(end[1]) is list and len(end[1]) == 2 and all(type(v) is float for v in end[1])
        elif kind == "ok":
            assert end == ("ok", detail), (name, end)
        else:
            assert end[0] is kind, (name, end)
            if detail is not None:
                assert end[1] == detail, (name, end)


@pytest.mark.parametrize("case_id", [k for k, c in CASES.items() if not c.risky])
def test_hostile_argument(case_id):
    check_case(case_id)


RISKY = [k for k, c in CASES.items() if c.risky]


@pytest.fixture(scope="module")
def risky_outcomes():
    """Runs every case that changes objects while they are read in one child
    interpreter; a crash there fails each of them with the child's stderr."""
    result = run_python(
        textwrap.dedent(
            f"""
            import json, sys, traceback
            sys.path[:0] = [{str(TESTS)!r}, {str(TESTS.parent)!r}]
            import test_hostile
            outcomes = {{}}
            for case_id in test_hostile.RISKY:
                try:
                    test_hostile.check_case(case_id)
                    outcomes[case_id] = "ok"
                except AssertionError:
                    outcomes[case_id] = traceback.format_exc()
            print(json.dumps(outcomes))
            """
        )
    )
    return result


@pytest.mark.parametrize("case_id", RISKY)
def test_argument_changed_while_read(case_id, risky_outcomes):
    assert risky_outcomes.returncode == 0, risky_outcomes.stderr
    assert json.loads(risky_outcomes.stdout)[case_id] == "ok"


def test_method_of_a_str_subclass_is_its_text():
    class Lying(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    points = (xs_values(), ys_values())
    for text in ("lbfgs", "nelder_mead"):
        method = Lying(text)
        count = sys.getrefcount(method)
        assert quirvel.fit_lsq(*points, method) == quirvel.fit_lsq(*points, text)
        assert sys.getrefcount(method) == count


def test_refcounts_on_panic_paths():
    """Internal failures release the converted arguments like any other end."""
    xs, ys, method = fresh(0.0, 2.0, 0.0), fresh(0.0, 0.0), "no such method"
    tracked = [xs, ys, method, *xs, *ys]
    before = [sys.getrefcount(obj) for obj in tracked]
    for call in (lambda: quirvel.taubin_svd(xs, ys), lambda: quirvel.fit_lsq(xs, ys, method)):
        with pytest.raises(BaseException) as info:
            call()
        assert type(info.value).__name__ == "PanicException"
        del info
    gc.collect()
    assert [sys.getrefcount(obj) for obj in tracked] == before


def test_panic_raised_by_an_item_is_resumed_in_every_function():
    result = run_python(
        textwrap.dedent(
            """
            import gc, sys
            import quirvel
            try:
                quirvel.fit_lsq([1.0], [2.0], "nope")
            except BaseException as e:
                Panic = type(e)

            class Item:
                def __float__(self):
                    raise Panic("from the caller")

            for name in ("taubin_svd", "fit_geometrical", "fit_lsq"):
                item = Item()
                xs = [0.0, item]
                before = sys.getrefcount(item), sys.getrefcount(xs)
                try:
                    getattr(quirvel, name)(xs, [1.0, 2.0])
                except BaseException as e:
                    print(name, type(e) is Panic, e.args, e.__context__ is None)
                gc.collect()
                assert (sys.getrefcount(item), sys.getrefcount(xs)) == before, name
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{name} True ('from the caller',) True" for name in FUNCTIONS
    ]
    assert result.stderr.count("resuming a failure after fetching a PanicException from Python") == 3
    assert result.stderr.count("Python stack trace below:\n") == 3
    # The interpreter's own print of the caller's exception, traceback included.
    assert result.stderr.count("in __float__") == 3


def test_first_import_in_a_subinterpreter_that_then_ends():
    """The interpreter that imports first owns the module, even one that ends
    afterwards: every other interpreter, the main one included, is refused
    cleanly and the process goes on. (From 3.13 on, the main interpreter is
    always the one that imports first.)"""
    result = run_python(
        textwrap.dedent(
            """
            import _testcapi, textwrap
            code = textwrap.dedent('''
                import os
                try:
                    import quirvel
                    seen = "imported " + repr(quirvel.fit_geometrical([0, 2], [0, 4]))
                except ImportError:
                    seen = "ImportError"
                os.write(1, (seen + chr(10)).encode())
            ''')
            assert _testcapi.run_in_subinterp(code) == 0
            assert _testcapi.run_in_subinterp(code) == 0
            try:
                import quirvel
                print("imported", quirvel.fit_geometrical([0, 2], [0, 4]), flush=True)
            except ImportError:
                print("main ImportError", flush=True)
            assert _testcapi.run_in_subinterp(code) == 0
            """
        )
    )
    assert result.returncode == 0, result.stderr
    if sys.version_info >= (3, 13):
        # From 3.13 on, CPython runs a single-phase module's init function in the main
        # interpreter whichever interpreter imports it, so the main interpreter owns it.
        assert result.stdout.splitlines() == ["ImportError", "ImportError", "imported [1.0, 2.0]", "ImportError"]
    else:
        assert result.stdout.splitlines() == ["imported [1.0, 2.0]", "ImportError", "main ImportError", "ImportError"]
