"""PNG charts of ``vexal probe``, ``vexal compare`` and ``vexal report``, drawn with
matplotlib's Agg backend (no display needed). matplotlib is the optional extra ``plot``;
``require_matplotlib`` tells a command before it measures or reads anything that ``--plot``
cannot work.

Every chart is written whole or not at all (``atomic_output``), with ``follow_symlinks`` as
there, and has a fixed pixel size.
"""

from __future__ import annotations

import importlib.util
import os
from collections.abc import Sequence
from dataclasses import dataclass

from vexal.errors import RunError
from vexal.files.atomic import atomic_output

DPI = 100
PROBE_SIZE_PX = (1200, 500)
COMPARE_SIZE_PX = (1000, 500)
REPORT_SIZE_PX = (1200, 700)

_FETCH_COLOR = "tab:blue"
_END_TO_END_COLOR = "tab:orange"
_SKIPPED_COLOR = "lightgray"


def require_matplotlib() -> None:
    if importlib.util.find_spec("matplotlib") is None:
        raise RunError("--plot needs matplotlib: install vexal with the extra 'plot'")


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


def _rate_axis(axes) -> None:
    from matplotlib.ticker import FuncFormatter

    axes.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))
    axes.set_ylabel("rows/s")
    axes.set_ylim(bottom=0)
    axes.grid(True, alpha=0.3)


def _save(figure, path: str | os.PathLike, follow_symlinks: bool) -> None:
    pyplot = _pyplot()
    try:
        with atomic_output(path, follow_symlinks=follow_symlinks) as temporary:
            figure.savefig(temporary, format="png", dpi=DPI)
    finally:
        pyplot.close(figure)


def _figure(size_px: tuple[int, int], columns: int = 1):
    width, height = size_px
    return _pyplot().subplots(1, columns, figsize=(width / DPI, height / DPI), dpi=DPI)


@dataclass(frozen=True)
class Line:
    """One curve: rows/s at each x (block sizes or worker counts), the median of runs, with
    the runs' lowest and highest as error bars when given."""

    label: str
    x: Sequence[int]
    rows_per_s: Sequence[float]
    low: Sequence[float] | None = None
    high: Sequence[float] | None = None
    # A matplotlib format such as "*" for points not joined by a line; None: the next of the
    # markers joined by lines.
    style: str | None = None


_MARKERS = ("o-", "s-", "^-", "d-", "v-", "p-", "h-", "*-")


def _draw_lines(axes, lines: Sequence[Line]) -> None:
    joined = 0
    for line in lines:
        if line.style is None:
            marker = _MARKERS[joined % len(_MARKERS)]
            joined += 1
        else:
            marker = line.style
        if line.low is not None and line.high is not None:
            below = [median - low for median, low in zip(line.rows_per_s, line.low)]
            above = [high - median for median, high in zip(line.rows_per_s, line.high)]
            axes.errorbar(
                line.x,
                line.rows_per_s,
                yerr=[below, above],
                fmt=marker,
                capsize=3,
                label=line.label,
            )
        else:
            axes.plot(line.x, line.rows_per_s, marker, label=line.label)
    _rate_axis(axes)
    axes.legend(fontsize=8)


def write_probe_plot(
    path: str | os.PathLike,
    title: str,
    by_block_size: Sequence[Line],
    by_workers: Sequence[Line],
    workers_note: str = "",
    *,
    follow_symlinks: bool = False,
) -> None:
    """Rows/s over block size (one connection) beside rows/s over worker count; without
    worker lines the right panel shows ``workers_note`` instead."""
    figure, (left, right) = _figure(PROBE_SIZE_PX, columns=2)
    figure.suptitle(title)

    left.set_title("one connection")
    left.set_xlabel("block size (rows per fetch)")
    left.set_xscale("log", base=2)  # block sizes are usually powers of two
    blocks = sorted({x for line in by_block_size for x in line.x})
    left.set_xticks(blocks, [f"{block:,}" for block in blocks])
    left.minorticks_off()
    _draw_lines(left, by_block_size)

    right.set_title("parallel connections")
    right.set_xlabel("workers")
    if by_workers:
        right.set_xticks(sorted({x for line in by_workers for x in line.x}))
        _draw_lines(right, by_workers)
    else:
        right.set_axis_off()
        right.text(0.5, 0.5, workers_note, ha="center", va="center", wrap=True)
    figure.tight_layout()
    _save(figure, path, follow_symlinks)


