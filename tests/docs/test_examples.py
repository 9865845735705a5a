"""Every example of the README and of the documentation runs on its own and
prints what the text next to it says it prints.

An example is a ```python block that imports something. When the next block
after it is a ```text block (with at most a short line such as "prints"
between them), that block is its expected output, compared exactly."""
import contextlib
import io
import os
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def examples(page: Path) -> list[tuple[str, str, str | None]]:
    """(name, code, expected output or None) for each example of a page."""
    text = page.read_text(encoding="utf-8")
    blocks = list(FENCE.finditer(text))
    found = []
    for i, block in enumerate(blocks):
        if block.group(1) != "python" or not re.search(r"^\s*(import|from)\s", block.group(2), re.M):
            continue
        expected = None
        if i + 1 < len(blocks) and blocks[i + 1].group(1) == "text":
            between = text[block.end():blocks[i + 1].start()].strip()
            if len(between) <= 20:
                expected = blocks[i + 1].group(2)
        line = text.count("\n", 0, block.start()) + 1
        found.append((f"{page.relative_to(ROOT)}:{line}", block.group(2), expected))
    return found


ALL = [case for page in PAGES for case in examples(page)]


def test_the_pages_hold_examples():
    # The collection itself must not go quiet: a changed fence would skip them all.
    assert len(ALL) >= 6


@pytest.mark.parametrize("name,code,expected", ALL, ids=[case[0] for case in ALL])
def test_example_runs_and_prints_what_the_text_says(name, code, expected, tmp_path, monkeypatch):
    if "pandas" in code and os.environ.get("QUIRVEL_SANITIZED") == "1":
        pytest.skip("pandas is not run under the sanitizers")
    if "LocalCluster" in code:
        pytest.skip("run, and its circles checked, by the batch tests' Dask recipe test")
    pytest.importorskip("matplotlib") if "matplotlib" in code else None
    monkeypatch.chdir(tmp_path)
    if 'if __name__ == "__main__":' in code:
        # Starts worker processes that import the main module: a script of its own.
        import subprocess

        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                              cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        output = done.stdout
    else:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, name, "exec"), {"__name__": "__example__"})
        output = out.getvalue()
    if expected is not None:
        assert output == expected
