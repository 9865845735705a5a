"""Many circles: --by fits one circle per label with quirvel.circles.fit_many,
in pieces behind a progress bar when a person watches standard error."""

from __future__ import annotations

import argparse
import contextlib
import csv
import itertools
import json
import sys
from collections.abc import Iterator
from typing import Any

from .common import InputError, exit_status, shown
from .methods import Method, RobustOptions, xy_array
from .plot import draw, make_group_figure
from .reading import Points
from .report import Batch, as_text, count, number, print_rows, symbols


# A batch is fitted in pieces of about this many points when standard error is
# a terminal, so that a progress bar can show how far it has come.
PROGRESS_POINTS = 200_000
PROGRESS_WIDTH = 30


class Progress:
    """A bar on standard error, drawn only when it is a terminal."""

    def __init__(self, total: int) -> None:
        stream = sys.stderr
        try:
            self.stream = stream if stream is not None and stream.isatty() else None
        except (OSError, ValueError):
            self.stream = None
        self.total = total

    def show(self, done: int) -> None:
        if self.stream is None:
            return
        filled = PROGRESS_WIDTH * done // max(self.total, 1)
        end = "\n" if done >= self.total else ""
        with contextlib.suppress(OSError, ValueError):
            self.stream.write(f"\rquirvel: [{'#' * filled}{'.' * (PROGRESS_WIDTH - filled)}] "
                              f"{done}/{self.total} circles{end}")
            self.stream.flush()


def fit_batch(points: Points, method: str, robust: RobustOptions | None) -> Batch:
    import numpy as np

    from quirvel import circles

    assert points.labels is not None
    first_seen: dict[str, int] = {}
    codes = np.fromiter((first_seen.setdefault(t, len(first_seen)) for t in points.labels), np.int64,
                        len(points.labels))
    order = np.argsort(codes, kind="stable")
    xy = xy_array(points.xs, points.ys)[order]
    rows = np.bincount(codes, minlength=len(first_seen))
    offsets = np.concatenate(([0], np.cumsum(rows)))
    options: dict[str, Any] = {"method": method, "nan_policy": "propagate"}
    if robust is not None:
        options.update(robust=robust.estimator, threshold=robust.threshold, seed=robust.seed)
    # Pieces of whole groups; a robust batch samples group i with (seed, i),
    # so it runs in one piece to give the bits it gives anywhere else.
    k = len(rows)
    progress = Progress(k)
    if progress.stream is None or robust is not None:
        cuts = [0, k]
    else:
        cuts = sorted({0, k, *np.searchsorted(offsets, np.arange(0, xy.shape[0], PROGRESS_POINTS)).tolist()})
        cuts = [c for c in cuts if c <= k]
    pieces = []
    progress.show(0)
    for start, stop in itertools.pairwise(cuts):
        part = offsets[start:stop + 1]
        pieces.append(circles.fit_many(xy[part[0]:part[-1]], part - part[0], **options))
        progress.show(stop)

    def joined(field: str) -> Any:
        return np.concatenate([getattr(piece, field) for piece in pieces])

    names = [status.name for status in circles.Status]
    status = joined("status")
    outliers = None
    if robust is not None:
        outliers = np.empty(xy.shape[0], np.bool_)
        assert pieces[0].inliers is not None
        outliers[order] = ~pieces[0].inliers
        outliers &= status[codes] <= circles.Status.MAX_ITER
    return Batch(
        labels=list(first_seen), rows=rows, center=joined("center"), radius=joined("radius"),
        stderr=joined("stderr"), rms=joined("rms"), sigma=joined("sigma"), n_points=joined("n_points"),
        n_iter=joined("n_iter"), converged=joined("converged"), status=[names[s] for s in status],
        outliers=outliers, seed=pieces[0].seed, method=pieces[0].method,
    )


BATCH_COLUMNS = ["label", "rows", "cx", "cy", "r", "se_cx", "se_cy", "se_r", "rms", "sigma", "n_points",
                 "n_iter", "converged", "status"]


