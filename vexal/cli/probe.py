"""``vexal probe``: the raw ODBC ceiling of a table, how it was found, and how it scales over
parallel connections.

The search (``vexal.measure.ceiling``) runs the fetch on one connection per run at every block
size of the list that fits the memory budget, then with other bindings (every column as text,
as UTF-16 text, and per column type), ``--repeat`` runs per block size and whole-table
binding; its best way is the ceiling, run ``--repeat`` times. Then ``parallel_pullprobe`` reads
ranges of the ``id`` column on several connections at once, that same way, ``--repeat`` runs
per worker count.

Every native call runs in a measuring child process (``vexal.measure.probe_process``): a driver
that crashes ends that process, and the command reports it in one line and still writes what
was measured before.

Each figure is the median of its runs with their min and max. Two rates are shown: end to end
(rows over the span from connect to disconnect, as a reader is timed; for parallel runs the
wall clock over all workers, logins included) and fetch only (rows over the time spent in
``SQLFetch``; for parallel runs the slowest worker's). CPU seconds (user and system) and the
peak resident memory above where the measuring process stood are those of that process.
"""

from __future__ import annotations

import argparse
import contextlib
import statistics
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field

from vexal.cli import arguments, output, plots
from vexal.cli.target_options import add_target_arguments, target_from_args
from vexal.databases.redact import redact
from vexal.databases.target import Target, odbc_error_text
from vexal.errors import RunError, UsageError
from vexal.files import atomic
from vexal.measure import provenance
from vexal.measure.ceiling import (
    DEFAULT_BLOCK_SIZES,
    DEFAULT_MEMORY_BUDGET,
    CeilingSearch,
    EmptyTable,
    MemoryBudgetTooSmall,
    Point,
    Run,
)
from vexal.measure.probe_process import MeasurementCrashed, MeasuringProcess

DEFAULT_WORKERS = (1, 2, 4)
DEFAULT_REPEAT = 5
# A fetch shorter than this is dominated by fixed costs and timer noise.
RELIABLE_FETCH_S = 0.05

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


def add_search_arguments(parser: argparse.ArgumentParser) -> None:
    """``--block-sizes`` and ``--memory-budget``, shared with ``vexal compare``."""
    parser.add_argument(
        "--block-sizes",
        metavar="LIST",
        type=arguments.positive_int_list,
        default=",".join(map(str, DEFAULT_BLOCK_SIZES)),
        help="rows per fetch to try (default: %(default)s)",
    )
    parser.add_argument(
        "--memory-budget",
        metavar="MIB",
        type=arguments.positive_int,
        default=DEFAULT_MEMORY_BUDGET // 2**20,
        help="most MiB of bound buffers one connection may use; larger blocks are skipped "
        "(default: %(default)s)",
    )


def add_repeat_argument(parser: argparse.ArgumentParser, default: int, what: str) -> None:
    parser.add_argument(
        "--repeat",
        metavar="R",
        type=arguments.positive_int,
        default=default,
        help=f"{what}; figures are medians with min and max (default: %(default)s)",
    )


def add_output_arguments(parser: argparse.ArgumentParser, what: str) -> None:
    """``--json PATH`` and ``--plot PATH``, shared with ``vexal compare``."""
    parser.add_argument("--json", metavar="PATH", help=f"write {what} as JSON")
    parser.add_argument("--plot", metavar="PATH", help="write a chart as PNG (extra 'plot')")


def existing_target(args: argparse.Namespace) -> Target:
    """The target of ``--conn-str``/``--sqlite`` and ``--table``, refusing a SQLite file that
    does not exist (its driver would make an empty one, and a reading command makes nothing)."""
    target = target_from_args(args)
    if target.is_sqlite and not target.sqlite_path.is_file():
        raise UsageError(f"no SQLite database file {args.sqlite}")
    return target


def check_output_arguments(args: argparse.Namespace) -> None:
    """Fails before any measurement when ``--json`` or ``--plot`` cannot be written."""
    for path in (args.json, args.plot):
        if path:
            atomic.check_output_path(path)
    if args.plot:
        plots.require_matplotlib()


def describe(process: MeasuringProcess, target: Target) -> dict:
    """The driver, data source and columns of the table (``describe_table``)."""
    return process.call(
        {"call": "describe_table", "table": target.qualified_name},
        what=f"reading {target.qualified_name}",
    )["result"]


