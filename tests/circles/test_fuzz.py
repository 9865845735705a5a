"""The fuzz target of tools/fuzz.py, for a bounded budget: every entry of
quirvel.circles over shapes, dtypes, layouts, extreme values and keywords at
and beyond their limits, in worker processes that may crash. Under
tools/test-sanitized the workers inherit the sanitizer runtime, so
AddressSanitizer and UndefinedBehaviorSanitizer see every call too.

QUIRVEL_FUZZ_SECONDS sets the budget (default 60) and QUIRVEL_FUZZ_SEED the
seed (default 0: a run replays the same cases as far as its budget goes).
"""

import importlib.util
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def _load_fuzz():
    spec = importlib.util.spec_from_file_location("quirvel_fuzz", ROOT / "tools" / "fuzz.py")
    module = importlib.util.module_from_spec(spec)
    # dataclasses look their module up by name.
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def test_fuzz_finds_nothing(tmp_path):
    fuzz = _load_fuzz()
    seconds = float(os.environ.get("QUIRVEL_FUZZ_SECONDS", "60"))
    seed = int(os.environ.get("QUIRVEL_FUZZ_SEED", "0"))
    # The sanitizers slow every call down; the promise is about the library,
    # not about them.
    slowdown = 3.0 if os.environ.get("QUIRVEL_SANITIZED") else 1.0
    stats, findings = fuzz.run(
        seconds, seed, len(os.sched_getaffinity(0)), tmp_path,
        soft_limit=fuzz.SOFT_LIMIT * slowdown, promise=fuzz.PROMISE * slowdown,
        shrink_seconds=30.0, log=lambda text: None,
    )
    report = fuzz.summary(stats, findings, stats.elapsed)
    assert stats.calls > 0, report
    assert not stats.harness_errors, report
    if findings:
        reproducers = "\n\n".join(_shortened(f.path.read_text()) for f in findings)
        raise AssertionError(f"{report}\n\nReproducers (also in {tmp_path}):\n\n{reproducers}")


def _shortened(text: str, limit: int = 4000) -> str:
    """A reproducer as it goes into the message: long hex arrays cut short
    (the file keeps them whole)."""
    lines = [line if len(line) <= 400 else line[:400] + " ...[cut]" for line in text.splitlines()]
    body = "\n".join(line for line in lines if line and not line.startswith(("import ", "from ", "def ", "    ")))
    return body if len(body) <= limit else body[:limit] + "\n...[cut]"
