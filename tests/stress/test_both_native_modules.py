"""Load on both modules: many workers, several Python threads at once, thousands of calls with
resident memory that stays flat, and columns at the edge of what memory and Arrow allow.

Thread counts come from the kernel ("Threads:" of /proc/self/status), since the benchmark's
worker threads are native ones that the threading module never sees.
"""

from __future__ import annotations

import ctypes
import gc
import sys
import threading
import time

import pyarrow as pa
import pyarrow.compute as pc
import pytest
from support.process_status import (
    not_under_sanitizers,
    resident_kib,
    thread_ids,
    threads_left_since,
)
from support.realdb import ORDERS as PG_ORDERS
from support.reference_generator import generate as reference_generate
from support.reference_generator import state_after
from support.standin import Table, expected_ranges, statement_ranges

from vexal._pullprobe import parallel_pullprobe, pullprobe
from vexal.rowsmith import generate, supported_types

NO_HANDLES = {"env": 0, "dbc": 0, "stmt": 0}
MAX_GROWTH_KIB = 4 * 1024

# A prime row count, so that no worker count up to 32 splits it evenly.
ROWS = 1009
ORDERS = Table(
    "dbo.orders",
    ROWS,
    [
        ("id", "int"),
        ("name", "nvarchar(40)"),
        ("amount", "bigint"),
        ("placed", "datetime2"),
        ("token", "uniqueidentifier"),
    ],
)


def read(exporter) -> pa.Table:
    return pa.RecordBatchReader.from_stream(exporter).read_all()


# ---- many workers ------------------------------------------------------------------------------


@pytest.mark.parametrize("workers", range(1, 33))
def test_parallel_run_with_many_workers(standin, workers):
    threads_before = thread_ids()
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", ROWS, [workers], 16)
    assert result[workers]["total_rows"] == ROWS
    assert statement_ranges(standin.statements(), "dbo.orders") == expected_ranges(ROWS, workers)
    assert standin.live_handles() == NO_HANDLES
    assert threads_left_since(threads_before, timeout=1.0) == set()


def test_every_worker_count_up_to_32_in_one_call(standin):
    counts = list(range(1, 33))
    result = parallel_pullprobe(standin.connection_string([ORDERS]), "orders", ROWS, counts, 16)
    assert list(result) == counts
    assert [figures["total_rows"] for figures in result.values()] == [ROWS] * len(counts)
    assert len(standin.connection_strings()) == sum(counts)
    assert standin.live_handles() == NO_HANDLES


@pytest.mark.parametrize("workers", [1, 8, 32])
def test_parallel_run_against_postgres(postgres_db, workers):
    threads_before = thread_ids()
    result = parallel_pullprobe(postgres_db.conn_str, PG_ORDERS.name, PG_ORDERS.rows, [workers])
    assert result[workers]["total_rows"] == PG_ORDERS.rows
    assert threads_left_since(threads_before, timeout=1.0) == set()


# ---- several Python threads at once ------------------------------------------------------------

SCHEMA = {name: name for name in supported_types()}


