"""Comparing readers with the ceilings: how far the Python readers of a table stay below the raw
ODBC ceiling and the wire ceiling of the database's own protocol (``compare``, which ``vexal
compare`` calls). Each reader is a share of the ceiling of its own path (``Reader.path``; ODBC
where it names none) and of the fastest path's, and is flagged when above its own path's.

The ceiling is found as ``probe`` finds it (block sizes and bindings searched, one run each,
then the best way run ``repeat`` times), in a measuring child process. Each reader then reads
the same ``SELECT * FROM`` the table ``repeat`` times in a fresh process of its own, and the
ceiling's way runs ``repeat`` times again after them: its figure is taken over the span the
readers were measured in. Ceiling and readers are timed over the same span, from before the
connection is opened to after it is closed, with every row fetched (and, for a reader, held
in memory); figures are medians with their min and max, beside CPU seconds. The wire
ceiling's drains run before the readers and again after them, as the ODBC ceiling does. Once
every timed run is done, the ceilings' ways and each reader measured make one more run,
untimed, for their peak memory, each the only run of a fresh process (``probe_process.peak_memory``,
``reader_process.reader_peak_memory``). A reader that is not installed, fails, crashes or runs
out of time is reported as skipped with the reason; a reader faster than every run of its own
path's ceiling is flagged.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field

from vexal.databases.target import Target
from vexal.errors import RunError, UsageError
from vexal.measure.ceiling import DEFAULT_BLOCK_SIZES, Point
from vexal.measure.probe import (
    DEFAULT_MEMORY_BUDGET_MIB,
    IncompleteMeasurement,
    ProbeResult,
    SearchOptions,
    crash_report,
    existing_target,
    fastest_path,
    find_ceiling,
    id_range_end,
    measure_ceiling_peak,
    measure_parallel,
    measure_payload,
    measure_wire,
    measure_wire_peaks,
    payload_rate,
    point_json,
    results_document,
    run_wire_again,
)
from vexal.measure.probe_process import MeasurementCrashed, MeasuringProcess
from vexal.measure.reader_process import (
    ReaderOutcome,
    missing_module,
    reader_peak_memory,
    run_reader,
)
from vexal.measure.readers import (
    READER_NAMES,
    BadSetting,
    Choice,
    Source,
    choose,
    definition,
    definitions,
    install_hint,
    reader_setting,
)
from vexal.measure.spread import Spread
from vexal.measure.wire_ceiling import ODBC_PATH
from vexal.progress import SILENT, Progress

DEFAULT_REPEAT = 3
DEFAULT_TIMEOUT_S = 600.0
NO_READER_MEASURED = "no reader produced a figure"

ABOVE_CEILING_CAUSE = (
    "faster than every run of the ceiling: the reader may skip work the ceiling does (fewer "
    "rows or columns, a cached result), the ceiling's search may have missed a cheaper way, "
    "or the machine was busier during the ceiling's runs; try a larger --repeat"
)


def default_readers(dbms_name: str) -> list[Choice]:
    """The four readers users pick first, and any other that is installed and can read this
    data source."""
    chosen = []
    for name in READER_NAMES:
        reader = definition(name, dbms_name)
        core = any(candidate.core for candidate in definitions(name))
        if core or (reader is not None and missing_module(reader) is None):
            chosen.append(Choice(name))
    return chosen


def missing_readers_notes(dbms_name: str) -> list[str]:
    """A line for each reader of this data source left out by default for not being
    installed, with the command that installs it."""
    notes = []
    for name in READER_NAMES:
        reader = definition(name, dbms_name)
        missing = None if reader is None or reader.core else missing_module(reader)
        if missing is not None:
            notes.append(
                f"{name} not measured: not installed (no module {missing}): {install_hint(name)}"
            )
    return notes


def readers_named(names: str | Sequence[str]) -> list[Choice]:
    """The readers of these names (a list, or one comma-separated text), each item ``NAME`` or
    ``NAME:KEY=VALUE[:KEY=VALUE...]``, each label once, in the order given; ``UsageError`` for
    a name that is none or a setting it has not."""
    text = names if isinstance(names, str) else ",".join(names)
    items = [item.strip() for item in text.split(",")]
    if not all(items):
        raise UsageError(f"unknown reader {text!r}; choose from {', '.join(READER_NAMES)}")
    try:
        chosen = [choose(item) for item in items]
    except BadSetting as error:
        raise UsageError(str(error)) from None
    return list({choice.label: choice for choice in chosen}.values())


def reader_settings(texts: Sequence[str]) -> dict[str, dict[str, str]]:
    """The settings of --reader-option NAME.KEY=VALUE (each a text), by reader name; the last
    of a key wins. ``UsageError`` for a reader or setting that is none."""
    found: dict[str, dict[str, str]] = {}
    for text in texts:
        try:
            name, key, value = reader_setting(text)
        except BadSetting as error:
            raise UsageError(str(error)) from None
        found.setdefault(name, {})[key] = value
    return found


@dataclass
class CompareResult:
    """What the comparison measured, kept as it goes so that a failure still has it.
    ``to_dict()`` is the results file that ``vexal compare --json`` writes."""

    probed: ProbeResult
    readers: list[ReaderOutcome] = field(default_factory=list)
    timeout_s: float = DEFAULT_TIMEOUT_S

    @property
    def table(self) -> str:
        return self.probed.table

    @property
    def ceiling(self) -> Point | None:
        return self.probed.ceiling

    @property
    def error(self) -> str | None:
        return self.probed.error

    def payload_rate(self, outcome: ReaderOutcome) -> Spread | None:
        """The reader's payload bytes per second: the table's payload over its rows' time."""
        return payload_rate(outcome.rows_per_s, outcome.rows, self.probed.payload_bytes)

    def path_of(self, outcome: ReaderOutcome) -> str:
        """The path whose ceiling the reader is measured against: the one it reads through, or
        ODBC's for one that names none (a reader of an earlier vexal)."""
        return outcome.path or ODBC_PATH

    def ceiling_of(self, path: str) -> Point | None:
        """The ceiling of a path on one connection, or None where it was not measured."""
        return self.probed.ceilings().get(path)

    @property
    def fastest_path(self) -> str | None:
        return fastest_path(self.probed)

    def yardstick(self, outcome: ReaderOutcome) -> Point | None:
        """What a reader is measured against: the ceiling of its own path, or for a reader on
        several connections ``parallel_pullprobe`` on as many, the one ceiling measured on
        several (None where that was not measured)."""
        if outcome.connections == 1:
            return self.ceiling_of(self.path_of(outcome))
        return self.probed.parallel.get(outcome.connections)

    def _percent(self, outcome: ReaderOutcome, ceiling: Point | None) -> float | None:
        if ceiling is None:
            return None
        median = ceiling.end_to_end.median
        return 100.0 * outcome.rows_per_s.median / median if median > 0 else 0.0

    def percent_of_ceiling(self, outcome: ReaderOutcome) -> float | None:
        """The reader's median as a share of its yardstick's: its own path's ceiling."""
        return self._percent(outcome, self.yardstick(outcome))

    def percent_of_fastest(self, outcome: ReaderOutcome) -> float | None:
        """The reader's median as a share of the fastest path's ceiling on one connection."""
        fastest = self.fastest_path
        return self._percent(outcome, self.ceiling_of(fastest) if fastest else None)

    def above_ceiling(self, outcome: ReaderOutcome) -> bool:
        """The reader's median is above its yardstick's fastest run: beyond the spread. A
        reader is bound by the ceiling of its own path, not by ODBC's."""
        yardstick = self.yardstick(outcome)
        return yardstick is not None and outcome.rows_per_s.median > yardstick.end_to_end.max

    def measured(self) -> list[ReaderOutcome]:
        return [outcome for outcome in self.readers if outcome.skipped is None]

    def reader_json(self, outcome: ReaderOutcome) -> dict:
        reader = outcome.reader or definitions(outcome.name)[0]
        options = {"call": reader.call, **reader.notes, **outcome.settings}
        described = {
            "reader": outcome.name,
            "path": outcome.path,
            "connections": outcome.connections,
            "versions": outcome.versions,
            "options": options,
            "defaults_applied": dict(outcome.mended),
        }
        if outcome.skipped is not None:
            return {**described, "skipped": outcome.skipped}
        peak = outcome.peak_rss
        above = self.above_ceiling(outcome)
        payload = self.payload_rate(outcome)
        against = (
            "the ceiling of its path"
            if outcome.connections == 1
            else f"parallel_pullprobe on {outcome.connections} connections"
        )
        return {
            **described,
            "rows": outcome.rows,
            "span": "connect to close, every row in memory",
            "end_to_end_rows_per_s": outcome.rows_per_s.as_json(),
            "end_to_end_payload_bytes_per_s": payload.as_json() if payload else None,
            "wall_s": outcome.spread("wall_s").as_json(),
            "cpu_s": outcome.cpu_s.as_json(),
            "cpu_user_s": outcome.spread("cpu_user_s").as_json(),
            "cpu_system_s": outcome.spread("cpu_system_s").as_json(),
            "peak_rss_bytes": peak.as_json() if peak else None,
            "measured_against": against,
            "percent_of_ceiling": self.percent_of_ceiling(outcome),
            "percent_of_fastest_ceiling": self.percent_of_fastest(outcome),
            "above_ceiling": above,
            "above_ceiling_cause": ABOVE_CEILING_CAUSE if above else None,
            "runs": list(outcome.runs),
        }

    def figures_json(self) -> dict:
        probed = self.probed.figures_json()
        return {
            "ceiling": probed["ceiling"],
            "wire_ceiling": probed["wire_ceiling"],
            "fastest_path": probed["fastest_path"],
            "payload_bytes": probed["payload_bytes"],
            "typed_ceiling": probed["typed_ceiling"],
            "search": probed["search"],
            "skipped_block_sizes": probed["skipped_block_sizes"],
            "warm_up": probed["warm_up"],
            "parallel": {
                "total_rows": self.probed.parallel_rows,
                "skipped": self.probed.parallel_note or None,
                "by_workers": {w: point_json(p) for w, p in self.probed.parallel.items()},
            },
            "readers": {outcome.label: self.reader_json(outcome) for outcome in self.readers},
            "notes": probed["notes"],
            "warnings": probed["warnings"],
        }

    def to_dict(self) -> dict:
        options = {
            **self.probed.search_options.as_json(),
            "readers": [outcome.label for outcome in self.readers],
            "timeout_s": self.timeout_s,
        }
        return results_document(self.probed, "compare", options, self.figures_json())


