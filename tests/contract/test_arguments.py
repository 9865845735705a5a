"""Argument matching, conversion and result lists, shared by the three functions."""
import math
import sys

import pytest

import quirvel

fit_geometrical = quirvel.fit_geometrical


def type_error(call) -> TypeError:
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    return info.value


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: fit_geometrical(), "fit_geometrical() missing 2 required positional arguments: 'xs' and 'ys'"),
        (lambda: fit_geometrical(ys=[1]), "fit_geometrical() missing 1 required positional argument: 'xs'"),
        (lambda: fit_geometrical([1]), "fit_geometrical() missing 1 required positional argument: 'ys'"),
        (lambda: quirvel.fit_lsq(), "fit_lsq() missing 2 required positional arguments: 'xs' and 'ys'"),
        (lambda: quirvel.fit_lsq(method="lbfgs"), "fit_lsq() missing 2 required positional arguments: 'xs' and 'ys'"),
        (lambda: quirvel.taubin_svd(xs=[1]), "taubin_svd() missing 1 required positional argument: 'ys'"),
        (lambda: fit_geometrical([1], [2], [3]), "fit_geometrical() takes 2 positional arguments but 3 were given"),
        (lambda: fit_geometrical([1], [2], [3], z=1), "fit_geometrical() takes 2 positional arguments but 3 were given"),
        (lambda: quirvel.taubin_svd(1, 2, 3, 4), "taubin_svd() takes 2 positional arguments but 4 were given"),
        (lambda: quirvel.fit_lsq(1, 2, 3, 4), "fit_lsq() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: fit_geometrical([1], [2], z=1), "fit_geometrical() got an unexpected keyword argument 'z'"),
        (lambda: fit_geometrical(z=1), "fit_geometrical() got an unexpected keyword argument 'z'"),
        (lambda: fit_geometrical([1], xs=[2]), "fit_geometrical() got multiple values for argument 'xs'"),
        (lambda: quirvel.fit_lsq([1], [2], None, method=None), "fit_lsq() got multiple values for argument 'method'"),
        (lambda: fit_geometrical(**{"x\udcff": 1}), "fit_geometrical() got an unexpected keyword argument 'x\ufffd'"),
    ],
)
def test_call_signature_errors(call, message):
    error = type_error(call)
    assert error.args == (message,)


def nul_named():
    """An object whose type's qualified name holds a NUL character."""
    cls = type("Nul", (), {})
    cls.__qualname__ = "A\0B"
    return cls()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: fit_geometrical([1], [2], **{"a\0b": 1}), "fit_geometrical() got an unexpected keyword argument 'a\0b'"),
        (lambda: fit_geometrical(**{"\0": 1}), "fit_geometrical() got an unexpected keyword argument '\0'"),
        (lambda: fit_geometrical(nul_named(), [1]), "argument 'xs': 'A\0B' object cannot be converted to 'Sequence'"),
        (lambda: fit_geometrical([1], nul_named()), "argument 'ys': 'A\0B' object cannot be converted to 'Sequence'"),
        (lambda: quirvel.fit_lsq([1], [2], nul_named()), "argument 'method': 'A\0B' object cannot be converted to 'str'"),
    ],
)
def test_messages_keep_the_callers_text_past_a_nul(call, message):
    assert type_error(call).args == (message,)


@pytest.mark.parametrize(
    "call",
    [
        lambda: fit_geometrical([0, 2], [0, 4]),
        lambda: fit_geometrical(xs=[0, 2], ys=[0, 4]),
        lambda: fit_geometrical([0, 2], ys=[0, 4]),
        lambda: fit_geometrical(ys=[0, 4], xs=[0, 2]),
    ],
)
def test_positional_and_keyword_arguments_agree(call):
    assert call() == [1.0, 2.0]


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Indexy:
    def __index__(self):
        return 3


class FloatSub(float):
    pass


@pytest.mark.parametrize(
    "xs, expected",
    [
        ([1, 2], 1.5),
        ((1, 2), 1.5),
        ([True, True], 1.0),
        (bytes([1, 2]), 1.5),
        (bytearray([4]), 4.0),
        (range(1, 4), 2.0),
        ([FloatSub(2.5)], 2.5),
        ([Floaty(-1.0)], -1.0),
        ([Indexy()], 3.0),
        ([2**53 + 1], 9007199254740992.0),
        ([-0.0], 0.0),
    ],
)
def test_accepted_items(xs, expected):
    assert fit_geometrical(xs, [0.0])[0] == expected


def test_empty_sequences_are_vectors_not_errors():
    x, y = fit_geometrical([], ())
    assert math.isnan(x) and math.isnan(y)


