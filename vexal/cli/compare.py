"""``vexal compare``: how far the Python readers of a table stay below the raw ODBC ceiling
(``vexal.measure.compare``), shown as a table, and written as JSON and a chart when asked.
"""

from __future__ import annotations

import argparse
import sys

from vexal.cli import measuring, output, plots
from vexal.cli.arguments import positive_seconds
from vexal.cli.target_options import add_target_arguments
from vexal.errors import UsageError
from vexal.files import atomic
from vexal.measure.compare import (
    ABOVE_CEILING_CAUSE,
    DEFAULT_REPEAT,
    DEFAULT_TIMEOUT_S,
    CompareResult,
    compare_target,
    readers_named,
)
from vexal.measure.probe import IncompleteMeasurement
from vexal.measure.reader_process import ReaderOutcome
from vexal.measure.readers import READERS, Reader

DESCRIPTION = """\
Measure how far Python readers of a table stay below the raw ODBC ceiling. The ceiling is the
fastest way the driver hands over every row, searched over block sizes and bindings as
`vexal probe` searches it. Each reader then reads the same SELECT * FROM the table end to end
(connect, execute, every row into Python objects or Arrow memory, close) in a fresh process of
its own. Ceiling and readers are timed over the same span, --repeat runs each; figures are
medians with their min and max, with CPU seconds and peak memory. A reader that is not
installed, fails, crashes or runs out of time is reported as skipped with the reason."""

EXAMPLES = f"""\
examples:
  vexal compare --sqlite orders.db --table orders
  vexal compare --conn-str "Driver={{ODBC Driver 18 for SQL Server}};Server=db;UID=me;PWD=..." \\
      --table sales.orders --readers pyodbc,polars --repeat 5 --json compare.json
  vexal compare --sqlite orders.db --table orders --plot compare.png

readers: {", ".join(READERS)}.
By default the first four (shown as skipped when not installed) and any other that is
installed and reads the database (mssql-python reads only SQL Server).
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "compare",
        help="measure Python readers of a table against the raw ODBC ceiling",
        description=DESCRIPTION,
        epilog=EXAMPLES,
    )
    add_target_arguments(parser)
    parser.add_argument(
        "--readers", metavar="LIST", type=reader_list, help="readers to measure, comma-separated"
    )
    measuring.add_repeat_argument(parser, DEFAULT_REPEAT, "runs of the ceiling and of each reader")
    measuring.add_search_arguments(parser)
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=positive_seconds,
        default=DEFAULT_TIMEOUT_S,
        help="time allowed for each reader's runs together (default: %(default)g)",
    )
    measuring.add_output_arguments(parser, "the ceiling, every reader and what describes them")
    return parser


def reader_list(text: str) -> list[Reader]:
    try:
        return readers_named(text)
    except UsageError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _note(result: CompareResult, outcome: ReaderOutcome) -> str:
    if outcome.skipped is not None:
        return f"skipped: {outcome.skipped}"
    notes = []
    ceiling_rows = result.ceiling.rows
    if outcome.rows != ceiling_rows:
        notes.append(f"read {outcome.rows:,} rows, the ceiling {ceiling_rows:,}")
    if result.above_ceiling(outcome):
        notes.append("ABOVE THE CEILING: " + ABOVE_CEILING_CAUSE)
    if result.percent_of_ceiling(outcome) is None:
        notes.append(f"no ceiling of its path ({result.path_of(outcome)}) was measured")
    return "; ".join(notes)


def print_result(result: CompareResult) -> None:
    measuring.print_ceilings(result.probed)
    ceilings = result.probed.ceilings()
    fastest = ceilings[result.fastest_path]
    rows = []
    for path, ceiling in ceilings.items():
        peak = ceiling.peak_rss
        rows.append(
            [
                f"ceiling ({ceiling.strategy.label()})",
                path,
                ceiling.rows,
                ceiling.end_to_end.text(),
                measuring.payload_mb_per_s(result.probed.payload_rate(ceiling)),
                100.0,
                100.0 * ceiling.end_to_end.median / fastest.end_to_end.median,
                ceiling.cpu.text("{:.3g}"),
                measuring.mib(peak.median) if peak else "",
                f"buffers {measuring.mib(ceiling.buffer_bytes)} MiB"
                if ceiling.buffer_bytes is not None
                else "",
            ]
        )
    for outcome in result.readers:
        path = result.path_of(outcome)
        if outcome.skipped is not None:
            rows.append([outcome.name, path, *[None] * 7, _note(result, outcome)])
            continue
        peak = outcome.peak_rss
        rows.append(
            [
                outcome.name,
                path,
                outcome.rows,
                outcome.rows_per_s.text(),
                measuring.payload_mb_per_s(result.payload_rate(outcome)),
                result.percent_of_ceiling(outcome),
                result.percent_of_fastest(outcome),
                outcome.cpu_s.text("{:.3g}"),
                measuring.mib(peak.median) if peak else "",
                _note(result, outcome),
            ]
        )
    output.print_table(
        f"SELECT * FROM {result.table}, connect to close, median (min–max) of "
        f"{len(result.ceiling.runs)} runs",
        [
            "reader",
            "path",
            "rows",
            "rows/s",
            "payload MB/s",
            "% of its path's ceiling",
            "% of fastest path's",
            "CPU s",
            "peak MiB",
            "note",
        ],
        rows,
    )


def print_reader_logs(result: CompareResult) -> None:
    """With --debug: what each skipped reader's process wrote to standard error."""
    for outcome in result.readers:
        if outcome.skipped is not None and outcome.log.strip():
            print(
                f"--- {outcome.name} (standard error) ---\n{outcome.log.rstrip()}", file=sys.stderr
            )


