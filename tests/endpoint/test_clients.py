"""The endpoint through the TDS clients users pick, none of them written here: Microsoft's
ODBC Driver 18 and FreeTDS's ODBC driver (both through pyodbc), pymssql (FreeTDS's DB-Library
inside) and python-tds, each connecting with its defaults (encryption off: the endpoint does
not encrypt), and FreeTDS's ``tsql``. Each sends what it sends on connect, the statements tools
send first, the queries readers send, and reads the served tables value by value."""

from __future__ import annotations

import datetime
import subprocess
import uuid
from collections.abc import Callable
from dataclasses import dataclass

import pymssql
import pyodbc
import pytds
import pytest
from support.tds_endpoint import (
    ALL_KINDS,
    DECLARED,
    USER,
    TableSpec,
    as_pyodbc_returns,
    datetime_rounding,
    serving,
)


@pytest.fixture(scope="module")
def served():
    with serving((ALL_KINDS, DECLARED)) as endpoint:
        yield endpoint


@dataclass(frozen=True)
class Client:
    name: str
    connect: Callable[[object], object]  # the served endpoint -> a DB-API connection
    placeholder: str  # how a query marks its parameters
    reads_datetimeoffset: bool = True


def _microsoft(served):
    connection = pyodbc.connect(served.conn_str(), timeout=30)
    connection.timeout = 60
    return connection


def _freetds_odbc(served):
    connection = pyodbc.connect(
        f"Driver={{FreeTDS}};Server=127.0.0.1;Port={served.endpoint.port};UID={USER};"
        f"PWD={served.password};Database=vexal;TDS_Version=7.4;Encryption=off",
        timeout=30,
    )
    connection.timeout = 60
    return connection


def _pymssql(served):
    return pymssql.connect(
        server="127.0.0.1",
        port=served.endpoint.port,
        user=USER,
        password=served.password,
        database="vexal",
        login_timeout=30,
        timeout=60,
    )


def _python_tds(served):
    return pytds.connect(
        dsn="127.0.0.1",
        port=served.endpoint.port,
        user=USER,
        password=served.password,
        database="vexal",
        timeout=60,
        login_timeout=30,
    )


CLIENTS = [
    # pyodbc has no reading of datetimeoffset (SQL type -155) through either driver.
    Client("Microsoft's ODBC driver", _microsoft, "?", reads_datetimeoffset=False),
    Client("FreeTDS's ODBC driver", _freetds_odbc, "?", reads_datetimeoffset=False),
    Client("pymssql", _pymssql, "%s"),
    Client("python-tds", _python_tds, "%s"),
]


@pytest.fixture(params=CLIENTS, ids=[client.name for client in CLIENTS])
def client(request) -> Client:
    return request.param


@pytest.fixture
def cursor(served, client):
    connection = client.connect(served)
    try:
        yield connection.cursor()
    finally:
        connection.close()


def one(cursor, statement: str, *parameters) -> object:
    cursor.execute(statement, parameters) if parameters else cursor.execute(statement)
    (row,) = cursor.fetchall()
    return row[0] if len(row) == 1 else tuple(row)


def test_the_statements_tools_send_first_are_answered(cursor):
    assert one(cursor, "SELECT 1") == 1
    assert "vexal TDS endpoint" in one(cursor, "SELECT @@VERSION")
    assert one(cursor, "SELECT DB_NAME() AS d, SCHEMA_NAME()") == ("vexal", "dbo")
    version, edition, level = one(
        cursor,
        "SELECT SERVERPROPERTY('ProductVersion'), SERVERPROPERTY('Edition') AS e, "
        "SERVERPROPERTY('ProductLevel')",
    )
    assert version.split(".")[0] == "16" and "vexal" in edition and level == "RTM"
    assert one(cursor, "SELECT @@SPID") == 51
    assert one(cursor, "SELECT @@SERVERNAME") == "vexal"
    cursor.execute("SET NOCOUNT ON; SET ANSI_NULLS ON\nSET TEXTSIZE 2147483647")
    cursor.execute("USE vexal")
    before = one(cursor, "SELECT @@TRANCOUNT")
    cursor.execute("BEGIN TRANSACTION")
    assert one(cursor, "SELECT @@TRANCOUNT") == before + 1
    cursor.execute("COMMIT TRANSACTION")
    assert one(cursor, "SELECT @@TRANCOUNT") == before


