"""The TDS endpoint through Microsoft's ODBC Driver 18 for SQL Server: what vexal's probe and
the readers it compares see when they read the endpoint's tables as they would read SQL
Server's (support/tds_endpoint.py starts it)."""

from __future__ import annotations

import logging
import signal
import socket
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyodbc
import pytest
from arrow_odbc import read_arrow_batches_from_odbc
from support.cli_run import act_when, assert_one_line_error, vexal
from support.tds_endpoint import (
    ALL_KINDS,
    DECLARED,
    WIDE,
    as_arrow_odbc_reads,
    as_pyodbc_returns,
    datetime_rounding,
    driver_library,
    serving,
)

from vexal._pullprobe import describe_table, parallel_pullprobe, pullprobe
from vexal.endpoint import Faults
from vexal.measure import readers


@pytest.fixture(scope="module")
def served():
    with serving() as endpoint:
        yield endpoint


def connect(served, extra: str = "", autocommit: bool = True) -> pyodbc.Connection:
    connection = pyodbc.connect(served.conn_str(extra), autocommit=autocommit)
    connection.timeout = 60  # a hang fails the test instead of stalling the suite
    return connection


# ---------------------------------------------------------------------------------------------
# What the probe sees


# Per column: the SQL type code, the type name and the size the driver reports.
DESCRIBED = {
    "all_kinds": [
        ("id", 4, "int", 10),
        ("i8", 5, "smallint", 5),
        ("i16", 5, "smallint", 5),
        ("i32", 4, "int", 10),
        ("i64", -5, "bigint", 19),
        ("u8", -6, "tinyint", 3),
        ("u16", 4, "int", 10),
        ("u32", -5, "bigint", 19),
        ("u64", 3, "decimal", 20),
        ("b", -7, "bit", 1),
        ("f32", 7, "real", 24),
        ("f64", 6, "float", 53),
        ("s", -9, "nvarchar", 9),  # the longest generated value
        ("d", 91, "date", 10),
        ("t", -154, "time", 16),
        ("ts", 93, "datetime2", 27),
        ("du", -5, "bigint", 19),
        ("bin", -3, "varbinary", 0),
        ("u", -11, "uniqueidentifier", 36),
    ],
    "declared": [
        ("id", 4, "int", 10),
        ("vs", 12, "varchar", 20),
        ("vm", 12, "varchar", 0),
        ("nm", -9, "nvarchar", 0),
        ("dt", 93, "datetime", 23),
        ("dto", -155, "datetimeoffset", 34),
    ],
}


@pytest.mark.parametrize("table", sorted(DESCRIBED))
def test_describe_table_reports_sql_servers_types(served, table):
    description = describe_table(served.conn_str(), table)
    assert description["dbms_name"] == "Microsoft SQL Server"
    assert description["table"] == f"dbo.{table}"
    columns = description["columns"]
    assert [(c["name"], c["sql_type"], c["type_name"], c["column_size"]) for c in columns] == (
        DESCRIBED[table]
    )
    assert all(column["nullable"] for column in columns)
    unsupported = [c["typed_error"] for c in columns if c["typed_error"]]
    expected = ["sql_type_map: unsupported SQL type -155 (column 6 'dto', type 'datetimeoffset')"]
    assert unsupported == (expected if table == "declared" else [])


@pytest.mark.parametrize(
    ("table", "bind", "column_binds"),
    [
        (ALL_KINDS, "typed", None),
        (ALL_KINDS, "char", None),
        (ALL_KINDS, "wchar", {"u": "typed"}),
        (DECLARED, "typed", {"dto": "char"}),  # datetimeoffset has no typed binding
    ],
)
def test_pullprobe_fetches_every_row(served, table, bind, column_binds):
    results = pullprobe(
        served.conn_str(), table.name, [1, 100, 4096], bind=bind, column_binds=column_binds
    )
    assert {size: figures["total_rows"] for size, figures in results.items()} == {
        1: table.rows,
        100: table.rows,
        4096: table.rows,
    }


def test_pullprobe_refuses_datetimeoffset_as_the_probe_documents(served):
    with pytest.raises(RuntimeError) as raised:
        pullprobe(served.conn_str(), DECLARED.name, [64])
    assert str(raised.value) == (
        "sql_type_map: unsupported SQL type -155 (column 6 'dto', type 'datetimeoffset')"
    )


