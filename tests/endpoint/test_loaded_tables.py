"""Tables made and filled through Microsoft's ODBC Driver 18 for SQL Server, kept by the TDS
endpoint (support/tds_endpoint.py starts it): ``vexal load`` by schema and from a file, through
one connection and several, with each ``--if-exists``; what a failed or stopped load leaves
(nothing); a connection's changes as other connections see them (at COMMIT, never before);
SQL Server's errors for what the endpoint refuses; and ``vexal probe`` and ``vexal compare`` on
a loaded table beside a generated one."""

from __future__ import annotations

import contextlib
import datetime
import json
import logging
import os
import re
import subprocess
import time
import uuid
from decimal import Decimal

import arrow_odbc
import pyarrow as pa
import pyodbc
import pytest
from support.cli_run import STOPS, assert_one_line_error, stop_when, vexal
from support.tds_endpoint import (
    NULL_FRACTION,
    SEED,
    TableSpec,
    as_arrow_odbc_reads,
    as_pyodbc_returns,
    serving,
)

from vexal._pullprobe import describe_table, pullprobe
from vexal.databases.staging import StagingName, this_host
from vexal.endpoint import Latency
from vexal.rowsmith import supported_types

# Every kind vexal generates, in one table; 5,000 rows load in several batches of 1,500.
KINDS = TableSpec(
    "kinds",
    ",".join(
        ["id:serial"] + [f"c_{kind}:{kind}" for kind in supported_types() if kind != "serial"]
    ),
    5_000,
)
# A table every reader takes (no varbinary(max), which arrow-odbc and polars refuse).
SMALL = TableSpec("small", "id:serial,i32:int32,s:string,ts:timestamp,u:uuid,t:time", 3_000)
BATCH_ROWS = "1500"


@pytest.fixture(scope="module")
def served():
    with serving((KINDS, SMALL)) as endpoint:
        yield endpoint


def connect(served, autocommit: bool = True) -> pyodbc.Connection:
    connection = pyodbc.connect(served.conn_str(), autocommit=autocommit)
    connection.timeout = 60  # a hang fails the test instead of stalling the suite
    return connection


def load(served, table: str, *args: object, cwd):
    return vexal("load", "--conn-str", served.conn_str(), "--table", table, *args, cwd=cwd)


def rows_of(served, table: str) -> list[tuple]:
    """Every row, in the order of the first column (a load through several connections
    inserts its batches in any order)."""
    with connect(served) as connection:
        rows = connection.cursor().execute(f"SELECT * FROM {table}").fetchall()
    return sorted((tuple(row) for row in rows), key=lambda row: row[0])


def staging_tables(served) -> list[str]:
    return [name for name in served.registry.names() if "vexal_stage_" in name]


def generated(table: TableSpec, rows: int, seed: int = SEED, null_fraction: float = 0.0):
    return TableSpec(table.name, table.schema, rows).generated(seed, null_fraction)