def test_set_textsize_cuts_the_values_of_max_columns_as_sql_server_does(cursor):
    generated = DECLARED.generated().slice(0, 50).to_pydict()
    query = "SELECT vs, vm, nm FROM declared WHERE id <= 50"
    # 3 bytes: three characters of varchar(max), one of nvarchar(max) (two bytes each);
    # varchar(20) is no (max) column and goes out whole.
    cursor.execute("SET TEXTSIZE 3")
    cursor.execute(query)
    cut = [tuple(row) for row in cursor.fetchall()]
    assert cut == [
        (vs, None if vm is None else vm[:3], None if nm is None else nm[:1])
        for vs, vm, nm in zip(generated["vs"], generated["vm"], generated["nm"])
    ]
    cursor.execute("SET TEXTSIZE 2147483647")  # as the drivers set it on connecting
    cursor.execute(query)
    assert [tuple(row) for row in cursor.fetchall()] == list(
        zip(generated["vs"], generated["vm"], generated["nm"])
    )


def test_a_parameterised_query_and_the_statements_after_it_get_their_own_answers(cursor, client):
    # A misframed answer shows here: a strict client reads the rest of one answer as the
    # answer to its next statement.
    mark = client.placeholder
    cursor.execute(f"SELECT id FROM all_kinds WHERE id >= {mark} AND id <= {mark}", (2, 4))
    assert [tuple(row) for row in cursor.fetchall()] == [(2,), (3,), (4,)]
    assert one(cursor, "SELECT COUNT(*) FROM all_kinds") == ALL_KINDS.rows
    assert one(cursor, "SELECT TOP 1 id FROM all_kinds ORDER BY id DESC") == ALL_KINDS.rows
    assert one(cursor, "SELECT MIN(id), MAX(id) FROM all_kinds") == (1, ALL_KINDS.rows)


def test_the_clients_transactions_commit_and_roll_back(served, client):
    # Microsoft's and FreeTDS's drivers and python-tds begin and end transactions with
    # transaction-manager requests, pymssql with BEGIN and COMMIT TRANSACTION statements.
    table = "kept_by_" + client.name.split()[0].lower().replace("'", "").replace("-", "_")
    exists = f"SELECT COUNT(*) FROM sys.tables WHERE name = '{table}'"
    connection, other = client.connect(served), _microsoft(served)
    try:
        cursor = connection.cursor()
        cursor.execute(f"CREATE TABLE {table} ([id] int)")
        cursor.execute(f"INSERT INTO {table} ([id]) VALUES (7)")
        assert one(cursor, f"SELECT COUNT(*) FROM {table}") == 1
        connection.rollback()
        assert one(cursor, exists) == 0
        cursor.execute(f"CREATE TABLE {table} ([id] int)")
        cursor.execute(f"INSERT INTO {table} ([id]) VALUES (7)")
        assert one(other.cursor(), exists) == 0  # not before it is committed
        connection.commit()
        assert one(other.cursor(), f"SELECT MAX(id) FROM {table}") == 7
        cursor.execute(f"DROP TABLE {table}")
        connection.commit()
        assert one(other.cursor(), exists) == 0
    finally:
        connection.close()
        other.close()


def _as_client_returns(rows: list[tuple], client: Client) -> list[tuple]:
    """pymssql and python-tds hand out uniqueidentifiers as uuid.UUID, pyodbc as text."""
    if client.placeholder == "?":
        return rows
    return [
        tuple(
            uuid.UUID(v) if isinstance(v, str) and len(v) == 36 and v.count("-") == 4 else v
            for v in row
        )
        for row in rows
    ]


@pytest.mark.parametrize("table", [ALL_KINDS, DECLARED], ids=lambda table: table.name)
def test_every_served_type_reads_back_as_generated(cursor, client, table):
    columns = table.generated().column_names
    if not client.reads_datetimeoffset:
        columns = [name for name in columns if name != "dto"]
    cursor.execute(f"SELECT {', '.join(columns)} FROM {table.name}")
    rows = [tuple(row) for row in cursor.fetchall()]
    generated = table.generated().select(columns)
    expected = as_pyodbc_returns(generated)
    if table is DECLARED:
        # datetime holds 1/300 s, which every client reads in milliseconds; datetimeoffset
        # arrives as a datetime in UTC.
        dt = [datetime_rounding(value) for value in generated["dt"].to_pylist()]
        expected = [(*row[:4], dt[i], *row[5:]) for i, row in enumerate(expected)]
        if client.reads_datetimeoffset:
            dto = [_in_utc(value) for value in generated["dto"].to_pylist()]
            expected = [(*row[:5], dto[i]) for i, row in enumerate(expected)]
    assert rows == _as_client_returns(expected, client)


def _in_utc(value):
    return None if value is None else value.replace(tzinfo=datetime.timezone.utc)


