"""The module object, its functions and PanicException."""
import subprocess
import sys
import textwrap

import pytest

import quirvel
from conftest import run_python


def panic_of(call):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "PanicException"
    return info.value


def test_module_facts():
    assert quirvel.__name__ == "quirvel"
    assert quirvel.__doc__ == ""
    assert quirvel.__all__ == ["taubin_svd", "fit_geometrical", "fit_lsq"]
    # Importing a submodule (quirvel.circles, in its own tests) makes it an
    # attribute of the module for the rest of the process, so the module's
    # own names are counted in a fresh interpreter.
    done = run_python("import quirvel; print(sorted(n for n in dir(quirvel) if not n.startswith('__')))")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['fit_geometrical', 'fit_lsq', 'taubin_svd']\n"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("taubin_svd", "(xs, ys)", None),
        ("fit_geometrical", "(xs, ys)", "Finds the probable center by taking the average of the points"),
        (
            "fit_lsq",
            '(xs, ys, method="lbfgs")',
            "Fits the cirlce using a Least-Squares methods. Currently, only Nelder-Mead and L-BFGS are supported.",
        ),
    ],
)
def test_function_facts(name, signature, doc):
    function = getattr(quirvel, name)
    assert function.__name__ == name
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    assert function.__module__ == "quirvel"
    assert function.__self__ is quirvel
    assert type(function).__name__ == "builtin_function_or_method"


def test_panic_exception_class():
    error = panic_of(lambda: quirvel.fit_lsq([1.0], [2.0], "no such method"))
    cls = type(error)
    assert cls.__name__ == cls.__qualname__ == "PanicException"
    assert cls.__bases__ == (BaseException,)
    assert cls.__module__ not in ("quirvel", "builtins")
    assert not isinstance(error, Exception)
    assert error.args == ("not yet implemented",)
    assert str(error) == "not yet implemented"
    assert cls.__doc__.startswith("\n") and cls.__doc__.endswith("\n")
    assert cls.__doc__.endswith(
        "\n\nLike SystemExit, this exception is derived from BaseException so that\n"
        "it will typically propagate all the way through the stack and cause the\n"
        "Python interpreter to exit.\n"
    )
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}
    assert not hasattr(quirvel, "PanicException")
    # Created once: a second failure raises the same class.
    assert type(panic_of(lambda: quirvel.fit_lsq([1.0], [2.0], "again"))) is cls


def test_body_errors_are_not_panics():
    with pytest.raises(TypeError):
        quirvel.fit_geometrical(None, [1.0])


def test_internal_failure_report_on_fd2():
    result = run_python(
        textwrap.dedent(
            """
            import quirvel
            for _ in range(2):
                try:
                    quirvel.fit_lsq([1.0], [2.0], "nope")
                except BaseException as e:
                    print(type(e).__name__, e.args)
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["PanicException ('not yet implemented',)"] * 2
    reports = result.stderr.split("quirvel: internal failure in thread ")
    assert len(reports) == 3
    for report in reports[1:]:
        assert " at src/circle_fit.cpp:" in report
        assert "\nnot yet implemented\n" in report
    # The backtrace hint comes with the first failure of the process only.
    assert "QUIRVEL_BACKTRACE" in reports[1]
    assert "QUIRVEL_BACKTRACE" not in reports[2]


def test_backtrace_on_request():
    import os

    env = dict(os.environ, QUIRVEL_BACKTRACE="1")
    result = run_python(
        "import quirvel\ntry: quirvel.fit_lsq([1.0], [2.0], 'nope')\nexcept BaseException: pass",
        env=env,
    )
    assert result.returncode == 0
    assert "backtrace:" in result.stderr
    assert "_quirvel" in result.stderr


def test_second_initialisation_returns_the_same_module():
    result = run_python(
        textwrap.dedent(
            """
            import sys, importlib.util, importlib.machinery
            import quirvel
            first = quirvel
            spec = importlib.machinery.ModuleSpec(
                "quirvel", importlib.machinery.ExtensionFileLoader("quirvel", quirvel.__file__),
                origin=quirvel.__file__)
            again = importlib.util.module_from_spec(spec)
            assert again is first, (again, first)
            assert first.__all__ == ["taubin_svd", "fit_geometrical", "fit_lsq"]
            del sys.modules["quirvel"]
            import quirvel as fresh
            assert fresh is first
            assert fresh.fit_geometrical([0, 2], [0, 4]) == [1.0, 2.0]
            print("ok")
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_subinterpreter_is_refused():
    result = run_python(
        textwrap.dedent(
            """
            import quirvel, _testcapi
            code = '''
            try:
                import quirvel
            except ImportError as e:
                result = "ImportError: " + str(e)
            else:
                result = "imported"
            import os
            os.write(1, (result + chr(10)).encode())
            '''
            import textwrap
            _testcapi.run_in_subinterp(textwrap.dedent(code))
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError: "), result.stdout
    assert "sub-interpreters" in result.stdout
