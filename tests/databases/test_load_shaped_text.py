"""Decimals, text declared by its type string (varchar(n), nvarchar(n) with text beyond ASCII,
char(n), nchar(n), (max) text of tens of kilobytes) and categories as dictionary columns,
loaded into SQLite, PostgreSQL, MariaDB and the TDS endpoint through their ODBC drivers, read
back value by value, declared as each database should declare them, and fetched by the
probe's native reader.

The rows are made here with pyarrow, in the Arrow types the generator gives those type
strings, and loaded in this process through ``load.load_source``, with the text bounds
``text_bounds`` reads from the type strings: what ``vexal load SCHEMA`` does after generating.
"""

from __future__ import annotations

import contextlib
import itertools
import sqlite3
from decimal import Decimal

import pyarrow as pa
import pyodbc
import pytest
from support.cli_run import unicode_psqlodbc
from support.realdb import MariaDBServer, driver_missing
from support.tds_endpoint import serving

from vexal._odbc_drivers import sqlite_odbc_driver
from vexal._pullprobe import pullprobe
from vexal.databases.load import Source, load_source
from vexal.databases.target import target_of
from vexal.errors import RunError
from vexal.schema.text_bounds import text_bounds

_table_numbers = itertools.count(1)

# The type strings of the columns, as a SCHEMA would give them.
TYPES = {
    "id": "int32",
    "price": "decimal(15,2)",
    "code": "varchar(12)",
    "name": "nvarchar(8)",
    "flag": "char(4)",
    "mark": "nchar(3)",
    "note": "varchar(max)",
    "wide": "nvarchar(max, 10000..20000)",
    "mode": "category('REG AIR','AIR','日本 Ωμέγα', dictionary=true)",
}

ROWS = 60
LONG_ASCII = "".join(chr(ord("A") + k % 26) for k in range(40_000))
# 20,000 UTF-16 code units of two- and three-byte UTF-8 characters and emoji (two units).
LONG_UNICODE = ("é日Ж😀" * 4_000)[:16_000]


def cycle(values: list, rows: int = ROWS) -> list:
    return [values[k % len(values)] for k in range(rows)]


# arrow-odbc binds text as narrow (UTF-8) characters on Linux, which Microsoft's driver sends
# to SQL Server as varchar in the server's code page, Windows-1252: SQL Server's national
# columns get text beyond it as '?'. Loads into the endpoint are tested with text within it.
WITHIN_WINDOWS_1252 = {
    "name": ["é", "ñandú", "Ærø", "ÿ€", None, "Größe!!", "a"],
    "mark": ["ñé£", None, "a€ "],
    "wide": [("é€Æ!" * 5_000)[:16_000], None, "ß" * 10_001],
    "mode": ["REG AIR", "AIR", "Größe Ærø"],
}


def shaped_rows(beyond_windows_1252: bool = True) -> pa.Table:
    """Values at the edges of their types: the longest and empty text, trailing spaces,
    characters beyond the BMP, decimals at the precision's limits, and nulls."""
    modes = pa.array(["REG AIR", "AIR", "日本 Ωμέγα"])
    mode_indices = pa.array(cycle([0, 1, 2, None, 2]), pa.int32())
    table = pa.table(
        {
            "id": pa.array(range(1, ROWS + 1), pa.int32()),
            "price": pa.array(
                cycle(
                    [
                        Decimal("0.01"),
                        Decimal("-9999999999999.99"),
                        Decimal("9999999999999.99"),
                        None,
                        Decimal("42.00"),
                    ]
                ),
                pa.decimal128(15, 2),
            ),
            "code": pa.array(cycle(["REG AIR", "abcdefghijkl", "trailing ", None, "x"])),
            "name": pa.array(cycle(["é", "ñandú", "日本語", "😀🚀ab", None, "Привет!!", "a"])),
            "flag": pa.array(cycle(["abc ", "ABCD", None, " x y"])),
            "mark": pa.array(cycle(["ñé日", None, "a😀"])),
            "note": pa.array(cycle([LONG_ASCII, "", None, "short"])),
            "wide": pa.array(cycle([LONG_UNICODE, None, LONG_UNICODE[:10_001]])),
            "mode": pa.DictionaryArray.from_arrays(mode_indices, modes),
        }
    )
    if beyond_windows_1252:
        return table
    for name, values in WITHIN_WINDOWS_1252.items():
        index = table.schema.get_field_index(name)
        column = (
            pa.DictionaryArray.from_arrays(mode_indices, pa.array(values))
            if name == "mode"
            else pa.array(cycle(values))
        )
        table = table.set_column(index, name, column)
    return table


