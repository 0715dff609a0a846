"""The raw ODBC ceiling of a table: the fastest way its driver hands over every row.

A driver's speed depends on how the fetch asks for the rows: how many rows a block holds, and
which C type each column is bound as. Typed binding (an integer as SQL_C_SLONG, a uuid as
SQL_C_GUID) makes some drivers parse every value out of the text they hold (psqlODBC parses
each GUID), while a reader that takes the column as characters skips that work; a ceiling
measured one way only is no ceiling. So the search tries, on one connection per run:

1. every block size of the list that fits the memory budget, every column bound typed (as
   characters where its type has no typed binding);
2. at the best block size, the whole table as narrow text (SQL_C_CHAR) and as UTF-16 text
   (SQL_C_WCHAR), and the way readers bind it: typed, but uuids and decimals as text, which
   readers convert themselves (an Arrow reader has no use for SQL_NUMERIC_STRUCT, and a
   driver that holds a GUID as text parses it for SQL_C_GUID); then the best of these with
   the statement executed directly (SQLExecDirect, as most readers run a query) instead of
   prepared and executed;
3. from the best of those, each group of columns of one SQL type switched to each other
   binding in turn, a switch kept when it is faster by more than ``KEEP_THRESHOLD``;
4. if the bindings changed, the block sizes beside the best one again;
5. the way readers fetch, at every block size: bound the readers' way and the statement
   executed directly. A reader picks its own block size, often a larger one than the
   typed sweep's best, and a reader's figure must not beat a ceiling for that alone.

A way the driver refuses (UTF-16 text through a driver that converts to none) is recorded
with the driver's message and left out.

A first run, kept aside as the warm-up, pays for what later runs find ready (the server's
caches, the libraries the driver loads). Each candidate is timed over the span a reader is
timed over: from before the connection is opened to after it is closed (``wall_s``), nothing
fetched being converted or read. The best ``FINALISTS`` candidates, and the best of the way
readers fetch when it is not among them, are then run, in turns, until each has ``repeat`` runs,
and the ceiling is the one with the best median, reported with its min and max. The readers'
way is always a finalist because it is the way a reader's figure is compared with: one noisy
run of the search must not leave it out. Every run of the search is kept, so a results file
shows how the choice was made.

Runs are timed only. The ceiling's peak memory is measured by ``probe`` in a run of its own
once the timed runs are done (``Point.peak_rss_bytes``), beside the bound buffers of its way
(``Point.buffer_bytes``)."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field

from vexal.measure.probe_process import MeasurementFailed, MeasuringProcess
from vexal.measure.spread import Spread

BINDINGS = ("typed", "char", "wchar")
BINDING_LABELS = {"typed": "typed", "char": "as text", "wchar": "as UTF-16 text"}
DEFAULT_BLOCK_SIZES = (64, 256, 1024, 4096, 16384, 65536)
DEFAULT_MEMORY_BUDGET = 256 * 2**20
# A switch of binding is kept only when it beats the current best by more than this share,
# so that noise alone does not flip columns back and forth.
KEEP_THRESHOLD = 0.03
# The best ways of the search, by their fastest run, that are each run ``repeat`` times; the
# ceiling is the one with the best median. One lucky run cannot then make a way the ceiling.
FINALISTS = 3


# ---- what a run binds ----------------------------------------------------------------------


@dataclass(frozen=True)
class Strategy:
    """One way of fetching: the block size, each column's binding and the execution."""

    block_size: int
    bindings: tuple[tuple[str, str], ...]  # (column name, binding) in column order
    execution: str = "prepared"  # or "direct": SQLExecDirect instead of SQLPrepare + SQLExecute

    @property
    def binding_counts(self) -> dict[str, int]:
        counts: dict[str, int] = {}
        for _, binding in self.bindings:
            counts[binding] = counts.get(binding, 0) + 1
        return counts

    def call_arguments(self) -> dict:
        """``bind`` and ``column_binds`` for the native call: the most common binding for
        all columns, the others by name."""
        counts = self.binding_counts
        default = max(BINDINGS, key=lambda binding: counts.get(binding, 0))
        overrides = {name: binding for name, binding in self.bindings if binding != default}
        return {"bind": default, "column_binds": overrides or None, "execution": self.execution}

    def label(self) -> str:
        """ "block 65,536; typed", "block 4,096; all as text" or "block 1,024; key as text":
        the columns bound otherwise than most, grouped by binding."""
        counts = self.binding_counts
        executed = "; executed directly" if self.execution == "direct" else ""
        if len(counts) == 1:
            (binding,) = counts
            how = "typed" if binding == "typed" else f"all {BINDING_LABELS[binding]}"
            return f"block {self.block_size:,}; {how}{executed}"
        default = self.call_arguments()["bind"]
        groups = [
            ", ".join(name for name, b in self.bindings if b == binding)
            + f" {BINDING_LABELS[binding]}"
            for binding in BINDINGS
            if binding != default and counts.get(binding)
        ]
        if default != "typed":
            groups.append(f"others {BINDING_LABELS[default]}")
        return f"block {self.block_size:,}; " + "; ".join(groups) + executed

    def as_json(self) -> dict:
        return {
            "block_size": self.block_size,
            "bindings": dict(self.bindings),
            "execution": self.execution,
        }

    def with_bindings(self, changes: Mapping[str, str]) -> Strategy:
        bindings = tuple((name, changes.get(name, b)) for name, b in self.bindings)
        return Strategy(self.block_size, bindings, self.execution)


