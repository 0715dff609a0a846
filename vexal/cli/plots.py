"""Charts of ``vexal probe``, ``vexal compare`` and ``vexal report``, drawn with matplotlib's
Agg backend (no display needed), as PNG files or as SVG text for the HTML page. matplotlib is
the optional extra ``plot``; ``require_matplotlib`` tells a command before it measures or
reads anything that ``--plot`` cannot work.

Every chart has the same look: a title naming what was measured (``plain_words.run_title``),
short names beside the bars and lines, and whatever is long (a way of fetching, why a reader
was skipped) in a key below the chart, wrapped to its width. Rates are ticked as 1.2M. The
layout is matplotlib's constrained one, which makes room for every label, and notes beside
bars get room inside the axes, so that no text leaves the figure or covers another. Charts
are a fixed width; a longer key makes them taller.

A PNG is written whole or not at all (``atomic_output``), with ``follow_symlinks`` as there.
"""

from __future__ import annotations

import importlib.util
import io
import os
import textwrap
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from vexal.errors import RunError
from vexal.files.atomic import atomic_output
from vexal.measure import plain_words, results

DPI = 100
PROBE_WIDTH_PX = 1200
COMPARE_WIDTH_PX = 1000
REPORT_WIDTH_PX = 1200
# The height of a chart without title lines and key lines, and what each of those adds.
_BODY_PX = 420
_LINE_PX = 18
_TITLE_FONT = 11
_KEY_FONT = 8

_FETCH_COLOR = "tab:blue"
_END_TO_END_COLOR = "tab:orange"
_SKIPPED_COLOR = "lightgray"
_WIRE_COLOR = "tab:green"


def require_matplotlib() -> None:
    if importlib.util.find_spec("matplotlib") is None:
        raise RunError("--plot needs matplotlib: install vexal with the extra 'plot'")


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


# ---- what every chart shares ---------------------------------------------------------------


def compact(value: float) -> str:
    """ "950", "12K", "1.2M", "3.45G": a rate as a tick shows it."""
    for factor, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "K")):
        if abs(value) >= factor:
            return f"{value / factor:.3g}{suffix}"
    return f"{value:.3g}"


def _wrapped(text: str, width_px: int, font_px: float) -> list[str]:
    """``text`` in lines that fit ``width_px`` at a font of ``font_px`` points (a character
    is taken as 0.6 of the font size, a little wider than DejaVu Sans's average)."""
    characters = max(20, int(width_px / (font_px * 0.6 * DPI / 72)))
    return textwrap.wrap(text, characters, break_on_hyphens=False) or [""]


class Chart:
    """A figure with its title and its key laid out: ``axes`` the panels to draw on. The key
    is one legend below the panels: an entry per curve or series drawn (``labels``, which
    ``finish`` takes from the panels), then ``notes``, lines of text; each wrapped to the
    figure's width."""

    def __init__(
        self,
        width_px: int,
        title: str,
        labels: Sequence[str],
        notes: Sequence[str],
        panels: int = 1,
        body_px: int = _BODY_PX,
    ) -> None:
        self.width_px = width_px
        title_lines = _wrapped(title, width_px - 40, _TITLE_FONT)
        self.notes = [self.wrap(note) for note in notes]
        key_lines = sum(len(self.wrap(text).splitlines()) for text in [*labels, *notes])
        height_px = body_px + _LINE_PX * (len(title_lines) + key_lines)
        self.figure, axes = _pyplot().subplots(
            1, panels, figsize=(width_px / DPI, height_px / DPI), dpi=DPI, layout="constrained"
        )
        self.axes = list(axes) if panels > 1 else [axes]
        self.figure.suptitle("\n".join(title_lines), fontsize=_TITLE_FONT)

    def wrap(self, text: str) -> str:
        # The legend's handle takes about 60 pixels of the width.
        return "\n".join(_wrapped(text, self.width_px - 100, _KEY_FONT))

    def finish(self) -> None:
        """The key below the panels, once every panel is drawn."""
        from matplotlib.patches import Patch

        handles, labels = [], []
        for axes in self.axes:
            for handle, label in zip(*axes.get_legend_handles_labels()):
                handles.append(handle)
                labels.append(self.wrap(label))
        handles += [Patch(visible=False) for _ in self.notes]
        labels += self.notes
        if handles:
            self.figure.legend(
                handles, labels, loc="outside lower left", fontsize=_KEY_FONT, frameon=False
            )