def _measure(
    process: MeasuringProcess,
    target: Target,
    readers: Sequence[Choice],
    result: CompareResult,
    progress: Progress,
) -> None:
    repeat = result.probed.search_options.repeat
    ceiling = find_ceiling(process, result.probed, sweep_runs=1, progress=progress)
    measure_payload(result.probed)
    measure_wire(process, result.probed, repeat, progress)
    # The measuring process waits idle while the readers run alone.
    source = Source(target.conn_str, target.dbms_name(), target.schema, target.table)
    with progress.bar("readers", len(readers), unit="readers") as bar:
        for choice in readers:
            result.readers.append(run_reader(choice, source, repeat, result.timeout_s))
            bar.advance()
    # The ceiling's runs are taken before and after the readers', so that the machine
    # growing busier or quieter while they run moves both figures alike; its figure is the
    # median of them all.
    with progress.bar("ceiling again", repeat, unit="runs") as bar:
        result.probed.search.advance = bar.advance
        result.probed.search.run_again(ceiling, repeat)
    with progress.bar("wire ceiling again", repeat, unit="turns") as bar:
        run_wire_again(process, result.probed, repeat, bar.advance)
    _measure_parallel(process, result, ceiling, progress)
    process.close()
    # Every timed run is done; the memory runs follow, each in a process of its own.
    measured = [i for i, outcome in enumerate(result.readers) if outcome.skipped is None]
    with progress.bar("peak memory", 1 + len(measured), unit="runs") as bar:
        measure_ceiling_peak(result.probed)
        measure_wire_peaks(result.probed)
        bar.advance()
        for i in measured:
            outcome = reader_peak_memory(result.readers[i], source, result.timeout_s)
            result.readers[i] = outcome
            if outcome.peak_unmeasured is not None:
                result.probed.notes.append(
                    f"peak memory of {outcome.label} not measured: {outcome.peak_unmeasured}"
                )
            bar.advance()