def write_outputs(result: CompareResult, args: argparse.Namespace) -> None:
    if args.json:
        atomic.write_json(args.json, result.to_dict(), follow_symlinks=args.follow_symlinks)
    if args.plot and result.ceiling is not None:
        plots.write_compare_plot(
            args.plot,
            f"SELECT * FROM {result.table}",
            compare_bars(result),
            follow_symlinks=args.follow_symlinks,
        )


def compare_bars(result: CompareResult) -> list[plots.Bar]:
    bars = []
    for path, ceiling in result.probed.ceilings().items():
        spread = ceiling.end_to_end
        bars.append(
            plots.Bar(
                f"{path} ceiling ({ceiling.strategy.label()})",
                spread.median,
                f"{spread.median:,.0f} rows/s, CPU {ceiling.cpu.median:.3g} s",
                low=spread.min,
                high=spread.max,
            )
        )
    for outcome in result.readers:
        if outcome.skipped is not None:
            bars.append(plots.Bar(outcome.name, None, "skipped"))
            continue
        rate = outcome.rows_per_s
        peak = outcome.peak_rss
        memory = f", {measuring.mib(peak.median)} MiB" if peak else ""
        flag = " ABOVE CEILING" if result.above_ceiling(outcome) else ""
        share = result.percent_of_ceiling(outcome)
        note = (
            f"{rate.median:,.0f} rows/s"
            + (f" ({share:.0f} % of its path's ceiling)" if share is not None else "")
            + ", "
            f"CPU {outcome.cpu_s.median:.3g} s{memory}{flag}"
        )
        bars.append(plots.Bar(outcome.name, rate.median, note, low=rate.min, high=rate.max))
    return bars


def show(result: CompareResult, args: argparse.Namespace) -> None:
    for warning in result.probed.warnings:
        measuring.warn(warning)
    print_result(result)
    for note in result.probed.notes:
        print(note)
    if args.debug:
        print_reader_logs(result)


def run(args: argparse.Namespace) -> None:
    target = measuring.target_of_args(args)
    measuring.check_output_arguments(args)
    try:
        result = compare_target(
            target,
            measuring.search_options_of_args(args),
            readers=args.readers,
            timeout_s=args.timeout,
            progress=output.TerminalProgress(args.quiet),
            command_line=args.argv,
        )
    except IncompleteMeasurement as failure:
        partial = failure.result
        if partial.probed.finished:  # every reader ran, and none produced a figure
            show(partial, args)
        if partial.probed.measured_anything:
            write_outputs(partial, args)
        raise
    show(result, args)
    write_outputs(result, args)
