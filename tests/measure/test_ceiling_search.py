"""vexal.measure.ceiling: how CeilingSearch chooses the ceiling, told by a scripted driver.

The measuring process is a stand-in that answers every fetch the search asks for (a block size,
each column's binding, the execution) at once, with a wall time the case's script gives that way:
no driver, no timing noise. Each case states which way the search measures as the ceiling, which
ways it runs as finalists, and what it skips, refuses and never fetches.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field

import pytest

from vexal.measure.ceiling import (
    DEFAULT_MEMORY_BUDGET,
    CeilingSearch,
    EmptyTable,
    MemoryBudgetTooSmall,
    Strategy,
    buffer_bytes,
)
from vexal.measure.probe_process import MeasurementFailed

TABLE = "dbo.t"
ROWS = 1_000_000
BLOCK_SIZES = (256, 1024, 4096)
REPEAT = 3


def column(name: str, sql_type: int, typed: tuple[str, int], char: int, wchar: int) -> dict:
    """A column as describe_table describes it, as far as the search reads it: each binding's
    bytes per row are its value's and an 8-byte length indicator's."""
    c_type, size = typed

    def binding(c_type: str, element_size: int) -> dict:
        return {
            "c_type": c_type,
            "element_size": element_size,
            "reserved_row_bytes": element_size + 8,
        }

    return {
        "name": name,
        "sql_type": sql_type,
        "bindings": {
            "typed": binding(c_type, size),
            "char": binding("SQL_C_CHAR", char),
            "wchar": binding("SQL_C_WCHAR", wchar),
        },
    }


# Three SQL types, so that the search switches each type's columns on their own. Readers take
# the uuid as text (the readers' way: "token as text").
COLUMNS = [
    column("id", 4, ("SQL_C_SLONG", 4), 12, 24),
    column("token", -11, ("SQL_C_GUID", 16), 37, 74),
    column("amount", -5, ("SQL_C_SBIGINT", 8), 21, 42),
]

# Unless a case says otherwise, a fetch takes the seconds of its block size, more for each
# column bound as text (twice that as UTF-16 text) and more executed directly: every column
# typed at 1,024 rows a block, prepared, is the fastest way, ahead of the same executed directly
# (1.02 s) and the readers' way, prepared (1.04 s).
BLOCK_SECONDS = {256: 1.5, 1024: 1.0, 4096: 1.2}
TEXT_SECONDS = {"id": 0.1, "token": 0.04, "amount": 0.15}
TEXT_FACTOR = {"typed": 0, "char": 1, "wchar": 2}
DIRECT_SECONDS = 0.02


def usual_seconds(way: Strategy) -> float:
    seconds = BLOCK_SECONDS[way.block_size] + (DIRECT_SECONDS if way.execution == "direct" else 0)
    seconds += sum(TEXT_FACTOR[binding] * TEXT_SECONDS[name] for name, binding in way.bindings)
    return round(seconds, 9)


class ScriptedProcess:
    """Stands for the measuring process (``MeasuringProcess.call``): every pullprobe request is
    answered as the measuring child answers it, ``{"result": figures, "cost": ...}``, with the
    wall time ``seconds`` gives the way by its label (a tuple: its successive fetches, the last
    one repeated) or else ``usual_seconds``."""

    def __init__(
        self,
        seconds: Mapping[str, float | tuple[float, ...]] | None = None,
        refuses_utf16: bool = False,
        rows: int = ROWS,
    ) -> None:
        self.seconds = dict(seconds or {})
        self.refuses_utf16 = refuses_utf16
        self.rows = rows
        self.requested: list[Strategy] = []  # every fetch asked for, in order
        self.answered = 0  # the fetches that returned figures

    def call(self, request: dict, what: str) -> dict:
        assert (request["call"], request["table"]) == ("pullprobe", TABLE), request
        by_name = request["column_binds"] or {}
        way = Strategy(
            request["block_size"],
            tuple((c["name"], by_name.get(c["name"], request["bind"])) for c in COLUMNS),
            request["execution"],
        )
        self.requested.append(way)
        if self.refuses_utf16 and "wchar" in dict(way.bindings).values():
            # As MeasuringProcess reports a native call that raised.
            raise MeasurementFailed(
                f"{what} failed: [HY000] no conversion to UTF-16", "RuntimeError"
            )
        wall_s = self.seconds.get(way.label(), usual_seconds(way))
        if isinstance(wall_s, tuple):
            wall_s = wall_s[min(self.requested.count(way), len(wall_s)) - 1]
        self.answered += 1
        figures = {
            "block_size": way.block_size,
            "total_rows": self.rows,
            "total_blocks": -(-self.rows // way.block_size),
            "fetch_s": wall_s * 0.9,
            "rows_per_s": self.rows / (wall_s * 0.9),
        }
        cost = {
            "wall_s": wall_s,
            "cpu_user_s": wall_s * 0.6,
            "cpu_system_s": wall_s * 0.1,
            "peak_rss_bytes": 2**20,
        }
        return {"result": figures, "cost": cost}


def search_with(process: ScriptedProcess, **options) -> tuple[CeilingSearch, list[None]]:
    """A search through ``process``, and the list its progress bar advances by."""
    advanced: list[None] = []
    search = CeilingSearch(
        process,
        TABLE,
        COLUMNS,
        BLOCK_SIZES,
        repeat=REPEAT,
        advance=lambda: advanced.append(None),
        **options,
    )
    return search, advanced


@dataclass(frozen=True)
class Case:
    name: str
    ceiling: str  # the way measured as the ceiling
    finalists: frozenset[str]  # the ways run REPEAT times, the ceiling among them
    seconds: Mapping[str, float | tuple[float, ...]] = field(default_factory=dict)
    refuses_utf16: bool = False
    memory_budget: int = DEFAULT_MEMORY_BUDGET
    warm_up: str = "block 4,096; typed"  # the first fetch, counted for no way
    skipped: tuple[int, ...] = ()  # block sizes said to be over the memory budget
    refused: frozenset[str] = frozenset()  # ways the driver refused, recorded as such
    never_fetched: frozenset[str] = frozenset()


TYPED = "block 1,024; typed"
TYPED_DIRECT = "block 1,024; typed; executed directly"
AS_READERS = "block 1,024; token as text"  # the readers' way, prepared
AS_READERS_DIRECT = "block 1,024; token as text; executed directly"

CASES = [
    Case(
        "every column typed at the fastest block size is the ceiling when nothing beats it",
        ceiling=TYPED,
        finalists=frozenset({TYPED, TYPED_DIRECT, AS_READERS}),
    ),
    Case(
        "a binding more than 3 % faster for a column type is kept and the block sizes beside it "
        "swept again",
        seconds={"block 1,024; amount as text": 0.96, "block 256; amount as text": 0.9},
        ceiling="block 256; amount as text",
        finalists=frozenset(
            {"block 256; amount as text", "block 1,024; amount as text", TYPED, AS_READERS}
        ),
    ),
    Case(
        "a binding exactly 3 % faster is not kept: no second sweep, though it can still be the "
        "ceiling",
        seconds={"block 1,024; amount as text": 0.97, "block 256; amount as text": 0.9},
        ceiling="block 1,024; amount as text",
        finalists=frozenset({"block 1,024; amount as text", TYPED, TYPED_DIRECT, AS_READERS}),
        never_fetched=frozenset({"block 256; amount as text"}),
    ),
    Case(
        "a way fastest in one run but slower when run again is a finalist, not the ceiling",
        seconds={TYPED_DIRECT: (0.9, 1.3)},
        ceiling=TYPED,
        finalists=frozenset({TYPED_DIRECT, TYPED, AS_READERS}),
    ),
    Case(
        "the readers' way is a finalist even when three other ways beat it",
        seconds={AS_READERS: 1.3, AS_READERS_DIRECT: 1.25},
        ceiling=TYPED,
        finalists=frozenset(
            {TYPED, TYPED_DIRECT, "block 1,024; token as UTF-16 text", AS_READERS_DIRECT}
        ),
    ),
    Case(
        "the readers' way at a block size the typed sweep passed over can be the ceiling",
        seconds={"block 4,096; token as text; executed directly": 0.8},
        ceiling="block 4,096; token as text; executed directly",
        finalists=frozenset({"block 4,096; token as text; executed directly", TYPED, TYPED_DIRECT}),
    ),
    Case(
        "ways the driver refuses are recorded as refused and the search goes on without them",
        refuses_utf16=True,
        ceiling=TYPED,
        finalists=frozenset({TYPED, TYPED_DIRECT, AS_READERS}),
        refused=frozenset(
            {
                "block 1,024; all as UTF-16 text",
                "block 1,024; id as UTF-16 text",
                "block 1,024; token as UTF-16 text",
                "block 1,024; amount as UTF-16 text",
            }
        ),
    ),
    Case(
        "block sizes over the memory budget are skipped, and so are bindings that take more",
        # Typed, a row's buffers take 52 bytes: 1,024 rows fit, 4,096 do not. All of them
        # as UTF-16 text (164 bytes) or the uuid alone (110 bytes) do not fit at 1,024 either.
        memory_budget=100_000,
        ceiling=TYPED,
        finalists=frozenset({TYPED, TYPED_DIRECT, AS_READERS}),
        warm_up=TYPED,
        skipped=(4096,),
        never_fetched=frozenset(
            {"block 1,024; all as UTF-16 text", "block 1,024; token as UTF-16 text"}
        ),
    ),
]


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
def test_the_search_measures_its_ceiling(case):
    process = ScriptedProcess(case.seconds, case.refuses_utf16)
    search, advanced = search_with(process, memory_budget=case.memory_budget)

    ceiling = search.run()

    assert ceiling.strategy.label() == case.ceiling
    assert {p.strategy.label() for p in search.points if len(p.runs) == REPEAT} == case.finalists
    assert search.skipped_block_sizes == list(case.skipped)
    assert {p.strategy.label() for p in search.points if p.refused} == case.refused
    requested = [way.label() for way in process.requested]
    assert not case.never_fetched & set(requested)
    assert all(buffer_bytes(COLUMNS, way) <= case.memory_budget for way in process.requested)
    # The warm-up is the first fetch and no way's run; the progress bar moves once a fetch and
    # is told of every one beforehand.
    assert requested[0] == case.warm_up
    assert search.warm_up is not None
    assert sum(len(point.runs) for point in search.points) == process.answered - 1
    assert len(advanced) == process.answered <= search.planned_runs()


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
def test_sweeping_each_way_as_often_as_the_finalists_run_finds_the_same_ceiling(case):
    # As `vexal probe` searches (`vexal compare` sweeps each way once): every way of the search
    # runs REPEAT times, and the progress bar is still told of every fetch beforehand.
    process = ScriptedProcess(case.seconds, case.refuses_utf16)
    search, advanced = search_with(process, memory_budget=case.memory_budget, sweep_runs=REPEAT)

    ceiling = search.run()

    assert ceiling.strategy.label() == case.ceiling
    assert len(advanced) == process.answered <= search.planned_runs()


@pytest.mark.parametrize(
    ("rows", "memory_budget", "error", "message", "fetches", "skipped"),
    [
        pytest.param(
            0,
            DEFAULT_MEMORY_BUDGET,
            EmptyTable,
            "dbo.t has no rows",
            1,
            [],
            id="a table without rows ends the search at its first fetch",
        ),
        pytest.param(
            ROWS,
            10_000,
            MemoryBudgetTooSmall,
            "no block size fits the memory budget of 0 MiB: one block of 256 rows takes 13,312 "
            "bytes of buffers",
            0,
            [256, 1024, 4096],
            id="a budget that no block size fits ends the search before any fetch",
        ),
    ],
)
def test_a_search_with_nothing_to_measure_fails(
    rows, memory_budget, error, message, fetches, skipped
):
    process = ScriptedProcess(rows=rows)
    search, _ = search_with(process, memory_budget=memory_budget)

    with pytest.raises(error) as raised:
        search.run()

    assert str(raised.value) == message
    assert len(process.requested) == fetches
    assert search.points == []
    assert search.skipped_block_sizes == skipped


def test_run_again_adds_runs_of_that_way_only():
    process = ScriptedProcess()
    search, advanced = search_with(process)
    ceiling = search.run()
    runs_before = [len(point.runs) for point in search.points]
    fetched_before = len(process.requested)

    search.run_again(ceiling, 2)

    assert len(ceiling.runs) == REPEAT + 2
    assert process.requested[fetched_before:] == [ceiling.strategy] * 2
    index = search.points.index(ceiling)
    assert [len(point.runs) for point in search.points] == [
        count + 2 if position == index else count for position, count in enumerate(runs_before)
    ]
    assert len(advanced) == fetched_before + 2