def reliability_warning(table: str, ceiling: Point) -> str | None:
    """One line when the ceiling's fetch is too short to be measured reliably."""
    fetch_s = statistics.median(run.figures["fetch_s"] for run in ceiling.runs)
    if fetch_s >= RELIABLE_FETCH_S:
        return None
    return (
        f"the ceiling's fetch of {table} took {fetch_s * 1000:.1f} ms, too short for a reliable "
        "figure: measure a larger table"
    )


def warn(message: str) -> None:
    print(f"vexal: warning: {message}", file=sys.stderr, flush=True)


# ---- the parallel part ---------------------------------------------------------------------


def id_range_end(target: Target) -> tuple[int | None, str]:
    """The table's MAX(id) (0 for an empty table) and "", or None and why the parallel part
    cannot run."""
    import pyodbc

    name = target.qualified_name
    try:
        with (
            contextlib.closing(pyodbc.connect(target.conn_str, autocommit=True)) as connection,
            # An open cursor keeps SQLite's connection (and its -wal and -shm files) open
            # after the connection is closed.
            contextlib.closing(connection.cursor()) as cursor,
        ):
            try:
                cursor.execute(f"SELECT id FROM {name} WHERE 1 = 0")
            except pyodbc.Error:
                # The table has just been read: what fails here is the id column.
                return None, f"{name} has no id column to split into ranges"
            value = cursor.execute(f"SELECT MAX(id) FROM {name}").fetchone()[0]
    except pyodbc.Error as error:
        message = redact(odbc_error_text(error), target.conn_str)
        raise RunError(f"SELECT MAX(id) FROM {name} failed: {message}") from error
    if value is None:
        return 0, ""
    try:
        return int(value), ""
    except (TypeError, ValueError):
        return None, f"the id column of {name} does not hold whole numbers"


def measure_parallel(
    process: MeasuringProcess,
    table: str,
    ceiling: Point,
    total_rows: int,
    workers: int,
    repeat: int,
    advance: Callable[[], None],
) -> Point:
    """``parallel_pullprobe`` with ``workers`` connections, fetching the ceiling's way."""
    point = Point(ceiling.strategy, f"{workers} workers")
    for _ in range(repeat):
        answer = process.call(
            {
                "call": "parallel_pullprobe",
                "table": table,
                "total_rows": total_rows,
                "workers": workers,
                "block_size": ceiling.strategy.block_size,
                **ceiling.strategy.call_arguments(),
            },
            what=f"fetching {table} on {workers} connections ({ceiling.strategy.label()})",
        )
        point.runs.append(Run(answer["result"], answer["cost"]))
        advance()
    return point


# ---- the whole probe -----------------------------------------------------------------------


@dataclass
class ProbeResult:
    """What the probe measured, kept as it goes so that a failure still writes it."""

    table: str
    description: dict | None = None
    search: CeilingSearch | None = None
    ceiling: Point | None = None
    parallel: dict[int, Point] = field(default_factory=dict)
    parallel_rows: int | None = None  # the N of the parallel part
    parallel_note: str = ""  # why the parallel part was skipped
    notes: list[str] = field(default_factory=list)  # printed below the results
    warnings: list[str] = field(default_factory=list)  # printed on standard error

    @property
    def measured_anything(self) -> bool:
        return self.search is not None and any(point.runs for point in self.search.points)

    @property
    def rows(self) -> int | None:
        return self.ceiling.rows if self.ceiling else None

    def figures_json(self) -> dict:
        search = self.search
        baseline = search.typed_baseline() if search else None
        return {
            "ceiling": ceiling_json(self.ceiling),
            "typed_ceiling": point_json(baseline),
            "search": [point_json(point) for point in search.points] if search else [],
            "skipped_block_sizes": search.skipped_block_sizes if search else [],
            "warm_up": search.warm_up.as_json() if search and search.warm_up else None,
            "parallel": {
                "total_rows": self.parallel_rows,
                "skipped": self.parallel_note or None,
                "by_workers": {workers: point_json(p) for workers, p in self.parallel.items()},
            },
            "notes": self.notes,
            "warnings": self.warnings,
        }


