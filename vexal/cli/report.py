"""``vexal report``: results files of ``vexal probe`` and ``vexal compare`` side by side.

Each file is a column of one table. Its first rows say what describes the run (date, machine,
vexal, driver, DBMS, table and the options that differ); a row whose values differ between
the files is marked, and the marked rows are listed below the table, so that one sees at once
whether the runs can be compared at all. Then the figures: the ceiling, and for files of
``compare`` every reader, for files of ``probe`` the parallel runs by worker count, each with
its change from the first file's. ``--fail-if-slower`` makes the command a gate.

Reading the files, lining up their figures and the gate are ``vexal.measure.results``; this
module shows them, as a table, Markdown, CSV or JSON.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from vexal.cli import arguments, measuring, output, plots
from vexal.errors import RunError
from vexal.files import atomic
from vexal.measure import plain_words, results, results_page
from vexal.measure.results import FigureKey, Gate, LinedUp, Report
from vexal.measure.spread import Spread

DIFFERS = "≠"
FORMATS = ("table", "markdown", "csv", "json")
TITLE = "results side by side; rows/s: the median (min–max) of each file's runs, end to end"

DESCRIPTION = """\
Show results files of `vexal probe --json` and `vexal compare --json` side by side, one
column per file: what describes each run (date, machine, vexal, driver, DBMS, table, options),
the ceiling, every reader of compare, the parallel runs of probe. Rows of the description whose
values differ between the files are marked with ≠ and listed below the table, so that it shows
at once whether the runs can be compared. Rates are rows/s, the median of a file's runs with
their min and max; each is compared with the first file's, in per cent, and a change is beyond
the spread when the two files' ranges of runs do not overlap."""

EXAMPLES = """\
examples:
  vexal report probe.json
  vexal report old-driver.json new-driver.json
  vexal report main.json branch.json --fail-if-slower 5
  vexal report monday/compare.json tuesday/compare.json --format markdown
  vexal report monday/compare.json tuesday/compare.json probe.json --plot report.png

A file of a run that ended early is shown with its error.
"""


def percent_limit(text: str) -> float:
    """A per cent of 0 or more, and finite."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not value >= 0 or math.isinf(value):  # also false for NaN
        raise argparse.ArgumentTypeError(f"must be a per cent of 0 or more, not {text!r}")
    return value


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "report",
        help="show results files of probe and compare side by side",
        description=DESCRIPTION,
        epilog=EXAMPLES,
    )
    parser.add_argument(
        "files", metavar="FILE.json", nargs="+", help="results files of probe or compare"
    )
    parser.add_argument(
        "--fail-if-slower",
        metavar="PCT",
        type=percent_limit,
        help="exit with status 1 when a figure of the last file is slower than the first's by "
        "more than PCT per cent and beyond the spread",
    )
    parser.add_argument(
        "--format",
        choices=FORMATS,
        default="table",
        help="table (default), markdown (to paste into an issue), csv (one row per figure "
        "and file) or json (for tools)",
    )
    parser.add_argument(
        "--plot",
        metavar="PATH",
        help="write a bar chart of every file's rates as PNG (extra 'plot')",
    )
    parser.add_argument(
        "--html",
        metavar="PATH",
        help="write one self-contained HTML page: the figures, the charts (with the extra "
        "'plot'), what differs, every file's provenance and every run",
    )
    arguments.add_follow_symlinks_option(parser)
    return parser


# ---- the rows of the side-by-side table ----------------------------------------------------


@dataclass(frozen=True)
class Row:
    """A row of the table: its name, one cell per file, whether its values differ between
    the files, and whether it belongs to the heading row above it."""

    name: str
    cells: Sequence[object]
    marked: bool = False
    sub: bool = False


def _option_cell(value: object) -> object:
    if value is results.NOT_AN_OPTION:
        return ""
    if value is None:
        return "default"
    if isinstance(value, list):
        return ",".join(map(str, value))
    return value


def description_rows(
    documents: Sequence[Mapping], differing: Sequence[results.Fact], options: Mapping[str, list]
) -> list[Row]:
    """What describes each run, marked where it differs; of the options only those that
    differ; the error and warnings only when a file has some."""
    rows = [
        Row(fact.name, [fact.show(fact.value(d)) for d in documents], fact in differing)
        for fact in results.FACTS
    ]
    rows += [
        Row(f"option {name}", [_option_cell(value) for value in values], marked=True)
        for name, values in options.items()
    ]
    for key in ("error", "warnings"):
        values = [document.get(key) for document in documents]
        if any(values):
            rows.append(
                Row(key, ["; ".join(v) if isinstance(v, list) else v or "" for v in values])
            )
    return rows


def differences_line(differences: Mapping[str, object]) -> str | None:
    """One line naming the marked rows, None when nothing differs."""
    names = list(differences["facts"])
    if differences["options"]:
        names.append(f"options ({', '.join(differences['options'])})")
    if differences["ceiling_way"]:
        names.append("the ceiling's way of fetching")
    names += [f"reader {name} versions" for name in differences["reader_versions"]]
    return f"{DIFFERS} differs between the files: {', '.join(names)}" if names else None


def _text(spread: Spread | None, unit_format: str = "{:,.0f}") -> str:
    return spread.text(unit_format) if spread else ""


def _cpu(figures: Mapping) -> Spread | None:
    """CPU seconds (user and system) as probe and compare show them: the median of each run's
    sum, which the file holds only through its runs."""
    try:
        return Spread.of(run["cpu_user_s"] + run["cpu_system_s"] for run in figures["runs"])
    except (KeyError, TypeError, ValueError):  # no runs, or a null figure in one
        return None


def _peak(figures: Mapping) -> str:
    peak = Spread.from_json(figures.get("peak_rss_bytes"))
    return measuring.mib(peak.median) if peak else ""


class Changes:
    """The change cells of a figure's row: each file's change from the first file's."""

    def __init__(self, report: Report) -> None:
        self.shown = len(report.documents) > 1
        self._figures = {figure.key: figure for figure in report.figures}
        self._tables = [results.at(d, "table", "name") for d in report.documents]

    def cells(self, kind: str, name: str = "") -> list[str]:
        cells = []
        for i, table in enumerate(self._tables):
            figure = self._figures.get(FigureKey(table, kind, name))
            if i == 0 or figure is None or figure.rates[i] is None:
                cells.append("")
            elif figure.rates[0] is None:
                cells.append("not in the first file")
            else:
                change = figure.changes[i]
                cells.append(change.text() if change else "")
        return cells


