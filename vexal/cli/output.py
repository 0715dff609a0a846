"""What the commands show: progress bars and tables for people.

Progress bars go to standard error and only when it is a terminal (and ``--quiet`` is not
given), so redirected or piped output holds results only. Tables go to standard output.

Text reaches rich as ``Text`` or with markup off, never as a markup string: driver messages
and versions hold brackets (``[ma-3.1.15]``, ``[unixODBC]``) that rich would take for style
tags and swallow.
"""

from __future__ import annotations

import contextlib
import re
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

    console = Console(width=table_width())
    cells = [[_cell(value) for value in row] for row in rows]
    table = _rich_table(title, columns, numeric, cells, console.width)
    # The width it would take unwrapped: every column's widest cell, its padding and rule.
    natural = 1 + sum(
        3
        + max(
            len(line)
            for text in [name, *(row[i] for row in cells)]
            for line in text.splitlines() or [""]
        )
        for i, name in enumerate(columns)
    )
    if natural > console.width:
        # Too wide: a figure's spread goes below its median, "1,234 (1,200–1,300)" on two
        # lines, and text cells wrap; figures themselves are never cut.
        cells = [[_SPREAD.sub("\n(", cell, count=1) for cell in row] for row in cells]
        table = _rich_table(title, columns, numeric, cells, console.width)
    if table.columns and all(column.width for column in table.columns):
        # Figures are never cut: a table that cannot be narrower than the width is wider.
        needed = 1 + sum(3 + column.width for column in table.columns)
        if needed > console.width:
            console = Console(width=needed)
    console.print(table)


# A figure followed by its spread, as Spread.text() writes it.
_SPREAD = re.compile(r"(?<=[0-9]) \((?=[0-9.,]+–)")


def _rich_table(title, columns, numeric, cells, width: int):
    from rich.table import Table
    from rich.text import Text

    # The title keeps the look rich gives a title of markup.
    heading = None if title is None else Text(title, style="table.title")
    table = Table(title=heading, title_justify="left")
    for name, is_number, fixed in zip(columns, numeric, _widths(columns, cells, width)):
        justify = "right" if is_number and cells else "left"
        table.add_column(Text(name), justify=justify, width=fixed)
    for row in cells:
        table.add_row(*(Text(cell) for cell in row))
    return table


def _widths(columns, cells, width: int) -> list[int | None]:
    """Each column's width for a table of at most ``width`` characters: a column of figures
    (numbers, or text that starts with one) as wide as its widest line, so that figures are
    never cut or wrapped, and the text columns sharing the rest, each in proportion to its
    widest line. None for every column (rich's own widths) where that is not possible or
    not needed."""

    def widest(i: int) -> int:
        lines = [len(line) for row in cells for line in row[i].splitlines()]
        return max(lines + [len(word) for word in columns[i].split()])

    sizes = [widest(i) for i in range(len(columns))]
    rules = 1 + 3 * len(columns)  # a rule and a space each side of every column
    if rules + sum(sizes) <= width or not cells:
        return [None] * len(columns)
    figures = [all(not row[i] or row[i][0].isdigit() for row in cells) for i in range(len(columns))]
    room = width - rules - sum(size for size, figure in zip(sizes, figures) if figure)
    if all(figures):
        return [None] * len(columns)
    if room < 12 * figures.count(False):
        # Too narrow even for a dozen characters of each text column: the figures keep their
        # width all the same, the text columns a dozen each (or their longest word), and the
        # table is as wide as that makes it (``print_table``).
        def longest_word(i: int) -> int:
            return max([len(word) for row in cells for word in row[i].split()] or [0])

        return [
            size if figure else min(size, max(12, longest_word(i)))
            for i, (size, figure) in enumerate(zip(sizes, figures))
        ]
    # Each text column a dozen characters (or its widest line, if less), then what is left
    # in proportion to what each still lacks.
    shares = [size if figure else min(size, 12) for size, figure in zip(sizes, figures)]
    left = room - sum(share for share, figure in zip(shares, figures) if not figure)
    lacking = [0 if figure else size - share for size, share, figure in zip(sizes, shares, figures)]
    for i, lack in enumerate(lacking):
        if lack:
            shares[i] += left * lack // sum(lacking)
    return shares


# Off a terminal (a file, a pipe, a CI log) tables and the lines under them wrap to this.
OFF_TERMINAL_WIDTH = 100


def table_width() -> int:
    """The terminal's width; off a terminal $COLUMNS, as for any program, or else
    ``OFF_TERMINAL_WIDTH``."""
    import os
    import shutil

    if sys.stdout.isatty() or os.environ.get("COLUMNS", "").isdigit():
        return shutil.get_terminal_size().columns
    return OFF_TERMINAL_WIDTH


def print_legend(lines: Sequence[str]) -> None:
    """Lines under a table saying what its words mean, each wrapped to the table's width."""
    import textwrap

    for line in lines:
        print(textwrap.fill(line, table_width(), subsequent_indent="  ", break_on_hyphens=False))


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
