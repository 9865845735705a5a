"""The package stands on its own: OpenBLAS travels in quirvel.libs/ under a name of ours, and the
native module finds it through its RUNPATH, whether installed from the tree or from a wheel."""
import io
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile

import quirvel
from conftest import ROOT

BUNDLED = "libscipy_openblas-quirvel.so"
RUNPATH = "$ORIGIN/../quirvel.libs"
# What every Linux system provides; anything else a bundled file needs must be bundled too.
SYSTEM_LIBRARIES = {
    "libc.so.6",
    "libm.so.6",
    "libpthread.so.0",
    "libdl.so.2",
    "librt.so.1",
    "ld-linux-x86-64.so.2",
    "libgcc_s.so.1",
    "libstdc++.so.6",
}


def plain_env():
    """The environment without anything that could lead the loader or Python to another copy."""
    hidden = {"LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME"}
    return {k: v for k, v in os.environ.items() if k not in hidden}


def dynamic_tags(data: bytes) -> dict[str, list[str]]:
    tags: dict[str, list[str]] = {}
    dynamic = ELFFile(io.BytesIO(data)).get_section_by_name(".dynamic")
    for tag in dynamic.iter_tags():
        kind = tag.entry.d_tag
        if kind in ("DT_NEEDED", "DT_RUNPATH", "DT_RPATH", "DT_SONAME"):
            value = {"DT_NEEDED": "needed", "DT_RUNPATH": "runpath", "DT_RPATH": "rpath", "DT_SONAME": "soname"}
            tags.setdefault(kind, []).append(getattr(tag, value[kind]))
    return tags


def check_layout(module: bytes, libraries: dict[str, bytes]):
    """The module and the files of quirvel.libs/, by name."""
    module_tags = dynamic_tags(module)
    assert module_tags.get("DT_RUNPATH") == [RUNPATH]
    assert "DT_RPATH" not in module_tags
    assert BUNDLED in module_tags["DT_NEEDED"]
    assert not [name for name in module_tags["DT_NEEDED"] if "openblas" in name and name != BUNDLED]

    assert BUNDLED in libraries
    assert not [name for name in libraries if name == "libscipy_openblas.so"]
    for name, data in libraries.items():
        tags = dynamic_tags(data)
        assert tags.get("DT_SONAME") == [name]
        missing = set(tags.get("DT_NEEDED", [])) - SYSTEM_LIBRARIES - set(libraries)
        assert not missing, (name, missing)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    """One full build of the wheel per run, with the build requirements pip fetches for it."""
    out = tmp_path_factory.mktemp("wheel")
    completed = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(ROOT), "--no-deps", "-w", str(out)],
        capture_output=True,
        text=True,
        timeout=1800,
        env=plain_env(),
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    [built] = out.glob("quirvel-*.whl")
    return built


@pytest.fixture(scope="module")
def wheel_python(wheel, tmp_path_factory) -> Path:
    """The interpreter of a fresh virtual environment holding nothing but the wheel."""
    venv = tmp_path_factory.mktemp("venv") / "quirvel-only"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300, env=plain_env())
    python = venv / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", str(wheel)],
        check=True,
        timeout=300,
        env=plain_env(),
    )
    return python


def test_installed_package_carries_its_openblas():
    package = Path(quirvel.__file__).parent
    libs = package.parent / "quirvel.libs"
    check_layout(Path(quirvel.__file__).read_bytes(), {p.name: p.read_bytes() for p in libs.iterdir()})


def test_wheel_carries_its_openblas(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        [module] = [n for n in names if n.startswith("quirvel/_quirvel.") and n.endswith(".so")]
        libraries = {
            n.removeprefix("quirvel.libs/"): archive.read(n)
            for n in names
            if n.startswith("quirvel.libs/") and not n.endswith("/")
        }
        check_layout(archive.read(module), libraries)


def test_wheel_fits_in_an_environment_of_its_own(wheel_python, tmp_path):
    code = textwrap.dedent(
        """
        import importlib.util, math, sys
        import quirvel
        assert importlib.util.find_spec("scipy_openblas32") is None
        t = [0.1 + 1.2 * i / 9 for i in range(10)]
        print(quirvel.taubin_svd([3 + math.cos(a) for a in t], [-1 + math.sin(a) for a in t]))
        print(quirvel.__file__.startswith(sys.prefix))
        print([line.split()[-1] for line in open("/proc/self/maps") if "openblas" in line][0])
        """
    )
    # Isolated mode and a working directory away from the source tree: only the venv counts.
    completed = subprocess.run(
        [str(wheel_python), "-I", "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        env=plain_env(),
    )
    assert completed.returncode == 0, completed.stderr
    center, inside, blas = completed.stdout.splitlines()
    cx, cy = eval(center)
    assert abs(cx - 3.0) < 1e-12 and abs(cy + 1.0) < 1e-12
    assert inside == "True"
    assert blas.startswith(str(wheel_python.parent.parent) + "/")
    assert blas.endswith("/site-packages/quirvel.libs/" + BUNDLED)
