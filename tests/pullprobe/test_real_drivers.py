"""The fetch benchmark through real third-party ODBC drivers.

psqlODBC reads from a PostgreSQL server and MariaDB Connector/ODBC from a MariaDB server that
the suite starts for itself, the SQLite3 ODBC driver from a database file; all three hold the
same generated tables (see support/realdb.py). These tests check what only real drivers can
show: that block fetching counts every row, block and column of real result sets, that id-range
workers split a real table, that the drivers' own failures come back as RuntimeError with their
diagnostic records, and how the module meets some of their habits (psqlODBC's endless fetch at
a row-array size of 0, SQLite's signed tinyint, MariaDB's stride for SQL_C_FLOAT).
"""

import json
import math
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from support.realdb import (
    EVENTS,
    FLOATS,
    ORDERS,
    ORDERS_EMPTY,
    ORDERS_SMALL,
    PUBLIC_ORDERS_SMALL,
    SHIFTS,
    expected_columns,
)

from vexal._odbc_drivers import registry_file
from vexal._pullprobe import parallel_pullprobe, pullprobe

DEFAULT_PARALLEL_BLOCK_SIZE = 512


def whole_table(conn_str, table_name):
    return pullprobe(conn_str, table_name, [256])


def two_workers(conn_str, table_name):
    return parallel_pullprobe(conn_str, table_name, 100, [2])


CHILD_TIMEOUT_S = 60
CHILD = """
import json
import sys

from vexal._pullprobe import parallel_pullprobe, pullprobe

conn_str, table = sys.argv[1:3]
try:
    {call}
    print(json.dumps(None))
except Exception as error:
    print(json.dumps([type(error).__name__, str(error)]))
"""


def raised_in_child(tmp_path, call: str, conn_str: str, table: str, env=None):
    """Runs ``call`` (source text over ``conn_str`` and ``table``) in a fresh interpreter with a
    time limit; returns what it raised as [type name, text], or None.

    The benchmark releases the interpreter lock while it fetches, so a fetch that never ends
    cannot be interrupted in this process; a child can be killed.
    """
    try:
        child = subprocess.run(
            [sys.executable, "-c", CHILD.format(call=call), conn_str, table],
            cwd=tmp_path,  # not the source tree, whose vexal/ lacks the built modules
            env=env,
            capture_output=True,
            text=True,
            timeout=CHILD_TIMEOUT_S,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} did not return within {CHILD_TIMEOUT_S} s")
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


# ---------------------------------------------------------------------------------------------
# Whole-table reads


@pytest.mark.parametrize(
    ("table", "block_sizes"),
    [
        pytest.param(ORDERS, [64, 1000, 4096], id="orders"),
        # 1003 rows: one row per block, a short last block, one block larger than the table
        pytest.param(ORDERS_SMALL, [1, 1000, 4096], id="orders_small"),
        pytest.param(ORDERS_EMPTY, [1, 512], id="empty"),
        pytest.param(EVENTS, [256], id="without_id"),
    ],
)
def test_pullprobe_counts_every_row_block_and_column(database, table, block_sizes):
    result = pullprobe(database.conn_str, database.table_name(table), block_sizes)

    assert list(result) == block_sizes
    for block_size, figures in result.items():
        assert figures["block_size"] == block_size
        assert figures["total_rows"] == table.rows
        assert figures["total_blocks"] == math.ceil(table.rows / block_size)
        assert figures["num_columns"] == expected_columns(table, database.engine)
        phases = figures["prepare_s"] + figures["describe_bind_s"] + figures["fetch_s"]
        assert min(figures["prepare_s"], figures["describe_bind_s"], figures["fetch_s"]) >= 0.0
        assert phases <= figures["total_s"]
        if figures["fetch_s"] > 0.0:
            assert figures["rows_per_s"] == pytest.approx(table.rows / figures["fetch_s"])


@pytest.mark.parametrize(
    ("name", "rows"),
    [
        ("orders_small", ORDERS_SMALL.rows),
        ("dbo.orders_small", ORDERS_SMALL.rows),
        ("public.orders_small", PUBLIC_ORDERS_SMALL.rows),
    ],
)
def test_postgres_reads_the_schema_the_name_resolves_to(postgres_db, name, rows):
    # public is on PostgreSQL's search path: a one-part name that reached the server
    # unqualified would read the 17-row public table instead of dbo's.
    result = pullprobe(postgres_db.conn_str, name, [500])

    assert result[500]["total_rows"] == rows


# ---------------------------------------------------------------------------------------------
# Parallel id-range reads


