"""An editable install (`pip install -e .`) imports and fits like an installed wheel."""
import shutil
import subprocess
import sys
import textwrap

from conftest import ROOT, plain_env

# Build products, environments and caches of the checkout; everything else is copied, so the
# build sees what a fresh clone holds.
NOT_SOURCE = shutil.ignore_patterns(
    ".git", "build", "dist", ".venv*", "__pycache__", ".pytest_cache", ".hypothesis", "*.so", "*.egg-info"
)


def test_editable_install_finds_its_native_part(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(ROOT, tree, ignore=NOT_SOURCE)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300, env=plain_env())
    python = venv / "bin" / "python"
    installed = subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--no-deps", "-e", str(tree)],
        capture_output=True,
        text=True,
        timeout=1800,
        env=plain_env(),
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr

    code = textwrap.dedent(
        """
        from importlib import resources
        import quirvel
        print(quirvel.fit_geometrical([0, 2], [0, 4]))
        print(resources.files("quirvel").joinpath("sample_arc.csv").is_file())
        """
    )
    completed = subprocess.run(
        [str(python), "-I", "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path, env=plain_env()
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines() == ["[1.0, 2.0]", "True"]
