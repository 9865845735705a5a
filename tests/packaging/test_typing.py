"""The type stubs: mypy --strict accepts correct use and catches the mistakes
marked in tests/packaging/typing/uses_api_wrongly.py; the stubs match the runtime."""

import re
import subprocess
import sys
from importlib.resources import files
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = Path(__file__).resolve().parent / "typing"
CORRECT = EXAMPLES / "uses_api_correctly.py"
WRONG = EXAMPLES / "uses_api_wrongly.py"
CLI = [ROOT / "python" / "quirvel" / "__main__.py", ROOT / "python" / "quirvel" / "_cli"]

MARK = re.compile(r"  # E: ([a-z-]+)$")
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def mypy(*args, cwd=ROOT, cache=None):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(cache), *args],
        capture_output=True, text=True, cwd=cwd, timeout=600,
    )


def marked_errors(path):
    """(line, code) for every line that ends in `# E: code`."""
    marks = set()
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        mark = MARK.search(line)
        if mark:
            marks.add((number, mark[1]))
    return marks


def test_mypy_strict_accepts_correct_use_and_rejects_mistakes(tmp_path):
    # One run over both examples and the command line's modules; `quirvel`
    # resolves to the stubs in python/quirvel.
    done = mypy(*map(str, CLI), str(CORRECT), str(WRONG), cache=tmp_path / "cache")
    found = {}
    for line in done.stdout.splitlines():
        match = ERROR.match(line)
        if match:
            found.setdefault(Path(match["file"]).name, set()).add((int(match["line"]), match["code"]))
        else:
            assert ": note: " in line, line
    assert found.pop(WRONG.name, set()) == marked_errors(WRONG)
    assert found == {}, done.stdout
    assert done.returncode == 1
    assert len(marked_errors(WRONG)) >= 10


def test_installed_stubs_match_the_runtime(tmp_path):
    """stubtest compares the stub signatures (names, kinds, defaults) with the
    native functions' text signatures, and the stub's names with the module's."""
    package = files("quirvel")
    assert package.joinpath("__init__.pyi").is_file() and package.joinpath("py.typed").is_file()
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quirvel"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