def buffer_bytes(columns: Sequence[dict], strategy: Strategy) -> int:
    """The bytes of the bound buffers of one block: every column's value and indicator, as
    ``describe_table`` reports the fetch reserves them."""
    by_name = {column["name"]: column for column in columns}
    per_row = sum(
        by_name[name]["bindings"][binding]["reserved_row_bytes"]
        for name, binding in strategy.bindings
    )
    return per_row * strategy.block_size


def fetch_request(table: str, strategy: Strategy) -> dict:
    """The measuring process's request for one fetch of the whole table the strategy's way."""
    return {
        "call": "pullprobe",
        "table": table,
        "block_size": strategy.block_size,
        **strategy.call_arguments(),
    }


def typed_bindings(columns: Sequence[dict]) -> tuple[tuple[str, str], ...]:
    """Every column typed, or as text where its type has no typed binding."""
    return tuple(
        (column["name"], "typed" if column["bindings"]["typed"] else "char") for column in columns
    )


# SQL types that readers take as text and convert themselves: SQL_NUMERIC, SQL_DECIMAL,
# SQL_GUID.
READERS_TAKE_AS_TEXT = frozenset({2, 3, -11})


def readers_bindings(columns: Sequence[dict]) -> tuple[tuple[str, str], ...]:
    """The way readers bind a table: typed, but decimals and uuids as narrow text."""
    return tuple(
        (name, "char" if column["sql_type"] in READERS_TAKE_AS_TEXT else binding)
        for (name, binding), column in zip(typed_bindings(columns), columns)
    )


# ---- what a run measured -------------------------------------------------------------------


@dataclass(frozen=True)
class Run:
    """One timed fetch of the whole table: pullprobe's figures and the call's time."""

    figures: Mapping[str, float]
    cost: Mapping[str, float | None]

    @property
    def rows(self) -> int:
        return int(self.figures["total_rows"])

    @property
    def wall_s(self) -> float:
        """Connect to disconnect, the span a reader is timed over."""
        return float(self.cost["wall_s"])

    @property
    def end_to_end_rows_per_s(self) -> float:
        return self.rows / self.wall_s if self.wall_s > 0 else 0.0

    @property
    def fetch_rows_per_s(self) -> float:
        fetch_s = self.figures["fetch_s"]
        return self.rows / fetch_s if fetch_s > 0 else 0.0

    @property
    def cpu_s(self) -> float:
        return float(self.cost["cpu_user_s"]) + float(self.cost["cpu_system_s"])

    def part_s(self, part: str) -> float | None:
        """The seconds of one part of the run: ``connect_s``, ``execute_s`` (the statement
        until the rows can be fetched) or ``fetch_s``; None where the run did not time it.
        The ODBC fetch's execution is SQLExecute (or SQLExecDirect) with describing and
        binding the columns; a wire drain's, sending the statement until the first row is
        in."""
        figures = self.figures
        if part == "execute_s" and "execute_s" not in figures and "prepare_s" in figures:
            return float(figures["prepare_s"]) + float(figures.get("describe_bind_s", 0.0))
        value = figures.get(part)
        return None if value is None else float(value)

    def as_json(self) -> dict:
        figures = {key: value for key, value in self.figures.items() if key != "rows_per_s"}
        return {
            **figures,
            **self.cost,
            "end_to_end_rows_per_s": self.end_to_end_rows_per_s,
            "fetch_rows_per_s": self.fetch_rows_per_s,
        }


