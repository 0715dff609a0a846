"""Probing a table: its raw ODBC ceiling, how it was found, and how it scales over parallel
connections (``probe``, which ``vexal probe`` calls).

The search (``ceiling``) runs the fetch on one connection per run at every block size of the
list that fits the memory budget, then with other bindings (every column as text, as UTF-16
text, and per column type), ``repeat`` runs per block size and whole-table binding; its best
way is the ceiling, run ``repeat`` times. Beside it stands the wire ceiling of the database's
own protocol (``wire_ceiling``): each drain a warm-up run and ``repeat`` runs in turns, in the
same measuring process, and the table's payload in its Arrow form (``payload``), asked once,
untimed, for bytes per second. Then ``parallel_pullprobe`` reads ranges of the
``id`` column on several connections at once, that same way, ``repeat`` runs per worker
count.

Every native measurement runs in a measuring child process (``probe_process``): a driver that
crashes ends that process, and the probe raises ``IncompleteMeasurement``, which holds what
was measured before. Two connections are made here, in this process, through pyodbc: one asks
the data source its DBMS and default schema (``Target``), one the table's ``MAX(id)``.

Each figure is the median of its runs with their min and max. Two rates are kept: end to end
(rows over the span from connect to disconnect, as a reader is timed; for parallel runs the
wall clock over all workers, logins included) and fetch only (rows over the time spent in
``SQLFetch``; for parallel runs the slowest worker's). CPU seconds (user and system) are those
of the measuring process.

Peak memory is measured once the timed runs are done, in runs of its own that are not timed:
one of the ceiling's way and one per worker count, each the only run of a fresh measuring
process (``probe_process.peak_memory``), so that no run finds memory an earlier one freed and
no timed run pays for memory being given back. Beside it stand the bound buffers of the way
(for parallel runs, every worker's together).
"""

from __future__ import annotations

import contextlib
import os
import statistics
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from vexal.databases.endpoint_identity import served_by
from vexal.databases.redact import redact
from vexal.databases.target import Target, odbc_error_text, target_of
from vexal.errors import RunError, UsageError
from vexal.measure import provenance
from vexal.measure.ceiling import (
    DEFAULT_BLOCK_SIZES,
    DEFAULT_MEMORY_BUDGET,
    CeilingSearch,
    EmptyTable,
    MemoryBudgetTooSmall,
    Point,
    Run,
    fetch_request,
)
from vexal.measure.payload import payload_bytes
from vexal.measure.probe_process import (
    MeasurementCrashed,
    MeasurementFailed,
    MeasuringProcess,
    peak_memory,
)
from vexal.measure.spread import Spread
from vexal.measure.wire_ceiling import ODBC_PATH, WAYS, WireWay, wire_path
from vexal.progress import SILENT, Progress

DEFAULT_WORKERS = (1, 2, 4)
DEFAULT_REPEAT = 5
DEFAULT_MEMORY_BUDGET_MIB = DEFAULT_MEMORY_BUDGET // 2**20
# A fetch shorter than this is dominated by fixed costs and timer noise.
RELIABLE_FETCH_S = 0.05


class IncompleteMeasurement(RunError):
    """A measurement that failed part way. ``result`` (a ``ProbeResult``, or a
    ``CompareResult`` of ``vexal.compare``) holds what was measured before, its ``error`` the
    reason as a results file records it."""

    def __init__(self, message: str, result: object) -> None:
        super().__init__(message)
        self.result = result


@dataclass(frozen=True)
class SearchOptions:
    """How the ceiling is searched: the block sizes to try, the bound buffers one connection
    may use, and the runs of each way."""

    block_sizes: tuple[int, ...] = DEFAULT_BLOCK_SIZES
    memory_budget_mib: int = DEFAULT_MEMORY_BUDGET_MIB
    repeat: int = DEFAULT_REPEAT

    def __post_init__(self) -> None:
        object.__setattr__(self, "block_sizes", _positive_list(self.block_sizes, "block_sizes"))
        _positive(self.memory_budget_mib, "memory_budget_mib")
        _positive(self.repeat, "repeat")

    @property
    def memory_budget_bytes(self) -> int:
        return self.memory_budget_mib * 2**20

    def as_json(self) -> dict:
        return {
            "block_sizes": list(self.block_sizes),
            "memory_budget_bytes": self.memory_budget_bytes,
            "repeat": self.repeat,
        }