class Engine:
    """One database to load into: the command line's target options, a connection string
    to read back through, and the declared type of each column as the database reports it."""

    def __init__(self, name: str, target: list[str], conn_str: str, schema: str) -> None:
        self.name = name
        self.target = target
        self.conn_str = conn_str
        self.schema = schema

    def rows(self, sql: str) -> list[tuple]:
        with contextlib.closing(pyodbc.connect(self.conn_str, autocommit=True)) as connection:
            connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
            return [tuple(row) for row in connection.execute(sql).fetchall()]


@pytest.fixture(scope="module")
def postgres_shaped(postgres_server) -> Engine:
    postgres_server.psql("postgres", "CREATE DATABASE vexal_shaped")
    conn_str = unicode_psqlodbc(postgres_server.conn_str("vexal_shaped"))
    return Engine("postgres", ["--conn-str", conn_str], conn_str, "public")


@pytest.fixture(scope="module")
def mariadb_shaped(mariadb_server, mariadb_db) -> Engine:
    user = f"'{MariaDBServer.USER}'@'127.0.0.1'"
    mariadb_server.sql(
        f"CREATE DATABASE vexal_shaped CHARACTER SET utf8mb4; GRANT ALL ON vexal_shaped.* TO {user}"
    )
    conn_str = mariadb_server.conn_str("vexal_shaped")
    return Engine("mariadb", ["--conn-str", conn_str], conn_str, "vexal_shaped")


@pytest.fixture(scope="module")
def endpoint_shaped():
    with serving(()) as served:
        conn_str = served.conn_str()
        yield Engine("endpoint", ["--conn-str", conn_str], conn_str, "dbo"), served


@pytest.fixture(params=["sqlite", "postgres", "mariadb", "endpoint"])
def engine(request, tmp_path) -> Engine:
    if request.param == "sqlite":
        if reason := driver_missing(sqlite_odbc_driver):
            pytest.skip(reason)
        path = tmp_path / "shaped.db"
        conn_str = f"Driver={sqlite_odbc_driver()};Database={path}"
        return Engine("sqlite", ["--sqlite", str(path)], conn_str, "main")
    if request.param == "endpoint":
        return request.getfixturevalue("endpoint_shaped")[0]
    return request.getfixturevalue(f"{request.param}_shaped")


def declared_types(engine: Engine, table: str, request) -> dict[str, str]:
    """Each column's type as the database keeps it, in lower case."""
    if engine.name == "sqlite":
        path = engine.target[1]
        with contextlib.closing(sqlite3.connect(path)) as connection:
            info = connection.execute(f"PRAGMA table_info({table})").fetchall()
        return {row[1]: row[2].lower() for row in info}
    if engine.name == "endpoint":
        served = request.getfixturevalue("endpoint_shaped")[1]
        columns = served.registry.committed(("dbo", table)).columns
        return {column.name: column.sql_type for column in columns}
    if engine.name == "mariadb":
        query = (
            "SELECT column_name, column_type, character_set_name FROM information_schema.columns "
            f"WHERE table_schema = '{engine.schema}' AND table_name = '{table}'"
        )
        return {
            name: f"{kind} {charset}" if charset else kind
            for name, kind, charset in engine.rows(query)
        }
    query = (
        "SELECT column_name, data_type, character_maximum_length, numeric_precision, "
        "numeric_scale FROM information_schema.columns "
        f"WHERE table_schema = 'public' AND table_name = '{table}'"
    )
    declared = {}
    for name, kind, length, precision, scale in engine.rows(query):
        arguments = length or (f"{precision},{scale}" if kind == "numeric" else None)
        declared[name] = f"{kind}({arguments})" if arguments else kind
    return declared


