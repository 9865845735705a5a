"""What every part of the command line shares: its exit statuses, its one
kind of error, and how it says a line on standard error."""

from __future__ import annotations

import contextlib
import os
import sys

EXIT_OK, EXIT_NO_CIRCLE, EXIT_BAD_INPUT = 0, 1, 2


def exit_status(any_circle: bool, plot_asked: str | None, plot: str | None) -> int:
    """0 when a circle was found, else 1; 2 when a plot was asked for and could not be written."""
    if plot_asked is not None and plot is None:
        return EXIT_BAD_INPUT
    return EXIT_OK if any_circle else EXIT_NO_CIRCLE


# A fitted radius above this many times the RMS distance of the points from
# their centroid is taken as a fit that ran away, not as a circle: the core's
# quirvel.circles._core.NO_FINITE_MINIMUM_RADIUS, restated because the
# contract functions' rows run without NumPy, which quirvel.circles imports
# (a test holds the two equal).
RUNAWAY_RADIUS_EXPONENT = 8
RUNAWAY_RADIUS = 10.0**RUNAWAY_RADIUS_EXPONENT
RUNAWAY_TEXT = f"1e{RUNAWAY_RADIUS_EXPONENT}"


class InputError(Exception):
    """Bad input or usage, reported in one line: exit status 2."""


def warn(message: str) -> None:
    """One line on standard error, if there is one: with it closed, print()
    would write to standard output instead."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            print(f"quirvel: {message}", file=sys.stderr, flush=True)


def shown(name: str) -> str:
    """A file name as text that any terminal encoding can carry: bytes that are
    not UTF-8 are written as escapes instead of lone surrogates."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")