@pytest.mark.parametrize(
    ("table", "total_rows", "worker_counts", "options", "expected_rows"),
    [
        pytest.param(ORDERS, ORDERS.rows, [0, 1, 2, 3, 4], {}, ORDERS.rows, id="whole_table"),
        pytest.param(ORDERS, 1000, [3], {"block_size": 64}, 1000, id="first_ids_only"),
        pytest.param(
            ORDERS, ORDERS.rows + 500, [2], {"block_size": 4096}, ORDERS.rows, id="ids_beyond"
        ),
        # width 0: three workers read the empty range 1..0, the last one reads 1..2
        pytest.param(ORDERS_SMALL, 2, [4], {"block_size": 1}, 2, id="fewer_rows_than_workers"),
        pytest.param(ORDERS_SMALL, 0, [3], {}, 0, id="no_rows_asked"),
        pytest.param(ORDERS_EMPTY, 10, [2], {}, 0, id="empty_table"),
    ],
)
def test_parallel_pullprobe_reads_exactly_the_id_ranges(
    database, table, total_rows, worker_counts, options, expected_rows
):
    result = parallel_pullprobe(
        database.conn_str, database.table_name(table), total_rows, worker_counts, **options
    )

    assert list(result) == worker_counts
    for workers, figures in result.items():
        assert figures["num_workers"] == workers
        assert figures["block_size"] == options.get("block_size", DEFAULT_PARALLEL_BLOCK_SIZE)
        assert figures["total_rows"] == (expected_rows if workers else 0)
        assert 0.0 <= figures["fetch_s"] <= figures["total_s"]


# ---------------------------------------------------------------------------------------------
# The drivers' own failures


@pytest.mark.parametrize(
    ("engine", "run", "name", "prefix", "mention"),
    [
        # psqlODBC sends the statement to the server only when it is executed
        pytest.param(
            "postgres",
            whole_table,
            "missing",
            "bench: SQLExecute failed: [42P01] ",
            'relation "dbo.missing" does not exist',
            id="postgres-unknown_table",
        ),
        pytest.param(
            "postgres",
            two_workers,
            "events",
            "bench: SQLExecute failed: [42703] ",
            'column "id" does not exist',
            id="postgres-parallel_without_id",
        ),
        # SQLite compiles the statement in SQLPrepare
        pytest.param(
            "sqlite",
            whole_table,
            "main.missing",
            "bench: SQLPrepare failed: [HY000] ",
            "no such table: main.missing",
            id="sqlite-unknown_table",
        ),
        pytest.param(
            "sqlite",
            whole_table,
            "orders",
            "bench: SQLPrepare failed: [HY000] ",
            "no such table: dbo.orders",
            id="sqlite-one_part_name_means_dbo",
        ),
        pytest.param(
            "sqlite",
            two_workers,
            "main.events",
            "bench: SQLPrepare failed: [HY000] ",
            "no such column: id",
            id="sqlite-parallel_without_id",
        ),
        # MariaDB Connector/ODBC prepares on the server
        pytest.param(
            "mariadb",
            whole_table,
            "vexal.missing",
            "bench: SQLPrepare failed: [42S02] ",
            "Table 'vexal.missing' doesn't exist",
            id="mariadb-unknown_table",
        ),
        # dbo is another database there, on which the test user has no rights
        pytest.param(
            "mariadb",
            whole_table,
            "orders",
            "bench: SQLPrepare failed: [42000] ",
            "for table `dbo`.`orders`",
            id="mariadb-one_part_name_means_dbo",
        ),
        pytest.param(
            "mariadb",
            two_workers,
            "vexal.events",
            "bench: SQLPrepare failed: [42S22] ",
            "Unknown column 'id'",
            id="mariadb-parallel_without_id",
        ),
    ],
)
def test_statement_failures_carry_the_driver_diagnostics(
    request, engine, run, name, prefix, mention
):
    db = request.getfixturevalue(f"{engine}_db")

    with pytest.raises(RuntimeError) as raised:
        run(db.conn_str, name)

    message = str(raised.value)
    assert message.startswith(prefix)
    assert mention in message


@pytest.mark.parametrize(
    ("engine", "prefix", "mention"),
    [
        pytest.param(
            "postgres",
            "OdbcConnection: SQLDriverConnect failed: [08001] ",
            'database "no_such_db" does not exist',
            id="postgres",
        ),
        pytest.param(
            "sqlite",
            "OdbcConnection: SQLDriverConnect failed: [HY000] ",
            "connect failed",
            id="sqlite",
        ),
        pytest.param(
            "mariadb",
            "OdbcConnection: SQLDriverConnect failed: [42000] ",
            "Access denied for user 'vexal'@'127.0.0.1' to database 'no_such_db'",
            id="mariadb",
        ),
    ],
)
@pytest.mark.parametrize("run", [whole_table, two_workers])
def test_a_refused_login_carries_the_driver_diagnostics(
    request, tmp_path, engine, prefix, mention, run
):
    db = request.getfixturevalue(f"{engine}_db")
    # SQLite creates a missing database file, but not a missing folder.
    missing = str(tmp_path / "no_such_dir" / "x.db") if engine == "sqlite" else "no_such_db"

    with pytest.raises(RuntimeError) as raised:
        run(db.with_database(missing), db.table_name(ORDERS))

    message = str(raised.value)
    assert message.startswith(prefix)
    assert mention in message


