"""An editable install (`pip install -e .`) imports and fits like an installed wheel."""
import shutil
import subprocess
import sys
import textwrap

from conftest import ROOT
from test_wheel import plain_env

# What a build reads from the tree.
BUILD_INPUTS = ["CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "src", "python"]


def test_editable_install_finds_its_native_part(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in BUILD_INPUTS:
        source = ROOT / name
        if source.is_dir():
            shutil.copytree(source, tree / name, ignore=shutil.ignore_patterns("__pycache__", "*.so"))
        else:
            shutil.copy2(source, tree / name)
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
