"""An editable install (`pip install -e`) of a copy of the source tree, into a venv of its own,
then a fit and a package file read through it; prints what each step printed. The editable
install test runs this in the background (tests/conftest.py) and checks its output.

    python tests/packaging/editable_install.py SCRATCH_FOLDER
"""
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
# Build products, environments and caches of the checkout; everything else is copied, so the
# build sees what a fresh clone holds.
NOT_SOURCE = shutil.ignore_patterns(
    ".git", "build", "dist", ".venv*", "__pycache__", ".pytest_cache", ".hypothesis", "*.so", "*.egg-info"
)
CHECK = textwrap.dedent(
    """
    from importlib import resources
    import quirvel
    print(quirvel.fit_geometrical([0, 2], [0, 4]))
    print(resources.files("quirvel").joinpath("sample_arc.csv").is_file())
    """
)


def main(scratch: Path) -> int:
    tree = scratch / "tree"
    shutil.copytree(ROOT, tree, ignore=NOT_SOURCE)
    venv = scratch / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    installed = subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-deps", "-e", str(tree)],
                               capture_output=True, text=True, timeout=1800)
    if installed.returncode != 0:
        print(installed.stdout + installed.stderr)
        return 1
    completed = subprocess.run([str(python), "-I", "-c", CHECK], capture_output=True, text=True,
                               timeout=120, cwd=scratch)
    print(completed.stdout if completed.returncode == 0 else completed.stdout + completed.stderr, end="")
    return completed.returncode


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
