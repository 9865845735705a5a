"""Reads the tables the benchmarks stored in bench/results (a helper of the
gallery, not an example)."""
from pathlib import Path


def results_folder() -> Path:
    here = Path(globals().get("__file__", Path.cwd() / "x")).resolve().parent
    for folder in (here, *here.parents):
        if (folder / "bench" / "results").is_dir():
            return folder / "bench" / "results"
    raise FileNotFoundError("bench/results not found above the gallery")


def table_after(name: str, heading: str) -> list[list[str]]:
    """The rows of the first Markdown table after `heading` in a stored
    result, as lists of cell texts, the header row first."""
    lines = (results_folder() / name).read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip().startswith(heading))
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if not all(set(cell) <= set(":-") for cell in cells):
                rows.append(cells)
        elif rows:
            break
    return rows