def point_json(point: Point | None) -> dict | None:
    return point.as_json() if point else None


def ceiling_json(point: Point | None) -> dict | None:
    """The ceiling's figures; its rates are end to end over connect to disconnect."""
    if point is None:
        return None
    return {**point.as_json(), "span": "connect to disconnect"}


def search_options_json(args: argparse.Namespace) -> dict:
    """The options of the ceiling's search, which probe and compare share."""
    return {
        "block_sizes": args.block_sizes,
        "memory_budget_bytes": args.memory_budget * 2**20,
        "repeat": args.repeat,
    }


def find_ceiling(
    process: MeasuringProcess,
    target: Target,
    result: ProbeResult,
    args: argparse.Namespace,
    sweep_runs: int,
    quiet: bool,
) -> Point:
    """Describes the table and searches its ceiling, filling ``result`` as it goes."""
    result.description = describe(process, target)
    result.search = CeilingSearch(
        process,
        target.qualified_name,
        result.description["columns"],
        args.block_sizes,
        args.memory_budget * 2**20,
        repeat=args.repeat,
        sweep_runs=sweep_runs,
    )
    planned = result.search.planned_runs()
    with output.progress(
        f"ceiling of {target.qualified_name}", planned, quiet=quiet, unit="runs"
    ) as bar:
        result.search.advance = bar.advance
        try:
            result.ceiling = result.search.run()
        except EmptyTable as empty:
            raise RunError(str(empty)) from None
        except MemoryBudgetTooSmall as small:
            raise RunError(f"{small}; raise --memory-budget") from None
    skipped = result.search.skipped_block_sizes
    if skipped:
        result.notes.append(
            f"block sizes {', '.join(f'{size:,}' for size in skipped)} skipped: their buffers "
            f"exceed the memory budget of {args.memory_budget:,} MiB"
        )
    warning = reliability_warning(target.qualified_name, result.ceiling)
    if warning:
        result.warnings.append(warning)
    return result.ceiling


def measure(
    process: MeasuringProcess, target: Target, args: argparse.Namespace, result: ProbeResult
) -> None:
    ceiling = find_ceiling(process, target, result, args, sweep_runs=args.repeat, quiet=args.quiet)
    if args.rows is not None:
        result.parallel_rows = args.rows  # the user's word: the table is not asked
    else:
        result.parallel_rows, result.parallel_note = id_range_end(target)
        if result.parallel_rows is None:
            return
    runs = len(args.workers) * args.repeat
    with output.progress("parallel connections", runs, quiet=args.quiet, unit="runs") as bar:
        for workers in args.workers:
            result.parallel[workers] = measure_parallel(
                process,
                target.qualified_name,
                ceiling,
                result.parallel_rows,
                workers,
                args.repeat,
                bar.advance,
            )


# ---- showing it ----------------------------------------------------------------------------


def mib(value: float | None) -> str:
    return "" if value is None else f"{value / 2**20:,.1f}"


def point_row(point: Point, first: str) -> list:
    peak = point.peak_rss
    return [
        first,
        len(point.runs),
        point.rows,
        point.end_to_end.text(),
        point.fetch_only.text(),
        point.cpu.text("{:.3g}"),
        mib(peak.median) if peak else "",
    ]


POINT_COLUMNS = [
    "runs",
    "rows",
    "end-to-end rows/s",
    "fetch-only rows/s",
    "CPU s",
    "peak MiB",
]


def print_result(result: ProbeResult) -> None:
    search, ceiling = result.search, result.ceiling
    if search is None or ceiling is None:
        return
    rows = []
    for point in search.points:
        if not point.runs:
            rows.append([point.strategy.label(), 0, None, f"refused: {point.refused}", "", "", ""])
            continue
        mark = "  ← ceiling" if point is ceiling else ""
        rows.append(point_row(point, point.strategy.label() + mark))
    output.print_table(
        f"SELECT * FROM {result.table}, one connection a run, connect to disconnect",
        ["how", *POINT_COLUMNS],
        rows,
    )
    print(ceiling_line(result.table, ceiling, search.typed_baseline()))
    for note in result.notes:
        print(note)
    if result.parallel_note:
        print(f"parallel connections skipped: {result.parallel_note}")
    elif result.parallel:
        output.print_table(
            f"ids 1 to {result.parallel_rows:,} on parallel connections, "
            f"{ceiling.strategy.label()}; wall clock over all workers, logins included",
            ["workers", *POINT_COLUMNS],
            [point_row(point, str(workers)) for workers, point in result.parallel.items()],
        )