CHANGE_ROW = "change from the first"


def ceiling_rows(documents: Sequence[Mapping], changes: Changes) -> list[Row]:
    """The ceiling's way of fetching, then its figures."""
    ceilings = [document["ceiling"] for document in documents]
    heading = [
        plain_words.ceiling_in_words(document) if document["ceiling"] else "not measured"
        for document in documents
    ]
    rows = [Row("ceiling", heading, results.ceiling_ways_differ(documents))]
    rows.append(Row("rows/s end to end", [_text(results.rate(c)) for c in ceilings], sub=True))
    if changes.shown:
        rows.append(Row(CHANGE_ROW, changes.cells("ceiling"), sub=True))
    fetch = [_text(Spread.from_json((c or {}).get("fetch_rows_per_s"))) for c in ceilings]
    rows.append(Row("rows/s fetch only", fetch, sub=True))
    rows.append(Row("CPU s", [_text(_cpu(c), "{:.3g}") if c else "" for c in ceilings], sub=True))
    rows.append(Row("peak MiB", [_peak(c) if c else "" for c in ceilings], sub=True))
    return rows


def _reader_cells(entry: Mapping | None, command: str) -> list[object]:
    """A reader's heading cell (its versions), then its rate, % of ceiling, CPU and peak."""
    if entry is None:
        return ["not measured" if command == "compare" else "", "", None, "", ""]
    versions = results.reader_versions(entry)
    if entry.get("skipped") is not None:
        return [versions, f"skipped: {entry['skipped']}", None, "", ""]
    rate = _text(results.rate(entry))
    if entry.get("above_ceiling"):
        rate += "  ABOVE THE CEILING"
    cpu = _text(_cpu(entry), "{:.3g}")
    return [versions, rate, entry.get("percent_of_ceiling"), cpu, _peak(entry)]


def reader_rows(documents: Sequence[Mapping], changes: Changes) -> list[Row]:
    """Every reader of the files of compare, its packages' versions marked where they
    differ; empty cells in files of probe."""
    rows = []
    for name in results.reader_names(documents):
        by_file = [_reader_cells(results.readers_of(d).get(name), d["command"]) for d in documents]
        versions, rates, *others = zip(*by_file)
        marked = results.reader_versions_differ(documents, name)
        rows.append(Row(f"reader {name}", versions, marked))
        rows.append(Row("rows/s", rates, sub=True))
        if changes.shown:
            rows.append(Row(CHANGE_ROW, changes.cells("reader", name), sub=True))
        for row, cells in zip(("% of ceiling", "CPU s", "peak MiB"), others):
            rows.append(Row(row, cells, sub=True))
    return rows


def _parallel_heading(parallel: Mapping | None) -> str:
    if parallel is None:
        return ""
    if parallel.get("skipped"):
        return f"skipped: {parallel['skipped']}"
    rows = parallel.get("total_rows")
    return f"ids 1 to {rows:,}" if isinstance(rows, int) else ""


def parallel_rows(documents: Sequence[Mapping], changes: Changes) -> list[Row]:
    """The end-to-end rate at each worker count of the files of probe; empty cells in files
    of compare, and no rows at all without a file of probe."""
    parallels = [results.parallel_of(document) for document in documents]
    if all(parallel is None for parallel in parallels):
        return []
    heading = [_parallel_heading(parallel) for parallel in parallels]
    rows = [Row("parallel connections (wall clock)", heading)]
    for count in results.worker_counts(documents):
        workers = results.workers_label(count)
        points = [results.by_workers(parallel).get(str(count)) for parallel in parallels]
        rows.append(Row(f"{workers}, rows/s", [_text(results.rate(p)) for p in points], sub=True))
        if changes.shown:
            rows.append(Row(f"{workers}, change", changes.cells("workers", str(count)), sub=True))
    return rows


