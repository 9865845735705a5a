"""The examples in the docstrings of quirvel.circles run and print what they show."""
import doctest
import os

import pytest

from quirvel import circles


@pytest.mark.parametrize("name", circles.__all__)
def test_docstring_examples(name):
    if name in ("fit_frame", "frame_meta"):
        if os.environ.get("QUIRVEL_SANITIZED") == "1":
            pytest.skip("pandas is not run under the sanitizers")
        pytest.importorskip("pandas")
    obj = getattr(circles, name)
    test = doctest.DocTestParser().get_doctest(obj.__doc__ or "", {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.failures == 0