@dataclass(frozen=True)
class Bar:
    label: str
    rows_per_s: float | None  # the median; None: skipped
    note: str  # written beside the bar
    low: float | None = None  # the runs' lowest and highest, drawn as an error bar
    high: float | None = None


def write_compare_plot(
    path: str | os.PathLike, title: str, bars: Sequence[Bar], *, follow_symlinks: bool = False
) -> None:
    """A horizontal bar per reader, the ceiling first; a skipped reader gets its note only."""
    figure, axes = _figure(COMPARE_SIZE_PX)
    figure.suptitle(title)
    positions = range(len(bars))
    rates = [bar.rows_per_s or 0.0 for bar in bars]
    colors = [
        _SKIPPED_COLOR if bar.rows_per_s is None else _END_TO_END_COLOR if i else _FETCH_COLOR
        for i, bar in enumerate(bars)
    ]
    axes.barh(positions, rates, color=colors)
    for position, bar in zip(positions, bars):
        if bar.rows_per_s is not None and bar.low is not None and bar.high is not None:
            spread = [[bar.rows_per_s - bar.low], [bar.high - bar.rows_per_s]]
            axes.errorbar(
                bar.rows_per_s, position, xerr=spread, fmt="none", ecolor="black", capsize=3
            )
    axes.set_yticks(list(positions), [bar.label for bar in bars])
    axes.invert_yaxis()  # the ceiling on top
    highest = max([*rates, *(bar.high or 0.0 for bar in bars)], default=0.0) or 1.0
    axes.set_xlim(0, highest * 1.45)  # room for the notes right of the longest bar
    for position, rate, bar in zip(positions, rates, bars):
        right = max(rate, bar.high or 0.0)
        axes.text(right + highest * 0.01, position, bar.note, va="center", fontsize=8)
    from matplotlib.ticker import FuncFormatter

    axes.xaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))
    axes.set_xlabel("rows/s from connect to close: the median of the runs, min to max as bars")
    axes.grid(True, axis="x", alpha=0.3)
    figure.tight_layout()
    _save(figure, path, follow_symlinks)


@dataclass(frozen=True)
class BarGroup:
    """One measured thing (the ceiling, a reader) with a bar per series, in the series'
    order; a bar without a rate shows its note instead."""

    label: str
    bars: Sequence[Bar]


def write_grouped_bar_plot(
    path: str | os.PathLike,
    title: str,
    series: Sequence[str],
    groups: Sequence[BarGroup],
    xlabel: str,
    *,
    follow_symlinks: bool = False,
) -> None:
    """Horizontal bars grouped by measured thing, top to bottom, one bar per series (a
    results file) told apart by colour and named in the legend; each bar's median with its
    min and max as an error bar."""
    figure, axes = _figure(REPORT_SIZE_PX)
    figure.suptitle(title)
    colors = [f"C{index % 10}" for index in range(len(series))]
    height = 0.8 / max(len(series), 1)
    highest = max(
        (bar.high or bar.rows_per_s or 0.0 for group in groups for bar in group.bars), default=0.0
    )
    highest = highest or 1.0
    for number, (name, color) in enumerate(zip(series, colors)):
        for position, group in enumerate(groups):
            bar = group.bars[number]
            y = position + (number - (len(series) - 1) / 2) * height
            label = name if position == 0 else None  # one legend entry per series
            if bar.rows_per_s is None:
                axes.barh(y, 0, height, color=color, label=label)
                axes.text(highest * 0.01, y, bar.note, va="center", fontsize=7, color="gray")
                continue
            spread = None
            if bar.low is not None and bar.high is not None:
                spread = [[bar.rows_per_s - bar.low], [bar.high - bar.rows_per_s]]
            axes.barh(y, bar.rows_per_s, height, color=color, label=label, xerr=spread, capsize=3)
            if bar.note:
                right = max(bar.rows_per_s, bar.high or 0.0)
                axes.text(right + highest * 0.01, y, bar.note, va="center", fontsize=7)
    axes.set_yticks(range(len(groups)), [group.label for group in groups])
    axes.invert_yaxis()  # the first group on top
    axes.set_xlim(0, highest * 1.2)  # room for the notes right of the longest bar
    from matplotlib.ticker import FuncFormatter

    axes.xaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))
    axes.set_xlabel(xlabel)
    axes.grid(True, axis="x", alpha=0.3)
    # Below the axes, where no bar is hidden however long the labels are.
    figure.set_layout_engine("constrained")
    figure.legend(loc="outside lower center", fontsize=8)
    _save(figure, path, follow_symlinks)