def _rate_ticks(axis) -> None:
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    axis.set_major_locator(MaxNLocator(nbins=6, min_n_ticks=3))
    axis.set_major_formatter(FuncFormatter(lambda value, _: compact(value)))


def _fit_notes(figure, axes, notes, right_of: float) -> None:
    """Widens the x range of ``axes`` until every note (text beside a bar) ends inside it,
    laying the figure out again each time."""
    figure.canvas.draw()
    for _ in range(4):
        renderer = figure.canvas.get_renderer()
        to_data = axes.transData.inverted()
        ends = [to_data.transform((note.get_window_extent(renderer).x1, 0))[0] for note in notes]
        needed = max(ends, default=0.0)
        low, high = axes.get_xlim()
        if needed <= high:
            return
        axes.set_xlim(low, max(needed * 1.03, right_of))
        figure.canvas.draw()


def save_png(figure, path: str | os.PathLike, follow_symlinks: bool = False) -> None:
    pyplot = _pyplot()
    try:
        with atomic_output(path, follow_symlinks=follow_symlinks) as temporary:
            figure.savefig(temporary, format="png", dpi=DPI)
    finally:
        pyplot.close(figure)


def svg_text(figure) -> str:
    """The figure as an ``<svg>`` element to put inside an HTML page: text kept as text (so
    the page can be searched), no XML declaration or DOCTYPE."""
    import matplotlib

    buffer = io.StringIO()
    try:
        with matplotlib.rc_context({"svg.fonttype": "none"}):
            figure.savefig(buffer, format="svg")
    finally:
        _pyplot().close(figure)
    text = buffer.getvalue()
    return text[text.index("<svg") :]


def _spread(figures: Mapping | None, key: str = "end_to_end_rows_per_s") -> tuple | None:
    values = (figures or {}).get(key) or {}
    try:
        return float(values["median"]), float(values["min"]), float(values["max"])
    except (KeyError, TypeError, ValueError):
        return None


# ---- probe ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class Line:
    """One curve: rows/s at each x (block sizes or worker counts), each the median of runs
    with the runs' lowest and highest as error bars."""

    label: str
    x: Sequence[int]
    spreads: Sequence[tuple[float, float, float]]
    # A matplotlib format such as "*" for points not joined by a line; None: the next of the
    # markers joined by lines.
    style: str | None = None
    color: str | None = None  # None: the next of matplotlib's colours


_MARKERS = ("o-", "s-", "^-", "d-", "v-", "p-", "h-", "*-")


def _draw_lines(axes, lines: Sequence[Line]) -> None:
    joined = 0
    for line in lines:
        if line.style is None:
            marker = _MARKERS[joined % len(_MARKERS)]
            joined += 1
        else:
            marker = line.style
        medians = [median for median, _, _ in line.spreads]
        below = [median - low for median, low, _ in line.spreads]
        above = [high - median for median, _, high in line.spreads]
        axes.errorbar(
            line.x,
            medians,
            yerr=[below, above],
            fmt=marker,
            capsize=3,
            label=line.label,
            color=line.color,
        )
    _rate_ticks(axes.yaxis)
    axes.set_ylabel("rows/s end to end")
    axes.set_ylim(bottom=0)
    axes.grid(True, alpha=0.3)


def block_size_lines(document: Mapping) -> list[Line]:
    """A line per way of binding measured at several block sizes; the ways tried at one block
    size only as points, and the ceiling as a star."""
    columns = results.at(document, "table", "columns")
    by_way: dict[str, list[tuple[int, tuple]]] = {}
    singles: list[tuple[int, tuple]] = []
    for point in document.get("search") or []:
        spread = _spread(point)
        strategy = point.get("strategy") or {}
        if spread is None or not strategy:
            continue
        way = plain_words.way_in_words({**strategy, "block_size": 0}, columns).partition("; ")[2]
        by_way.setdefault(way, []).append((strategy["block_size"], spread))
    lines = []
    for way, points in by_way.items():
        if len({block for block, _ in points}) == 1:
            singles.extend(points)
            continue
        points = sorted(dict(points).items())  # one point per block size, the last measured
        lines.append(Line(way, [b for b, _ in points], [s for _, s in points]))
    if singles:
        singles.sort()
        label = "other ways, each at one block size"
        lines.append(Line(label, [b for b, _ in singles], [s for _, s in singles], style="."))
    ceiling = document.get("ceiling")
    spread = _spread(ceiling)
    if spread is not None:
        block = ceiling["strategy"]["block_size"]
        lines.append(Line("the ceiling", [block], [spread], style="*"))
    return lines


