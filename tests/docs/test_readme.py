"""The README's first example and the command-line guide's sample run print what the text shows."""
import re
import subprocess
import sys

from conftest import ROOT, run_python

README = (ROOT / "README.md").read_text(encoding="utf-8")
CLI_GUIDE = (ROOT / "docs" / "guide" / "cli.md").read_text(encoding="utf-8")


def fenced_blocks(language: str, text: str = README) -> list[str]:
    return re.findall(rf"```{language}\n(.*?)```", text, flags=re.S)


def test_quick_start_prints_what_the_readme_shows():
    code = fenced_blocks("python")[0]
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout in fenced_blocks("text")


def test_command_line_example_matches():
    example = next(block for block in fenced_blocks("text", CLI_GUIDE) if block.startswith("$ python -m quirvel\n"))
    expected = example.split("\n", 1)[1]
    # With nothing on standard input the command fits its bundled sample.
    result = subprocess.run([sys.executable, "-m", "quirvel"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected
