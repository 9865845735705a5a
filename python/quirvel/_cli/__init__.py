"""The command line: fit circles to the points of a file and show how well each method fits.

`main` parses the options and hands the points to a mode: one circle in the
plane (`plane`), one per label (`batch`), or one in space (`space`). Reading
(`reading`), the methods (`methods`), the output shared by the modes
(`report`) and the figures (`plot`) each have their own module.
"""

from .main import main

__all__ = ["main"]