# The parts of a run that are timed apart, in the order they happen.
TIME_PARTS = ("connect_s", "execute_s", "fetch_s")


@dataclass
class Point:
    """The runs of one strategy (or of one drain of a wire ceiling, ``wire_ceiling.WireWay``)."""

    strategy: Strategy
    stage: str  # which step of the search measured it
    runs: list[Run] = field(default_factory=list)
    refused: str | None = None  # why the driver could not fetch this way
    # The bound buffers of a run (for parallel runs, every worker's together): the part of
    # its memory that the fetch itself reserves.
    buffer_bytes: int | None = None
    # How far the measuring process's resident set rose in a memory run of this way, one
    # untimed run in a fresh process; None where none was made or Linux cannot tell.
    peak_rss_bytes: int | None = None

    @property
    def best_wall_s(self) -> float:
        return min((run.wall_s for run in self.runs), default=float("inf"))

    def spread(self, figure: Callable[[Run], float | None]) -> Spread | None:
        values = [figure(run) for run in self.runs]
        if not values or any(value is None for value in values):
            return None
        return Spread.of(values)

    @property
    def end_to_end(self) -> Spread:
        return self.spread(lambda run: run.end_to_end_rows_per_s)

    @property
    def fetch_only(self) -> Spread:
        return self.spread(lambda run: run.fetch_rows_per_s)

    @property
    def wall(self) -> Spread:
        return self.spread(lambda run: run.wall_s)

    @property
    def cpu(self) -> Spread:
        return self.spread(lambda run: run.cpu_s)

    @property
    def cpu_user(self) -> Spread:
        return self.spread(lambda run: run.cost["cpu_user_s"])

    @property
    def cpu_system(self) -> Spread:
        return self.spread(lambda run: run.cost["cpu_system_s"])

    @property
    def peak_rss(self) -> Spread | None:
        """The memory run's figure, in the shape of the other figures: one value, so median,
        min and max are the same."""
        peak = self.peak_rss_bytes
        return None if peak is None else Spread.of([peak])

    def time_parts(self) -> dict[str, Spread] | None:
        """Connect, execute and fetch, each a spread over the runs; None where the runs do not
        time them apart (parallel runs)."""
        parts = {part: self.spread(lambda run, part=part: run.part_s(part)) for part in TIME_PARTS}
        return None if any(spread is None for spread in parts.values()) else parts

    @property
    def rows(self) -> int:
        return self.runs[-1].rows

    def as_json(self) -> dict:
        if not self.runs:
            return {
                "strategy": self.strategy.as_json(),
                "label": self.strategy.label(),
                "stage": self.stage,
                "refused": self.refused,
            }
        summary = {
            "end_to_end_rows_per_s": self.end_to_end.as_json(),
            "fetch_rows_per_s": self.fetch_only.as_json(),
            "wall_s": self.wall.as_json(),
            "cpu_s": self.cpu.as_json(),
            "cpu_user_s": self.cpu_user.as_json(),
            "cpu_system_s": self.cpu_system.as_json(),
            "peak_rss_bytes": self.peak_rss.as_json() if self.peak_rss else None,
            "buffer_bytes": self.buffer_bytes,
        }
        parts = self.time_parts()
        if parts is not None:
            summary["time_parts_s"] = {part: spread.as_json() for part, spread in parts.items()}
        return {
            "strategy": self.strategy.as_json(),
            "label": self.strategy.label(),
            "stage": self.stage,
            "rows": self.rows,
            **summary,
            "runs": [run.as_json() for run in self.runs],
        }


# ---- the search ----------------------------------------------------------------------------


class EmptyTable(Exception):
    """The first run fetched no row: there is nothing to measure."""