# ---------------------------------------------------------------------------------------------
# Loads that succeed


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("source", ["schema", "parquet"])
def test_every_kind_reads_back_value_by_value(served, tmp_path, source, jobs, method):
    table = f"kinds_{source}_{jobs}_{method}"
    options = ["--seed", SEED, "--null-fraction", NULL_FRACTION]
    if source == "parquet":
        path = tmp_path / "kinds.parquet"
        made = vexal("generate", KINDS.schema, "-n", KINDS.rows, *options, "-o", path, cwd=tmp_path)
        assert made.returncode == 0, made.stderr
        what = ["--from", path]
    else:
        what = [KINDS.schema, "-n", KINDS.rows, *options]
    result = load(
        served, table, *what, "--jobs", jobs, "--batch-rows", BATCH_ROWS, "--method", method,
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    how = "bulk (1,500 rows a batch)" if method == "bulk" else "odbc"
    assert f"Loaded 5,000 rows into dbo.{table} (Microsoft SQL Server) by {how} in" in result.stdout
    assert rows_of(served, table) == as_pyodbc_returns(KINDS.generated())
    assert staging_tables(served) == []


@pytest.mark.python_child  # runs the vexal command
def test_a_batch_of_the_default_size_arrives_whole(served, tmp_path):
    """65,536 rows of every kind: one RPC message of some 18 MB."""
    rows = 65_536
    options = ["--seed", SEED, "--null-fraction", NULL_FRACTION, "--jobs", "1"]
    result = load(served, "kinds_default_batch", KINDS.schema, "-n", rows, *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    expected = TableSpec(KINDS.name, KINDS.schema, rows).generated()
    assert rows_of(served, "kinds_default_batch") == as_pyodbc_returns(expected)


@pytest.mark.python_child  # runs the vexal command
def test_the_loaded_table_reads_as_the_generated_one(served, tmp_path):
    """Declared as the endpoint declares a generated table, and read alike by arrow-odbc and
    the probe."""
    options = ["--seed", SEED, "--null-fraction", NULL_FRACTION, "--jobs", "1"]
    result = load(served, "kinds_read", KINDS.schema, "-n", KINDS.rows, *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr

    def columns(table: str) -> list[dict]:
        return describe_table(served.conn_str(), table)["columns"]

    assert columns("kinds_read") == columns(KINDS.name)
    read = (
        arrow_odbc.read_arrow_batches_from_odbc(
            "SELECT * FROM kinds_read", served.conn_str(), max_binary_size=64
        )
        .into_pyarrow_record_batch_reader()
        .read_all()
    )
    assert read.equals(as_arrow_odbc_reads(KINDS.generated(), read.schema))
    assert pullprobe(served.conn_str(), "kinds_read", [1, 4096])[4096]["total_rows"] == KINDS.rows


# Three columns without nulls, so that rows sort.
AGAIN = TableSpec("again", "id:serial,n:int64,s:string,d:date", 0)


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("if_exists", ["fail", "replace", "append"])
def test_if_exists_through_one_and_several_connections(served, tmp_path, if_exists, jobs, method):
    """Through several connections the rows go into a staging table that is renamed into
    place (sp_rename), or whose rows are copied over (INSERT ... SELECT)."""
    table = f"again_{if_exists}_{jobs}_{method}"

    def load_seed(seed: int, rows: int, *more: object):
        return load(
            served, table, AGAIN.schema, "-n", rows, "--seed", seed, "--jobs", jobs,
            "--batch-rows", "700", "--method", method, *more, cwd=tmp_path,
        )  # fmt: skip

    assert load_seed(1, 3_000).returncode == 0
    second = load_seed(2, 2_000, "--if-exists", if_exists)
    first_rows = as_pyodbc_returns(generated(AGAIN, 3_000, seed=1))
    second_rows = as_pyodbc_returns(generated(AGAIN, 2_000, seed=2))
    expected = {
        "fail": first_rows,
        "replace": second_rows,
        "append": first_rows + second_rows,
    }[if_exists]
    if if_exists == "fail":
        message = assert_one_line_error(second, 1)
        assert f"table dbo.{table} exists; use --if-exists replace or append" in message
    else:
        assert second.returncode == 0, second.stderr
    assert sorted(rows_of(served, table)) == sorted(expected)
    assert staging_tables(served) == []


# ---------------------------------------------------------------------------------------------
# Loads that fail or are stopped leave the database as it was


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize(
    ("table", "made_by", "patterns"),
    [
        (
            "narrow",
            (
                "CREATE TABLE {table} (id int, s nvarchar(4))",
                "INSERT INTO {table} (id, s) VALUES (7, N'kept')",
            ),
            # Checked before the rows are sent, by either method.
            dict.fromkeys(
                ("bulk", "odbc"),
                r"row [\d,]+ of column 's' is 9 UTF-16 code units long: the table's nvarchar "
                r"column holds 4",
            ),
        ),
        # A column the rows do not have is NULL in each: the server refuses the first batch.
        (
            "required",
            (
                "CREATE TABLE {table} (id int, s nvarchar(20), n int NOT NULL)",
                "INSERT INTO {table} (id, s, n) VALUES (7, N'kept', 1)",
            ),
            dict.fromkeys(("bulk", "odbc"), r"Cannot insert the value NULL into column 'n'"),
        ),
        # A generated table's rows are made, not kept: inserting into it is refused, through
        # several connections only once the staging table is full.
        (
            "small",
            None,
            dict.fromkeys(
                ("bulk", "odbc"),
                r"Update or insert of view or function 'dbo\.small' failed because it contains "
                r"a derived or constant field\.",
            ),
        ),
    ],
    ids=["a value too long", "a NULL where none may be", "a generated table"],
)
def test_a_failed_append_leaves_the_table_as_it_was(
    served, tmp_path, table, made_by, patterns, jobs, method
):
    if made_by is not None:
        table = f"{table}_{jobs}_{method}"
        with connect(served) as connection:
            for statement in made_by:
                connection.execute(statement.format(table=table))
    before = rows_of(served, table)
    result = load(
        served, table, "id:serial,s:string", "-n", 3_000, "--if-exists", "append",
        "--jobs", jobs, "--batch-rows", "1000", "--method", method, cwd=tmp_path,
    )  # fmt: skip
    assert re.search(patterns[method], assert_one_line_error(result, 1))
    assert rows_of(served, table) == before
    assert staging_tables(served) == []


class _EndpointLog(logging.Handler):
    """The endpoint's log messages, debug ones included, as they are logged."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


@contextlib.contextmanager
def endpoint_log():
    logger = logging.getLogger("vexal.endpoint")
    handler, level = _EndpointLog(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


# Rows are arriving: the table (or the staging table) is made, and the first rows are sent.
_ROWS_ARRIVING = {"bulk": "batch 'insert bulk ", "odbc": ": RPC sp_execute ("}


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("stop", STOPS)
def test_a_stopped_load_leaves_no_table(served, tmp_path, stop, jobs, method):
    table = f"stopped_{stop.signum}_{jobs}_{method}"
    with endpoint_log() as log:
        result = stop_when(
            ["load", "--conn-str", served.conn_str(), "--table", table, "id:serial,n:int64",
             "-n", 5_000_000, "--batch-rows", 2_000, "--jobs", jobs, "--method", method],
            tmp_path,
            lambda: any(_ROWS_ARRIVING[method] in message for message in log.messages),
            stop,
        )  # fmt: skip
    assert result.returncode == stop.exit_code, result.stderr
    assert result.stderr.splitlines() == stop.stderr
    assert f"dbo.{table}" not in served.registry.names()
    assert staging_tables(served) == []
    with connect(served) as connection:
        assert (
            connection.execute(
                "SELECT COUNT(*) FROM sys.objects WHERE object_id = OBJECT_ID(?)", f"dbo.{table}"
            ).fetchone()[0]
            == 0
        )


TABLES_LIKE = (
    "SELECT SCHEMA_NAME(schema_id), name, DATEDIFF(SECOND, create_date, GETDATE()) "
    "FROM sys.tables WHERE schema_id = SCHEMA_ID(?) AND name LIKE ?"
)


@pytest.mark.parametrize(
    ("schema", "pattern", "expected"),
    [
        ("dbo", "listed_a%", [("dbo", "listed_a_1", None)]),
        ("DBO", "LISTED__", [("dbo", "listed_b", None)]),
        ("dbo", "listed%", [("dbo", "listed_a_1", None), ("dbo", "listed_b", None)]),
        ("sales", "listed%", []),
        (None, "listed%", []),
    ],
    ids=[
        "% stands for any text",
        "_ for one character, without regard to case",
        "every match, by name",
        "another schema holds none",
        "a NULL schema matches nothing",
    ],
)
def test_a_schemas_tables_are_listed_as_sys_tables_lists_them(served, schema, pattern, expected):
    with connect(served) as connection:
        for table in ("listed_a_1", "listed_b"):
            connection.execute(f"CREATE TABLE {table} (id int)")
        try:
            rows = connection.execute(TABLES_LIKE, schema, pattern).fetchall()
            assert [tuple(row) for row in rows] == expected
        finally:
            for table in ("listed_a_1", "listed_b"):
                connection.execute(f"DROP TABLE {table}")


@pytest.fixture(scope="module")
def slow_to_answer():
    """An endpoint 0.3 s away: each answer is awaited long enough for a signal to arrive in
    the middle of the wait."""
    with serving((), latency=Latency(seconds=0.3)) as endpoint:
        yield endpoint


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("stop", STOPS)
def test_a_signal_while_the_driver_connects_ends_the_load_as_the_signal_does(
    slow_to_answer, tmp_path, stop
):
    # The driver's connect fails as the signal cuts its wait short, with an error of its own
    # ("The driver did not supply an error!") that takes the place of the signal's.
    deadline = time.monotonic() + 60
    while slow_to_answer.endpoint.open_connections:  # an earlier case's, a second to notice
        assert time.monotonic() < deadline
        time.sleep(0.05)
    result = stop_when(
        ["load", "--conn-str", slow_to_answer.conn_str(), "--table", "never_made",
         "id:serial", "-n", 10],
        tmp_path,
        lambda: slow_to_answer.endpoint.open_connections > 0,
        stop,
    )  # fmt: skip
    assert result.returncode == stop.exit_code, result.stderr
    assert result.stderr.splitlines() == stop.stderr
    assert "dbo.never_made" not in slow_to_answer.registry.names()


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize("stop", STOPS)
def test_a_load_stopped_as_its_staging_table_is_made_leaves_none(
    slow_to_answer, tmp_path, stop, method
):
    # A wait for each answer: the signal arrives while the answer to the COMMIT of
    # the staging table's CREATE is awaited, the table made, and cuts the driver's wait
    # short, its connection with it.
    table = f"stopped_at_staging_{stop.signum}_{method}"

    def committing(messages: list[str]) -> bool:
        made = [i for i, m in enumerate(messages) if "batch 'CREATE TABLE dbo.vexal_stage_" in m]
        return bool(made) and any("request COMMIT" in m for m in messages[made[0] :])

    with endpoint_log() as log:
        result = stop_when(
            ["load", "--conn-str", slow_to_answer.conn_str(), "--table", table,
             "id:serial,n:int64", "-n", 1_000_000, "--jobs", 2, "--method", method],
            tmp_path,
            lambda: committing(log.messages),
            stop,
        )  # fmt: skip
    assert result.returncode == stop.exit_code, result.stderr
    assert result.stderr.splitlines() == stop.stderr
    deadline = time.monotonic() + 60
    while slow_to_answer.endpoint.open_connections:  # each ends as the endpoint notices
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert f"dbo.{table}" not in slow_to_answer.registry.names()
    assert staging_tables(slow_to_answer) == []


@pytest.mark.python_child  # runs the vexal command
def test_a_load_drops_the_staging_table_that_an_ended_load_left(served, tmp_path):
    ended = subprocess.Popen(["true"])
    ended.wait()
    now = int(time.time())
    left = StagingName(this_host(), ended.pid, now, "00cc33")
    running = StagingName(this_host(), os.getpid(), now, "00dd44")
    with connect(served) as connection:
        for name in (left, running):
            connection.execute(f"CREATE TABLE dbo.{name} (id int)")
    try:
        result = load(served, "after_a_crash", "id:serial", "-n", 10, "--jobs", 2, cwd=tmp_path)

        assert result.returncode == 0, result.stderr
        assert result.stderr.splitlines() == [
            f"vexal: note: dropped the staging table dbo.{left}, left by process {ended.pid} on "
            "this host, which has ended"
        ]
        assert staging_tables(served) == [f"dbo.{running}"]
    finally:
        with connect(served) as connection:
            connection.execute(f"DROP TABLE IF EXISTS dbo.{running}")


# ---------------------------------------------------------------------------------------------
# A connection's changes, as the others see them


def table_names(connection: pyodbc.Connection, *names: str) -> list[str]:
    """Those of ``names`` that the connection sees a table of."""
    query = "SELECT COUNT(*) FROM sys.objects WHERE object_id = OBJECT_ID(?)"
    return [name for name in names if connection.execute(query, name).fetchone()[0]]


def test_changes_reach_other_connections_at_commit(served):
    with connect(served, autocommit=False) as writer, connect(served) as reader:
        writer.execute("CREATE TABLE committed_later (id int, name nvarchar(10))")
        writer.cursor().executemany(
            "INSERT INTO committed_later (id, name) VALUES (?, ?)", [(1, "one"), (2, None)]
        )
        assert writer.execute("SELECT COUNT(*) FROM committed_later").fetchone()[0] == 2
        assert table_names(reader, "dbo.committed_later") == []
        with pytest.raises(pyodbc.Error, match="Invalid object name 'committed_later'"):
            reader.execute("SELECT * FROM committed_later")
        writer.commit()
        rows = reader.execute("SELECT * FROM committed_later").fetchall()
        assert [tuple(row) for row in rows] == [(1, "one"), (2, None)]


@pytest.mark.parametrize("ending", ["rollback", "disconnect"])
def test_uncommitted_changes_vanish(served, ending):
    """Rows, a new table, a rename and a drop, all undone."""
    base, other = f"base_{ending}", f"other_{ending}"
    with connect(served) as setup:
        setup.execute(f"CREATE TABLE {base} (id int)")
        setup.execute(f"CREATE TABLE {other} (id int)")
        setup.execute(f"INSERT INTO {base} (id) VALUES (1)")
    names = (f"dbo.{base}", f"dbo.{other}", "dbo.created", "dbo.renamed")
    writer = connect(served, autocommit=False)
    with connect(served) as reader:
        writer.execute(f"INSERT INTO {base} (id) VALUES (2)")
        writer.execute("CREATE TABLE created (id int)")
        writer.execute("EXEC sp_rename ?, ?", f"dbo.{base}", "renamed")
        writer.execute(f"DROP TABLE {other}")
        assert table_names(writer, *names) == ["dbo.created", "dbo.renamed"]
        assert writer.execute("SELECT COUNT(*) FROM renamed").fetchone()[0] == 2
        assert table_names(reader, *names) == [f"dbo.{base}", f"dbo.{other}"]
        if ending == "rollback":
            writer.rollback()
            assert table_names(writer, *names) == [f"dbo.{base}", f"dbo.{other}"]
        writer.close()
        assert table_names(reader, *names) == [f"dbo.{base}", f"dbo.{other}"]
        assert reader.execute(f"SELECT * FROM {base}").fetchval() == 1


# ---------------------------------------------------------------------------------------------
# The transaction log: what uncommitted rows may take, over every connection

LOG_BYTES = 4 * 2**20
GENERATED = TableSpec("gen", "id:serial,n:int64", 200_000)  # 2.6 MB of storage


@pytest.fixture(scope="module")
def small_log():
    with serving((GENERATED,), transaction_log_bytes=LOG_BYTES) as endpoint:
        yield endpoint


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize("jobs", [1, 2])
def test_a_load_beyond_the_transaction_log_fails_and_gives_its_room_back(
    small_log, tmp_path, jobs, method
):
    table = f"beyond_log_{jobs}_{method}"
    with endpoint_log() as log:
        result = load(
            small_log, table, "id:serial,n:int64", "-n", 600_000, "--jobs", jobs,
            "--method", method, cwd=tmp_path,
        )  # fmt: skip
    assert "The transaction log for database 'vexal' is full due to 'ACTIVE_TRANSACTION'" in (
        assert_one_line_error(result, 1)
    )
    assert any("do not fit in the transaction log" in message for message in log.messages)
    assert f"dbo.{table}" not in small_log.registry.names()
    assert staging_tables(small_log) == []
    # The failed load's rows are given back: a load that fits goes through.
    assert load(small_log, table, "id:serial,n:int64", "-n", 20_000, cwd=tmp_path).returncode == 0
    with connect(small_log) as connection:
        assert connection.execute(f"SELECT COUNT(*) FROM {table}").fetchval() == 20_000


def test_one_connections_uncommitted_rows_leave_the_others_less_room(small_log):
    copy = "INSERT INTO {table} SELECT id, n FROM gen"
    with connect(small_log, autocommit=False) as first, connect(small_log, False) as second:
        for connection, table in ((first, "log_first"), (second, "log_second")):
            connection.execute(f"CREATE TABLE {table} (id int, n bigint)")
            connection.commit()
        first.execute(copy.format(table="log_first"))  # 2.6 MB of the 4 MiB
        with pytest.raises(pyodbc.Error, match="transaction log .* is full"):
            second.execute(copy.format(table="log_second"))
        # The refused statement added nothing; the transaction goes on.
        assert second.execute("SELECT COUNT(*) FROM log_second").fetchval() == 0
        first.rollback()
        second.execute(copy.format(table="log_second"))
        second.commit()
        first.execute(copy.format(table="log_first"))  # the committed rows take no room
        first.commit()
        assert first.execute("SELECT COUNT(*) FROM log_second").fetchval() == 200_000


# ---------------------------------------------------------------------------------------------
# Values at the edges of their types, written three ways

EDGES_TABLE = (
    "(id int, u8 tinyint, i16 smallint, i32 int, i64 bigint, big decimal(20,0), "
    "dec decimal(10,3), b bit, r real, f float, s nvarchar(20), long nvarchar(max), d date, "
    "t time(7), ts datetime2, bin varbinary(max), u uniqueidentifier)"
)
GUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
EDGES = [
    (1, 0, -32768, -(2**31), -(2**63), Decimal(2**64 - 1), Decimal("-1234567.891"), True,
     1.5, -1.0e308, "", "", datetime.date(1, 1, 1), datetime.time(0, 0),
     datetime.datetime(1, 1, 1), b"", GUID),
    (2, 255, 32767, 2**31 - 1, 2**63 - 1, Decimal(0), Decimal("0.001"), False, -2.25,
     2.5e-300, "héllo €", "x" * 200, datetime.date(9999, 12, 31),
     datetime.time(23, 59, 59, 999_999), datetime.datetime(9999, 12, 31, 23, 59, 59, 999_999),
     bytes(range(200)), uuid.UUID(int=0)),
    (3, *([None] * 16)),
]  # fmt: skip
# Longer than a parameter of nvarchar(n) or varbinary(n) holds: pyodbc sends them as (max), in
# chunks; arrow-odbc binds text and bytes as (n), 8,000 bytes at most.
LONG = (4, *EDGES[1][1:11], "€" * 5_000, *EDGES[1][12:15], bytes(range(256)) * 40, GUID)


def as_read(row: tuple) -> tuple:
    """A row as pyodbc reads it back: uniqueidentifier as upper-case text."""
    return tuple(str(value).upper() if isinstance(value, uuid.UUID) else value for value in row)


def write_with_arrow_odbc(served, table: str) -> None:
    """As ``vexal load`` sends rows: arrow-odbc's bulk insert, times and GUIDs as text."""
    columns = list(zip(*EDGES))
    kinds = [pa.int32(), pa.uint8(), pa.int16(), pa.int32(), pa.int64(), pa.decimal128(20, 0),
             pa.decimal128(10, 3), pa.bool_(), pa.float32(), pa.float64(), pa.string(),
             pa.string(), pa.date32(), pa.string(), pa.timestamp("us"), pa.binary(),
             pa.string()]  # fmt: skip
    columns[13] = [None if t is None else f"{t:%H:%M:%S}.{t.microsecond:06d}0" for t in columns[13]]
    columns[16] = [None if u is None else str(u) for u in columns[16]]
    names = ["id", "u8", "i16", "i32", "i64", "big", "dec", "b", "r", "f", "s", "long", "d",
             "t", "ts", "bin", "u"]  # fmt: skip
    batch = pa.record_batch(
        [pa.array(values, kind) for values, kind in zip(columns, kinds)],
        names=[f"[{name}]" for name in names],
    )
    connection = arrow_odbc.connect(served.conn_str(), autocommit=False)
    reader = pa.RecordBatchReader.from_batches(batch.schema, [batch])
    connection.insert_into_table(reader=reader, table=f"dbo.{table}", chunk_size=10)
    connection.commit()


@pytest.mark.parametrize("writer", ["pyodbc", "arrow-odbc"])
def test_values_at_the_edges_of_their_types_read_back(served, writer):
    """pyodbc one row at a time, arrow-odbc as a parameter array. pyodbc types a NULL by
    asking the driver (SQLDescribeParam), which asks the server with
    sp_describe_undeclared_parameters; the endpoint has no such procedure, so pyodbc sends
    NULLs as text, which other types refuse: the row of NULLs goes through arrow-odbc only,
    whose NULLs are of their column's type."""
    table = f"edges_{writer.replace('-', '_')}"
    rows = [*EDGES[:-1], LONG] if writer == "pyodbc" else EDGES
    with connect(served) as connection:
        connection.execute(f"CREATE TABLE {table} {EDGES_TABLE}")
        statement = f"INSERT INTO {table} VALUES ({', '.join('?' * len(EDGES[0]))})"
        if writer == "pyodbc":
            for row in rows:
                connection.execute(statement, *row)
    if writer == "arrow-odbc":
        write_with_arrow_odbc(served, table)
    expected = [as_read(row) for row in rows]
    if writer == "pyodbc":
        # pyodbc binds one time as ODBC's SQL_TIME_STRUCT, without a fraction of a second.
        expected = [(*row[:13], row[13].replace(microsecond=0), *row[14:]) for row in expected]
    assert rows_of(served, table) == expected


def test_text_through_narrow_parameters_arrives_in_the_servers_code_page(served):
    """arrow-odbc binds text as narrow (UTF-8) characters, which the driver converts to the
    server's code page, Windows-1252, before sending: as with SQL Server, what it lacks
    arrives as '?'."""
    with connect(served) as connection:
        connection.execute("CREATE TABLE narrow_text (s nvarchar(20))")
    texts = ["héllo €", "日本", "plain"]
    batch = pa.record_batch([pa.array(texts)], names=["[s]"])
    connection = arrow_odbc.connect(served.conn_str(), autocommit=True)
    connection.insert_into_table(
        reader=pa.RecordBatchReader.from_batches(batch.schema, [batch]),
        table="narrow_text",
        chunk_size=10,
    )
    with connect(served) as reader:
        read = [row[0] for row in reader.execute("SELECT s FROM narrow_text").fetchall()]
    assert read == ["héllo €", "??", "plain"]


# ---------------------------------------------------------------------------------------------
# SQL Server's errors


@pytest.fixture(scope="module")
def refusing(served):
    """A table to be refused by: its column types are narrow, and n takes no NULL."""
    with connect(served) as connection:
        connection.execute(
            "CREATE TABLE refusing (id int, s nvarchar(3), t tinyint, u uniqueidentifier, "
            "tm time(7), d decimal(5,2), n int NOT NULL)"
        )
    return served


@pytest.mark.parametrize(
    ("statement", "parameters", "sqlstate", "message"),
    [
        ("CREATE TABLE dbo.refusing (id int)", (), "42S01",
         "There is already an object named 'refusing' in the database."),
        ("CREATE TABLE t (a money)", (), "42000",
         "Column, parameter, or variable #1: Cannot find data type money."),
        ("CREATE TABLE t (a nvarchar(5000))", (), "42000",
         "The size (5000) given to the column 'a' exceeds the maximum allowed for any data type "
         "(4000)."),
        ("CREATE TABLE t (a varchar(9000))", (), "42000",
         "The size (9000) given to the column 'a' exceeds the maximum allowed for any data type "
         "(8000)."),
        ("CREATE TABLE t (a int, b decimal(39,0))", (), "42000",
         "Column or parameter #2: Specified column precision 39 is greater than the maximum "
         "precision of 38."),
        ("CREATE TABLE t (a time(8))", (), "42000", "Line 1: Specified scale 8 is invalid."),
        ("CREATE TABLE t (a int, A int)", (), "42S21",
         "Column names in each table must be unique. Column name 'A' in table 't' is specified "
         "more than once."),
        ("CREATE TABLE sales.t (a int)", (), "42000",
         'The specified schema name "sales" either does not exist or you do not have '
         "permission to use it."),
        ("DROP TABLE nope", (), "42S02",
         "Cannot drop the table 'nope', because it does not exist or you do not have "
         "permission."),
        ("INSERT INTO refusing (nope) VALUES (?)", (1,), "42S22", "Invalid column name 'nope'."),
        ("INSERT INTO refusing (id, n) VALUES (?)", (1,), "21S01",
         "There are more columns in the INSERT statement than values specified in the VALUES "
         "clause."),
        ("INSERT INTO refusing (id) VALUES (?)", (1,), "23000",
         "Cannot insert the value NULL into column 'n', table 'vexal.dbo.refusing'; column does "
         "not allow nulls. INSERT fails."),
        ("INSERT INTO refusing (s, n) VALUES (?, 1)", ("abcd",), "42000",
         "String or binary data would be truncated in table 'vexal.dbo.refusing', column 's'. "
         "Truncated value: 'abc'."),
        ("INSERT INTO refusing (t, n) VALUES (?, 1)", (256,), "22003",
         "Arithmetic overflow error converting expression to data type tinyint."),
        ("INSERT INTO refusing (d, n) VALUES (?, 1)", (Decimal("1000.5"),), "22003",
         "Arithmetic overflow error converting numeric to data type numeric."),
        ("INSERT INTO refusing (u, n) VALUES (?, 1)", ("not-a-guid",), "42000",
         "Conversion failed when converting from a character string to uniqueidentifier."),
        ("INSERT INTO refusing (tm, n) VALUES (?, 1)", ("24:00:00",), "22007",
         "Conversion failed when converting date and/or time from character string."),
        ("INSERT INTO refusing (id, n) VALUES (?, 1)", ("x",), "22018",
         "Conversion failed when converting the nvarchar value 'x' to data type int."),
        ("INSERT INTO refusing (n) SELECT id, i32 FROM small", (), "07008",
         "The select list for the INSERT statement contains more items than the insert list."),
        ("EXEC sp_rename ?, ?", ("dbo.nope", "x"), "42000",
         "Either the parameter @objname is ambiguous or the claimed @objtype (null) is wrong."),
        ("EXEC sp_rename ?, ?", ("dbo.refusing", "small"), "42000",
         "Error: The new name 'small' is already in use as a object name and would cause a "
         "duplicate that is not permitted."),
        ("UPDATE refusing SET id = 1", (), "42000", "Incorrect syntax near 'UPDATE'."),
    ],
)  # fmt: skip
def test_what_sql_server_refuses_is_refused_and_the_connection_goes_on(
    refusing, statement, parameters, sqlstate, message
):
    with connect(refusing) as connection:
        with pytest.raises(pyodbc.Error) as raised:
            connection.execute(statement, *parameters)
        assert raised.value.args[0] == sqlstate
        assert f"[SQL Server]{message}" in raised.value.args[1]
        assert connection.execute("SELECT COUNT(*) FROM refusing").fetchone()[0] == 0
        assert table_names(connection, "dbo.t") == []


# ---------------------------------------------------------------------------------------------
# vexal probe and vexal compare on a loaded table and on a generated one


@pytest.fixture(scope="module")
def small_loaded(served, tmp_path_factory):
    options = ["-n", SMALL.rows, "--seed", SEED, "--null-fraction", NULL_FRACTION]
    folder = tmp_path_factory.mktemp("small")
    result = load(served, "small_loaded", SMALL.schema, *options, cwd=folder)
    assert result.returncode == 0, result.stderr
    return "small_loaded"


@pytest.mark.python_child  # runs the vexal command
@pytest.mark.parametrize("table", ["small_loaded", SMALL.name])
def test_probe_and_compare_measure_the_table(served, small_loaded, tmp_path, table):
    target = ["--conn-str", served.conn_str(), "--table", table, "--repeat", "1", "--quiet"]
    probe = vexal(
        "probe", *target, "--block-sizes", "64,1024", "--workers", "1,2",
        "--json", tmp_path / "probe.json", cwd=tmp_path,
    )  # fmt: skip
    assert probe.returncode == 0, probe.stderr
    probed = json.loads((tmp_path / "probe.json").read_text())
    assert probed["table"]["name"] == f"dbo.{table}"
    assert probed["ceiling"]["rows"] == SMALL.rows
    assert {workers: run["rows"] for workers, run in probed["parallel"]["by_workers"].items()} == {
        "1": SMALL.rows,
        "2": SMALL.rows,
    }
    compare = vexal(
        "compare", *target, "--block-sizes", "1024", "--readers", "pyodbc,arrow-odbc",
        "--json", tmp_path / "compare.json", cwd=tmp_path,
    )  # fmt: skip
    assert compare.returncode == 0, compare.stderr
    readers = json.loads((tmp_path / "compare.json").read_text())["readers"]
    assert {name: (reader["rows"], reader.get("skipped")) for name, reader in readers.items()} == {
        "pyodbc": (SMALL.rows, None),
        "arrow-odbc": (SMALL.rows, None),
    }