@pytest.mark.parametrize("block_size", [1, 1000])
def test_parallel_pullprobe_reads_the_table_in_ranges(served, block_size):
    results = parallel_pullprobe(
        served.conn_str(), ALL_KINDS.name, ALL_KINDS.rows, [1, 2, 4], block_size
    )
    assert {workers: figures["total_rows"] for workers, figures in results.items()} == {
        1: ALL_KINDS.rows,
        2: ALL_KINDS.rows,
        4: ALL_KINDS.rows,
    }


# ---------------------------------------------------------------------------------------------
# Values, as each reader receives them


@pytest.mark.parametrize("packet_size", [512, 4096, 32767])
def test_pyodbc_reads_the_generated_values(served, packet_size):
    with connect(served, f"PacketSize={packet_size}") as connection:
        rows = connection.cursor().execute("SELECT * FROM all_kinds").fetchall()
    assert [tuple(row) for row in rows] == as_pyodbc_returns(ALL_KINDS.generated())


def test_arrow_odbc_reads_the_generated_values(served):
    read = (
        read_arrow_batches_from_odbc(
            "SELECT * FROM all_kinds", served.conn_str(), max_binary_size=64
        )
        .into_pyarrow_record_batch_reader()
        .read_all()
    )
    assert read.equals(as_arrow_odbc_reads(ALL_KINDS.generated(), read.schema))


def offset_text(value) -> str | None:
    return None if value is None else f"{value:%Y-%m-%d %H:%M:%S}.{value.microsecond:06d}0 +00:00"


def test_declared_types_read_back_as_generated(served):
    generated = DECLARED.generated()
    read = (
        read_arrow_batches_from_odbc("SELECT * FROM declared", served.conn_str(), max_text_size=64)
        .into_pyarrow_record_batch_reader()
        .read_all()
    )
    for name in ("id", "vs", "vm", "nm"):
        assert read[name].to_pylist() == generated[name].to_pylist(), name
    assert read["dt"].to_pylist() == [datetime_rounding(v) for v in generated["dt"].to_pylist()]
    assert read["dto"].to_pylist() == [offset_text(v) for v in generated["dto"].to_pylist()]


# ---------------------------------------------------------------------------------------------
# The statements


def selected(table: pa.Table, columns: list[str], first_id: int, last_id: int) -> list[tuple]:
    ids = table["id"]
    mask = pc.and_(pc.greater_equal(ids, first_id), pc.less_equal(ids, last_id))
    return as_pyodbc_returns(table.filter(mask).select(columns))


@pytest.mark.parametrize(
    ("statement", "parameters", "expected"),
    [
        # A range that crosses the boundary of two generated batches.
        (
            "SELECT * FROM all_kinds WHERE id >= 16380 AND id <= 16390",
            (),
            lambda t: selected(t, t.column_names, 16380, 16390),
        ),
        (
            "SELECT id, s FROM [dbo].[all_kinds] WHERE id BETWEEN -5 AND 3",
            (),
            lambda t: selected(t, ["id", "s"], 1, 3),
        ),
        (
            "select U, ID from VEXAL.DBO.ALL_KINDS where ID >= 19999 and ID <= 30000;",
            (),
            lambda t: selected(t, ["u", "id"], 19999, 20000),
        ),
        (
            "SELECT id FROM all_kinds WHERE id >= ? AND id <= ?",
            (5, 9),
            lambda t: selected(t, ["id"], 5, 9),
        ),
        # A bound that is NULL compares to nothing: no rows, as in SQL Server.
        ("SELECT id FROM all_kinds WHERE id >= ? AND id <= ?", (None, 9), lambda t: []),
        ("SELECT * FROM all_kinds WHERE 1 = 0", (), lambda t: []),
        ("SELECT MAX(id) FROM all_kinds", (), lambda t: [(t.num_rows,)]),
        ("SELECT MAX(i64) FROM all_kinds", (), lambda t: [(pc.max(t["i64"]).as_py(),)]),
        ("SELECT COUNT(*) FROM all_kinds", (), lambda t: [(t.num_rows,)]),
        (
            "SELECT id FROM all_kinds WHERE i16 >= -100 AND i16 <= 100",
            (),
            lambda t: [
                (i,)
                for i, v in zip(t["id"].to_pylist(), t["i16"].to_pylist())
                if v is not None and -100 <= v <= 100
            ],
        ),
    ],
)
def test_statements_answer_as_sql_server_would(served, statement, parameters, expected):
    with connect(served) as connection:
        cursor = connection.cursor()
        rows = cursor.execute(statement, *parameters).fetchall()
        assert [tuple(row) for row in rows] == expected(ALL_KINDS.generated())
        assert cursor.description is not None