ODBC_CLIENTS = [client for client in CLIENTS if client.placeholder == "?"]


@pytest.mark.parametrize("client", ODBC_CLIENTS, ids=[c.name for c in ODBC_CLIENTS])
def test_odbcs_catalog_functions_describe_the_served_tables(served, client):
    connection = client.connect(served)
    with connection:
        cursor = connection.cursor()
        tables = [
            (row.table_cat, row.table_schem, row.table_name, row.table_type)
            for row in cursor.tables()
        ]
        assert tables == [
            ("vexal", "dbo", "all_kinds", "TABLE"),
            ("vexal", "dbo", "declared", "TABLE"),
        ]
        assert [row.table_name for row in cursor.tables(table="decl%")] == ["declared"]
        assert [row.table_name for row in cursor.tables(tableType="VIEW")] == []
        if client.name.startswith("Microsoft"):
            # ODBC's enumerations of the catalogs, schemas and table types. FreeTDS leaves
            # out the arguments that are empty text, so that SQL Server lists tables for it.
            catalogs = cursor.tables(catalog="%", schema="", table="")
            assert [row.table_cat for row in catalogs] == ["vexal"]
            schemas = [row.table_schem for row in cursor.tables(catalog="", schema="%", table="")]
            assert "dbo" in schemas and "sys" in schemas
            kinds = cursor.tables(catalog="", schema="", table="", tableType="%")
            assert [row.table_type for row in kinds] == ["SYSTEM TABLE", "TABLE", "VIEW"]
        columns = list(cursor.columns(table="declared"))
        described = [
            (c.column_name, c.type_name, c.column_size, c.buffer_length, c.nullable)
            for c in columns
        ]
        assert described == [
            ("id", "int", 10, 4, 1),
            ("vs", "varchar", 20, 20, 1),
            ("vm", "varchar", 0, 0, 1),
            ("nm", "nvarchar", 0, 0, 1),
            ("dt", "datetime", 23, 16, 1),
            ("dto", "datetimeoffset", 34, 20, 1),
        ]
        assert [c.ordinal_position for c in columns] == [1, 2, 3, 4, 5, 6]
        assert list(cursor.primaryKeys("all_kinds")) == []
        statistics = list(cursor.statistics("all_kinds"))
        assert [(s.table_name, s.type, s.cardinality) for s in statistics] == [
            ("all_kinds", 0, ALL_KINDS.rows)
        ]
        assert list(cursor.rowIdColumns("all_kinds")) == []


def test_the_catalog_shows_names_in_the_case_they_were_given():
    orders = TableSpec("Sales.Orders", "id:serial,Qty:int32", 10)
    with serving((orders,)) as served, _microsoft(served) as connection:
        cursor = connection.cursor()
        cursor.execute("CREATE TABLE dbo.MyTable ([Id] int NULL)")
        cursor.execute("EXEC sp_rename 'dbo.MYTABLE', 'Renamed'")
        connection.commit()
        listed = "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES"
        assert sorted(tuple(row) for row in cursor.execute(listed)) == [
            ("Sales", "Orders"),
            ("dbo", "Renamed"),
        ]
        assert sorted(row.name for row in cursor.execute("SELECT name FROM sys.tables")) == [
            "Orders",
            "Renamed",
        ]
        assert [(row.table_schem, row.table_name) for row in cursor.tables(table="orders")] == [
            ("Sales", "Orders")
        ]
        # Found by a name in any case, as SQL Server's default collation compares them.
        assert cursor.execute("SELECT COUNT(*) FROM SALES.orders").fetchval() == 10


def test_tsql_runs_a_scripted_session(served):
    statements = [
        "SELECT @@VERSION",
        "SELECT COUNT(*) FROM all_kinds",
        "SELECT TOP 2 id FROM all_kinds ORDER BY id DESC",
    ]
    script = "".join(f"{statement}\ngo\n" for statement in statements) + "quit\n"
    run = subprocess.run(
        [
            "tsql",
            "-H",
            "127.0.0.1",
            "-p",
            str(served.endpoint.port),
            "-U",
            USER,
            "-P",
            served.password,
            "-D",
            "vexal",
        ],
        input=script,
        capture_output=True,
        text=True,
        timeout=60,
        env={"TDSVER": "7.4", "PATH": "/usr/bin:/bin"},
    )
    assert run.returncode == 0, run.stderr
    assert "vexal TDS endpoint" in run.stdout
    assert "Msg " not in run.stdout + run.stderr
    lines = run.stdout.split()
    assert str(ALL_KINDS.rows) in lines and "19999" in lines