def _measure_parallel(
    process: MeasuringProcess, result: CompareResult, ceiling: Point, progress: Progress
) -> None:
    """``parallel_pullprobe`` on each number of connections a measured reader read on, so that
    each is compared at equal connections."""
    counts = sorted(
        {outcome.connections for outcome in result.measured() if outcome.connections > 1}
    )
    if not counts:
        return
    probed = result.probed
    probed.parallel_rows, probed.parallel_note = id_range_end(probed.target)
    if probed.parallel_rows is None:
        probed.notes.append(f"readers on several connections not compared: {probed.parallel_note}")
        return
    repeat = probed.search_options.repeat
    with progress.bar("parallel connections", repeat * len(counts), unit="runs") as bar:
        for workers in counts:
            probed.parallel[workers] = measure_parallel(
                process, probed.table, ceiling, probed.parallel_rows, workers, repeat, bar.advance
            )


def compare_target(
    target: Target,
    search_options: SearchOptions | None = None,
    *,
    readers: Sequence[Choice] | None = None,
    reader_options: Mapping[str, Mapping[str, str]] | None = None,
    timeout_s: float = DEFAULT_TIMEOUT_S,
    progress: Progress = SILENT,
    command_line: Sequence[str] | None = None,
) -> CompareResult:
    """``compare`` of a target made already (``probe.existing_target``); ``reader_options``
    holds settings by reader name (``reader_settings``), for every choice of that reader."""
    search_options = search_options or SearchOptions(repeat=DEFAULT_REPEAT)
    if (
        isinstance(timeout_s, bool)
        or not isinstance(timeout_s, (int, float))
        or not (0 < timeout_s < float("inf"))
    ):
        raise UsageError(f"timeout_s must be a number of seconds above 0, not {timeout_s!r}")
    target.resolve_schema()
    probed = ProbeResult(target, search_options, command_line=command_line)
    if not readers:
        readers = default_readers(target.dbms_name())
        probed.notes += missing_readers_notes(target.dbms_name())
    options = reader_options or {}
    readers = [choice.with_settings(options.get(choice.name, {})) for choice in readers]
    result = CompareResult(probed, timeout_s=float(timeout_s))
    with MeasuringProcess(target.conn_str) as process:
        try:
            _measure(process, target, readers, result, progress)
        except (RunError, MeasurementCrashed) as failure:
            probed.error = str(failure)
            raise IncompleteMeasurement(crash_report(failure, probed, process), result) from None
    probed.finished = True
    if not result.measured():
        probed.error = NO_READER_MEASURED
        raise IncompleteMeasurement(f"{NO_READER_MEASURED}; the ceiling was measured", result)
    return result


