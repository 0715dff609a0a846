"""``vexal probe``: the raw ODBC ceiling of a table, how it was found, and how it scales over
parallel connections (``vexal.measure.probe``), shown as a table, and written as JSON and a
chart when asked.
"""

from __future__ import annotations

import argparse

from vexal.cli import arguments, output, plots
from vexal.cli.measuring import (
    add_output_arguments,
    add_repeat_argument,
    add_search_arguments,
    check_output_arguments,
    mib,
    print_ceilings,
    search_options_of_args,
    target_of_args,
    warn,
    write_documents,
)
from vexal.cli.target_options import add_target_arguments
from vexal.measure import plain_words
from vexal.measure.ceiling import Point
from vexal.measure.probe import (
    DEFAULT_REPEAT,
    DEFAULT_WORKERS,
    IncompleteMeasurement,
    ProbeResult,
    probe_target,
)

DESCRIPTION = """\
Find the raw ODBC ceiling of a table: the fastest way its driver hands over every row. The
fetch runs on one connection per run at each block size that fits the memory budget, then with
other bindings (every column as text, as UTF-16 text, and per column type); the best way is the
ceiling. Then the table's id ranges are read on parallel connections the same way. Every figure
is the median of --repeat runs with their min and max; rates are end to end (connect to
disconnect, as readers are timed) and fetch only (the time in SQLFetch)."""

EXAMPLES = """\
examples:
  vexal probe --sqlite orders.db --table orders
  vexal probe --conn-str "Driver={ODBC Driver 18 for SQL Server};Server=db;UID=me;PWD=..." \\
      --table sales.orders --block-sizes 256,1024,8192 --workers 1,2,4,8 --json probe.json
  vexal probe --sqlite orders.db --table orders --repeat 3 --memory-budget 64 --plot probe.png

The parallel part reads ranges of the table's integer id column, ids 1 to N (N from --rows or
the table's MAX(id)); a table without an id column gets the single-connection part only.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "probe",
        help="find the raw ODBC ceiling of a table",
        description=DESCRIPTION,
        epilog=EXAMPLES,
    )
    add_target_arguments(parser)
    add_search_arguments(parser)
    parser.add_argument(
        "--workers",
        metavar="LIST",
        type=arguments.positive_int_list,
        default=",".join(map(str, DEFAULT_WORKERS)),
        help="numbers of parallel connections to try (default: %(default)s)",
    )
    parser.add_argument(
        "--rows",
        metavar="N",
        type=arguments.positive_int,
        help="the parallel part reads ids 1 to N (default: the table's MAX(id))",
    )
    add_repeat_argument(parser, DEFAULT_REPEAT, "runs of each block size, binding and worker count")
    add_output_arguments(parser, "every run and what describes them")
    return parser


# ---- showing it ----------------------------------------------------------------------------


def point_row(point: Point, first: str) -> list:
    peak = point.peak_rss
    return [
        first,
        len(point.runs),
        point.end_to_end.text(),
        point.fetch_only.text(),
        f"{point.cpu.median:.3g}",
        mib(peak.median) if peak else "",
        mib(point.buffer_bytes),
    ]


# Peak memory is measured for the ceiling and each worker count only, in a run of its own.
# Every run reads every row (the parallel ones ids 1 to N), said in the tables' titles; CPU
# seconds are the median only, so that the table fits a terminal.
POINT_COLUMNS = [
    "runs",
    "end-to-end rows/s",
    "fetch-only rows/s",
    "CPU s",
    "peak MiB",
    "buffers MiB",
]
# A parallel run's memory is the measuring process's, which holds every worker's at once.
PARALLEL_COLUMNS = [*POINT_COLUMNS[:-2], "peak MiB, all workers", "buffers MiB, all workers"]


def print_result(result: ProbeResult) -> None:
    search, ceiling = result.search, result.ceiling
    if search is None or ceiling is None:
        return
    document = result.to_dict()
    columns = document["table"]["columns"]

    def words(point: Point) -> str:
        return plain_words.way_in_words(point.strategy.as_json(), columns)

    rows = []
    for point in search.points:
        if not point.runs:
            refused = [f"{words(point)}; refused: {point.refused}", 0]
            rows.append(refused + [""] * (len(POINT_COLUMNS) - 1))
            continue
        mark = "  ← ceiling" if point is ceiling else ""
        rows.append(point_row(point, words(point) + mark))
    output.print_table(
        f"SELECT * FROM {result.table} ({result.ceiling.rows:,} rows) of "
        f"{plain_words.source(document)}, one connection a run, connect to disconnect",
        ["way of fetching", *POINT_COLUMNS],
        rows,
    )
    output.print_legend(plain_words.legend(document))
    output.print_legend(
        [ceiling_line(result.table, ceiling, search.typed_baseline(), words(ceiling))]
    )
    note = plain_words.fetch_note(document)
    if note:
        output.print_legend([note])
    print_ceilings(result)
    for note in result.notes:
        print(note)
    if result.parallel_note:
        print(f"parallel connections skipped: {result.parallel_note}")
    elif result.parallel:
        output.print_table(
            f"ids 1 to {result.parallel_rows:,} on parallel connections, the ceiling's way; "
            "wall clock over all workers, logins included",
            ["workers", *PARALLEL_COLUMNS],
            [point_row(point, str(workers)) for workers, point in result.parallel.items()],
        )


def ceiling_line(table: str, ceiling: Point, typed: Point | None, way: str) -> str:
    line = (
        f"ceiling of {table}: {ceiling.end_to_end.text()} rows/s end to end, "
        f"{ceiling.fetch_only.text()} fetch only ({way})"
    )
    if typed is not None and typed.strategy != ceiling.strategy:
        line += f"; every column typed reached {typed.end_to_end.text()}"
    return line


def write_outputs(result: ProbeResult, args: argparse.Namespace) -> None:
    write_documents(result.to_dict(), args, plots.probe_figure)


def run(args: argparse.Namespace) -> None:
    target = target_of_args(args)
    check_output_arguments(args)
    try:
        result = probe_target(
            target,
            search_options_of_args(args),
            workers=args.workers,
            rows=args.rows,
            progress=output.TerminalProgress(args.quiet),
            command_line=args.argv,
        )
    except IncompleteMeasurement as failure:
        if failure.result.measured_anything:
            write_outputs(failure.result, args)
        raise
    for warning in result.warnings:
        warn(warning)
    print_result(result)
    write_outputs(result, args)
