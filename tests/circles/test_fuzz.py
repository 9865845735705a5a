"""The fuzz target of tools/fuzz.py, for a bounded budget: every entry of
quirvel.circles over shapes, dtypes, layouts, extreme values and keywords at
and beyond their limits, in worker processes that may crash. Under
tools/test-sanitized the workers inherit the sanitizer runtime, so
AddressSanitizer and UndefinedBehaviorSanitizer see every call too.

The run starts in a process of its own as soon as the suite knows its tests
(tests/conftest.py, which also sets its budget); this test waits for it.
"""

from conftest import FUZZ, start_fuzz


def test_fuzz_finds_nothing(request):
    started, out = request.config.stash.get(FUZZ, None) or start_fuzz()
    status, report = started.wait()
    if status == 1:
        reproducers = "\n\n".join(_shortened(path.read_text()) for path in sorted(out.glob("*.py")))
        raise AssertionError(f"{report}\n\nReproducers (also in {out}):\n\n{reproducers}")
    # 2: the harness failed, or made no call.
    assert status == 0, report


def _shortened(text: str, limit: int = 4000) -> str:
    """A reproducer as it goes into the message: long hex arrays cut short
    (the file keeps them whole)."""
    lines = [line if len(line) <= 400 else line[:400] + " ...[cut]" for line in text.splitlines()]
    body = "\n".join(line for line in lines if line and not line.startswith(("import ", "from ", "def ", "    ")))
    return body if len(body) <= limit else body[:limit] + "\n...[cut]"
