"""An editable install (`pip install -e .`) imports and fits like an installed wheel.

The install builds the package, so it starts in a process of its own as soon as the suite knows
its tests (tests/conftest.py, with editable_install.py); this test waits for it."""
from conftest import EDITABLE, start_editable


def test_editable_install_finds_its_native_part(request):
    started, _ = request.config.stash.get(EDITABLE, None) or start_editable()
    status, output = started.wait()
    assert status == 0, output
    assert output.splitlines() == ["[1.0, 2.0]", "True"]
