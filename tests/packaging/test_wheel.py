"""The package stands on its own: OpenBLAS travels in quirvel.libs/ under names of ours, with its
licence, and the native module finds it through its RUNPATH, whether installed from the tree or from
the release wheel."""
import functools
import importlib.metadata
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile

import quirvel
from conftest import ROOT, plain_env

BUNDLED = "libscipy_openblas-quirvel.so"
OPENBLAS_LICENCE = "quirvel.libs/LICENSE-scipy-openblas32.txt"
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


def dynamic_tags(data: bytes) -> dict[str, list[str]]:
    tags: dict[str, list[str]] = {}
    dynamic = ELFFile(io.BytesIO(data)).get_section_by_name(".dynamic")
    for tag in dynamic.iter_tags():
        kind = tag.entry.d_tag
        if kind in ("DT_NEEDED", "DT_RUNPATH", "DT_RPATH", "DT_SONAME"):
            value = {"DT_NEEDED": "needed", "DT_RUNPATH": "runpath", "DT_RPATH": "rpath", "DT_SONAME": "soname"}
            tags.setdefault(kind, []).append(getattr(tag, value[kind]))
    return tags


def check_licence(text: str):
    """The terms scipy-openblas32 ships with the library: OpenBLAS's and LAPACK's BSD licences and
    the GCC runtime library exception for the Fortran runtime linked into it."""
    for words in ("Name: OpenBLAS", "Name: LAPACK", "Redistribution and use in source and binary forms",
                  "GCC RUNTIME LIBRARY EXCEPTION"):
        assert words in text, words


def dynamic_symbols(data: bytes, *, defined: bool) -> set[str]:
    symbols = ELFFile(io.BytesIO(data)).get_section_by_name(".dynsym").iter_symbols()
    return {s.name for s in symbols if s.name and (s["st_shndx"] != "SHN_UNDEF") == defined}


def bundled_prefix(library: bytes) -> str:
    """The prefix the build gave every symbol the bundled OpenBLAS defines."""
    defined = dynamic_symbols(library, defined=True)
    assert len(defined) > 5000
    # Renaming only the "scipy_" names would leave some 66 helpers under their own names.
    prefix = os.path.commonprefix(list(defined))
    assert prefix and not prefix.startswith("scipy_"), prefix
    return prefix


def check_layout(module: bytes, libraries: dict[str, bytes]):
    """The module and the files of quirvel.libs/, by name and by symbol."""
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

    prefix = bundled_prefix(libraries[BUNDLED])
    wanted = dynamic_symbols(module, defined=False)
    assert {prefix + "scipy_dgesvd_", prefix + "scipy_openblas_set_num_threads"} <= wanted
    assert not [name for name in wanted if "scipy_" in name and not name.startswith(prefix)]


@pytest.fixture(scope="module")
def release(tmp_path_factory) -> tuple[Path, Path]:
    """tools/release for the running interpreter: the sdist, and the tagged wheel built from it in an
    environment of the build's own. tools/test makes them before the run, installs that very wheel
    for the suite and names their folder in QUIRVEL_RELEASE; without it, the run makes its own."""
    made = os.environ.get("QUIRVEL_RELEASE")
    if made:
        out = Path(made)
    else:
        out = tmp_path_factory.mktemp("release")
        completed = subprocess.run(
            [str(ROOT / "tools" / "release"), str(out)],
            capture_output=True,
            text=True,
            timeout=1800,
            env=dict(plain_env(), QUIRVEL_PYTHON=sys.executable),
        )
        assert completed.returncode == 0, completed.stdout[-5000:] + completed.stderr[-5000:]
    [sdist] = out.glob("quirvel-*.tar.gz")
    [built] = out.glob("quirvel-*.whl")
    return sdist, built


@pytest.fixture(scope="module")
def wheel(release) -> Path:
    return release[1]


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


def test_installed_package_carries_its_openblas_and_its_licence():
    package = Path(quirvel.__file__).parent
    libs = package.parent / "quirvel.libs"
    [licence] = [f for f in importlib.metadata.files("quirvel") if f.as_posix().endswith(OPENBLAS_LICENCE)]
    check_licence(licence.read_text())
    check_layout(Path(quirvel.__file__).read_bytes(), {p.name: p.read_bytes() for p in libs.iterdir()})


