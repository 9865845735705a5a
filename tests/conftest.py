import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PACKAGING = Path(__file__).resolve().parent / "packaging"

# The numerical core, without the Python surface and without LAPACK.
CORE_SOURCES = [
    "errors.cpp",
    "aux_funcs.cpp",
    "circle_fit.cpp",
    "circle_fit_lbfgs.cpp",
    "circle_fit_nelder_mead.cpp",
]
CORE_FLAGS = [
    "-std=c++20",
    "-O2",
    "-ffp-contract=off",
    "-fno-math-errno",
    f"-fmacro-prefix-map={ROOT}/=",
    "-Wall",
    "-Wextra",
]


def pytest_collection_modifyitems(items):
    """The tests under packaging/ build, install or type-check the package: slow, and
    marked so that a quick local run can leave them out (`-m "not packaging"`)."""
    for item in items:
        if PACKAGING in Path(item.path).parents:
            item.add_marker(pytest.mark.packaging)


class CoreProbe:
    """Runs requests through tests/cpp/core_probe.cpp; see that file for the format."""

    def __init__(self, executable: Path):
        self.executable = executable

    def run(self, *requests: str) -> list[str]:
        completed = subprocess.run(
            [str(self.executable)],
            input="\n".join(requests) + "\n",
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert completed.returncode == 0, completed.stderr
        return completed.stdout.splitlines()

    def ask(self, op: str, xs=(), ys=(), p=()) -> str:
        def numbers(values):
            return " ".join(v.hex() if isinstance(v, float) else str(v) for v in values)

        [line] = self.run(f"{op} | {numbers(xs)} | {numbers(ys)} | {numbers(p)}")
        return line

    def floats(self, op: str, xs=(), ys=(), p=()) -> list[float]:
        line = self.ask(op, xs, ys, p)
        assert not line.startswith("failure"), line
        return [float.fromhex(token) for token in line.split()]


@pytest.fixture(scope="session")
def core_probe(tmp_path_factory) -> CoreProbe:
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    assert compiler, "a C++ compiler is needed to build the core probe"
    out = tmp_path_factory.mktemp("core") / "core_probe"
    sources = [str(SRC / name) for name in CORE_SOURCES] + [str(ROOT / "tests/cpp/core_probe.cpp")]
    flags, env = list(CORE_FLAGS), None
    if os.environ.get("QUIRVEL_SANITIZED"):
        # The probe is checked like the module; the compiler itself is not.
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer", "-g"]
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(
        [compiler, *flags, f"-I{SRC}", *sources, "-o", str(out)],
        check=True,
        timeout=600,
        env=env,
    )
    return CoreProbe(out)


def plain_env():
    """The environment without anything that could lead the loader or Python to another copy."""
    hidden = {"LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME"}
    return {k: v for k, v in os.environ.items() if k not in hidden}


def run_python(code: str, *, timeout: float = 120, env: dict | None = None, stdin: str | None = None):
    """Runs code in a fresh interpreter, for cases that could crash or hang."""
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        input=stdin,
    )