def table_rows(report: Report) -> list[Row]:
    documents = report.documents
    changes = Changes(report)
    rows = description_rows(
        documents, results.differing_facts(documents), results.differing_options(documents)
    )
    rows += ceiling_rows(documents, changes) + reader_rows(documents, changes)
    return rows + parallel_rows(documents, changes)


# ---- the gate's lines ----------------------------------------------------------------------


def _rates(figure: LinedUp) -> str:
    return f"{figure.rates[0].text()} → {figure.rates[-1].text()} rows/s"


def gate_lines(gate: Gate) -> list[str]:
    """What the gate checked, each regression, and what it could not check."""
    checked = ", ".join(figure.key.label for figure in gate.checked) or "none"
    lines = [
        f"checked against {gate.first}, failing slower by more than {gate.limit_percent:g} % "
        f"beyond the spread: {checked}"
    ]
    lines += [
        f"regression: {figure.key.label} {figure.changes[-1].text()}: {_rates(figure)}"
        for figure in gate.regressions
    ]
    if gate.in_one_file:
        only = ", ".join(f"{figure.key.label} ({label})" for figure, label in gate.in_one_file)
        lines.append(f"in one file only, not checked: {only}")
    if gate.passed:
        lines.append(gate.message())
    return lines


def legend_lines(report: Report) -> list[str]:
    """What the table's words mean, why a reader was skipped, and why fetch-only rates may
    be far above end-to-end ones."""
    documents = report.documents
    lines = [
        f"{plain_words.END_TO_END}; {plain_words.FETCH_ONLY}; {plain_words.CEILING}; "
        "figures are the median (min–max) of a file's runs, a first warm-up run discarded.",
        *plain_words.skipped_readers(report.labels, documents),
    ]
    for label, document in zip(report.labels, documents):
        note = plain_words.fetch_note(document)
        if note:
            lines.append(f"{label}: {note}" if len(documents) > 1 else note)
    return lines


# ---- the formats ---------------------------------------------------------------------------


def print_table(report: Report, notes: Sequence[str]) -> None:
    rows = [
        [f"{DIFFERS if row.marked else ' '} {'  ' if row.sub else ''}{row.name}", *row.cells]
        for row in table_rows(report)
    ]
    output.print_table(TITLE, ["", *report.labels], rows)
    # The legend wraps to the table; the lines of what differs and of the gate stay whole
    # lines below it, for a log to be searched.
    output.print_legend(legend_lines(report))
    if notes:
        print()
    for line in notes:
        print(line)


def print_markdown(report: Report, notes: Sequence[str]) -> None:
    """A GitHub table, sub-rows behind an arrow (Markdown drops a cell's leading spaces), and
    the lines below it as a list."""
    rows = [
        [f"{DIFFERS + ' ' if row.marked else ''}{'↳ ' if row.sub else ''}{row.name}", *row.cells]
        for row in table_rows(report)
    ]
    print(f"**{TITLE}**\n")
    output.print_markdown_table(["", *report.labels], rows)
    notes = [*legend_lines(report), *notes]
    if notes:
        print()
        for line in notes:
            print(f"- {line}")


CSV_COLUMNS = (
    "table",
    "figure",
    "file",
    "median_rows_per_s",
    "min_rows_per_s",
    "max_rows_per_s",
    "change_percent",
    "beyond_spread",
)


def print_csv(report: Report) -> None:
    """One row per figure and file, the rates as numbers; a file that lacks the figure has
    empty cells, the first file no change."""
    writer = csv.writer(sys.stdout, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for figure in report.figures:
        for label, spread, change in zip(report.labels, figure.rates, figure.changes):
            rates = [spread.median, spread.min, spread.max] if spread else ["", "", ""]
            figures = change.as_json() if change else None
            changed = (
                [json.dumps(figures[k]) for k in ("percent", "beyond_spread")]
                if figures
                else ["", ""]
            )
            writer.writerow([figure.key.table or "", figure.key.label, label, *rates, *changed])


def run(args: argparse.Namespace) -> None:
    # Before reading, as probe and compare check before measuring.
    for path in (args.plot, args.html):
        if path:
            atomic.check_output_path(path, follow_symlinks=args.follow_symlinks)
    if args.plot:
        plots.require_matplotlib()
    report = results.report(*args.files)
    gate = None if args.fail_if_slower is None else report.gate(args.fail_if_slower)
    if args.format == "json":
        print(json.dumps(report.to_dict(gate), indent=2, allow_nan=False))
    elif args.format == "csv":
        print_csv(report)
    else:
        line = differences_line(report.differences())
        notes = ([line] if line else []) + (gate_lines(gate) if gate else [])
        (print_markdown if args.format == "markdown" else print_table)(report, notes)
    if args.plot:
        plots.save_png(plots.report_figure(report), args.plot, args.follow_symlinks)
    if args.html:
        results_page.write_page(
            args.html, report, plots.page_charts(report), follow_symlinks=args.follow_symlinks
        )
    if gate is not None and not gate.passed:
        raise RunError(gate.message())