@pytest.mark.parametrize(
    "xs, message",
    [
        ("12", "argument 'xs': cannot extract a `str` into a point vector `std::vector<double>`"),
        (type("S", (str,), {})("1"), "argument 'xs': cannot extract a `str` into a point vector `std::vector<double>`"),
        ({1: 2}, "argument 'xs': 'dict' object cannot be converted to 'Sequence'"),
        ({1}, "argument 'xs': 'set' object cannot be converted to 'Sequence'"),
        ((x for x in [1]), "argument 'xs': 'generator' object cannot be converted to 'Sequence'"),
        (iter([1]), "argument 'xs': 'list_iterator' object cannot be converted to 'Sequence'"),
        (None, "argument 'xs': 'NoneType' object cannot be converted to 'Sequence'"),
        (5, "argument 'xs': 'int' object cannot be converted to 'Sequence'"),
        (["1"], "argument 'xs': must be real number, not str"),
        ([1, None], "argument 'xs': must be real number, not NoneType"),
    ],
)
def test_refused_points(xs, message):
    assert type_error(lambda: fit_geometrical(xs, [1])).args == (message,)


def test_qualified_type_name_in_message():
    class Outer:
        class Inner:
            pass

    error = type_error(lambda: fit_geometrical(Outer.Inner(), [1]))
    assert str(error) == (
        "argument 'xs': 'test_qualified_type_name_in_message.<locals>.Outer.Inner' "
        "object cannot be converted to 'Sequence'"
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quirvel.fit_lsq([1], [2], 5), "argument 'method': 'int' object cannot be converted to 'str'"),
        (lambda: quirvel.fit_lsq([1], [2], method=b"lbfgs"), "argument 'method': 'bytes' object cannot be converted to 'str'"),
    ],
)
def test_refused_method(call, message):
    assert type_error(call).args == (message,)


def test_method_with_lone_surrogate_passes_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        quirvel.fit_lsq([1], [2], "lbfgs\udcff")


@pytest.mark.parametrize("function", [quirvel.taubin_svd, quirvel.fit_geometrical, quirvel.fit_lsq])
def test_arguments_are_examined_in_order(function):
    """xs before ys, and both before method; the first failure decides."""
    assert str(type_error(lambda: function(None, "no"))).startswith("argument 'xs': ")
    assert str(type_error(lambda: function([1], "no"))).startswith("argument 'ys': ")
    if function is quirvel.fit_lsq:
        assert str(type_error(lambda: function(None, [1], 5))).startswith("argument 'xs': ")
        assert str(type_error(lambda: function([1], None, 5))).startswith("argument 'ys': ")


class MyTypeError(TypeError):
    pass


def raising(error):
    class Item:
        def __float__(self):
            raise error

    return Item()


@pytest.mark.parametrize(
    "item, expected",
    [
        (10**400, OverflowError),
        (raising(ValueError("bad value")), ValueError),
        (raising(MyTypeError("sub")), MyTypeError),
        (raising(ZeroDivisionError()), ZeroDivisionError),
    ],
)
def test_other_errors_pass_unchanged(item, expected):
    with pytest.raises(expected) as info:
        fit_geometrical([1.0, item], [1.0])
    assert not str(info.value).startswith("argument")


def test_type_error_keeps_the_original_cause():
    cause = KeyError("why")

    class Item:
        def __float__(self):
            raise TypeError("inner") from cause

    error = type_error(lambda: fit_geometrical([Item()], [1]))
    assert str(error) == "argument 'xs': inner"
    assert error.__cause__ is cause
    assert error.__suppress_context__


def test_unprintable_type_error_uses_placeholder():
    # Only exactly TypeError is wrapped, so the unprintable case is an exact
    # TypeError whose str() fails through its argument.
    class BadArg:
        def __str__(self):
            raise RuntimeError("no str")

    class Item:
        def __float__(self):
            raise TypeError(BadArg())

    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        error = type_error(lambda: fit_geometrical([Item()], [1]))
    finally:
        sys.unraisablehook = old_hook
    assert str(error) == "argument 'xs': <unprintable TypeError object>"
    assert len(seen) == 1 and isinstance(seen[0].exc_value, RuntimeError)


class LenRaises(list):
    def __len__(self):
        raise RuntimeError("len is broken")


class LenLies(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize(
    "xs",
    [
        LenRaises([1.0, 2.0, 6.0]),
        LenLies([1.0, 2.0, 6.0], 2**62),
        LenLies([1.0, 2.0, 6.0], 0),
        LenLies([1.0, 2.0, 6.0], 1),
        LenLies([1.0, 2.0, 6.0], sys.maxsize),
    ],
)
def test_length_is_only_a_hint(xs):
    assert fit_geometrical(xs, [0.0]) == [3.0, 0.0]


def test_result_is_a_new_list_of_floats():
    first = fit_geometrical([1], [float("nan")])
    second = fit_geometrical([1], [float("nan")])
    assert type(first) is list and first is not second
    assert type(first[0]) is float and first[0] == 1.0 and math.isnan(first[1])