def run_in_threads(jobs, rounds: int) -> None:
    """Runs every job ``rounds`` times, each job on its own thread, all starting together;
    re-raises the first failure."""
    barrier = threading.Barrier(len(jobs))
    failures = []

    def body(job):
        try:
            barrier.wait()
            for _ in range(rounds):
                job()
        except BaseException as error:  # noqa: BLE001 - reported on the main thread
            failures.append(error)

    threads = [threading.Thread(target=body, args=(job,)) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def test_threads_calling_both_modules_at_once(standin):
    tables = [
        Table(f"dbo.t{k}", 200 + k, [("id", "int"), ("name", "varchar(20)")]) for k in range(4)
    ]
    # Each block waits a little, so fetches overlap with the other threads' work.
    conn_str = standin.connection_string(tables, faults=["delay:1"])
    expected = {
        seed: read(generate(SCHEMA, rows=300, seed=seed, null_fraction=0.1)) for seed in (1, 2)
    }

    def probe(table):
        def job():
            result = pullprobe(conn_str, table.name.split(".")[1], [7, 64])
            assert [r["total_rows"] for r in result.values()] == [table.rows] * 2

        return job

    def parallel(table):
        def job():
            result = parallel_pullprobe(conn_str, table.name, table.rows, [4], 16)
            assert result[4]["total_rows"] == table.rows

        return job

    def generating(seed):
        def job():
            assert read(generate(SCHEMA, rows=300, seed=seed, null_fraction=0.1)).equals(
                expected[seed]
            )

        return job

    threads_before = thread_ids()
    jobs = [probe(t) for t in tables] + [parallel(t) for t in tables[:2]]
    jobs += [generating(seed) for seed in expected]
    run_in_threads(jobs, rounds=10)
    assert standin.live_handles() == NO_HANDLES
    assert threads_left_since(threads_before) == set()


@pytest.mark.parametrize(
    "measure",
    [
        pytest.param(lambda cs: pullprobe(cs, "orders", [40]), id="pullprobe"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "orders", ROWS, [2], 40), id="parallel"),
    ],
)
def test_other_python_threads_run_while_rows_are_fetched(standin, measure):
    # About 26 blocks of 10 ms each: held for all that time, the interpreter lock would let
    # the other thread through only around the call's edges.
    conn_str = standin.connection_string([ORDERS], faults=["delay:10"])
    started = threading.Event()
    stop = threading.Event()
    done = [0]

    def keep_generating():
        started.set()
        while not stop.is_set():
            generate({"id": "serial", "v": "int8"}, rows=100)
            done[0] += 1

    other = threading.Thread(target=keep_generating)
    other.start()
    started.wait()
    before = done[0]
    try:
        measure(conn_str)
        during = done[0] - before
    finally:
        stop.set()
        other.join()
    assert during >= 10


def test_generate_keeps_the_interpreter_lock_for_its_whole_call():
    # Another thread stamps the clock as fast as it can. generate never releases the lock, so no
    # stamp can fall inside its call, except near the edges: between reading the clock and
    # entering the call, the other thread may still get one switch interval.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    stamps: list[int] = []
    stop = threading.Event()

    def stamp_the_clock():
        while not stop.is_set():
            stamps.append(time.perf_counter_ns())

    other = threading.Thread(target=stamp_the_clock)
    other.start()
    try:
        while len(stamps) < 1000:  # the other thread is running
            time.sleep(0.001)
        start = time.perf_counter_ns()
        # Kept until after the second reading: freeing the batch is not part of the call.
        exporter = generate({"a": "int64", "b": "string", "c": "binary"}, rows=5_000_000)
        end = time.perf_counter_ns()
        del exporter
    finally:
        stop.set()
        other.join()
        sys.setswitchinterval(switch_interval)
    # The middle half of the call: far from both edges even when the machine is busy.
    margin = (end - start) // 4
    assert margin > 20_000_000, "the call was too short to tell anything"
    inside = [t for t in stamps if start + margin < t < end - margin]
    assert inside == []


# ---- resident memory over many calls -----------------------------------------------------------


_LIBC = ctypes.CDLL(None)


def settled_resident_kib() -> int:
    """Resident memory once garbage is collected and glibc has handed its free heap pages
    back: how many per-thread arenas the allocator keeps, and how full, depends on how the
    scheduler interleaved the threads (more on a busy machine), not on what the calls keep,
    while a leak stays allocated and is counted."""
    gc.collect()
    _LIBC.malloc_trim(0)
    return resident_kib()


def growth_kib(cycle, warm_up: int, repeats: int) -> int:
    """The smaller growth of two rounds of ``repeats`` calls each. A leak grows in both rounds;
    a one-off step, such as the allocator opening one more arena for a worker thread when the
    machine is busy (8 MiB once, seen on a loaded CI run), shows in one round only."""
    for i in range(warm_up):
        cycle(i)
    growths = []
    for _ in range(2):
        start = settled_resident_kib()
        for i in range(repeats):
            cycle(i)
        growths.append(settled_resident_kib() - start)
    return min(growths)


def generate_export_drop(i: int) -> None:
    exporter = generate(SCHEMA, rows=400 + i % 7, seed=i, null_fraction=(i % 5) / 8)
    # One capsule dropped unconsumed, one stream read to its end.
    capsule = exporter.__arrow_c_stream__()
    del capsule
    table = read(exporter)
    del exporter
    assert table.num_rows == 400 + i % 7


