"""The module object, its functions and PanicException."""
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import quirvel
from conftest import plain_env, run_python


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


def test_panic_exception_is_caught_by_name():
    from quirvel_runtime import PanicException

    with pytest.raises(PanicException) as info:
        quirvel.fit_lsq([1.0], [2.0], "no such method")
    assert type(info.value) is PanicException
    assert PanicException.__module__ == "quirvel_runtime"
    # The class statement would add __firstlineno__ and __static_attributes__ on 3.13.
    assert set(vars(PanicException)) <= {"__module__", "__doc__", "__weakref__"}


def test_panic_exception_crosses_a_process_pool():
    result = run_python(
        textwrap.dedent(
            """
            from concurrent.futures import ProcessPoolExecutor
            import quirvel
            from quirvel_runtime import PanicException
            with ProcessPoolExecutor(1) as pool:
                future = pool.submit(quirvel.fit_lsq, [1.0], [2.0], "no such method")
                try:
                    future.result(timeout=60)
                except PanicException as error:
                    print(type(error).__module__, error.args)
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["quirvel_runtime ('not yet implemented',)"]


def test_panic_exception_is_made_alike_without_its_module():
    result = run_python(
        textwrap.dedent(
            """
            import sys
            import quirvel_runtime
            shipped = quirvel_runtime.PanicException
            del sys.modules["quirvel_runtime"]
            sys.modules["quirvel_runtime"] = None  # cannot be imported
            import quirvel
            try:
                quirvel.fit_lsq([1.0], [2.0], "no such method")
            except BaseException as error:
                made = type(error)
            print(made is not shipped, made.__qualname__, made.__module__, made.__bases__ == (BaseException,))
            print(made.__doc__ == shipped.__doc__, set(vars(made)) == set(vars(shipped)))
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True PanicException quirvel_runtime True", "True True"]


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


def test_reload_leaves_exactly_the_three_functions():
    result = run_python(
        textwrap.dedent(
            """
            import importlib, types
            import quirvel
            functions = [quirvel.taubin_svd, quirvel.fit_geometrical, quirvel.fit_lsq]
            again = importlib.reload(quirvel)
            names = sorted(
                name for name, value in vars(again).items()
                if not name.startswith("__") and not isinstance(value, types.ModuleType)
            )
            print(again is quirvel, names)
            print([getattr(again, f.__name__) is f for f in functions], again.fit_geometrical([0, 2], [0, 4]))
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "True ['fit_geometrical', 'fit_lsq', 'taubin_svd']",
        "[True, True, True] [1.0, 2.0]",
    ]


EMBEDDING_PROGRAM = r"""
#include <Python.h>

/* Runs the code in one runtime after another in the same process. */
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    for (int round = 0; round < atoi(argv[2]); ++round) {
        Py_Initialize();
        int failed = PyRun_SimpleString(argv[1]);
        if (Py_FinalizeEx() < 0 || failed) return 1;
    }
    return 0;
}
"""


def embedding_build_command():
    """The compiler and flags of the running interpreter's own build, or None without a compiler."""
    var = sysconfig.get_config_var
    compiler = shlex.split(var("CC") or "cc")
    if not shutil.which(compiler[0]):
        return None
    library = "python" + var("VERSION") + (var("ABIFLAGS") or "")
    flags = [f"-I{sysconfig.get_paths()['include']}", f"-I{sysconfig.get_paths()['platinclude']}"]
    if var("Py_ENABLE_SHARED"):
        flags += [f"-L{var('LIBDIR')}", f"-Wl,-rpath,{var('LIBDIR')}", f"-l{library}"]
    else:
        flags += [f"-L{var('LIBPL')}", f"-l{library}", *shlex.split(var("LINKFORSHARED") or "")]
    flags += shlex.split(var("LIBS") or "") + shlex.split(var("SYSLIBS") or "")
    return compiler, flags


@pytest.mark.skipif(bool(os.environ.get("QUIRVEL_SANITIZED")), reason="the program is not built with the sanitizer")
def test_a_second_runtime_in_the_same_process_gets_a_working_module(tmp_path):
    command = embedding_build_command()
    if command is None:
        pytest.skip("no C compiler")
    compiler, flags = command
    source = tmp_path / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = tmp_path / "embed"
    subprocess.run([*compiler, str(source), "-o", str(program), *flags], check=True, timeout=300)

    code = textwrap.dedent(
        """
        import array, quirvel
        assert quirvel.fit_geometrical([0, 2], [0, 4]) == [1.0, 2.0]
        assert quirvel.fit_geometrical(array.array("d", [0, 2]), [0, 4]) == [1.0, 2.0]
        try:
            quirvel.fit_lsq([1.0], [2.0], "no such method")
        except BaseException as error:
            assert type(error).__name__ == "PanicException" and error.args == ("not yet implemented",)
            # This runtime's class, not one left over from an earlier runtime.
            import quirvel_runtime
            assert type(error) is quirvel_runtime.PanicException
        print("round ok", flush=True)
        """
    )
    env = dict(plain_env(), PYTHONHOME=sys.base_prefix, PYTHONPATH=str(Path(quirvel.__file__).parent.parent))
    result = subprocess.run(
        [str(program), code, "3"], capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["round ok"] * 3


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