def ceiling_line(table: str, ceiling: Point, typed: Point | None) -> str:
    line = (
        f"ceiling of {table}: {ceiling.end_to_end.text()} rows/s end to end, "
        f"{ceiling.fetch_only.text()} fetch only ({ceiling.strategy.label()})"
    )
    if typed is not None and typed.strategy != ceiling.strategy:
        line += f"; every column typed reached {typed.end_to_end.text()}"
    return line


def write_outputs(
    result: ProbeResult, args: argparse.Namespace, target: Target, error: str | None = None
) -> None:
    if args.json:
        document = provenance.results_document(
            "probe",
            getattr(args, "argv", None),
            target.given_conn_str or target.conn_str,
            result.description,
            result.rows,
            {**search_options_json(args), "workers": args.workers, "rows": args.rows},
            result.figures_json(),
            error,
        )
        atomic.write_json(args.json, document)
    if args.plot and result.search is not None and result.ceiling is not None:
        plots.write_probe_plot(
            args.plot,
            f"ODBC download rate of {result.table}, end to end (connect to disconnect)",
            block_size_lines(result.search.points, result.ceiling),
            worker_lines(result.parallel),
            workers_note=f"parallel run skipped:\n{result.parallel_note}",
        )


def block_size_lines(points: Sequence[Point], ceiling: Point) -> list[plots.Line]:
    """A line per way of binding measured at several block sizes; the ways tried at one block
    size only as points, and the ceiling as a star."""
    by_bindings: dict[tuple, list[Point]] = {}
    for point in points:
        if point.runs:
            key = (point.strategy.bindings, point.strategy.execution)
            by_bindings.setdefault(key, []).append(point)
    lines = []
    singles = []
    for group in by_bindings.values():
        if len(group) == 1:
            singles.extend(group)
            continue
        group = sorted(group, key=lambda point: point.strategy.block_size)
        label = group[0].strategy.label().partition("; ")[2]
        lines.append(spread_line(label, [p.strategy.block_size for p in group], group))
    if singles:
        x = [point.strategy.block_size for point in singles]
        lines.append(spread_line("other ways, each at one block size", x, singles, style="."))
    label = f"ceiling: {ceiling.strategy.label()}"
    lines.append(spread_line(label, [ceiling.strategy.block_size], [ceiling], style="*"))
    return lines


def worker_lines(parallel: Mapping[int, Point]) -> list[plots.Line]:
    if not parallel:
        return []
    keys = sorted(parallel)
    return [spread_line("end to end (wall clock)", keys, [parallel[key] for key in keys])]


def spread_line(
    label: str, x: Sequence[int], points: Sequence[Point], style: str | None = None
) -> plots.Line:
    spreads = [point.end_to_end for point in points]
    return plots.Line(
        label,
        list(x),
        [spread.median for spread in spreads],
        low=[spread.min for spread in spreads],
        high=[spread.max for spread in spreads],
        style=style,
    )


def run(args: argparse.Namespace) -> None:
    target = existing_target(args)
    check_output_arguments(args)
    target.resolve_schema()
    result = ProbeResult(target.qualified_name)
    with MeasuringProcess(target.conn_str) as process:
        try:
            measure(process, target, args, result)
        except (RunError, MeasurementCrashed) as failure:
            if result.measured_anything:
                write_outputs(result, args, target, error=str(failure))
            raise crash_report(failure, result, process) from None
    for warning in result.warnings:
        warn(warning)
    print_result(result)
    write_outputs(result, args, target)


def crash_report(failure: Exception, result: ProbeResult, process: MeasuringProcess) -> Exception:
    """The error to report: a crash names the table's column types as the driver has them."""
    if isinstance(failure, MeasurementCrashed) and result.description is not None:
        types = provenance.column_types(result.description)
        log = process.stderr_text().strip()
        detail = f"; the process said: {log.splitlines()[-1]}" if log else ""
        return RunError(f"{failure}; the table's columns: {types}{detail}")
    return failure