@not_under_sanitizers
def test_generate_export_drop_cycles_keep_memory_flat():
    gc.collect()  # what earlier tests left in reference cycles is not this test's to count
    arrow_before = pa.total_allocated_bytes()
    assert growth_kib(generate_export_drop, warm_up=300, repeats=3000) < MAX_GROWTH_KIB
    assert pa.total_allocated_bytes() == arrow_before


PROBE_TABLE = Table("dbo.orders", 1000, [("id", "int"), ("name", "nvarchar(40)")])


def measurement(standin, kind: str, conn_str: str, failing_conn_str: str):
    """One call of the given kind; "parallel-failing" has one of its 8 workers fail. The
    driver's journal, which keeps every connection string and statement, is emptied after
    each call so that it does not grow."""

    def pullprobe_call(_):
        assert pullprobe(conn_str, "orders", [64])[64]["total_rows"] == 1000

    def parallel_call(_):
        assert parallel_pullprobe(conn_str, "orders", 1000, [8], 64)[8]["total_rows"] == 1000

    def failing_parallel_call(_):
        with pytest.raises(RuntimeError):
            parallel_pullprobe(failing_conn_str, "orders", 1000, [8], 64)

    call = {
        "pullprobe": pullprobe_call,
        "parallel": parallel_call,
        "parallel-failing": failing_parallel_call,
    }[kind]

    def call_and_forget(i):
        call(i)
        standin.reset_logs()

    return call_and_forget


@not_under_sanitizers
@pytest.mark.parametrize(
    ("kind", "warm_up", "repeats"),
    [
        ("pullprobe", 100, 1000),
        ("parallel", 200, 1000),
        ("parallel-failing", 200, 1000),
    ],
)
def test_repeated_measurements_keep_memory_flat(standin, kind, warm_up, repeats):
    conn_str = standin.connection_string([PROBE_TABLE])
    # Worker 4 of 8 reads ids 501 to 625.
    failing = standin.connection_string([PROBE_TABLE], faults=["fetch:3@501"])
    call = measurement(standin, kind, conn_str, failing)
    assert growth_kib(call, warm_up, repeats) < MAX_GROWTH_KIB
    assert standin.live_handles() == NO_HANDLES


# ---- columns at the limits ---------------------------------------------------------------------

LONG_ROWS = 200_000_000


def int8_value(draw: int) -> int:
    return draw % 241 - 120


def test_200_million_row_int8_column_and_its_memory():
    gc.collect()
    arrow_before = pa.total_allocated_bytes()
    table = read(generate({"v": "int8"}, rows=LONG_ROWS, seed=42))
    column = table.column("v")
    assert len(column) == LONG_ROWS
    assert column.null_count == 0
    assert column.type == pa.int8()

    (first,) = reference_generate([("v", "int8")], rows=1000, seed=42)
    assert column.slice(0, 1000).to_pylist() == first
    for index in [1000, 2**24 + 1, 2**31 // 16, 123_456_789, LONG_ROWS - 1]:
        assert column[index].as_py() == int8_value(state_after(42, index + 1)), index
    extremes = pc.min_max(column)
    assert (extremes["min"].as_py(), extremes["max"].as_py()) == (-120, 120)
    assert pa.total_allocated_bytes() >= arrow_before + LONG_ROWS

    del table, column, extremes
    gc.collect()
    assert pa.total_allocated_bytes() == arrow_before


CAPACITY_ROWS = 214_748_365  # 10 bytes reserved per row pass 2147483646 here


@pytest.mark.parametrize("schema", [{"b": "binary"}, {"s": "string"}], ids=["binary", "string"])
def test_capacity_error_returns_memory(schema):
    gc.collect()
    arrow_before = pa.total_allocated_bytes()
    with pytest.raises(RuntimeError) as raised:
        generate(schema, rows=CAPACITY_ROWS)
    assert str(raised.value).startswith(
        "Capacity error: array cannot contain more than 2147483646 bytes"
    )
    assert pa.total_allocated_bytes() == arrow_before
    # Nothing is left half-made: the next call works.
    assert read(generate(schema, rows=3)).num_rows == 3