# ---------------------------------------------------------------------------------------------
# The queries readers and partitioned readers send, through Microsoft's driver


def ids(table, low: int, high: int) -> list[tuple]:
    return [(i,) for i in range(low, high + 1)]


QUERIES = {
    "a window of a partition, as connectorx reads it": (
        "SELECT * FROM (SELECT id, i32 FROM dbo.all_kinds) AS A "
        "WHERE 16380 <= A.id AND A.id < 16390",
        lambda t: [(i, v) for i, v in zip(range(16380, 16390), t["i32"].to_pylist()[16379:16389])],
    ),
    "the bounds of the partitions": (
        "SELECT MIN(A.id), MAX(A.id) FROM (SELECT * FROM dbo.all_kinds) AS A",
        lambda t: [(1, t.num_rows)],
    ),
    "a count over a derived table with a filter": (
        "SELECT COUNT(*) FROM (SELECT * FROM all_kinds WHERE id > 100) AS A WHERE A.id <= 150",
        lambda t: [(50,)],
    ),
    "an equality": ("SELECT id FROM all_kinds WHERE id = 5", lambda t: [(5,)]),
    "a top in the table's order": ("SELECT TOP 3 id FROM all_kinds", lambda t: ids(t, 1, 3)),
    "a top of the last rows": (
        "SELECT TOP (3) id, i16 AS x FROM all_kinds ORDER BY id DESC",
        lambda t: [(i, t["i16"][i - 1].as_py()) for i in (20_000, 19_999, 19_998)],
    ),
    "a filter on another integer column": (
        "SELECT COUNT(*) FROM all_kinds WHERE i8 = 3 AND id <= 10000",
        lambda t: [(sum(1 for v in t["i8"].to_pylist()[:10000] if v == 3),)],
    ),
    "an order by another column, nulls first": (
        "SELECT TOP 5 i32 FROM all_kinds WHERE id <= 50 ORDER BY i32",
        lambda t: [
            (v,)
            for v in sorted(t["i32"].to_pylist()[:50], key=lambda v: (v is not None, v or 0))[:5]
        ],
    ),
    "the smallest value of a column": (
        "SELECT MIN(i64) AS low FROM all_kinds",
        lambda t: [(min(v for v in t["i64"].to_pylist() if v is not None),)],
    ),
    "the aggregates of a window": (
        "SELECT MAX(i32), MIN(i32), COUNT(*) FROM all_kinds WHERE id BETWEEN 100 AND 200",
        lambda t: [
            (
                max(v for v in t["i32"].to_pylist()[99:200] if v is not None),
                min(v for v in t["i32"].to_pylist()[99:200] if v is not None),
                101,
            )
        ],
    ),
    "text compared without regard to case": (
        "SELECT id FROM all_kinds WHERE s = 'S_0000005' AND id <= 100",
        lambda t: [(i + 1,) for i, v in enumerate(t["s"].to_pylist()[:100]) if v == "s_0000005"],
    ),
    "a column named with its table's full name": (
        "SELECT vexal.dbo.all_kinds.id FROM all_kinds WHERE id < 3",
        lambda t: ids(t, 1, 2),
    ),
    "the first rows by another column": (
        "SELECT TOP 3 id, i64 AS big FROM all_kinds ORDER BY big DESC",
        lambda t: sorted(
            ((i + 1, v) for i, v in enumerate(t["i64"].to_pylist()) if v is not None),
            key=lambda row: -row[1],
        )[:3],
    ),
    "a constant beside the columns": (
        "SELECT 7 AS seven, id FROM all_kinds WHERE id BETWEEN 1 AND 2",
        lambda t: [(7, 1), (7, 2)],
    ),
    "a table in the catalog, its name compared without regard to case": (
        "SELECT name, schema_id FROM sys.tables WHERE name = 'ALL_KINDS'",
        lambda t: [("all_kinds", 1)],
    ),
    "the schemas": ("SELECT name FROM sys.schemas WHERE schema_id = 1", lambda t: [("dbo",)]),
    "a table's columns in INFORMATION_SCHEMA": (
        "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE "
        "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = N'declared' AND ORDINAL_POSITION <= 4",
        lambda t: [
            ("id", "int", None, "YES"),
            ("vs", "varchar", 20, "YES"),
            ("vm", "varchar", -1, "YES"),
            ("nm", "nvarchar", -1, "YES"),
        ],
    ),
    "the tables matching a pattern": (
        "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
        "WHERE TABLE_NAME LIKE 'all%'",
        lambda t: [("dbo", "all_kinds")],
    ),
    "sys.columns of a table by its object_id": (
        "SELECT name, column_id, max_length FROM sys.columns "
        "WHERE object_id = OBJECT_ID('dbo.declared') AND column_id <= 2",
        lambda t: [("id", 1, 4), ("vs", 2, 20)],
    ),
}


@pytest.mark.parametrize(("statement", "expected"), QUERIES.values(), ids=QUERIES.keys())
def test_the_queries_readers_send_are_answered(served, statement, expected):
    with _microsoft(served) as connection:
        rows = connection.cursor().execute(statement).fetchall()
    assert [tuple(row) for row in rows] == expected(ALL_KINDS.generated())


def test_a_created_tables_rows_are_filtered_sorted_and_aggregated(served):
    # A loaded table has no column numbering its rows: every comparison filters, and ORDER BY
    # sorts.
    with pyodbc.connect(served.conn_str(), autocommit=True, timeout=30) as connection:
        cursor = connection.cursor()
        cursor.execute("CREATE TABLE sorted_rows ([id] int, [n] nvarchar(10))")
        for row in ("3, N'c'", "1, N'a'", "NULL, N'zb'", "2, N'b'"):
            cursor.execute(f"INSERT INTO sorted_rows ([id], [n]) VALUES ({row})")
        try:
            rows = lambda sql: [tuple(r) for r in cursor.execute(sql).fetchall()]  # noqa: E731
            assert rows("SELECT id FROM sorted_rows ORDER BY id") == [(None,), (1,), (2,), (3,)]
            assert rows("SELECT TOP 2 id FROM sorted_rows ORDER BY id DESC") == [(3,), (2,)]
            assert rows("SELECT TOP 1 id AS k FROM sorted_rows ORDER BY k") == [(None,)]
            assert rows("SELECT n FROM sorted_rows WHERE id >= 2") == [("c",), ("b",)]
            assert rows("SELECT id FROM sorted_rows WHERE n LIKE 'B%'") == [(2,)]
            assert rows("SELECT MIN(id), MAX(id), COUNT(*) FROM sorted_rows") == [(1, 3, 4)]
            assert rows("SELECT MAX(n) FROM sorted_rows WHERE id < 3") == [("b",)]
        finally:
            cursor.execute("DROP TABLE sorted_rows")


@pytest.mark.parametrize(
    ("statement", "number", "message"),
    [
        ("SELECT * FROM dbo.nope", 208, "Invalid object name 'dbo.nope'."),
        ("SELECT * FROM sys.nope", 208, "Invalid object name 'sys.nope'."),
        ("SELECT nope FROM all_kinds", 207, "Invalid column name 'nope'."),
        (
            "SELECT B.id FROM (SELECT * FROM all_kinds) AS A",
            4104,
            'The multi-part identifier "B.id" could not be bound.',
        ),
        ("SELECT @@NOPE", 137, 'Must declare the scalar variable "@@NOPE".'),
        ("USE master", 911, "Database 'master' does not exist."),
        (
            "SELECT id, COUNT(*) FROM all_kinds",
            8120,
            "Column 'id' is invalid in the select list because it is not contained in either "
            "an aggregate function or the GROUP BY clause.",
        ),
        (
            "SELECT MAX(b) FROM all_kinds",
            8117,
            "Operand data type bit is invalid for max operator.",
        ),
        (
            "SELECT id FROM all_kinds WHERE id < 99999999999999999999999",
            40517,
            "a comparison of the int column id with a decimal",
        ),
        ("COMMIT", 3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."),
        (
            "SELECT * FROM all_kinds ORDER BY s",
            40517,
            "Keyword or statement option 'ORDER BY the nvarchar(9) column s' is not supported",
        ),
    ],
    ids=[
        "a table that is not there",
        "a catalog view the endpoint lacks",
        "a column that is not there",
        "a qualifier that names no source",
        "an unknown system function",
        "another database",
        "a column beside an aggregate",
        "the largest of bits",
        "a number beyond bigint",
        "a commit with no transaction",
        "an order the endpoint does not make",
    ],
)
def test_what_the_endpoint_does_not_answer_gets_sql_servers_error(
    served, statement, number, message
):
    with pyodbc.connect(served.conn_str(), autocommit=True, timeout=30) as connection:
        cursor = connection.cursor()
        with pytest.raises(pyodbc.Error) as raised:
            cursor.execute(statement).fetchall()
        assert message in raised.value.args[1] and f"({number})" in raised.value.args[1]
        assert cursor.execute("SELECT 1").fetchone()[0] == 1