def probe_figure(document: Mapping):
    """Rows/s end to end over block size (one connection) beside rows/s over worker count;
    the ways of binding, the ceiling's way and why the parallel part was skipped in the key."""
    lines = block_size_lines(document)
    parallel = document.get("parallel") or {}
    workers = sorted(
        (int(count), _spread(point)) for count, point in (parallel.get("by_workers") or {}).items()
    )
    workers = [(count, spread) for count, spread in workers if spread is not None]
    notes = [f"the ceiling: {plain_words.ceiling_in_words(document)}"]
    note = plain_words.fetch_note(document)
    if note:
        notes.append(note)
    if parallel.get("skipped"):
        notes.append(f"parallel connections skipped: {parallel['skipped']}")
    notes.append(plain_words.END_TO_END + "; error bars: the runs' min to max")
    labels = [line.label for line in lines] + (
        ["parallel: wall clock over all workers"] if workers else []
    )
    title = f"ODBC ceiling of {plain_words.run_title(document)}"
    chart = Chart(PROBE_WIDTH_PX, title, labels, notes, panels=2)
    left, right = chart.axes

    left.set_title("one connection, by block size", fontsize=10)
    left.set_xlabel("block size (rows per fetch)")
    left.set_xscale("log", base=2)  # block sizes are usually powers of two
    blocks = sorted({x for line in lines for x in line.x})
    left.set_xticks(blocks, [f"{block:,}" for block in blocks], rotation=45, ha="right")
    left.minorticks_off()
    _draw_lines(left, lines)

    right.set_title("parallel connections, by workers", fontsize=10)
    if workers:
        right.set_xlabel("workers")
        right.set_xticks([count for count, _ in workers])
        counts, spreads = zip(*workers)
        # A colour of its own: the key names it with the lines of the left panel.
        _draw_lines(right, [Line(labels[-1], counts, spreads, style="D-", color="tab:purple")])
    else:
        right.set_axis_off()
        right.text(0.5, 0.5, "not measured (see below)", ha="center", va="center")
    chart.finish()
    return chart.figure


# ---- compare -------------------------------------------------------------------------------


@dataclass(frozen=True)
class Bar:
    label: str
    spread: tuple[float, float, float] | None  # median, min, max; None: skipped
    note: str  # written beside the bar
    color: str = _END_TO_END_COLOR


def _mib(value: object) -> str:
    return f"{value / 2**20:,.0f} MiB" if isinstance(value, (int, float)) else ""


def compare_bars(document: Mapping) -> tuple[list[Bar], list[str]]:
    """A bar per reader, the ceiling first, and the key's lines: the ceiling's way, and why
    each skipped reader was skipped."""
    ceiling = document.get("ceiling") or {}
    spread = _spread(ceiling)
    bars, key = [], []
    if spread:
        cpu = (ceiling.get("cpu_s") or {}).get("median")
        note = compact(spread[0]) + (f", CPU {cpu:.3g} s" if cpu is not None else "")
        bars.append(Bar("ceiling", spread, note, _FETCH_COLOR))
        key.append(f"ceiling: {plain_words.ceiling_in_words(document)}")
    wire = document.get("wire_ceiling") or {}
    wire_spread = _spread(wire)
    if wire_spread:
        # The ceiling of the database's own protocol, which readers of that road are held to.
        cpu = (wire.get("cpu_s") or {}).get("median")
        note = compact(wire_spread[0]) + (f", CPU {cpu:.3g} s" if cpu is not None else "")
        bars.append(Bar("wire ceiling", wire_spread, note, _WIRE_COLOR))
        key.append(
            f"wire ceiling: the result drained over the database's own protocol "
            f"({wire.get('path')}), nothing converted"
        )
    for name, entry in (document.get("readers") or {}).items():
        if entry.get("skipped") is not None:
            bars.append(Bar(name, None, "skipped (see below)", _SKIPPED_COLOR))
            key.append(f"{name} skipped: {entry['skipped']}")
            continue
        rate = _spread(entry)
        if rate is None:
            continue
        parts = [compact(rate[0])]
        if entry.get("percent_of_ceiling") is not None:
            parts[0] += f" ({entry['percent_of_ceiling']:.0f} %)"
        cpu = (entry.get("cpu_s") or {}).get("median")
        if cpu is not None:
            parts.append(f"CPU {cpu:.3g} s")
        memory = _mib((entry.get("peak_rss_bytes") or {}).get("median"))
        if memory:
            parts.append(memory)
        if entry.get("above_ceiling"):
            parts.append("ABOVE THE CEILING")
        bars.append(Bar(name, rate, ", ".join(parts)))
    return bars, key


