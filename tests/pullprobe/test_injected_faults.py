"""Every failure the stand-in driver can inject, at every step, for pullprobe and for
parallel_pullprobe at several worker counts, as the benchmark reports them.

Each fault is declared in the connection string (support/standin.py lists them). Besides the
exact message of the RuntimeError, each case checks what a failure must not leave behind: no
driver handle alive straight after the call (and after every test, which the `standin` fixture
checks), no native thread still running (the kernel's thread count of the process is back where
it was), every started worker's connection and statement seen by the driver, and an interpreter
that goes on working (a clean call right afterwards returns every row).

The crash fault ends the process instead, so its cases run in a child interpreter. The last
test starves a run of address space so that starting worker threads fails partway, in a child
process, and expects an exception and an ordinary exit rather than an abort.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from support.process_status import not_under_sanitizers, thread_ids, threads_left_since
from support.standin import (
    PREFIX,
    Table,
    expected_ranges,
    injected_connect_records,
    statement_ranges,
)

from vexal._pullprobe import parallel_pullprobe, pullprobe

pytestmark = pytest.mark.usefixtures("standin")

# 96 rows in blocks of 4: with 8 workers each reads 12 ids in 3 blocks and gets SQL_NO_DATA
# from its 4th SQLFetch; with 3 workers and alone, the 4th SQLFetch still returns rows.
ROWS = 96
BLOCK_SIZE = 4
COLUMNS = [
    ("id", "int"),
    ("name", "nvarchar(40)"),
    ("weight", "float"),
    ("price", "decimal(18,4)"),
    ("placed", "datetime2"),
    ("shift", "time"),
    ("token", "uniqueidentifier"),
    ("payload", "varbinary(max)"),
    # SQL Server's unsigned tinyint: its signedness is asked of the driver.
    ("level", "tinyint"),
]
ORDERS = Table("dbo.orders", ROWS, COLUMNS)
LAST_COLUMN = len(COLUMNS)

NO_HANDLES = {"env": 0, "dbc": 0, "stmt": 0}

CONNECT = "OdbcConnection: SQLDriverConnect failed"
BIND = "FetchBufferSet::bind: SQLBindCol failed"
FETCH = "bench: SQLFetch failed"


def fetch_record(block: int) -> str:
    return f"{FETCH}: [08S01] {PREFIX}Injected fetch failure (block {block})"


FAULTS = [
    # Faults that strike before a statement exists: the driver sees a connection string only.
    # The message holds the first ten records.
    ("connect:0", f"{CONNECT} (no diagnostics (SQL_ERROR))"),
    ("connect:1", f"{CONNECT}: {injected_connect_records(1)}"),
    ("connect:2", f"{CONNECT}: {injected_connect_records(2)}"),
    ("connect:10", f"{CONNECT}: {injected_connect_records(10)}"),
    ("connect:11", f"{CONNECT}: {injected_connect_records(11)}"),
    ("connect:12", f"{CONNECT}: {injected_connect_records(12)}"),
    ("connect:1000", f"{CONNECT}: {injected_connect_records(1000)}"),
    # Faults of the statement's steps, each of which can be aimed at one worker's id range.
    ("prepare", f"bench: SQLPrepare failed: [HY000] {PREFIX}Injected prepare failure"),
    ("execute", f"bench: SQLExecute failed: [HY000] {PREFIX}Injected execute failure"),
    # A column the driver cannot describe has no name, but its type still has one.
    ("describe:1", "sql_type_map: unsupported SQL type 0 (column 1, type 'int')"),
    ("describe:3", "sql_type_map: unsupported SQL type 0 (column 3, type 'float')"),
    (
        f"describe:{LAST_COLUMN}",
        f"sql_type_map: unsupported SQL type 0 (column {LAST_COLUMN}, type 'tinyint')",
    ),
    (
        f"col-attribute:{LAST_COLUMN}",
        f"bench: SQLColAttribute(SQL_DESC_UNSIGNED) failed: [HY000] {PREFIX}"
        f"Injected SQLColAttribute failure (column {LAST_COLUMN})",
    ),
    (
        "row-array-size",
        f"bench: ROW_ARRAY_SIZE failed: [HY024] {PREFIX}"
        "Injected refusal of SQL_ATTR_ROW_ARRAY_SIZE",
    ),
    (
        "substitute-row-array-size:0",
        "bench: ROW_ARRAY_SIZE: the driver substituted a row-array size of 0",
    ),
    (
        "rows-fetched-ptr",
        f"bench: ROWS_FETCHED_PTR failed: [HY024] {PREFIX}"
        "Injected refusal of SQL_ATTR_ROWS_FETCHED_PTR",
    ),
    ("bind:1", f"{BIND}: [HY000] {PREFIX}Injected bind failure (column 1)"),
    ("bind:3", f"{BIND}: [HY000] {PREFIX}Injected bind failure (column 3)"),
    ("bind:4", f"{BIND}: [HY000] {PREFIX}Injected bind failure (column 4)"),
    (
        f"bind:{LAST_COLUMN}",
        f"{BIND}: [HY000] {PREFIX}Injected bind failure (column {LAST_COLUMN})",
    ),
    ("fetch:1", fetch_record(1)),
    ("fetch:2", fetch_record(2)),
    # The last block with rows for 8 workers.
    ("fetch:3", fetch_record(3)),
    # SQL_NO_DATA's turn for 8 workers, a block with rows for fewer (test_fault_at_no_data
    # aims at the turn of fewer workers).
    ("fetch:4", fetch_record(4)),
    ("fetch:2:error", f"{FETCH} (no diagnostics (SQL_ERROR))"),
    ("fetch:3:error", f"{FETCH} (no diagnostics (SQL_ERROR))"),
    ("fetch:2:still-executing", f"{FETCH} (no diagnostics)"),
    ("fetch:3:still-executing", f"{FETCH} (no diagnostics)"),
    ("fetch:2:need-data", f"{FETCH} (no diagnostics (SQL_NEED_DATA))"),
    ("fetch:3:need-data", f"{FETCH} (no diagnostics (SQL_NEED_DATA))"),
]
STATEMENT_FAULTS = [(fault, text) for fault, text in FAULTS if not fault.startswith("connect")]
WORKER_COUNTS = [1, 3, 8]


def assert_clean_run_works(standin, workers: int | None) -> None:
    """A call without faults right after the failure reads every row."""
    conn_str = standin.connection_string([ORDERS])
    if workers is None:
        assert pullprobe(conn_str, "orders", [BLOCK_SIZE])[BLOCK_SIZE]["total_rows"] == ROWS
    else:
        result = parallel_pullprobe(conn_str, "orders", ROWS, [workers], BLOCK_SIZE)
        assert result[workers]["total_rows"] == ROWS
    assert standin.live_handles() == NO_HANDLES


def run_failing(standin, call, expected_exception=RuntimeError):
    """Runs ``call`` expecting it to raise; returns the exception after checking that no
    driver handle and no native thread outlived it."""
    threads_before = thread_ids()
    with pytest.raises(expected_exception) as raised:
        call()
    assert standin.live_handles() == NO_HANDLES
    # A joined thread leaves the kernel's count a moment after its join returns.
    assert threads_left_since(threads_before, timeout=1.0) == set()
    return raised.value


def assert_every_worker_reached_the_driver(standin, workers: int, got_statements: bool):
    assert len(standin.connection_strings()) == workers
    if got_statements:
        assert statement_ranges(standin.statements(), "dbo.orders") == expected_ranges(
            ROWS, workers
        )
    else:
        assert standin.statements() == []


# ---- one fault for every connection ------------------------------------------------------------


@pytest.mark.parametrize(("fault", "message"), FAULTS, ids=[f for f, _ in FAULTS])
def test_pullprobe_fault(standin, fault, message):
    conn_str = standin.connection_string([ORDERS], faults=[fault])
    error = run_failing(standin, lambda: pullprobe(conn_str, "orders", [BLOCK_SIZE]))
    assert str(error) == message
    assert len(standin.connection_strings()) == 1
    assert_clean_run_works(standin, None)


@pytest.mark.parametrize("workers", WORKER_COUNTS)
@pytest.mark.parametrize(("fault", "message"), FAULTS, ids=[f for f, _ in FAULTS])
def test_parallel_fault_in_every_worker(standin, fault, message, workers):
    conn_str = standin.connection_string([ORDERS], faults=[fault])
    error = run_failing(
        standin, lambda: parallel_pullprobe(conn_str, "orders", ROWS, [workers], BLOCK_SIZE)
    )
    assert str(error) == message
    assert_every_worker_reached_the_driver(
        standin, workers, got_statements=not fault.startswith("connect")
    )
    assert_clean_run_works(standin, workers)


@pytest.mark.parametrize("workers", [None, 1, 3], ids=lambda w: f"workers={w}")
def test_fault_at_no_data(standin, workers):
    # The SQLFetch call that would have reported SQL_NO_DATA: the one after a connection's
    # last block (every worker count here splits the rows evenly; 8 workers' is fetch:4).
    ids_per_connection = ROWS // (workers or 1)
    fetch = ids_per_connection // BLOCK_SIZE + 1
    conn_str = standin.connection_string([ORDERS], faults=[f"fetch:{fetch}"])
    if workers is None:
        call = lambda: pullprobe(conn_str, "orders", [BLOCK_SIZE])  # noqa: E731
    else:
        call = lambda: parallel_pullprobe(conn_str, "orders", ROWS, [workers], BLOCK_SIZE)  # noqa: E731
    error = run_failing(standin, call)
    assert str(error) == fetch_record(fetch)
    if workers is not None:
        assert_every_worker_reached_the_driver(standin, workers, got_statements=True)
    assert_clean_run_works(standin, workers)


def test_failed_description_of_the_last_column_binds_nothing(standin):
    conn_str = standin.connection_string([ORDERS], faults=[f"describe:{LAST_COLUMN}"])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, "orders", [BLOCK_SIZE])
    assert str(raised.value) == (
        f"sql_type_map: unsupported SQL type 0 (column {LAST_COLUMN}, type 'tinyint')"
    )
    assert standin.bindings() == []


def test_failing_block_size_discards_the_earlier_figures(standin):
    # All the rows come in the first block of ROWS, so only the second size, in blocks of
    # four, makes a third SQLFetch call.
    conn_str = standin.connection_string([ORDERS], faults=["fetch:3"])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, "orders", [ROWS, BLOCK_SIZE, 8])
    assert str(raised.value) == fetch_record(3)
    assert len(standin.connection_strings()) == 2


# ---- a fault aimed at one worker ---------------------------------------------------------------


def worker_targets():
    for workers in (3, 8):
        for index in sorted({0, workers // 2, workers - 1}):
            yield workers, index


@pytest.mark.parametrize(("workers", "index"), list(worker_targets()), ids=lambda v: str(v))
@pytest.mark.parametrize(
    ("fault", "message"), STATEMENT_FAULTS, ids=[f for f, _ in STATEMENT_FAULTS]
)
def test_parallel_fault_in_one_worker(standin, fault, message, workers, index):
    lower = expected_ranges(ROWS, workers)[index][0]
    conn_str = standin.connection_string([ORDERS], faults=[f"{fault}@{lower}"])
    error = run_failing(
        standin, lambda: parallel_pullprobe(conn_str, "orders", ROWS, [workers], BLOCK_SIZE)
    )
    assert str(error) == message
    assert_every_worker_reached_the_driver(standin, workers, got_statements=True)
    assert_clean_run_works(standin, workers)


def test_one_slow_failing_worker_among_many_healthy_ones(standin):
    # The other workers finish long before the failing one, whose every block waits.
    lower = expected_ranges(ROWS, 8)[5][0]
    conn_str = standin.connection_string([ORDERS], faults=[f"delay:20@{lower}", f"fetch:3@{lower}"])
    error = run_failing(
        standin, lambda: parallel_pullprobe(conn_str, "orders", ROWS, [8], BLOCK_SIZE)
    )
    assert str(error) == fetch_record(3)
    assert_every_worker_reached_the_driver(standin, 8, got_statements=True)
    assert_clean_run_works(standin, 8)


# ---- failures that come from the table or the arguments ----------------------------------------

UNSUPPORTED = Table("dbo.orders", ROWS, [*COLUMNS[:3], ("zone", "datetimeoffset"), *COLUMNS[3:]])
RAW_CODE = Table("dbo.orders", ROWS, [*COLUMNS, ("odd", "odbc(9999,8)")])
WITHOUT_ID = Table("dbo.orders", ROWS, COLUMNS[1:])

# A block size below 1 never reaches the driver: the module refuses it before connecting
# (test_module.py).
CALL_FAILURES = [
    pytest.param(
        [UNSUPPORTED],
        "sql_type_map: unsupported SQL type -155 (column 4 'zone', type 'datetimeoffset')",
        id="datetimeoffset-column",
    ),
    pytest.param(
        [RAW_CODE],
        f"sql_type_map: unsupported SQL type 9999 (column {len(COLUMNS) + 1} 'odd', "
        "type 'odbc(9999)')",
        id="unmapped-type-code",
    ),
    pytest.param(
        [Table("dbo.other", ROWS, COLUMNS)],
        f"bench: SQLExecute failed: [42S02] {PREFIX}Invalid object name 'dbo.orders'.",
        id="undeclared-table",
    ),
]


@pytest.mark.parametrize("workers", [None, *WORKER_COUNTS], ids=lambda w: f"workers={w}")
@pytest.mark.parametrize(("tables", "message"), CALL_FAILURES)
def test_call_failure(standin, tables, message, workers):
    conn_str = standin.connection_string(tables)
    if workers is None:
        call = lambda: pullprobe(conn_str, "orders", [BLOCK_SIZE])  # noqa: E731
    else:
        call = lambda: parallel_pullprobe(conn_str, "orders", ROWS, [workers], BLOCK_SIZE)  # noqa: E731
    error = run_failing(standin, call)
    assert str(error) == message
    if workers is not None:
        assert_every_worker_reached_the_driver(standin, workers, got_statements=True)
    assert_clean_run_works(standin, workers)


@pytest.mark.parametrize("workers", WORKER_COUNTS)
def test_table_without_id_fails_in_every_worker(standin, workers):
    conn_str = standin.connection_string([WITHOUT_ID])
    error = run_failing(
        standin, lambda: parallel_pullprobe(conn_str, "orders", ROWS, [workers], BLOCK_SIZE)
    )
    assert str(error) == f"bench: SQLExecute failed: [42S22] {PREFIX}Invalid column name 'id'."
    assert_every_worker_reached_the_driver(standin, workers, got_statements=True)
    # The whole-table statement needs no id column.
    assert pullprobe(conn_str, "orders", [BLOCK_SIZE])[BLOCK_SIZE]["total_rows"] == ROWS
    assert_clean_run_works(standin, workers)


@pytest.mark.parametrize(
    ("table_name", "message"),
    [
        ("missing", f"[42S02] {PREFIX}Invalid object name 'dbo.missing'."),
        ("sales.orders", f"[42S02] {PREFIX}Invalid object name 'sales.orders'."),
    ],
)
def test_unknown_table_fails_at_execute(standin, table_name, message):
    conn_str = standin.connection_string([ORDERS])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, table_name, [BLOCK_SIZE])
    assert str(raised.value) == "bench: SQLExecute failed: " + message


# ---- faults that do not fail the run -----------------------------------------------------------


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda cs: pullprobe(cs, "orders", [BLOCK_SIZE])[BLOCK_SIZE], id="pullprobe"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "orders", ROWS, [2])[2], id="parallel"),
    ],
)
def test_connection_succeeding_with_info_counts_as_connected(standin, run):
    figures = run(standin.connection_string([ORDERS], faults=["connect-info"]))
    assert figures["total_rows"] == ROWS
    assert "SQLDriverConnect 01000" in standin.warnings()


def test_refused_bulk_copy_option_is_swallowed_by_the_driver_manager(standin):
    # unixODBC keeps attributes set before connecting and hands them to the driver during
    # SQLDriverConnect, ignoring the driver's answer; "OdbcConnection: failed to enable BCP"
    # therefore cannot surface through it, and the measurement goes on.
    conn_str = standin.connection_string([ORDERS])
    with standin.refusing_connect_attribute(1219):
        result = pullprobe(conn_str, "orders", [BLOCK_SIZE])
    assert result[BLOCK_SIZE]["total_rows"] == ROWS
    assert standin.attributes()[:2] == ["dbc 1219=1 refused", "dbc PacketSize=16384"]


# ---- a driver that takes the process down ------------------------------------------------------

# The crash fault ends whatever process loaded the driver, so it is declared in a child only.
CRASH_CHILD = """
import sys