GLOBAL_SCOPE_CHILD = textwrap.dedent(
    """
    import ctypes, json, math, os, sys

    def load(name, flags):
        default = sys.getdlopenflags()
        sys.setdlopenflags(flags)
        try:
            __import__(name)
        finally:
            sys.setdlopenflags(default)

    def blas(folder):
        path = next(line.split()[-1] for line in open("/proc/self/maps")
                    if f"/{folder}/" in line and "openblas" in line)
        return ctypes.CDLL(path)

    def set_theirs():
        # dlsym through the library's own handle reaches SciPy's copy whatever the global scope holds.
        blas("scipy.libs").scipy_openblas_set_num_threads(3)

    order, flags = sys.argv[1].split(","), {"local": os.RTLD_NOW, "global": os.RTLD_NOW | os.RTLD_GLOBAL}
    for name, scope in zip(order, sys.argv[2].split(",")):
        load(name, flags[scope])
        if name == "scipy.linalg":
            set_theirs()

    import numpy, quirvel, scipy.linalg
    t = [0.1 + 1.2 * i / 9 for i in range(10)]
    sets = [([3 + math.cos(a) for a in t], [-1 + math.sin(a) for a in t]),
            ([1 + 3 * math.cos(a) + 0.01 * (a % 3) for a in range(30)], [2 + 3 * math.sin(a) for a in range(30)])]
    fits = [c.hex() for xs, ys in sets for c in quirvel.taubin_svd(xs, ys)]
    a = numpy.arange(12.0).reshape(4, 3) ** 1.5
    theirs_svd = [v.hex() for v in scipy.linalg.svd(a, lapack_driver="gesvd", compute_uv=False)]
    ours = getattr(blas("quirvel.libs"), sys.argv[3] + "scipy_openblas_get_num_threads")
    print(json.dumps({"fits": fits, "svd": theirs_svd,
                      "threads": [blas("scipy.libs").scipy_openblas_get_num_threads(), ours()]}))
    """
)
BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `([^']+)'")


def run_in_scopes(order: str, scopes: str, log_dir: Path) -> dict:
    """Runs GLOBAL_SCOPE_CHILD, checks from the loader's own account that no symbol of another
    library binds to our OpenBLAS and none of ours binds to another OpenBLAS, and returns what
    the child measured."""
    libs = Path(quirvel.__file__).parent.parent / "quirvel.libs"
    prefix = bundled_prefix((libs / BUNDLED).read_bytes())
    env = dict(os.environ, OPENBLAS_NUM_THREADS="2", LD_DEBUG="bindings", LD_DEBUG_OUTPUT=str(log_dir / "ld"))
    if os.environ.get("QUIRVEL_SANITIZED"):
        # SciPy keeps what it allocates at import for good; memory errors are still caught.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    completed = subprocess.run(
        [sys.executable, "-c", GLOBAL_SCOPE_CHILD, order, scopes, prefix],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    # The loader names a library by the path it took, such as quirvel/../quirvel.libs/...
    real = functools.cache(os.path.realpath)
    bindings = {
        (real(source), real(target), symbol)
        for path in log_dir.glob("ld.*")
        for source, target, symbol in BINDING.findall(path.read_text())
    }
    ours = {real(str(p)) for p in [*libs.iterdir(), quirvel.__file__]}
    assert any(s in ours and t in ours and name.startswith(prefix) for s, t, name in bindings)
    assert not sorted(b for b in bindings if b[1] in ours and b[0] not in ours)[:5]
    assert not sorted(b for b in bindings if b[0] in ours and b[1] not in ours and "openblas" in b[1])[:5]
    return json.loads(completed.stdout)


@pytest.fixture(scope="module")
def alone(tmp_path_factory) -> dict:
    """Both libraries loaded the ordinary way, each into a scope of its own."""
    outcome = run_in_scopes("quirvel,scipy.linalg", "local,local", tmp_path_factory.mktemp("alone"))
    assert outcome["threads"] == [3, 1]
    return outcome


@pytest.mark.parametrize(
    "order, scopes",
    [
        ("scipy.linalg,quirvel", "global,local"),
        ("quirvel,scipy.linalg", "global,local"),
        ("quirvel,scipy.linalg", "global,global"),
    ],
)
def test_either_openblas_in_the_global_scope_leaves_the_other_alone(order, scopes, alone, tmp_path):
    """Embedding hosts load extension modules with RTLD_GLOBAL: SciPy's OpenBLAS and ours come from
    one build, and without names of its own one copy's calls, the internal ones included, reach the
    other, and our one-thread setting lands on SciPy's copy. Thread counts and results stay as
    they are with each library in its own scope."""
    assert run_in_scopes(order, scopes, tmp_path) == alone


def test_release_is_an_sdist_and_a_manylinux_wheel(release):
    sdist, wheel = release
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    assert {"pyproject.toml", "CMakeLists.txt", "src/lapack.hpp", "python/quirvel/__init__.py"} <= names
    assert not [n for n in names if n.startswith((".venv", "build/", "dist/")) or n.endswith(".so")]
    # The bundled OpenBLAS needs glibc 2.27; auditwheel names the policy.
    cp = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    assert re.fullmatch(rf"quirvel-[^-]+-{cp}-{cp}-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name


def test_wheel_carries_its_openblas_and_its_licence(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        [licence] = [n for n in names if n.endswith(".dist-info/licenses/" + OPENBLAS_LICENCE)]
        check_licence(archive.read(licence).decode())
        [module] = [n for n in names if n.startswith("quirvel/_quirvel.") and n.endswith(".so")]
        libraries = {
            n.removeprefix("quirvel.libs/"): archive.read(n)
            for n in names
            if n.startswith("quirvel.libs/") and not n.endswith("/")
        }
        check_layout(archive.read(module), libraries)


def test_release_wheel_from_the_sdist_fits_in_an_environment_of_its_own(wheel_python, tmp_path):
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