def _draw_bars(chart: Chart, bars: Sequence[Bar], xlabel: str) -> None:
    axes = chart.axes[0]
    positions = range(len(bars))
    rates = [bar.spread[0] if bar.spread else 0.0 for bar in bars]
    axes.barh(positions, rates, color=[bar.color for bar in bars])
    for position, bar in zip(positions, bars):
        if bar.spread is not None:
            median, low, high = bar.spread
            spread = [[median - low], [high - median]]
            axes.errorbar(median, position, xerr=spread, fmt="none", ecolor="black", capsize=3)
    axes.set_yticks(list(positions), [bar.label for bar in bars])
    axes.invert_yaxis()  # the first on top
    highest = max((bar.spread[2] for bar in bars if bar.spread), default=0.0) or 1.0
    axes.set_xlim(0, highest * 1.1)
    notes = [
        axes.text(
            (bar.spread[2] if bar.spread else 0.0) + highest * 0.01,
            position,
            bar.note,
            va="center",
            fontsize=_KEY_FONT,
            color="black" if bar.spread else "dimgray",
        )
        for position, bar in zip(positions, bars)
    ]
    _rate_ticks(axes.xaxis)
    axes.set_xlabel(xlabel)
    axes.grid(True, axis="x", alpha=0.3)
    chart.finish()
    _fit_notes(chart.figure, axes, notes, highest * 1.1)


def compare_figure(document: Mapping):
    """A horizontal bar per reader, the ceiling first; the ceiling's way and the skipped
    readers' reasons in the key."""
    bars, notes = compare_bars(document)
    notes.append(plain_words.END_TO_END + "; error bars: the runs' min to max")
    title = f"Readers against the ODBC ceiling: {plain_words.run_title(document)}"
    chart = Chart(COMPARE_WIDTH_PX, title, [], notes)
    _draw_bars(chart, bars, "rows/s end to end, the median of the runs")
    return chart.figure


# ---- report --------------------------------------------------------------------------------


@dataclass(frozen=True)
class BarGroup:
    """One measured thing (the ceiling, a reader) with a bar per series, in the series'
    order; a bar without a rate shows its note instead."""

    label: str
    bars: Sequence[Bar]


def grouped_bar_figure(
    title: str,
    series: Sequence[str],
    groups: Sequence[BarGroup],
    xlabel: str,
    notes: Sequence[str] = (),
):
    """Horizontal bars grouped by measured thing, top to bottom, one bar per series (a
    results file) told apart by colour and named in the key; each bar's median with its min
    and max as an error bar."""
    # Room for a note of 7 points beside every bar, a bar taking 0.8 of its group's height.
    bars = len(series) * len(groups)
    chart = Chart(REPORT_WIDTH_PX, title, series, notes, body_px=max(_BODY_PX, 160 + 16 * bars))
    axes = chart.axes[0]
    height = 0.8 / max(len(series), 1)
    spreads = [bar.spread[2] for group in groups for bar in group.bars if bar.spread]
    highest = max(spreads, default=0.0) or 1.0
    notes_drawn = []
    for number, name in enumerate(series):
        color = f"C{number % 10}"
        for position, group in enumerate(groups):
            bar = group.bars[number]
            y = position + (number - (len(series) - 1) / 2) * height
            label = name if position == 0 else None  # one key entry per series
            if bar.spread is None:
                axes.barh(y, 0, height, color=color, label=label)
                right, note_color = 0.0, "gray"
            else:
                median, low, high = bar.spread
                spread = [[median - low], [high - median]]
                axes.barh(y, median, height, color=color, label=label, xerr=spread, capsize=3)
                right, note_color = high, "black"
            if bar.note:
                text = axes.text(
                    right + highest * 0.01, y, bar.note, va="center", fontsize=7, color=note_color
                )
                notes_drawn.append(text)
    axes.set_yticks(range(len(groups)), [group.label for group in groups])
    axes.invert_yaxis()  # the first group on top
    axes.set_xlim(0, highest * 1.1)
    _rate_ticks(axes.xaxis)
    axes.set_xlabel(xlabel)
    axes.grid(True, axis="x", alpha=0.3)
    chart.finish()
    _fit_notes(chart.figure, axes, notes_drawn, highest * 1.1)
    return chart.figure


