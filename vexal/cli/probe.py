"""``vexal probe``: the raw ODBC download rate of a table, per block size on one connection
(``pullprobe``) and per worker count on parallel connections over ``id`` ranges
(``parallel_pullprobe``).

Two rates are shown for each run: fetch only (the rows over the time spent in ``SQLFetch``
calls; for parallel runs over the slowest worker's) and end to end (the rows over the whole
run: prepare, execute, bind and fetch, the login left out; for parallel runs the wall clock,
logins included).
"""

from __future__ import annotations

import argparse
import contextlib
import threading
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TypeVar

from vexal import _pullprobe
from vexal.cli import arguments, output, plots
from vexal.cli.errors import AbandonedCall, RunError, UsageError
from vexal.cli.redact import redact
from vexal.cli.target import Target, add_target_arguments, odbc_error_text, target_from_args

DEFAULT_BLOCK_SIZES = (64, 256, 1024, 4096)
DEFAULT_WORKERS = (1, 2, 4)

DESCRIPTION = """\
Measure how fast raw ODBC block fetching downloads a table: on one connection at each block
size (pullprobe), then on parallel connections over ranges of its id column
(parallel_pullprobe). Each run shows two rates: fetch only (rows over the time spent fetching;
for parallel runs, the slowest worker's) and end to end (rows over the whole run)."""

Figures = Mapping[str, float]