def test_a_prepared_statement_runs_again_with_other_values(served):
    statement = "SELECT id, i32 FROM all_kinds WHERE id >= ? AND id <= ?"
    generated = ALL_KINDS.generated()
    with connect(served) as connection:
        cursor = connection.cursor()
        for first, last in [(1, 3), (100, 104), (19_998, 20_000)]:
            rows = cursor.execute(statement, first, last).fetchall()
            assert [tuple(row) for row in rows] == selected(generated, ["id", "i32"], first, last)


@pytest.mark.parametrize(
    ("statement", "sqlstate", "message"),
    [
        ("SELECT * FROM dbo.nope", "42S02", "Invalid object name 'dbo.nope'."),
        (
            "SELECT * FROM otherdb.dbo.all_kinds",
            "42S02",
            "Invalid object name 'otherdb.dbo.all_kinds'.",
        ),
        ("SELECT nope FROM all_kinds", "42S22", "Invalid column name 'nope'."),
        ("SELEC * FROM all_kinds", "42000", "Incorrect syntax near '*'."),
        ("SELECT * FROM all_kinds WHERE id = 5 OR id = 6", "42000", "Incorrect syntax near 'OR'."),
        ("DELETE FROM all_kinds", "42000", "Incorrect syntax near 'DELETE'."),
        ("{CALL sp_who}", "42000", "Could not find stored procedure 'sp_who'."),
    ],
)
def test_errors_come_back_as_sql_servers_and_the_connection_goes_on(
    served, statement, sqlstate, message
):
    with connect(served) as connection:
        cursor = connection.cursor()
        with pytest.raises(pyodbc.Error) as raised:
            cursor.execute(statement)
        assert raised.value.args[0] == sqlstate
        assert f"[SQL Server]{message}" in raised.value.args[1]
        assert cursor.execute("SELECT COUNT(*) FROM all_kinds").fetchone()[0] == ALL_KINDS.rows


def test_pullprobe_of_a_missing_table_names_it(served):
    with pytest.raises(RuntimeError, match=r"42S02.*Invalid object name 'dbo\.nope'"):
        pullprobe(served.conn_str(), "nope", [64])


@pytest.mark.parametrize(
    ("password", "database", "sqlstate", "message"),
    [
        ("wrong", None, "28000", "Login failed for user 'vexal_test'."),
        (None, "other", "42000", 'Cannot open database "other" requested by the login.'),
    ],
)
def test_a_refused_login_says_why(served, password, database, sqlstate, message):
    conn_str = served.conn_str(f"Database={database}" if database else "", password=password)
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(conn_str, timeout=30)
    assert raised.value.args[0] == sqlstate
    assert message in raised.value.args[1]


# ---------------------------------------------------------------------------------------------
# Interrupted results, transactions and a failing server


@pytest.mark.parametrize(
    "statement",
    [
        "SELECT * FROM all_kinds WHERE id >= 1 AND id <= 10",  # sent whole before the cursor closes
        "SELECT * FROM wide",  # far more than the socket holds: stopped midway
    ],
)
def test_a_cursor_closed_early_leaves_the_connection_working(served, statement):
    with connect(served) as connection:
        cursor = connection.cursor()
        cursor.execute(statement)
        assert cursor.fetchone()[0] == 1
        cursor.close()  # the driver sends ATTENTION and waits for its acknowledgement
        assert connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchone()[0] == WIDE.rows


def test_manual_commit_mode_begins_commits_and_rolls_back(served):
    with connect(served, autocommit=False) as connection:
        cursor = connection.cursor()
        assert cursor.execute("SELECT MAX(id) FROM all_kinds").fetchone()[0] == ALL_KINDS.rows
        connection.commit()
        assert cursor.execute("SELECT COUNT(*) FROM declared").fetchone()[0] == DECLARED.rows
        connection.rollback()
        assert cursor.execute("SELECT COUNT(*) FROM wide").fetchone()[0] == WIDE.rows
    # Closing rolled the open transaction back; the endpoint still takes connections.
    with connect(served) as connection:
        assert connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchone()[0] == WIDE.rows


