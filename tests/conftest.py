import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PACKAGING = Path(__file__).resolve().parent / "packaging"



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


class Probes:
    """The programs of tests/cpp, built by CMake against the cores' own libraries
    (tests/cpp/CMakeLists.txt): configured once a test run, each built when a
    test first asks for it. Under tools/test-sanitized a probe is checked like
    the module unless `sanitized` is False; the compiler itself never is."""

    def __init__(self, root: Path):
        self.root = root
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.configured: set[Path] = set()

    def cmake(self, *args: str) -> None:
        cmake = shutil.which("cmake")
        assert cmake, "CMake is needed to build the test probes"
        done = subprocess.run([cmake, *args], capture_output=True, text=True, timeout=600, env=self.env)
        assert done.returncode == 0, done.stdout + done.stderr

    def __call__(self, name: str, sanitized: bool = True) -> Path:
        sanitize = sanitized and bool(os.environ.get("QUIRVEL_SANITIZED"))
        build = self.root / ("sanitized" if sanitize else "plain")
        if build not in self.configured:
            self.cmake("-S", str(ROOT / "tests" / "cpp"), "-B", str(build),
                       f"-DQUIRVEL_SANITIZE={'ON' if sanitize else 'OFF'}")
            self.configured.add(build)
        self.cmake("--build", str(build), "--target", name, "--parallel", "2")
        return build / name


@pytest.fixture(scope="session")
def probes(tmp_path_factory) -> Probes:
    return Probes(tmp_path_factory.mktemp("probes"))


@pytest.fixture(scope="session")
def core_probe(probes) -> CoreProbe:
    return CoreProbe(probes("core_probe"))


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