def compare(
    table: str,
    *,
    conn_str: str | None = None,
    sqlite: str | os.PathLike | None = None,
    readers: Sequence[str] | None = None,
    reader_options: Sequence[str] = (),
    repeat: int = DEFAULT_REPEAT,
    block_sizes: Sequence[int] = DEFAULT_BLOCK_SIZES,
    memory_budget_mib: int = DEFAULT_MEMORY_BUDGET_MIB,
    timeout_s: float = DEFAULT_TIMEOUT_S,
    progress: Progress = SILENT,
    command_line: Sequence[str] | None = None,
) -> CompareResult:
    """Measures how far the Python readers of ``table`` (NAME or SCHEMA.NAME) stay below its
    raw ODBC ceiling, in the data source that ``conn_str`` or the existing SQLite file
    ``sqlite`` (exactly one) names.

    ``readers`` names the readers to measure (``vexal.measure.readers.READER_NAMES``, each
    ``NAME`` or ``NAME:KEY=VALUE[:...]``; by default pyodbc, arrow-odbc, polars and pandas, and
    any other that is installed and reads the database); ``reader_options`` gives settings as
    ``NAME.KEY=VALUE``, for every choice of that reader. The ceiling and each reader run
    ``repeat`` times; each reader's runs together may take ``timeout_s`` seconds.
    ``block_sizes`` and ``memory_budget_mib`` shape the ceiling's search as for ``probe``.

    Returns a ``CompareResult``, whose ``to_dict()`` is the results file of ``vexal compare
    --json``. Bad arguments raise ``UsageError`` before anything is connected to; a failure
    part way, or readers none of which produced a figure, raise ``IncompleteMeasurement``,
    whose ``result`` holds what was measured.
    """
    search_options = SearchOptions(tuple(block_sizes), memory_budget_mib, repeat)
    chosen = readers_named(readers) if readers is not None else None
    settings = reader_settings(reader_options)
    target = existing_target(conn_str=conn_str, sqlite=sqlite, table=table)
    return compare_target(
        target,
        search_options,
        readers=chosen,
        reader_options=settings,
        timeout_s=timeout_s,
        progress=progress,
        command_line=command_line,
    )