def _positive(value: object, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise UsageError(f"{what} must be a whole number of at least 1, not {value!r}")


def _positive_list(values: Sequence[int], what: str) -> tuple[int, ...]:
    if isinstance(values, (str, bytes)) or not values:
        raise UsageError(f"{what} must be a non-empty list of whole numbers, not {values!r}")
    for value in values:
        _positive(value, f"each of {what}")
    return tuple(values)


# ---- the table -----------------------------------------------------------------------------


def existing_target(
    *, conn_str: str | None, sqlite: str | os.PathLike | None, table: str
) -> Target:
    """The target of a connection string or a SQLite file and a table name, refusing a SQLite
    file that does not exist (its driver would make an empty one, and measuring makes
    nothing)."""
    target = target_of(conn_str=conn_str, sqlite=sqlite, table=table)
    if target.is_sqlite and not target.sqlite_path.is_file():
        raise UsageError(f"no SQLite database file {sqlite}")
    return target


def describe(process: MeasuringProcess, target: Target) -> dict:
    """The driver, data source and columns of the table (``describe_table``), and whether
    vexal's endpoint serves it (``served_by``)."""
    description = process.call(
        {"call": "describe_table", "table": target.qualified_name},
        what=f"reading {target.qualified_name}",
    )["result"]
    return {**description, "served_by": served_by(target.version_text())}


def reliability_warning(table: str, ceiling: Point) -> str | None:
    """One line when the ceiling's fetch is too short to be measured reliably."""
    fetch_s = statistics.median(run.figures["fetch_s"] for run in ceiling.runs)
    if fetch_s >= RELIABLE_FETCH_S:
        return None
    return (
        f"the ceiling's fetch of {table} took {fetch_s * 1000:.1f} ms, too short for a reliable "
        "figure: measure a larger table"
    )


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
    """``parallel_pullprobe`` with ``workers`` connections, fetching the ceiling's way. The
    measuring process holds every worker's buffers: its memory is theirs together."""
    buffers = None if ceiling.buffer_bytes is None else workers * ceiling.buffer_bytes
    point = Point(ceiling.strategy, f"{workers} workers", buffer_bytes=buffers)
    request = parallel_request(table, ceiling, total_rows, workers)
    for _ in range(repeat):
        answer = process.call(request, what=parallel_what(table, ceiling, workers))
        point.runs.append(Run(answer["result"], answer["cost"]))
        advance()
    return point


def parallel_request(table: str, ceiling: Point, total_rows: int, workers: int) -> dict:
    return {
        "call": "parallel_pullprobe",
        "table": table,
        "total_rows": total_rows,
        "workers": workers,
        "block_size": ceiling.strategy.block_size,
        **ceiling.strategy.call_arguments(),
    }


def parallel_what(table: str, ceiling: Point, workers: int) -> str:
    return f"fetching {table} on {workers} connections ({ceiling.strategy.label()})"


# ---- the wire ceiling ----------------------------------------------------------------------


@dataclass
class WireCeiling:
    """The drains of the data source's own protocol (``wire_ceiling``), each a ``Point`` whose
    strategy is its ``WireWay``; the fastest by its median is the ceiling of the path."""

    path: str
    points: list[Point] = field(default_factory=list)
    warm_up: dict[str, Run] = field(default_factory=dict)
    refused: dict[str, str] = field(default_factory=dict)  # drain name: why it failed

    @property
    def best(self) -> Point | None:
        measured = [point for point in self.points if point.runs]
        return max(measured, key=lambda point: point.end_to_end.median, default=None)

    def as_json(self) -> dict:
        best = self.best
        return {
            "path": self.path,
            **({**best.as_json(), "span": "connect to disconnect"} if best else {}),
            "ways": [point.as_json() for point in self.points if point.runs],
            "refused": self.refused,
            "warm_up": {name: run.as_json() for name, run in self.warm_up.items()},
        }


def wire_request(table: str, way: WireWay) -> dict:
    return {"call": "wire_drain", "table": table, "way": way.name}


def wire_what(table: str, way: WireWay) -> str:
    return f"draining {table} ({way.label()})"


def _drain(process: MeasuringProcess, table: str, way: WireWay) -> Run:
    answer = process.call(wire_request(table, way), what=wire_what(table, way))
    return Run(answer["result"], answer["cost"])


def measure_wire(
    process: MeasuringProcess, result: ProbeResult, repeat: int, progress: Progress
) -> None:
    """The wire ceiling of the table's path: a warm-up run of each drain, kept aside, then
    ``repeat`` runs of each, in turns. A drain that fails (a server that wants TLS, a
    connection string the drain cannot read) is noted and left out; the ODBC figures stand."""
    path = wire_path(result.target.dbms_name())
    if path is None:
        result.notes.append(f"no wire ceiling: vexal has no drain for {result.target.dbms_name()}")
        return
    wire = result.wire = WireCeiling(path)
    ways = list(WAYS[path])
    with progress.bar(f"wire ceiling ({path})", len(ways) * (1 + repeat), unit="runs") as bar:
        for way in ways:
            try:
                wire.warm_up[way.name] = _drain(process, result.table, way)
            except MeasurementFailed as failure:
                wire.refused[way.name] = str(failure)
                result.notes.append(f"wire ceiling: {failure}")
                continue
            wire.points.append(Point(way, "wire"))
            bar.advance()
        run_wire_again(process, result, repeat, bar.advance)


def run_wire_again(
    process: MeasuringProcess, result: ProbeResult, runs: int, advance: Callable[[], None]
) -> None:
    """``runs`` more runs of each drain of the wire ceiling, in turns."""
    if result.wire is None:
        return
    for _ in range(runs):
        for point in result.wire.points:
            point.runs.append(_drain(process, result.table, point.strategy))
            advance()


def measure_wire_peaks(result: ProbeResult) -> None:
    """A memory run of each drain measured, in a fresh measuring process."""
    if result.wire is None:
        return
    for point in result.wire.points:
        point.peak_rss_bytes = peak_memory(
            result.target.conn_str,
            wire_request(result.table, point.strategy),
            what=wire_what(result.table, point.strategy) + " for its peak memory",
        )


def measure_payload(result: ProbeResult) -> None:
    """The table's payload in its Arrow form (``payload``), asked once, untimed."""
    result.payload_bytes, why = payload_bytes(
        result.target, result.description["columns"], result.ceiling.rows
    )
    if result.payload_bytes is None:
        result.notes.append(f"payload bytes per second not measured: {why}")


def payload_rate(rows_per_s: Spread, rows: int, payload: int | None) -> Spread | None:
    """Bytes of payload per second of a rate in rows per second."""
    if payload is None or rows <= 0:
        return None
    scale = payload / rows
    return Spread(rows_per_s.median * scale, rows_per_s.min * scale, rows_per_s.max * scale)


def fastest_path(result: ProbeResult) -> str | None:
    """The path whose ceiling has the best median, end to end."""
    ceilings = result.ceilings()
    return max(ceilings, key=lambda path: ceilings[path].end_to_end.median, default=None)


# ---- peak memory ---------------------------------------------------------------------------


def measure_ceiling_peak(result: ProbeResult) -> None:
    """The ceiling's memory run (``probe_process.peak_memory``)."""
    ceiling, table = result.ceiling, result.table
    result.ceiling.peak_rss_bytes = peak_memory(
        result.target.conn_str,
        fetch_request(table, ceiling.strategy),
        what=f"fetching {table} ({ceiling.strategy.label()}) for its peak memory",
    )


def measure_parallel_peaks(result: ProbeResult, advance: Callable[[], None]) -> None:
    """A memory run of every worker count measured."""
    ceiling, table = result.ceiling, result.table
    for workers, point in result.parallel.items():
        point.peak_rss_bytes = peak_memory(
            result.target.conn_str,
            parallel_request(table, ceiling, result.parallel_rows, workers),
            what=parallel_what(table, ceiling, workers) + " for its peak memory",
        )
        advance()


# ---- the whole probe -----------------------------------------------------------------------


@dataclass
class ProbeResult:
    """What a probe measured, kept as it goes so that a failure still has it. ``to_dict()``
    is the results file that ``vexal probe --json`` writes."""

    target: Target
    search_options: SearchOptions = field(default_factory=SearchOptions)
    workers: tuple[int, ...] = DEFAULT_WORKERS
    rows_option: int | None = None  # the rows the parallel part was told, if any
    command_line: Sequence[str] | None = None  # as typed, for the results file
    description: dict | None = None
    search: CeilingSearch | None = None
    ceiling: Point | None = None
    parallel: dict[int, Point] = field(default_factory=dict)
    parallel_rows: int | None = None  # the N of the parallel part
    parallel_note: str = ""  # why the parallel part was skipped
    wire: WireCeiling | None = None  # the ceiling of the database's own protocol
    payload_bytes: int | None = None  # the table's values in their Arrow form (``payload``)
    notes: list[str] = field(default_factory=list)  # lines told below the results
    warnings: list[str] = field(default_factory=list)  # lines told as warnings
    error: str | None = None  # why the measurement ended early
    finished: bool = False  # every step ran (a compare may still fail after that)

    @property
    def table(self) -> str:
        return self.target.qualified_name

    @property
    def measured_anything(self) -> bool:
        return self.search is not None and any(point.runs for point in self.search.points)

    @property
    def rows(self) -> int | None:
        return self.ceiling.rows if self.ceiling else None

    def payload_rate(self, point: Point) -> Spread | None:
        return payload_rate(point.end_to_end, point.rows, self.payload_bytes)

    def with_payload_rate(self, figures: dict | None, point: Point | None) -> dict | None:
        if figures is None or point is None or not point.runs:
            return figures
        rate = self.payload_rate(point)
        return {**figures, "end_to_end_payload_bytes_per_s": rate.as_json() if rate else None}

    def wire_json(self) -> dict | None:
        if self.wire is None:
            return None
        return self.with_payload_rate(self.wire.as_json(), self.wire.best)

    def ceilings(self) -> dict[str, Point]:
        """The ceiling of each path measured: ODBC's, and the wire's of the database."""
        found = {ODBC_PATH: self.ceiling} if self.ceiling and self.ceiling.runs else {}
        best = self.wire.best if self.wire else None
        if best is not None:
            found[self.wire.path] = best
        return found

    def figures_json(self) -> dict:
        search = self.search
        baseline = search.typed_baseline() if search else None
        return {
            "ceiling": self.with_payload_rate(ceiling_json(self.ceiling), self.ceiling),
            "wire_ceiling": self.wire_json(),
            "fastest_path": fastest_path(self),
            "payload_bytes": self.payload_bytes,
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

    def to_dict(self) -> dict:
        options = {
            **self.search_options.as_json(),
            "workers": list(self.workers),
            "rows": self.rows_option,
        }
        return results_document(self, "probe", options, self.figures_json())


def results_document(probed: ProbeResult, command: str, options: dict, figures: dict) -> dict:
    """The results file of a probe or a comparison (``provenance.results_document``)."""
    target = probed.target
    return provenance.results_document(
        command,
        probed.command_line,
        target.given_conn_str or target.conn_str,
        probed.description,
        probed.rows,
        options,
        figures,
        probed.error,
    )


def point_json(point: Point | None) -> dict | None:
    return point.as_json() if point else None


def ceiling_json(point: Point | None) -> dict | None:
    """The ceiling's figures; its rates are end to end over connect to disconnect."""
    if point is None:
        return None
    return {**point.as_json(), "path": ODBC_PATH, "span": "connect to disconnect"}


def find_ceiling(
    process: MeasuringProcess, result: ProbeResult, sweep_runs: int, progress: Progress
) -> Point:
    """Describes the table and searches its ceiling, filling ``result`` as it goes."""
    options = result.search_options
    table = result.table
    result.description = describe(process, result.target)
    result.search = CeilingSearch(
        process,
        table,
        result.description["columns"],
        options.block_sizes,
        options.memory_budget_bytes,
        repeat=options.repeat,
        sweep_runs=sweep_runs,
    )
    planned = result.search.planned_runs()
    with progress.bar(f"ceiling of {table}", planned, unit="runs") as bar:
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
            f"exceed the memory budget of {options.memory_budget_mib:,} MiB"
        )
    warning = reliability_warning(table, result.ceiling)
    if warning:
        result.warnings.append(warning)
    return result.ceiling


def _measure(process: MeasuringProcess, result: ProbeResult, progress: Progress) -> None:
    repeat = result.search_options.repeat
    ceiling = find_ceiling(process, result, sweep_runs=repeat, progress=progress)
    measure_payload(result)
    measure_wire(process, result, repeat, progress)
    _measure_parallel(process, result, ceiling, progress)
    # Every timed run is done; the memory runs follow, each in a process of its own.
    with progress.bar("peak memory", 1 + len(result.parallel), unit="runs") as bar:
        measure_ceiling_peak(result)
        measure_wire_peaks(result)
        bar.advance()
        measure_parallel_peaks(result, bar.advance)


def _measure_parallel(
    process: MeasuringProcess, result: ProbeResult, ceiling: Point, progress: Progress
) -> None:
    repeat = result.search_options.repeat
    if result.rows_option is not None:
        result.parallel_rows = result.rows_option  # the caller's word: the table is not asked
    else:
        result.parallel_rows, result.parallel_note = id_range_end(result.target)
        if result.parallel_rows is None:
            return
    runs = len(result.workers) * repeat
    with progress.bar("parallel connections", runs, unit="runs") as bar:
        for workers in result.workers:
            result.parallel[workers] = measure_parallel(
                process, result.table, ceiling, result.parallel_rows, workers, repeat, bar.advance
            )


def crash_report(failure: Exception, result: ProbeResult, process: MeasuringProcess) -> str:
    """The message of a failure: a crash names the table's column types as the driver has
    them, and the last line the process wrote."""
    if isinstance(failure, MeasurementCrashed) and result.description is not None:
        types = provenance.column_types(result.description)
        log = process.stderr_text().strip()
        detail = f"; the process said: {log.splitlines()[-1]}" if log else ""
        return f"{failure}; the table's columns: {types}{detail}"
    return str(failure)


def probe_target(
    target: Target,
    search_options: SearchOptions | None = None,
    *,
    workers: Sequence[int] = DEFAULT_WORKERS,
    rows: int | None = None,
    progress: Progress = SILENT,
    command_line: Sequence[str] | None = None,
) -> ProbeResult:
    """``probe`` of a target made already (``existing_target``)."""
    search_options = search_options or SearchOptions()
    workers = _positive_list(workers, "workers")
    if rows is not None:
        _positive(rows, "rows")
    target.resolve_schema()
    result = ProbeResult(target, search_options, workers, rows, command_line)
    with MeasuringProcess(target.conn_str) as process:
        try:
            _measure(process, result, progress)
        except (RunError, MeasurementCrashed) as failure:
            result.error = str(failure)
            raise IncompleteMeasurement(crash_report(failure, result, process), result) from None
    result.finished = True
    return result


def probe(
    table: str,
    *,
    conn_str: str | None = None,
    sqlite: str | os.PathLike | None = None,
    block_sizes: Sequence[int] = DEFAULT_BLOCK_SIZES,
    memory_budget_mib: int = DEFAULT_MEMORY_BUDGET_MIB,
    workers: Sequence[int] = DEFAULT_WORKERS,
    rows: int | None = None,
    repeat: int = DEFAULT_REPEAT,
    progress: Progress = SILENT,
    command_line: Sequence[str] | None = None,
) -> ProbeResult:
    """Finds the raw ODBC ceiling of ``table`` (NAME or SCHEMA.NAME) in the data source that
    ``conn_str`` or the existing SQLite file ``sqlite`` (exactly one) names, then reads its
    ``id`` ranges (1 to ``rows``, or to the table's MAX(id)) on each number of parallel
    connections of ``workers`` the same way.

    ``block_sizes`` are the rows per fetch to try, within ``memory_budget_mib`` MiB of bound
    buffers per connection; every way is run ``repeat`` times. ``command_line`` is what the
    results file records as the command line (None from Python).

    Returns a ``ProbeResult``, whose ``to_dict()`` is the results file of ``vexal probe
    --json``. Bad arguments raise ``UsageError`` before anything is connected to; a failure
    part way raises ``IncompleteMeasurement``, whose ``result`` holds what was measured.
    """
    search_options = SearchOptions(tuple(block_sizes), memory_budget_mib, repeat)
    target = existing_target(conn_str=conn_str, sqlite=sqlite, table=table)
    return probe_target(
        target,
        search_options,
        workers=workers,
        rows=rows,
        progress=progress,
        command_line=command_line,
    )