EXPECTED_TYPES = {
    "sqlite": {
        "price": "numeric(15,2)",
        **dict.fromkeys(["code", "name", "flag", "mark", "note", "wide"], "text"),
        "mode": f"varchar({len('日本 Ωμέγα'.encode())})",
    },
    "postgres": {
        "price": "numeric(15,2)",
        "code": "character varying(12)",
        "name": "character varying(8)",
        "flag": "character(4)",
        "mark": "character varying(3)",
        "note": "text",
        "wide": "text",
        "mode": f"character varying({len('日本 Ωμέγα'.encode())})",
    },
    "mariadb": {
        "price": "decimal(15,2)",
        "code": "varchar(12) utf8mb4",
        "name": "varchar(8) utf8mb4",
        "flag": "varchar(4) utf8mb4",
        "mark": "varchar(3) utf8mb4",
        "note": "longtext utf8mb4",
        "wide": "longtext utf8mb4",
        "mode": f"varchar({len('日本 Ωμέγα'.encode())}) utf8mb4",
    },
    "endpoint": {
        "price": "decimal(15,2)",
        "code": "varchar(12)",
        "name": "nvarchar(8)",
        "flag": "char(4)",
        "mark": "nchar(3)",
        "note": "varchar(max)",
        "wide": "nvarchar(max)",
        # from the type string's values, whatever the rows hold
        "mode": f"nvarchar({len('日本 Ωμέγα'.encode())})",
    },
}


def load_in_process(engine: Engine, table: str, data: pa.Table, batch_rows: int) -> None:
    option, where = engine.target  # ("--sqlite", FILE) or ("--conn-str", CS)
    target = target_of(
        conn_str=where if option == "--conn-str" else None,
        sqlite=where if option == "--sqlite" else None,
        table=table,
    )
    reader = pa.RecordBatchReader.from_batches(data.schema, data.to_batches(batch_rows))
    source = Source(reader, data.num_rows, text_bounds(TYPES, ROWS))
    load_source(target, source, batch_rows=batch_rows)


@pytest.mark.parametrize("batch_rows", [ROWS, 7])
def test_shaped_columns_arrive_declared_by_their_type_strings(engine, request, batch_rows):
    table = f"shaped_{next(_table_numbers)}"
    data = shaped_rows(beyond_windows_1252=engine.name != "endpoint")

    load_in_process(engine, table, data, batch_rows)

    declared = declared_types(engine, table, request)
    assert {name: declared[name] for name in EXPECTED_TYPES[engine.name]} == EXPECTED_TYPES[
        engine.name
    ]
    names = list(TYPES)
    # The endpoint answers no ORDER BY: the rows are sorted here.
    loaded = sorted(engine.rows(f"SELECT {', '.join(names)} FROM {engine.schema}.{table}"))
    expected = data.to_pylist()
    for row, want in zip(loaded, expected, strict=True):
        got = dict(zip(names, row))
        if engine.name == "sqlite" and got["price"] is not None:
            got["price"] = Decimal(str(got["price"])).quantize(Decimal("0.01"))
        assert got == want


@pytest.mark.xfail(
    reason="Microsoft's driver sends arrow-odbc's narrow text as varchar in Windows-1252",
    strict=True,
)
def test_text_beyond_windows_1252_reaches_sql_servers_national_columns(request):
    engine = request.getfixturevalue("endpoint_shaped")[0]
    table = f"shaped_{next(_table_numbers)}"
    data = shaped_rows().select(["id", "name"])
    load_in_process(engine, table, data, ROWS)
    assert sorted(engine.rows(f"SELECT id, name FROM dbo.{table}")) == [
        tuple(row.values()) for row in data.to_pylist()
    ]


