"""The command line's entry: the options, the checks of how they combine, and
the hand-over to the mode they choose.

Each mode is one module with its options and its `run` (one circle in the
plane when no mode's option is given), registered in `MODES`."""

from __future__ import annotations

import argparse
import contextlib
import importlib.metadata
import io
import math
import os
import secrets
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from . import batch, find, plane, space
from .common import EXIT_BAD_INPUT, RUNAWAY_TEXT, InputError, warn
from .methods import ALL, ESTIMATORS, Method, RobustOptions, choose_methods, circles_methods, method_help
from .plot import PLOT_HINT, plot_format
from .reading import Columns, Points, Stdin, load, read_points, separator


@dataclass(frozen=True)
class Mode:
    """A way of fitting that its own option chooses instead of one circle in the plane."""

    option: str  # as written on the command line, in messages
    chosen: Callable[[argparse.Namespace], bool]
    add_arguments: Callable[[argparse.ArgumentParser], None]  # its options, as a group of the help
    run: Callable[[argparse.Namespace, Points, list[Method], RobustOptions | None], int]  # the exit status
    methods: str  # --method's default: "all" (quirvel.circles' methods) or a name
    one_method: bool = False  # whether it fits with one method only


# In the order of the help; the first chosen runs.
MODES = (
    Mode("--by", lambda args: args.by is not None, batch.add_arguments, batch.run, "geometric", one_method=True),
    Mode("--3d", lambda args: bool(args.three_d), space.add_arguments, space.run, ALL),
    Mode("--find", lambda args: bool(args.find), find.add_arguments, find.run, "geometric", one_method=True),
)


def version() -> str:
    try:
        return importlib.metadata.version("quirvel")
    except importlib.metadata.PackageNotFoundError:
        return "unknown (not installed)"


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quirvel",
        description="Fit a circle to 2-D points (or 3-D points, or one circle per label) and show each "
        "method's center, radius with its standard error, RMS residual and the arc the points cover. "
        "Columns: x and y are the columns headed x and y, in any case and with or without a unit (x, X, "
        "x_mm, X [mm], x (px)), or in a file without a header its only two columns (three with --3d); "
        "any other file needs --x and --y, and the columns used are shown (in --json under \"columns\"). "
        "Separators: ',', ';' (with decimal commas), tab or blanks, found from the first line; --sep "
        "chooses one. Missing values: an empty field, NA, N/A, NaN, nan or null is NaN; a row with one "
        "stops the fit naming its line, or with --by gives its group the status NONFINITE, unless "
        "--omit-nan leaves such rows out; with --by a row without a label is left out and counted.",
        epilog="radius: the method's own; for taubin_svd, fit_geometrical, lbfgs and nelder_mead, which "
        "give a center only, the mean distance of the points from it. stderr: the standard error of the "
        "radius (the methods of quirvel.circles). rms: root mean square of (distance - radius), over "
        "the inliers of a robust fit. arc: the angle the points cover about the center. A method gives "
        "no circle when its center or radius is not finite or "
        f"its radius is above {RUNAWAY_TEXT} times the RMS distance of the points from their "
        "centroid; fewer than three points, coincident points and points on one line define none. "
        "Exit status: 0 at least one method gave a circle, 1 none did, 2 bad input or usage "
        "(or a plot that could not be written).",
    )
    p.add_argument(
        "file", nargs="?", metavar="FILE",
        help="points in columns, separated by commas or semicolons (CSV, quoted fields allowed), tabs or "
        "blanks, with an optional header line and '#' comments; '-' reads standard input; a NumPy .npy "
        "array of shape (n, k) or (n, 1, 2) is read too (needs NumPy). Without FILE: standard input when "
        "it is a pipe or a file, else a noisy arc that ships with quirvel.",
    )
    p.add_argument("--x", metavar="COL", help="the x column: a number (from 0) or a header name "
                   "(default: the column headed x, or in a file without a header the first of exactly two)")
    p.add_argument("--y", metavar="COL", help="the y column, likewise (default: the column headed y, "
                   "or the second of exactly two)")
    p.add_argument("--z", metavar="COL", help="with --3d, the z column (default: the column headed z, or "
                   "the third of exactly three)")
    p.add_argument("--sep", metavar="SEP", help="the field separator: ',', ';', tab, whitespace or another "
                   "character (default: found from the first line); with ';' a comma in a number is its "
                   "decimal point")
    p.add_argument("--omit-nan", action="store_true", help="leave out the rows with a missing coordinate "
                   "(empty, NA, N/A, NaN, null) and count them on standard error")
    p.add_argument("--method", metavar="NAME[,NAME...]", help=method_help())
    p.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    robust = p.add_argument_group(
        "robust fits", "a consensus of circles through three sampled points, refitted on its inliers "
        "by each --method (default geometric); for points with gross outliers")
    robust.add_argument("--robust", action="store_true", help="fit robustly, and print the inlier count "
                        "and the seed (which --seed takes to replay the run)")
    robust.add_argument("--estimator", choices=ESTIMATORS, help="how a sampled circle is scored (default msac)")
    robust.add_argument("--threshold", type=float, metavar="DIST", help="the largest distance of an inlier "
                        "from the circle (default: found from the data; about 3 times the noise is good)")
    robust.add_argument("--seed", type=int, metavar="N", help="the sampler's key, from 0 to 2**64 - 1 "
                        "(default: drawn from the operating system)")
    for mode in MODES:
        mode.add_arguments(p)
    p.add_argument(
        "--plot", metavar="OUT",
        help="draw the points and the fitted circles into OUT.png, OUT.svg or OUT.pdf, outliers of a "
        f"robust fit ringed (needs Matplotlib: {PLOT_HINT})",
    )
    p.add_argument("--version", action="version", version=f"quirvel {version()}")
    return p