@pytest.mark.parametrize("run", [whole_table, two_workers])
def test_time_columns_are_fetched_as_odbc_time_structures(database, run):
    # The time column comes last, after columns that bind fine; every driver reports it as
    # SQL_TYPE_TIME (92).
    results = run(database.conn_str, database.table_name(SHIFTS))
    (figures,) = results.values()
    assert figures["total_rows"] == SHIFTS.rows


# ---------------------------------------------------------------------------------------------
# The drivers' habits


@pytest.mark.python_child
@pytest.mark.parametrize(
    ("call", "origin"),
    [
        ("pullprobe(conn_str, table, [0])", "pullprobe"),
        ("pullprobe(conn_str, table, [256, 0])", "pullprobe"),
        ("pullprobe(conn_str, table, [-1])", "pullprobe"),
        ("parallel_pullprobe(conn_str, table, 1003, [2], 0)", "parallel_pullprobe"),
        ("parallel_pullprobe(conn_str, table, 1003, [2], -1)", "parallel_pullprobe"),
    ],
)
def test_block_size_below_one_never_reaches_psqlodbc(postgres_db, tmp_path, call, origin):
    # psqlODBC accepts a row-array size of 0 and then answers every SQLFetch with one row,
    # so the fetch would never end.
    raised = raised_in_child(tmp_path, call, postgres_db.conn_str, ORDERS_SMALL.name)
    assert raised == ["ValueError", f"{origin}: block_size must be positive"]


@pytest.mark.python_child
def test_sqlite_tinyint_stays_signed(sqlite_db, tmp_path):
    # SQLite's driver reports its TINYINT signed (SQL_DESC_UNSIGNED false), unlike SQL Server's.
    # unixODBC's trace, switched on through an odbcinst.ini of the child's own, shows how each
    # column was bound. unixODBC cuts a trace file's path at 62 bytes, so it lies in a folder
    # with a short path.
    with tempfile.TemporaryDirectory(prefix="vexal-trace-") as folder:
        trace = Path(folder) / "trace.log"
        # The driver sections of the system's registry come along, so the driver's name resolves.
        registry = registry_file().read_text()
        (Path(folder) / "odbcinst.ini").write_text(
            f"[ODBC]\nTrace=Yes\nTraceFile={trace}\n\n{registry}"
        )
        env = {**os.environ, "ODBCSYSINI": folder}
        call = "pullprobe(conn_str, table, [256])"
        raised = raised_in_child(tmp_path, call, sqlite_db.conn_str, "main.orders_small", env)
        assert raised is None
        bindings = re.findall(
            r"\[SQLBindCol\.c\]\[\d+\]\s+Entry:\s+Statement = \S+\s+"
            r"Column Number = (\d+)\s+Target Type = (-?\d+)",
            trace.read_text(),
        )
    names = [column.name for column in ORDERS_SMALL.columns_for("sqlite")]
    assert len(bindings) == len(names)
    assert bindings[names.index("priority")] == (str(names.index("priority") + 1), "-26")


# glibc's checking allocator, preloaded into the child, makes a write past the end of a heap
# buffer fatal when the buffer is freed: an overrun then ends the child every time, not only
# when it happens to hit something that matters.
CHECKING_ALLOCATOR = {"LD_PRELOAD": "libc_malloc_debug.so.0", "MALLOC_CHECK_": "3"}


# MariaDB Connector/ODBC 3.1.15 reports FLOAT as SQL_REAL, which the benchmark binds as
# SQL_C_FLOAT, and then steps through the column by sizeof(SQLFLOAT), 8 bytes a row: with
# 4-byte rows a block of more than half the row-array size wrote past the buffer and crashed
# the process. The benchmark now gives such a buffer room for that stride.
@pytest.mark.python_child
@pytest.mark.parametrize(
    "call",
    [
        # the smallest case: two rows in a block of two, 4 bytes past an 8-byte buffer
        "pullprobe(conn_str, table, [2])",
        "pullprobe(conn_str, table, [64, 256, 1024, 4096])",
        "parallel_pullprobe(conn_str, table, 20000, [2])",
    ],
)
def test_a_mariadb_float_column_is_fetched_inside_its_buffers(mariadb_db, tmp_path, call):
    env = {**os.environ, **CHECKING_ALLOCATOR}
    table = mariadb_db.table_name(FLOATS)
    assert raised_in_child(tmp_path, call, mariadb_db.conn_str, table, env) is None