@pytest.mark.parametrize("bind", ["typed", "char", "wchar"])
def test_the_probe_fetches_decimals_and_long_text(engine, bind):
    table = f"shaped_{next(_table_numbers)}"
    load_in_process(engine, table, shaped_rows(), ROWS)

    measured = pullprobe(engine.conn_str, f"{engine.schema}.{table}", [1, 16], bind=bind)

    assert [measured[size]["total_rows"] for size in (1, 16)] == [ROWS, ROWS]


# An append into a table of narrower columns than its values: (the values, the message of
# each engine that refuses the row, or None where the value goes in). Row 5 is the one, in
# the third batch of two rows.
NARROW_COLUMNS = {"id": "int", "code": "varchar(4)", "name": "nvarchar(3)"}
TOO_WIDE = [
    pytest.param(
        {"code": "abcdefgh"},
        {
            "postgres": "row 5 of column 'code' is 8 characters long: the table's character "
            "varying column holds 4",
            "mariadb": "row 5 of column 'code' is 8 characters long: the table's varchar column "
            "holds 4",
            "endpoint": "row 5 of column 'code' is 8 characters long: the table's varchar column "
            "holds 4",
        },
        id="a value longer than its varchar column",
    ),
    pytest.param(
        {"name": "😀😀"},
        {
            "endpoint": "row 5 of column 'name' is 4 UTF-16 code units long: the table's "
            "nvarchar column holds 3",
            # MariaDB's national character set is utf8mb3.
            "mariadb": "row 5 of column 'name' holds '😀' (U+1F600), which the table's varchar "
            "column in utf8mb3 cannot hold",
        },
        id="characters beyond the BMP count twice in nvarchar, and utf8mb3 lacks them",
    ),
    pytest.param(
        {"code": "aΩμ"},
        {
            "endpoint": "row 5 of column 'code' holds 'Ω' (U+03A9), which the table's varchar "
            "column in iso_1 cannot hold"
        },
        id="SQL Server's varchar holds only its code page's characters",
    ),
]


@pytest.mark.parametrize("method", [None, "odbc"], ids=["default method", "odbc"])
@pytest.mark.parametrize(("row_5", "refusals"), TOO_WIDE)
def test_a_value_too_wide_for_an_appended_column_stops_the_load_naming_it(
    engine, method, row_5, refusals
):
    table = f"narrow_{next(_table_numbers)}"
    qualified = f"{engine.schema}.{table}"
    columns = ", ".join(f"{name} {sql_type}" for name, sql_type in NARROW_COLUMNS.items())
    if engine.name == "postgres":  # which has no national types
        columns = columns.replace("nvarchar", "varchar")
    with contextlib.closing(pyodbc.connect(engine.conn_str, autocommit=True)) as connection:
        connection.execute(f"CREATE TABLE {qualified} ({columns})")
        connection.execute(f"INSERT INTO {qualified} VALUES (0, 'keep', 'abc')")
    rows = [{"id": k, "code": "abcd", "name": "añ日"} for k in range(1, 7)]
    rows[4] |= row_5
    data = pa.Table.from_pylist(
        rows, pa.schema([("id", pa.int32()), ("code", pa.string()), ("name", pa.string())])
    )
    option, where = engine.target
    target = target_of(
        conn_str=where if option == "--conn-str" else None,
        sqlite=where if option == "--sqlite" else None,
        table=table,
    )
    source = Source(pa.RecordBatchReader.from_batches(data.schema, data.to_batches(2)), 6, {})

    refusal = refusals.get(engine.name)
    if refusal is None:
        load_source(target, source, if_exists="append", batch_rows=2, method=method)
        expected = [(0, "keep", "abc"), *(tuple(row.values()) for row in rows)]
    else:
        with pytest.raises(RunError) as raised:
            load_source(target, source, if_exists="append", batch_rows=2, method=method)
        assert str(raised.value) == refusal
        expected = [(0, "keep", "abc")]
    # SQLite keeps the longer value whole, as it keeps any text.
    assert sorted(engine.rows(f"SELECT id, code, name FROM {qualified}")) == expected