def hold_standard_descriptors() -> None:
    """Opens /dev/null on a closed descriptor 0, 1 or 2. Otherwise the next file
    opened would get its number, and the native module, which reports on
    descriptor 2 whatever it holds, could write into it."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd


def main(argv: Sequence[str] | None = None) -> int:
    stdin = Stdin.probe()
    hold_standard_descriptors()
    for stream in (sys.stdout, sys.stderr):
        # A file name or a message that the terminal's encoding cannot show is
        # escaped, not a UnicodeEncodeError.
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="backslashreplace")
    try:
        return run(parser().parse_args(argv), stdin)
    except InputError as e:
        warn(str(e))
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of standard output has gone: nothing more to say to it.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BAD_INPUT


SEED_LIMIT = 2**64


def check_options(args: argparse.Namespace) -> RobustOptions | None:
    """The options that only make sense together; the robust options checked."""
    if args.z is not None and not args.three_d:
        raise InputError("--z needs --3d")
    if args.three_d and (args.robust or args.by is not None):
        raise InputError(f"--3d does not combine with {'--robust' if args.robust else '--by'}")
    if args.out is not None and args.by is None:
        raise InputError("--out needs --by")
    given = [f"--{name}" for name in ("estimator", "threshold", "seed") if getattr(args, name) is not None]
    if args.find and (args.robust or args.by is not None or args.three_d or args.estimator is not None):
        raise InputError("--find does not combine with --robust, --estimator, --by or --3d")
    if not args.robust and not args.find:
        if given:
            raise InputError(f"{given[0]} needs --robust")
        return None
    if args.threshold is not None and not (math.isfinite(args.threshold) and args.threshold > 0):
        raise InputError(f"--threshold: expected a positive finite distance, got {args.threshold:g}")
    if args.seed is not None and not 0 <= args.seed < SEED_LIMIT:
        raise InputError(f"--seed: expected an integer from 0 to 2**64 - 1, got {args.seed}")
    if args.find:
        return None  # find draws and reports its own seed when none is given
    seed = secrets.randbits(64) if args.seed is None else args.seed
    return RobustOptions(args.estimator or ESTIMATORS[0], args.threshold, seed)


def chosen_mode(args: argparse.Namespace) -> Mode | None:
    return next((mode for mode in MODES if mode.chosen(args)), None)


def mode_methods(args: argparse.Namespace, robust: RobustOptions | None) -> list[Method]:
    """--method read for the mode: every method by default; geometric alone with
    --robust and --by; only quirvel.circles' methods with --robust or any mode."""
    chosen = chosen_mode(args)
    modes = [name for name, on in (("--robust", robust is not None),
                                   *((mode.option, mode is chosen) for mode in MODES)) if on]
    mode = modes[0] if modes else None
    if mode is None:
        return choose_methods(ALL if args.method is None else args.method)
    default = "geometric" if chosen is None else chosen.methods
    methods = choose_methods(default if args.method is None else args.method)
    own = circles_methods()
    if args.method in (None, ALL):
        methods = [m for m in methods if m.circles]
    for m in methods:
        if not m.circles:
            raise InputError(f"{mode} fits with the methods of quirvel.circles: {', '.join(own)}; "
                             f"{m.name} is not one")
    if chosen is not None and chosen.one_method and len(methods) > 1:
        raise InputError(f"{chosen.option} fits with one method; choose one of {', '.join(own)}")
    return methods


def run(args: argparse.Namespace, stdin: Stdin) -> int:
    robust = check_options(args)
    methods = mode_methods(args, robust)
    if args.plot is not None:
        plot_format(args.plot)
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError(f"--plot needs Matplotlib; install it with: {PLOT_HINT}") from None
    sep = None if args.sep is None else separator(args.sep)
    name, data = load(args.file, stdin)
    points = read_points(name, data, Columns(args.x, args.y, args.z, args.by, args.three_d, sep, args.omit_nan))
    announce_columns(points)

    mode = chosen_mode(args)
    status = (plane.run if mode is None else mode.run)(args, points, methods, robust)
    if sys.stdout is not None:
        sys.stdout.flush()  # a closed pipe is reported here, not at exit
    return status


def announce_columns(points: Points) -> None:
    """Says on standard error which columns were read, when a person is watching it."""
    try:
        watched = sys.stderr is not None and sys.stderr.isatty()
    except (OSError, ValueError):
        watched = False
    if watched and points.used:
        warn(f"{points.name}: columns " + ", ".join(
            f"{role} = {column!r}" if isinstance(column, str) else f"{role} = {column} (from 0)"
            for role, column in points.used.items()))
