"""What the commands show: progress bars and tables for people.

Progress bars go to standard error and only when it is a terminal (and ``--quiet`` is not
given), so redirected or piped output holds results only. Tables go to standard output.

Text reaches rich as ``Text`` or with markup off, never as a markup string: driver messages
and versions hold brackets (``[ma-3.1.15]``, ``[unixODBC]``) that rich would take for style
tags and swallow.
"""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING

from vexal.progress import Bar, Progress

if TYPE_CHECKING:
    from rich.progress import Progress

# rich is imported where a bar or a table is drawn, not with this module: a run that shows
# neither (the worker processes of `generate --parts`, a --quiet or redirected run) does
# not wait for it to load.

# ---- progress ------------------------------------------------------------------------------


class ProgressBar(Bar):
    """What ``progress`` yields: ``advance(amount)`` moves the bar on. A disabled bar
    accepts the same calls and shows nothing."""

    def __init__(self, bar: Progress | None = None, task_id: int | None = None) -> None:
        self._bar = bar
        self._task_id = task_id

    def advance(self, amount: float = 1) -> None:
        if self._bar is not None:
            self._bar.advance(self._task_id, amount)


def _rate_column(unit: str):
    """A rich column showing units per second, such as "1,234,567 rows/s"."""
    from rich.progress import ProgressColumn, Task
    from rich.text import Text

    class RateColumn(ProgressColumn):
        def render(self, task: Task) -> Text:
            speed = task.finished_speed or task.speed
            return Text("" if speed is None else f"{speed:,.0f} {unit}/s", style="cyan")

    return RateColumn()


def progress_enabled(quiet: bool) -> bool:
    return not quiet and sys.stderr.isatty()


@contextlib.contextmanager
def progress(
    description: str, total: float | None = None, *, quiet: bool = False, unit: str = "rows"
) -> Iterator[ProgressBar]:
    """A progress bar on standard error for work of ``total`` units (None: unknown, the bar
    pulses), shown only when standard error is a terminal and ``quiet`` is false. It is
    removed when the block ends, so the result printed after it stands alone."""
    if not progress_enabled(quiet):
        yield ProgressBar()
        return
    from rich.console import Console
    from rich.progress import (
        BarColumn,
        MofNCompleteColumn,
        Progress,
        TextColumn,
        TimeElapsedColumn,
        TimeRemainingColumn,
    )

    columns = [TextColumn("{task.description}", markup=False), BarColumn(), MofNCompleteColumn()]
    columns += [TextColumn(unit, markup=False), _rate_column(unit)]
    columns += [TimeElapsedColumn(), TimeRemainingColumn()]
    bar = Progress(*columns, console=Console(stderr=True), transient=True)
    bar.start()
    try:
        yield ProgressBar(bar, bar.add_task(description, total=total))
    finally:
        # A closed terminal (SIGHUP) refuses the bar's last drawing with EIO, and that must
        # not take the place of what ends the command.
        with contextlib.suppress(OSError):
            bar.stop()


class TerminalProgress(Progress):
    """The library's progress shown as the commands show it: bars on standard error (unless
    ``quiet``), notes on standard output, notices as ``vexal: ...`` lines on standard
    error."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet

    def bar(self, description: str, total: float | None, unit: str = "rows"):
        return progress(description, total, quiet=self.quiet, unit=unit)

    def note(self, line: str) -> None:
        print(line, flush=True)

    def notice(self, line: str) -> None:
        print(f"vexal: {line}", file=sys.stderr, flush=True)


# ---- tables --------------------------------------------------------------------------------


def _cell(value: object) -> str:
    if isinstance(value, bool) or value is None:
        return "" if value is None else str(value)
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.3g}"
    return str(value)


def print_table(
    title: str | None, columns: Sequence[str], rows: Sequence[Sequence[object]]
) -> None:
    """Prints a table on standard output. Numbers are right-aligned with thousands
    separators (floats of 100 and more as whole numbers, smaller ones to 3 significant
    digits); pass strings to format a column yourself."""
    # A column of numbers is right-aligned; None is an empty cell and does not count.
    numeric = [
        all(
            row[i] is None or (isinstance(row[i], (int, float)) and not isinstance(row[i], bool))
            for row in rows
        )
        for i in range(len(columns))
    ]
    from rich.console import Console
    from rich.table import Table
    from rich.text import Text

    # The title keeps the look rich gives a title of markup.
    heading = None if title is None else Text(title, style="table.title")
    table = Table(title=heading, title_justify="left")
    for name, is_number in zip(columns, numeric):
        table.add_column(Text(name), justify="right" if is_number and rows else "left")
    for row in rows:
        table.add_row(*(Text(_cell(value)) for value in row))
    # Piped into a file, a table is as wide as its content instead of being cut at 80 columns.
    width = None if sys.stdout.isatty() else 10_000
    Console(width=width, soft_wrap=True).print(table)


def _markdown_cell(value: object) -> str:
    # A bar would end the cell, and a line break the row.
    return " ".join(_cell(value).split()).replace("|", "\\|")


def print_markdown_table(columns: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    """Prints a GitHub-flavoured Markdown table on standard output, its cells as
    ``print_table`` writes them."""
    print(f"| {' | '.join(map(_markdown_cell, columns))} |")
    print(f"|{'|'.join('---' for _ in columns)}|")
    for row in rows:
        print(f"| {' | '.join(map(_markdown_cell, row))} |")