# ---- the report's chart -------------------------------------------------------------------


def legend_labels(
    labels: Sequence[str], documents: Sequence[Mapping], differing: Sequence[results.Fact]
) -> list[str]:
    """Each file's label with the facts that tell it apart, such as its date and its
    driver's version."""
    facts = [fact for fact in differing if fact.in_legend]
    legend = []
    for label, document in zip(labels, documents):
        shown = ((fact, fact.show(fact.value(document))) for fact in facts)
        # A fact a file lacks (the endpoint's name, where the DBMS served the rows) is left out.
        parts = [label, *(f"{fact.name} {text}" for fact, text in shown if text not in (None, ""))]
        if document["error"]:
            parts.append("ended early")
        legend.append("; ".join(parts))
    return legend


def report_figure(report: results.Report):
    """The chart of ``--plot`` and of the HTML page."""
    documents = report.documents
    labels = report.labels
    common = plain_words.common_title(documents)
    return grouped_bar_figure(
        f"Results side by side{': ' + common if common else ''}",
        legend_labels(labels, documents, results.differing_facts(documents)),
        chart_groups(labels, documents),
        "rows/s end to end, the median of each file's runs",
        notes=[*plain_words.skipped_readers(labels, documents), "error bars: the runs' min to max"],
    )


def _bar(label: str, figures: Mapping | None, missing: str) -> Bar:
    """A bar of the end-to-end rate, or a note saying why there is none."""
    spread = results.rate(figures)
    if spread is None:
        return Bar(label, None, missing)
    note = "ABOVE THE CEILING" if figures.get("above_ceiling") else ""
    return Bar(label, (spread.median, spread.min, spread.max), note)


def chart_groups(labels: Sequence[str], documents: Sequence[Mapping]) -> list[BarGroup]:
    """The ceiling, every reader and every worker count, each with one bar per file."""
    groups = [
        BarGroup(
            "ceiling",
            [_bar(label, d["ceiling"], "not measured") for label, d in zip(labels, documents)],
        )
    ]
    for name in results.reader_names(documents):
        bars = []
        for label, document in zip(labels, documents):
            entry = results.readers_of(document).get(name)
            if entry is not None:
                skipped = entry.get("skipped") is not None
                missing = "skipped (see below)" if skipped else "not measured"
            else:
                missing = "not measured" if document["command"] == "compare" else ""
            bars.append(_bar(label, entry, missing))
        groups.append(BarGroup(name, bars))
    for count in results.worker_counts(documents):
        bars = [
            _bar(label, results.by_workers(results.parallel_of(document)).get(str(count)), "")
            for label, document in zip(labels, documents)
        ]
        groups.append(BarGroup(f"parallel, {results.workers_label(count)}", bars))
    return groups


# ---- the HTML page's charts ----------------------------------------------------------------


def page_charts(report: results.Report) -> list[tuple[str, str]]:
    """The charts of an HTML page of ``report``, as (caption, SVG) pairs: the files side by
    side when there are several, then each file's own chart; none without matplotlib."""
    if importlib.util.find_spec("matplotlib") is None:
        return []
    charts = []
    if len(report.documents) > 1:
        charts.append(("every file's rates side by side", svg_text(report_figure(report))))
    for label, document in zip(report.labels, report.documents):
        if not document.get("ceiling"):
            continue
        figure = (
            probe_figure(document) if document["command"] == "probe" else compare_figure(document)
        )
        charts.append((f"{label}: {document['command']}", svg_text(figure)))
    return charts