from vexal._pullprobe import parallel_pullprobe, pullprobe

conn_str = sys.argv[1]
print({call}["total_rows"], flush=True)
"""
CRASH_TIMEOUT_S = 60


def run_child(tmp_path, call: str, conn_str: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", CRASH_CHILD.format(call=call), conn_str],
        cwd=tmp_path,  # not the source tree, whose vexal/ lacks the built modules
        capture_output=True,
        text=True,
        timeout=CRASH_TIMEOUT_S,
    )


WHOLE_TABLE = f'pullprobe(conn_str, "orders", [{BLOCK_SIZE}])[{BLOCK_SIZE}]'
TWO_WORKERS = f'parallel_pullprobe(conn_str, "orders", {ROWS}, [2], {BLOCK_SIZE})[2]'
# The SQLFetch calls of the whole table in blocks of BLOCK_SIZE that return rows.
BLOCKS = ROWS // BLOCK_SIZE


@pytest.mark.python_child
@pytest.mark.parametrize(
    ("call", "fetch"),
    [
        (WHOLE_TABLE, 1),
        (WHOLE_TABLE, BLOCKS),  # the last block with rows
        (WHOLE_TABLE, BLOCKS + 1),  # the call that would have reported SQL_NO_DATA
        (TWO_WORKERS, 2),  # in a worker thread: the second block of both workers
    ],
    ids=["first", "last-rows", "end-of-data", "parallel"],
)
def test_crash_ends_the_process_with_sigsegv_at_that_fetch(standin, tmp_path, call, fetch):
    conn_str = standin.connection_string([ORDERS], faults=[f"crash:{fetch}"])

    child = run_child(tmp_path, call, conn_str)

    assert child.returncode == -signal.SIGSEGV, child.stderr
    assert child.stdout == ""
    assert f"{PREFIX}Injected crash at SQLFetch {fetch}\n" in child.stderr


@pytest.mark.python_child
def test_crash_beyond_the_last_fetch_never_fires(standin, tmp_path):
    # The whole table takes BLOCKS calls with rows and one that reports SQL_NO_DATA.
    conn_str = standin.connection_string([ORDERS], faults=[f"crash:{BLOCKS + 2}"])

    child = run_child(tmp_path, WHOLE_TABLE, conn_str)

    assert child.returncode == 0, child.stderr
    assert child.stdout == f"{ROWS}\n"


@pytest.mark.parametrize("fault", ["crash", "crash:0", "crash:2:now"])
def test_malformed_crash_fault_refuses_the_connection(standin, fault):
    conn_str = standin.connection_string([ORDERS], faults=[fault])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, "orders", [BLOCK_SIZE])
    assert str(raised.value) == (
        "OdbcConnection: SQLDriverConnect failed: [HY000] "
        f"{PREFIX}Stand-in cannot serve this connection string: bad fault '{fault}'"
    )


# ---- a worker thread that cannot be started ----------------------------------------------------

# Thread stacks of this size, in MiB, and room in the address space for 3.5 of them: the 4th
# worker's stack cannot be mapped. Large stacks leave the workers' own allocations (which
# would fail with MemoryError instead) plenty of room in the last half stack.
STACK_MIB = 64
STARVED_WORKERS = 32
STARVED_ROWS = 320

CHILD = textwrap.dedent(
    """
    import json
    import os
    import resource
    import sys

    STACK = int(sys.argv[1]) << 20
    # glibc sizes the stacks of new threads by RLIMIT_STACK as it was when the process
    # started, so set it and start again.
    if resource.getrlimit(resource.RLIMIT_STACK)[0] != STACK:
        resource.setrlimit(resource.RLIMIT_STACK, (STACK, resource.RLIM_INFINITY))
        os.execv(sys.executable, [sys.executable, *sys.argv])

    tests_dir, driver_path, conn_str = sys.argv[2:5]
    rows, workers = int(sys.argv[5]), int(sys.argv[6])
    sys.path.insert(0, tests_dir)
    from pathlib import Path

    from support.process_status import status_field, thread_count, threads_settle_to
    from support.standin import StandinDriver

    from vexal._pullprobe import parallel_pullprobe

    driver = StandinDriver(Path(driver_path))
    # Load everything a run needs while memory is plentiful.
    parallel_pullprobe(conn_str, "orders", rows, [4], 4)
    driver.reset_logs()
    report = {"threads_before": thread_count()}

    room = status_field("VmSize") * 1024 + STACK * 7 // 2
    resource.setrlimit(resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))
    try:
        parallel_pullprobe(conn_str, "orders", rows, [workers], 4)
        report["raised"] = None
    except Exception as error:
        report["raised"] = [type(error).__name__, str(error)]
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    report["threads_after"] = threads_settle_to(report["threads_before"], timeout=1.0)
    report["live_handles"] = driver.live_handles()
    report["statements"] = driver.statements()
    report["rows_after"] = parallel_pullprobe(conn_str, "orders", rows, [workers], 4)[workers][
        "total_rows"
    ]
    print(json.dumps(report))
    """
)


@not_under_sanitizers
def test_worker_thread_that_cannot_start(standin, tmp_path):
    script = tmp_path / "starved.py"
    script.write_text(CHILD)
    # Workers that have started are still fetching (every block waits) when starting
    # another one fails, so the run must wait for them before it raises.
    conn_str = standin.connection_string(
        [Table("dbo.orders", STARVED_ROWS, [("id", "int"), ("name", "varchar(20)")])],
        faults=["delay:20"],
    )
    tests_dir = str(Path(__file__).resolve().parents[1])  # where the support package is
    command = [sys.executable, str(script), str(STACK_MIB), tests_dir, standin.path, conn_str]
    command += [str(STARVED_ROWS), str(STARVED_WORKERS)]
    child = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)

    assert report["raised"] is not None, "the address-space limit did not stop a thread"
    kind, message = report["raised"]
    assert kind == "RuntimeError"
    assert message
    started = statement_ranges(report["statements"], "dbo.orders")
    assert 0 < len(started) < STARVED_WORKERS
    assert set(started) <= set(expected_ranges(STARVED_ROWS, STARVED_WORKERS))
    assert report["live_handles"] == NO_HANDLES
    assert report["threads_after"] == report["threads_before"]
    assert report["rows_after"] == STARVED_ROWS
