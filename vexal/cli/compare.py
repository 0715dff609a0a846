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
from vexal.measure import plain_words
from vexal.measure.compare import (
    ABOVE_CEILING_CAUSE,
    DEFAULT_REPEAT,
    DEFAULT_TIMEOUT_S,
    CompareResult,
    compare_target,
    reader_settings,
    readers_named,
)
from vexal.measure.probe import IncompleteMeasurement
from vexal.measure.reader_process import ReaderOutcome
from vexal.measure.readers import READER_NAMES, Choice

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
  vexal compare --conn-str "$PG" --table orders --readers connectorx,connectorx:partitions=4 \\
      --reader-option connectorx.protocol=binary

readers: {", ".join(READER_NAMES)}.
By default the first four (shown as skipped when not installed) and any other that is
installed and reads the database (mssql-python, mssql-python-arrow and pymssql read only SQL
Server; connectorx, adbc and duckdb each through their own client of the database's protocol).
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
        "--readers",
        metavar="LIST",
        type=reader_list,
        help="readers to measure, comma-separated, each NAME or NAME:KEY=VALUE[:KEY=VALUE...] "
        "(such as connectorx:partitions=4)",
    )
    parser.add_argument(
        "--reader-option",
        metavar="NAME.KEY=VALUE",
        action="append",
        type=reader_option,
        help="a setting of every choice of the reader NAME (such as pyodbc.decoding=utf-8); "
        "may be given more than once",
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


def reader_list(text: str) -> list[Choice]:
    try:
        return readers_named(text)
    except UsageError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def reader_option(text: str) -> str:
    try:
        reader_settings([text])
    except UsageError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _note(result: CompareResult, outcome: ReaderOutcome) -> str:
    if outcome.skipped is not None:
        return "skipped (why: below)"
    notes = []
    ceiling_rows = result.ceiling.rows
    if outcome.rows != ceiling_rows:
        notes.append(f"read {outcome.rows:,} rows, the ceiling {ceiling_rows:,}")
    if outcome.connections > 1:
        if result.yardstick(outcome) is None:
            notes.append(f"on {outcome.connections} connections, not compared")
        else:
            notes.append(f"on {outcome.connections} connections: % of the ceiling on as many")
    if result.above_ceiling(outcome):
        notes.append("ABOVE THE CEILING: " + ABOVE_CEILING_CAUSE)
    if outcome.connections == 1 and result.percent_of_ceiling(outcome) is None:
        notes.append(f"no ceiling of its path ({result.path_of(outcome)}) was measured")
    return "; ".join(notes)


def print_result(result: CompareResult) -> None:
    measuring.print_ceilings(result.probed)
    ceiling = result.ceiling
    peak = ceiling.peak_rss
    document = result.to_dict()
    fastest = result.ceiling_of(result.fastest_path)
    rows = [
        [
            f"ceiling ({plain_words.ceiling_in_words(document)})",
            "odbc",
            ceiling.rows,
            ceiling.end_to_end.text(),
            measuring.payload_mb_per_s(result.probed.payload_rate(ceiling)),
            100.0,
            100.0 * ceiling.end_to_end.median / fastest.end_to_end.median,
            f"{ceiling.cpu.median:.3g}",
            measuring.mib(peak.median) if peak else "",
            f"bound buffers {measuring.mib(ceiling.buffer_bytes)} MiB"
            if ceiling.buffer_bytes is not None
            else "",
        ]
    ]
    wire = result.probed.wire.best if result.probed.wire else None
    if wire is not None:
        peak = wire.peak_rss
        rows.append(
            [
                f"ceiling ({wire.strategy.label()})",
                wire.strategy.path,
                wire.rows,
                wire.end_to_end.text(),
                measuring.payload_mb_per_s(result.probed.payload_rate(wire)),
                100.0,
                100.0 * wire.end_to_end.median / fastest.end_to_end.median,
                f"{wire.cpu.median:.3g}",
                measuring.mib(peak.median) if peak else "",
                "",
            ]
        )
    # The ceiling on as many connections as a reader read on: what that reader is measured
    # against.
    for workers, point in sorted(result.probed.parallel.items()):
        rows.append(
            [
                f"ceiling on {workers} connections (parallel_pullprobe)",
                "odbc",
                point.rows,
                point.end_to_end.text(),
                measuring.payload_mb_per_s(result.probed.payload_rate(point)),
                None,
                None,
                point.cpu.text("{:.3g}"),
                "",
                "",
            ]
        )
    for outcome in result.readers:
        path = outcome.path or ""
        if outcome.skipped is not None:
            rows.append([outcome.label, path, *[None] * 7, _note(result, outcome)])
            continue
        peak = outcome.peak_rss
        rows.append(
            [
                outcome.label,
                path,
                outcome.rows,
                outcome.rows_per_s.text(),
                measuring.payload_mb_per_s(result.payload_rate(outcome)),
                result.percent_of_ceiling(outcome),
                result.percent_of_fastest(outcome),
                f"{outcome.cpu_s.median:.3g}",
                measuring.mib(peak.median) if peak else "",
                _note(result, outcome),
            ]
        )
    output.print_table(
        f"SELECT * FROM {result.table} of {plain_words.source(document)}, connect to close, "
        "median (min–max) of the runs",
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
    output.print_legend(
        [*plain_words.skipped_readers([""], [document]), *plain_words.legend(document)]
    )
    note = plain_words.fetch_note(document)
    if note:
        output.print_legend([note])


def print_reader_logs(result: CompareResult) -> None:
    """With --debug: what each skipped reader's process wrote to standard error."""
    for outcome in result.readers:
        if outcome.skipped is not None and outcome.log.strip():
            print(
                f"--- {outcome.label} (standard error) ---\n{outcome.log.rstrip()}", file=sys.stderr
            )


def write_outputs(result: CompareResult, args: argparse.Namespace) -> None:
    measuring.write_documents(result.to_dict(), args, plots.compare_figure)


def show(result: CompareResult, args: argparse.Namespace) -> None:
    for warning in result.probed.warnings:
        measuring.warn(warning)
    print_result(result)
    for outcome in result.readers:
        for mended in outcome.mended.values():
            print(f"{outcome.label}: {mended}")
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
            reader_options=reader_settings(args.reader_option or []),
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