@dataclass
class CeilingSearch:
    """Finds and measures the ceiling of one table through one measuring process."""

    process: MeasuringProcess
    table: str  # the qualified name
    columns: Sequence[dict]  # describe_table's columns
    block_sizes: Sequence[int] = DEFAULT_BLOCK_SIZES
    memory_budget: int = DEFAULT_MEMORY_BUDGET
    repeat: int = 5  # runs of the ceiling's strategy
    sweep_runs: int = 1  # runs of each block size and whole-table binding while searching
    advance: Callable[[], None] = lambda: None  # called after every run
    points: list[Point] = field(default_factory=list)
    skipped_block_sizes: list[int] = field(default_factory=list)
    warm_up: Run | None = None  # the first run, not counted: caches and connections cold

    def fits(self, strategy: Strategy) -> bool:
        return buffer_bytes(self.columns, strategy) <= self.memory_budget

    def fetch(self, strategy: Strategy) -> Run:
        """One run of the whole table the strategy's way."""
        answer = self.process.call(
            fetch_request(self.table, strategy), what=f"fetching {self.table} ({strategy.label()})"
        )
        run = Run(answer["result"], answer["cost"])
        if run.rows == 0:
            raise EmptyTable(f"{self.table} has no rows")
        self.advance()
        return run

    def measure(self, strategy: Strategy, stage: str, runs: int) -> Point:
        point = self._point(strategy, stage)
        while len(point.runs) < runs:
            point.runs.append(self.fetch(strategy))
        return point

    def _point(self, strategy: Strategy, stage: str) -> Point:
        for point in self.points:
            if point.strategy == strategy:
                if point.refused is not None:
                    raise MeasurementFailed(point.refused, "RuntimeError")
                return point
        point = Point(strategy, stage, buffer_bytes=buffer_bytes(self.columns, strategy))
        self.points.append(point)
        return point

    def try_measure(self, strategy: Strategy, stage: str, runs: int) -> Point | None:
        """``measure`` for a way the driver may not support (UTF-16 text through an ANSI
        driver): a refusal is recorded on the point and the search goes on without it."""
        try:
            return self.measure(strategy, stage, runs)
        except MeasurementFailed as refusal:
            point = self._point(strategy, stage)
            point.refused = str(refusal)
            return None

    def planned_runs(self) -> int:
        """Roughly how many runs the search makes, for a progress bar."""
        sizes = len(self.block_sizes)
        groups = len({column["sql_type"] for column in self.columns})
        refinements = groups * (len(BINDINGS) - 1) if groups > 1 else 0
        return (
            1
            + (sizes + 4) * self.sweep_runs
            + sizes
            + refinements
            + 2
            + (FINALISTS + 1) * self.repeat
        )

    def block_size_sweep(
        self,
        bindings: tuple[tuple[str, str], ...],
        sizes: Sequence[int],
        stage: str,
        execution: str = "prepared",
        runs: int | None = None,
    ) -> Point | None:
        """The fastest of the block sizes that fit the budget, each run ``runs`` times
        (default ``sweep_runs``), or None when none does. The first sweep's bindings must
        work; later ones may be refused."""
        runs = self.sweep_runs if runs is None else runs
        best = None
        for size in sizes:
            strategy = Strategy(size, bindings, execution)
            if not self.fits(strategy):
                # Said for the first sweep, every column typed: the others bind some columns
                # as text, in larger buffers, and a block size that only they leave out was
                # measured all the same.
                if stage == "block sizes":
                    self.skipped_block_sizes.append(size)
                continue
            if stage == "block sizes":
                point = self.measure(strategy, stage, runs)
            else:
                point = self.try_measure(strategy, stage, runs)
            if point is not None and (best is None or point.best_wall_s < best.best_wall_s):
                best = point
        return best

    def run(self) -> Point:
        """Searches, then measures the best strategy ``repeat`` times; returns its point."""
        sizes = sorted(set(self.block_sizes))
        fitting = [
            size for size in sizes if self.fits(Strategy(size, typed_bindings(self.columns)))
        ]
        if fitting:
            # The first run pays for what later runs find ready (the server's caches, the
            # driver's libraries): it is made, kept aside and not counted.
            self.warm_up = self.fetch(Strategy(fitting[-1], typed_bindings(self.columns)))
        best = self.block_size_sweep(typed_bindings(self.columns), sizes, "block sizes")
        if best is None:
            smallest = Strategy(sizes[0], typed_bindings(self.columns))
            raise MemoryBudgetTooSmall(
                f"no block size fits the memory budget of {self.memory_budget / 2**20:,.0f} MiB: "
                f"one block of {sizes[0]:,} rows takes {buffer_bytes(self.columns, smallest):,} "
                "bytes of buffers"
            )
        best = self._whole_table_bindings(best)
        refined = self._refine_by_type(best)
        if refined.strategy.bindings != best.strategy.bindings:
            self._neighbour_block_sizes(refined, sizes)
        # One run each: the best of them is among the finalists, which get ``repeat``.
        self.block_size_sweep(
            readers_bindings(self.columns), sizes, "as readers fetch", "direct", runs=1
        )
        return self._final()

    def _final(self) -> Point:
        """The finalists run ``repeat`` times each; the best median is the ceiling. The best
        of the readers' bindings, prepared or executed directly, is always among them."""
        measured = sorted((p for p in self.points if p.runs), key=lambda p: p.best_wall_s)
        finalists = measured[:FINALISTS]
        as_readers = readers_bindings(self.columns)
        if not any(point.strategy.bindings == as_readers for point in finalists):
            readers_way = min(
                (point for point in measured if point.strategy.bindings == as_readers),
                key=lambda point: point.best_wall_s,
                default=None,
            )
            if readers_way is not None:
                finalists.append(readers_way)
        # The finalists take their runs in turns, so that a busier spell of a shared machine
        # falls on all of them alike instead of on the one measured during it.
        while any(len(point.runs) < self.repeat for point in finalists):
            for point in finalists:
                if len(point.runs) < self.repeat:
                    point.runs.append(self.fetch(point.strategy))
        return max(finalists, key=lambda point: point.end_to_end.median)

    def run_again(self, point: Point, runs: int) -> None:
        """``runs`` more runs of a measured point, added to its others."""
        for _ in range(runs):
            point.runs.append(self.fetch(point.strategy))

    def _whole_table_bindings(self, best: Point) -> Point:
        """The whole table as text, as UTF-16 text and the way readers bind it; then the best
        of them executed directly instead of prepared."""
        size = best.strategy.block_size
        candidates = [
            Strategy(size, tuple((name, binding) for name, _ in best.strategy.bindings))
            for binding in ("char", "wchar")
        ]
        as_readers = readers_bindings(self.columns)
        if as_readers != best.strategy.bindings:
            candidates.append(Strategy(size, as_readers))
        for strategy in candidates:
            if not self.fits(strategy):
                continue
            point = self.try_measure(strategy, "bindings", self.sweep_runs)
            if point is not None and point.best_wall_s < best.best_wall_s:
                best = point
        direct = Strategy(best.strategy.block_size, best.strategy.bindings, "direct")
        point = self.try_measure(direct, "execution", self.sweep_runs)
        if point is not None and point.best_wall_s < best.best_wall_s:
            best = point
        return best

    def _refine_by_type(self, best: Point) -> Point:
        groups: dict[int, list[str]] = {}
        for column in self.columns:
            groups.setdefault(column["sql_type"], []).append(column["name"])
        if len(groups) < 2:
            return best
        for names in groups.values():
            current = dict(best.strategy.bindings)[names[0]]
            for binding in BINDINGS:
                if binding == current or (binding == "typed" and not self._typed_possible(names)):
                    continue
                strategy = best.strategy.with_bindings({name: binding for name in names})
                if not self.fits(strategy):
                    continue
                point = self.try_measure(strategy, "bindings by column type", 1)
                if point is not None and point.best_wall_s < best.best_wall_s * (
                    1 - KEEP_THRESHOLD
                ):
                    best = point
        return best

    def _typed_possible(self, names: Sequence[str]) -> bool:
        by_name = {column["name"]: column for column in self.columns}
        return all(by_name[name]["bindings"]["typed"] for name in names)

    def _neighbour_block_sizes(self, best: Point, sizes: Sequence[int]) -> Point:
        position = sizes.index(best.strategy.block_size)
        neighbours = sizes[max(0, position - 1) : position + 2]
        found = self.block_size_sweep(
            best.strategy.bindings, neighbours, "block sizes again", best.strategy.execution
        )
        return found if found is not None and found.best_wall_s < best.best_wall_s else best

    def typed_baseline(self) -> Point | None:
        """The best block size with every column typed: the ceiling as it was measured before
        bindings were searched."""
        typed = typed_bindings(self.columns)
        candidates = [
            p
            for p in self.points
            if p.strategy.bindings == typed and p.strategy.execution == "prepared" and p.runs
        ]
        return min(candidates, key=lambda point: point.best_wall_s, default=None)


class MemoryBudgetTooSmall(Exception):
    """Not even the smallest block size fits the memory budget."""
