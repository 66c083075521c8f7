"""Terminal output of the command line: aligned tables and an ingest
progress bar.

`rich` (the `corvane[cli]` extra) draws them when it is installed; without
it tables are printed as plain aligned text and no progress is shown, so a
library-only install needs nothing beyond the package itself.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator, Sequence
from typing import Any

# The ignores keep `mypy --strict` of the package clean with and without
# the extra installed.
try:
    from rich.console import Console  # type: ignore[import-not-found, unused-ignore]
    from rich.progress import (  # type: ignore[import-not-found, unused-ignore]
        BarColumn, DownloadColumn, Progress, TextColumn, TimeRemainingColumn,
        TransferSpeedColumn)
    from rich.table import Table  # type: ignore[import-not-found, unused-ignore]
    HAVE_RICH = True
except ImportError:
    HAVE_RICH = False

# Advances a progress display by a number of files and bytes.
Advance = Callable[[int, int], None]


def _shown(value: Any) -> str:
    if isinstance(value, str):  # a heading row's empty value, or a text figure
        return value
    return f"{value:.3f}" if isinstance(value, float) else f"{value:,}"


def print_table(rows: Sequence[tuple[str, Any]]) -> None:
    """Prints name-value rows, names left-aligned and values right-aligned
    in one column, every line of the same width."""
    if HAVE_RICH:
        table = Table(show_header=False, box=None, pad_edge=False)
        table.add_column(style="bold")
        table.add_column(justify="right")
        for name, value in rows:
            table.add_row(name, _shown(value))
        Console(highlight=False).print(table)
        return
    shown = [(name, _shown(value)) for name, value in rows]
    name_width = max((len(name) for name, _ in shown), default=0)
    value_width = max((len(value) for _, value in shown), default=0)
    for name, value in shown:
        print(f"{name.ljust(name_width)} {value.rjust(value_width)}")


@contextlib.contextmanager
def ingest_progress(enabled: bool, total_files: int, total_bytes: int) -> Iterator[Advance]:
    """A progress bar on stderr for the duration of the block when `enabled`
    and rich is installed (HAVE_RICH); yields the function that advances it."""
    if not (enabled and HAVE_RICH):
        yield lambda files, size: None
        return
    with Progress(TextColumn("[bold]ingest"), BarColumn(),
                  TextColumn("{task.fields[files]}/%d files" % total_files),
                  DownloadColumn(binary_units=True), TransferSpeedColumn(),
                  TimeRemainingColumn(), console=Console(stderr=True, highlight=False),
                  transient=True) as bar:
        task = bar.add_task("ingest", total=max(total_bytes, 1), files=0)
        done_files = 0

        def advance(files: int, size: int) -> None:
            nonlocal done_files
            done_files += files
            bar.update(task, advance=size, files=done_files)

        yield advance
