"""Failures injected by the stand-in driver, at every step, as the benchmark reports them.

Each fault is declared in the connection string (standin.py lists them). A failing call raises
RuntimeError with the exact text, returns nothing, and leaves no driver handle alive, which the
`standin` fixture checks after every test. The crash fault ends the process instead, so its
cases run in a child interpreter.
"""

import signal
import subprocess
import sys

import pytest
from standin import PREFIX, Table, injected_connect_records

from vexal._pullprobe import parallel_pullprobe, pullprobe

pytest_plugins = ["standin"]
pytestmark = pytest.mark.usefixtures("standin")

# Ten rows in blocks of four: SQLFetch calls 1 to 3 return rows, call 4 returns SQL_NO_DATA.
ORDERS = Table("dbo.orders", 10, [("id", "int"), ("name", "varchar(40)"), ("price", "float")])
BLOCK_SIZE = 4

CONNECT = "OdbcConnection: SQLDriverConnect failed"
BIND = "FetchBufferSet::bind: SQLBindCol failed"


FAULTS = [
    ("connect:0", f"{CONNECT} (no diagnostics (SQL_ERROR))"),
    ("connect:1", f"{CONNECT}: {injected_connect_records(1)}"),
    ("connect:2", f"{CONNECT}: {injected_connect_records(2)}"),
    ("connect:10", f"{CONNECT}: {injected_connect_records(10)}"),
    ("connect:11", f"{CONNECT}: {injected_connect_records(11)}"),
    ("connect:12", f"{CONNECT}: {injected_connect_records(12)}"),
    ("prepare", f"bench: SQLPrepare failed: [HY000] {PREFIX}Injected prepare failure"),
    ("execute", f"bench: SQLExecute failed: [HY000] {PREFIX}Injected execute failure"),
    # A column the driver cannot describe has no name, but its type still has one.
    ("describe:1", "sql_type_map: unsupported SQL type 0 (column 1, type 'int')"),
    ("describe:3", "sql_type_map: unsupported SQL type 0 (column 3, type 'float')"),
    (
        "row-array-size",
        f"bench: ROW_ARRAY_SIZE failed: [HY024] {PREFIX}"
        "Injected refusal of SQL_ATTR_ROW_ARRAY_SIZE",
    ),
    (
        "rows-fetched-ptr",
        f"bench: ROWS_FETCHED_PTR failed: [HY024] {PREFIX}"
        "Injected refusal of SQL_ATTR_ROWS_FETCHED_PTR",
    ),
    (
        "bind:1",
        f"{BIND}: [HY000] {PREFIX}Injected bind failure (column 1)",
    ),
    (
        "bind:3",
        f"{BIND}: [HY000] {PREFIX}Injected bind failure (column 3)",
    ),
    ("fetch:1", f"bench: SQLFetch failed: [08S01] {PREFIX}Injected fetch failure (block 1)"),
    ("fetch:2", f"bench: SQLFetch failed: [08S01] {PREFIX}Injected fetch failure (block 2)"),
    # The call that would have reported SQL_NO_DATA.
    ("fetch:4", f"bench: SQLFetch failed: [08S01] {PREFIX}Injected fetch failure (block 4)"),
    ("fetch:2:error", "bench: SQLFetch failed (no diagnostics (SQL_ERROR))"),
    ("fetch:2:still-executing", "bench: SQLFetch failed (no diagnostics)"),
    ("fetch:2:need-data", "bench: SQLFetch failed (no diagnostics (SQL_NEED_DATA))"),
]


@pytest.mark.parametrize(("fault", "message"), FAULTS, ids=[f for f, _ in FAULTS])
def test_pullprobe_reports_the_fault(standin, fault, message):
    conn_str = standin.connection_string([ORDERS], faults=[fault])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, "orders", [BLOCK_SIZE])
    assert str(raised.value) == message


@pytest.mark.parametrize(("fault", "message"), FAULTS, ids=[f for f, _ in FAULTS])
def test_parallel_pullprobe_reports_the_fault(standin, fault, message):
    conn_str = standin.connection_string([ORDERS], faults=[fault])
    with pytest.raises(RuntimeError) as raised:
        parallel_pullprobe(conn_str, "orders", 10, [1], block_size=BLOCK_SIZE)
    assert str(raised.value) == message


def test_failed_description_of_the_last_column_binds_nothing(standin):
    conn_str = standin.connection_string([ORDERS], faults=["describe:3"])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, "orders", [BLOCK_SIZE])
    assert str(raised.value) == "sql_type_map: unsupported SQL type 0 (column 3, type 'float')"
    assert standin.bindings() == []


def test_failing_block_size_discards_the_earlier_figures(standin):
    # All ten rows come in the first block of 10, so only the second size, in blocks of
    # four, makes a third SQLFetch call.
    conn_str = standin.connection_string([ORDERS], faults=["fetch:3"])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, "orders", [10, BLOCK_SIZE, 8])
    assert str(raised.value) == (
        f"bench: SQLFetch failed: [08S01] {PREFIX}Injected fetch failure (block 3)"
    )
    assert len(standin.connection_strings()) == 2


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


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda cs: pullprobe(cs, "orders", [BLOCK_SIZE])[BLOCK_SIZE], id="pullprobe"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "orders", 10, [2])[2], id="parallel"),
    ],
)
def test_connection_succeeding_with_info_counts_as_connected(standin, run):
    figures = run(standin.connection_string([ORDERS], faults=["connect-info"]))
    assert figures["total_rows"] == 10
    assert "SQLDriverConnect 01000" in standin.warnings()


def test_refused_bulk_copy_option_is_swallowed_by_the_driver_manager(standin):
    # unixODBC keeps attributes set before connecting and hands them to the driver during
    # SQLDriverConnect, ignoring the driver's answer; "OdbcConnection: failed to enable BCP"
    # therefore cannot surface through it, and the measurement goes on.
    conn_str = standin.connection_string([ORDERS])
    with standin.refusing_connect_attribute(1219):
        result = pullprobe(conn_str, "orders", [BLOCK_SIZE])
    assert result[BLOCK_SIZE]["total_rows"] == 10
    assert standin.attributes()[:2] == ["dbc 1219=1 refused", "dbc PacketSize=16384"]


# ---- a driver that takes the process down --------------------------------------------------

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
TWO_WORKERS = f'parallel_pullprobe(conn_str, "orders", 10, [2], {BLOCK_SIZE})[2]'


@pytest.mark.python_child
@pytest.mark.parametrize(
    ("call", "fetch"),
    [
        (WHOLE_TABLE, 1),
        (WHOLE_TABLE, 3),  # the last block with rows
        (WHOLE_TABLE, 4),  # the call that would have reported SQL_NO_DATA
        (TWO_WORKERS, 2),  # in a worker thread: 5 ids each, the second block of both workers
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
    # Ten rows in blocks of four take four SQLFetch calls.
    conn_str = standin.connection_string([ORDERS], faults=["crash:5"])

    child = run_child(tmp_path, WHOLE_TABLE, conn_str)

    assert child.returncode == 0, child.stderr
    assert child.stdout == "10\n"


@pytest.mark.parametrize("fault", ["crash", "crash:0", "crash:2:now"])
def test_malformed_crash_fault_refuses_the_connection(standin, fault):
    conn_str = standin.connection_string([ORDERS], faults=[fault])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, "orders", [BLOCK_SIZE])
    assert str(raised.value) == (
        "OdbcConnection: SQLDriverConnect failed: [HY000] "
        f"{PREFIX}Stand-in cannot serve this connection string: bad fault '{fault}'"
    )