def batch_records(batch: Batch) -> Iterator[dict[str, Any]]:
    """One dict a circle, with BATCH_COLUMNS's keys; NaN stays NaN."""
    columns = zip(batch.labels, batch.rows.tolist(), batch.center.tolist(), batch.radius.tolist(),
                  batch.stderr.tolist(), batch.rms.tolist(), batch.sigma.tolist(), batch.n_points.tolist(),
                  batch.n_iter.tolist(), batch.converged.tolist(), batch.status)
    for label, rows, (cx, cy), r, se, rms, sigma, n_points, n_iter, converged, status in columns:
        yield dict(zip(BATCH_COLUMNS, (label, rows, cx, cy, r, *se, rms, sigma, n_points, n_iter, converged,
                                       status)))


def batch_document(points: Points, column: str, batch: Batch, plot: str | None) -> dict[str, Any]:
    circles = [{key: number(v) if isinstance(v, float) else v for key, v in record.items()}
               for record in batch_records(batch)]
    document: dict[str, Any] = {"file": points.name, "points": len(points.xs), "by": column,
                                "columns": points.used, "method": batch.method, "circles": circles}
    if batch.seed is not None:
        document["seed"] = batch.seed
    if plot is not None:
        document["plot"] = plot
    return document


def print_batch(points: Points, column: str, batch: Batch, plot: str | None) -> None:
    k = len(batch.labels)
    print(f"{count(points)} in {k} group{'s' * (k != 1)} by {column}; method {batch.method}")
    plus_minus, _ = symbols()
    header = ["label", "rows", "center x", "center y", "radius", f"{plus_minus} stderr", "rms", "status"]
    header += ["inliers"] * (batch.seed is not None)
    rows = []
    for record in batch_records(batch):
        se = as_text(record["se_r"], 4)
        row = [record["label"], str(record["rows"]), *(as_text(record[key]) for key in ("cx", "cy", "r")),
               se and f"{plus_minus} {se}", as_text(record["rms"]), record["status"]]
        if batch.seed is not None:
            row.append(str(record["n_points"]) if record["status"] in ("OK", "MAX_ITER") else "")
        rows.append(row)
    print_rows(header, rows, {})
    if batch.seed is not None:
        print(f"seed: {batch.seed}")
    if plot is not None:
        print(f"plot: {plot}")


def write_batch(path: str, as_json: bool, document: dict[str, Any]) -> None:
    try:
        with open(path, "w", encoding="utf-8", newline="") as f:
            if as_json:
                json.dump(document, f, indent=2, allow_nan=False)
                f.write("\n")
            else:
                writer = csv.DictWriter(f, BATCH_COLUMNS, lineterminator="\n")
                writer.writeheader()
                writer.writerows({k: "" if v is None else v for k, v in c.items()} for c in document["circles"])
    except OSError as e:
        raise InputError(f"--out {shown(path)}: cannot write: {e.strerror or e}") from None


def add_arguments(p: argparse.ArgumentParser) -> None:
    many = p.add_argument_group("many circles", "one circle per label, by one method of quirvel.circles "
                                "(default geometric); a group that gives no circle is listed with its status")
    many.add_argument("--by", metavar="COLUMN", help="the column of labels (a header name or a number from 0); "
                      "NaN and infinity in a group give it the status NONFINITE")
    many.add_argument("--out", metavar="FILE", help="write one row per circle to FILE as CSV (JSON with --json "
                      "or a name ending in .json) and print a summary")


def run(args: argparse.Namespace, points: Points, methods: list[Method], robust: RobustOptions | None) -> int:
    batch = fit_batch(points, methods[0].name, robust)
    plot = None if args.plot is None else draw(args.plot, lambda: make_group_figure(points, batch))
    by = points.column("by", args.by)
    document = batch_document(points, by, batch, plot)
    if args.out is not None:
        write_batch(args.out, args.json or args.out.lower().endswith(".json"), document)
        ok = sum(batch.has_circle)
        print(f"{count(points)} in {len(batch.labels)} groups by {by}; {ok} with a circle")
        print(f"out: {shown(args.out)}")
    elif args.json:
        print(json.dumps(document, indent=2, allow_nan=False))
    else:
        print_batch(points, by, batch, plot)
    return exit_status(any(batch.has_circle), args.plot, plot)