EXAMPLES = """\
examples:
  vexal probe --sqlite orders.db --table orders
  vexal probe --conn-str "Driver={ODBC Driver 18 for SQL Server};Server=db;UID=me;PWD=..." \\
      --table sales.orders --block-sizes 256,1024,8192 --workers 1,2,4,8 --json probe.json
  vexal probe --sqlite orders.db --table orders --rows 100000 --plot probe.png

The parallel part reads ranges of the table's integer id column, ids 1 to N (N from --rows or
the table's MAX(id)); a table without an id column gets the single-connection part only.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "probe",
        help="measure the raw ODBC download rate of a table",
        description=DESCRIPTION,
        epilog=EXAMPLES,
    )
    add_target_arguments(parser)
    parser.add_argument(
        "--block-sizes",
        metavar="LIST",
        type=arguments.positive_int_list,
        default=",".join(map(str, DEFAULT_BLOCK_SIZES)),
        help="rows per fetch to try on one connection (default: %(default)s)",
    )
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
    add_output_arguments(parser, "the figures of every run")
    return parser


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
            output.check_output_path(path)
    if args.plot:
        plots.require_matplotlib()


def end_to_end_rate(figures: Figures) -> float:
    """Rows over the whole measured run (``total_s``)."""
    return figures["total_rows"] / figures["total_s"] if figures["total_s"] > 0 else 0.0


def fetch_only_rate(figures: Figures) -> float:
    """Rows over the fetch phase (``fetch_s``; for a parallel run the slowest worker's)."""
    return figures["total_rows"] / figures["fetch_s"] if figures["fetch_s"] > 0 else 0.0


T = TypeVar("T")


def _interruptible(call: Callable[..., T], *args: object) -> T:
    """The result of a native measurement, run in a thread of its own so that Ctrl-C,
    SIGTERM and SIGHUP reach this thread at once: the measurement lets go of the GIL, and a
    signal's handler would otherwise run only when it returns, minutes later on a large
    table."""
    outcome: dict[str, object] = {}

    def run() -> None:
        try:
            outcome["result"] = call(*args)
        except BaseException as error:  # handed to the waiting thread
            outcome["error"] = error

    thread = threading.Thread(target=run, name="measurement", daemon=True)
    thread.start()
    try:
        thread.join()
    except (KeyboardInterrupt, SystemExit) as stop:
        raise AbandonedCall(stop) from None
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def run_pullprobe(
    target: Target, block_sizes: Sequence[int], advance: Callable[[], None] = lambda: None
) -> dict[int, dict]:
    """``pullprobe`` of the target at each block size, one call per size so that a progress
    bar can move on; the same as one call with all sizes (each gets a fresh connection)."""
    results: dict[int, dict] = {}
    for block_size in block_sizes:
        try:
            results.update(
                _interruptible(
                    _pullprobe.pullprobe, target.conn_str, target.qualified_name, [block_size]
                )
            )
        except RuntimeError as error:
            message = redact(str(error), target.conn_str)
            raise RunError(f"pullprobe of {target.qualified_name} failed: {message}") from error
        advance()
    return results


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
                # pullprobe has just read the table: what fails here is the id column.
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


def run_parallel_pullprobe(
    target: Target,
    total_rows: int,
    worker_counts: Sequence[int],
    advance: Callable[[], None] = lambda: None,
) -> dict[int, dict]:
    results: dict[int, dict] = {}
    for workers in worker_counts:
        try:
            results.update(
                _interruptible(
                    _pullprobe.parallel_pullprobe,
                    target.conn_str,
                    target.qualified_name,
                    total_rows,
                    [workers],
                )
            )
        except RuntimeError as error:
            message = redact(str(error), target.conn_str)
            raise RunError(
                f"parallel_pullprobe of {target.qualified_name} failed: {message}"
            ) from error
        advance()
    return results


@dataclass
class ProbeResult:
    table: str  # the qualified name
    pullprobe: dict[int, dict]
    parallel_pullprobe: dict[int, dict] = field(default_factory=dict)
    total_rows: int | None = None  # the N of the parallel part
    parallel_note: str = ""  # why the parallel part was skipped

    def as_json(self) -> dict:
        return {"pullprobe": self.pullprobe, "parallel_pullprobe": self.parallel_pullprobe}


def measure(
    target: Target,
    block_sizes: Sequence[int],
    worker_counts: Sequence[int],
    rows: int | None = None,
    quiet: bool = False,
) -> ProbeResult:
    """Both parts of the probe; ``rows`` None takes N from the table's MAX(id)."""
    runs = len(block_sizes) + len(worker_counts)
    with output.progress(f"probing {target.qualified_name}", runs, quiet=quiet, unit="runs") as bar:
        result = ProbeResult(target.qualified_name, run_pullprobe(target, block_sizes, bar.advance))
        max_id, result.parallel_note = id_range_end(target)
        if max_id is not None:
            result.total_rows = rows if rows is not None else max_id
            result.parallel_pullprobe = run_parallel_pullprobe(
                target, result.total_rows, worker_counts, bar.advance
            )
    return result


def print_result(result: ProbeResult) -> None:
    output.print_table(
        f"pullprobe: SELECT * FROM {result.table}, one connection per block size",
        ["block size", "rows", "fetch s", "total s", "fetch-only rows/s", "end-to-end rows/s"],
        [
            [
                block_size,
                figures["total_rows"],
                figures["fetch_s"],
                figures["total_s"],
                fetch_only_rate(figures),
                end_to_end_rate(figures),
            ]
            for block_size, figures in result.pullprobe.items()
        ],
    )
    if result.parallel_note:
        print(f"parallel_pullprobe skipped: {result.parallel_note}")
        return
    output.print_table(
        f"parallel_pullprobe: ids 1 to {result.total_rows:,}, one connection per worker",
        [
            "workers",
            "rows",
            "block size",
            "slowest fetch s",
            "wall s",
            "fetch-only rows/s",
            "end-to-end rows/s",
        ],
        [
            [
                workers,
                figures["total_rows"],
                figures["block_size"],
                figures["fetch_s"],
                figures["total_s"],
                fetch_only_rate(figures),
                end_to_end_rate(figures),
            ]
            for workers, figures in result.parallel_pullprobe.items()
        ],
    )


def write_outputs(result: ProbeResult, json_path: str | None, plot_path: str | None) -> None:
    if json_path:
        output.write_json(json_path, result.as_json())
    if plot_path:
        plots.write_probe_plot(
            plot_path,
            f"ODBC download rate of {result.table}",
            _lines(result.pullprobe, "fetch only", "end to end"),
            _lines(result.parallel_pullprobe, "fetch only (slowest worker)", "end to end (wall)"),
            workers_note=f"parallel run skipped:\n{result.parallel_note}",
        )


def _lines(
    runs: Mapping[int, Figures], fetch_label: str, end_to_end_label: str
) -> list[plots.Line]:
    """The two rates of each run as plot lines over the runs' keys; none without runs."""
    if not runs:
        return []
    keys = sorted(runs)
    return [
        plots.Line(fetch_label, keys, [fetch_only_rate(runs[key]) for key in keys]),
        plots.Line(end_to_end_label, keys, [end_to_end_rate(runs[key]) for key in keys]),
    ]


def run(args: argparse.Namespace) -> None:
    target = existing_target(args)
    check_output_arguments(args)
    result = measure(target, args.block_sizes, args.workers, args.rows, args.quiet)
    print_result(result)
    write_outputs(result, args.json, args.plot)