@pytest.mark.parametrize(
    "reader", ["pyodbc", "arrow-odbc", "polars", "pandas", "mssql-python"], ids=lambda name: name
)
def test_the_compared_readers_read_the_table(served, reader):
    source = readers.Source(served.conn_str(), "Microsoft SQL Server", "dbo", WIDE.name)
    definition = readers.definition(reader, source.dbms_name)
    rows = definition.read(source, readers.Choice(reader).settings(definition, source.dbms_name)[0])
    assert len(rows) == WIDE.rows


def test_a_server_that_closes_mid_result_gives_08S01():
    with serving((WIDE,), faults=Faults(cut_after_rows=20_000)) as failing:
        with connect(failing) as connection:
            with pytest.raises(pyodbc.Error) as raised:
                connection.cursor().execute("SELECT * FROM wide").fetchall()
        assert raised.value.args[0] == "08S01"
        with pytest.raises(RuntimeError, match="08S01"):
            pullprobe(failing.conn_str(), WIDE.name, [1024])


# ---------------------------------------------------------------------------------------------
# A slow or silent server


def test_the_probe_waits_for_a_slow_server_and_counts_the_wait():
    pause = 0.05  # before each of the 13 chunks of 16,384 rows the endpoint sends
    with serving((WIDE,), faults=Faults(pause_before_chunks_s=pause)) as slow:
        run = pullprobe(slow.conn_str(), WIDE.name, [4096])[4096]
    assert run["total_rows"] == WIDE.rows
    assert run["prepare_s"] + run["fetch_s"] >= 13 * pause


def test_a_query_timeout_interrupts_a_slow_server_and_the_connection_goes_on():
    with serving((WIDE,), faults=Faults(pause_before_chunks_s=30)) as slow:
        with connect(slow) as connection:
            connection.timeout = 1
            cursor = connection.cursor()
            started = time.monotonic()
            with pytest.raises(pyodbc.OperationalError) as raised:
                cursor.execute("SELECT * FROM wide")
            # The driver sent ATTENTION after a second; the endpoint stopped waiting at once.
            assert raised.value.args[0] == "HYT00"
            assert time.monotonic() - started < 10
            assert cursor.execute("SELECT * FROM wide WHERE 1 = 0").fetchall() == []
            assert [c[0] for c in cursor.description][:2] == ["id", "i32"]


@pytest.fixture
def silent_server():
    """A loopback port that takes connections and never says a word."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


def test_a_login_without_an_answer_times_out(silent_server):
    conn_str = f"Driver={driver_library()};Server=127.0.0.1,{silent_server};Encrypt=no;UID=a;PWD=b"
    started = time.monotonic()
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(conn_str, timeout=1)
    assert raised.value.args[0] == "HYT00" and "Login timeout expired" in raised.value.args[1]
    assert time.monotonic() - started < 10


@pytest.mark.python_child
def test_the_probe_reports_a_login_without_an_answer(silent_server, tmp_path):
    # The driver's own login timeout (15 s) ends the wait; the command says so in one line.
    conn_str = f"Driver={driver_library()};Server=127.0.0.1,{silent_server};Encrypt=no;UID=a;PWD=b"
    result = vexal("probe", "--conn-str", conn_str, "--table", "wide", cwd=tmp_path, timeout=120)
    message = assert_one_line_error(result, 1)
    assert "HYT00" in message and "Login timeout expired" in message
    assert "PWD=b" not in message


@pytest.mark.python_child
def test_ctrl_c_during_a_long_fetch_ends_the_probe_and_the_endpoint_goes_on(tmp_path, caplog):
    # Every chunk of rows comes after 0.2 s: one run of the probe takes seconds.
    with serving((WIDE,), faults=Faults(pause_before_chunks_s=0.2)) as slow:
        with caplog.at_level(logging.DEBUG, logger="vexal.endpoint"):
            fetching = lambda: any("sp_prepexec" in r.getMessage() for r in caplog.records)  # noqa: E731
            result = act_when(
                ["probe", "--conn-str", slow.conn_str(), "--table", "wide", "--block-sizes", 1024],
                tmp_path,
                lambda: fetching() and time.sleep(0.5) is None,
                lambda process: process.send_signal(signal.SIGINT),
            )
        assert result.returncode == 130, result.stderr
        assert result.stderr.splitlines() == ["vexal: error: interrupted"]
        # The endpoint saw the client go in the middle of a result and ended that session.
        deadline = time.monotonic() + 10
        while slow.endpoint.open_connections and time.monotonic() < deadline:
            time.sleep(0.05)
        assert slow.endpoint.open_connections == 0
        with connect(slow) as connection:
            assert (
                connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchone()[0] == WIDE.rows
            )
