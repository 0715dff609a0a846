"""The bulk method of ``load`` beside the ODBC one, in this process through ``load.load``:
every column kind and shaped kind arrives in PostgreSQL (binary COPY) and SQLite (the ADBC
driver) value by value, in the same table of the same column types as the ODBC path makes,
through one connection and several, and by several COPYs each row once; text of every
Unicode plane and decimals at full precision arrive whole; the libpq connection string keeps
each value its own and its password out of messages; an appended table with a column COPY
cannot send loads through ODBC instead."""

from __future__ import annotations

import contextlib
import datetime
import itertools
import sqlite3
import uuid
from decimal import Decimal

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pyodbc
import pytest
from support.cli_run import unicode_psqlodbc
from support.realdb import driver_missing

from vexal import rowsmith
from vexal._odbc_drivers import sqlite_odbc_driver
from vexal.databases import bulk_postgresql
from vexal.databases.bulk import NoBulkForm
from vexal.databases.bulk_postgresql import libpq_conninfo
from vexal.databases.load import load
from vexal.errors import RunError

_table_numbers = itertools.count(1)

# Every kind and every shaped kind: ranges, Zipf ranks, decimals of every size (38 digits
# over their whole range), declared text of each form with characters beyond the BMP, and
# categories plain and as dictionaries.
SCHEMA = {f"c_{kind}": kind for kind in rowsmith.supported_types()} | {
    "d38": "decimal(38,10)",
    "d15": "decimal(15,2,0.01..99999.99)",
    "d5": "decimal(5,5)",
    "code": "varchar(12)",
    "name": "nvarchar(3..8)",
    "flag": "char(4)",
    "mark": "nchar(3)",
    "note": "varchar(max, 200..400)",
    "wide": "nvarchar(max)",
    "mode": "category('REG AIR','AIR','日本', dictionary=true)",
    "kind": "category(7)",
    "qty": "int32(1..50, zipf=1.1)",
    "big": "int64(-9223372036854775808..9223372036854775807)",
    "day": "date(0001-01-01..9999-12-31)",
    "at": "timestamp(0001-01-01T00:00:00..9999-12-31T23:59:59.999999)",
    "ratio": "float64(-1e300..1e300)",
}
ROWS = 3000


def generated(rows: int = ROWS, null_fraction: float = 0.1) -> pa.Table:
    return pa.table(rowsmith.generate(SCHEMA, rows, 5, null_fraction))


@pytest.fixture(scope="module")
def postgres_bulk(postgres_server) -> str:
    postgres_server.psql("postgres", "CREATE DATABASE vexal_bulk")
    return unicode_psqlodbc(postgres_server.conn_str("vexal_bulk"))


def pg_rows(conn_str: str, sql: str) -> list[tuple]:
    with contextlib.closing(pyodbc.connect(conn_str, autocommit=True)) as connection:
        connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
        return [tuple(row) for row in connection.execute(sql).fetchall()]


def pg_execute(conn_str: str, sql: str) -> None:
    with contextlib.closing(pyodbc.connect(conn_str, autocommit=True)) as connection:
        connection.execute(sql)


def pg_declared(conn_str: str, table: str) -> list[tuple]:
    return pg_rows(
        conn_str,
        "SELECT column_name, data_type, character_maximum_length, numeric_precision, "
        "numeric_scale FROM information_schema.columns WHERE table_schema = 'public' AND "
        f"table_name = '{table}' ORDER BY ordinal_position",
    )


def pg_differences(conn_str: str, one: str, other: str) -> tuple[int, int]:
    """Rows of each table that the other lacks, counted with their repeats."""
    return pg_rows(
        conn_str,
        f"SELECT (SELECT COUNT(*) FROM (SELECT * FROM {one} EXCEPT ALL SELECT * FROM {other}) a),"
        f" (SELECT COUNT(*) FROM (SELECT * FROM {other} EXCEPT ALL SELECT * FROM {one}) b)",
    )[0]


def expected_value(name: str, value: object) -> object:
    """A generated value as pyodbc reads it back from PostgreSQL (uuids cast to text)."""
    if value is None:
        return None
    if name == "c_uuid":
        return str(uuid.UUID(bytes_le=value))
    if name == "c_duration":
        return value // datetime.timedelta(microseconds=1)
    if name == "c_float32":
        return np.float32(value)
    return value


def test_every_kind_arrives_by_copy_value_by_value(postgres_bulk):
    table = f"every_{next(_table_numbers)}"
    data = generated()

    result = load(
        table,
        conn_str=postgres_bulk,
        schema=SCHEMA,
        rows=ROWS,
        seed=5,
        null_fraction=0.1,
        batch_rows=700,
        jobs=1,
        method="bulk",
    )

    assert (result.method, result.rows) == ("bulk", ROWS)
    names = [f"CAST({n} AS VARCHAR(36))" if n == "c_uuid" else n for n in SCHEMA]
    loaded = pg_rows(
        postgres_bulk, f"SELECT {', '.join(names)} FROM public.{table} ORDER BY c_serial"
    )
    expected = [
        tuple(expected_value(name, value) for name, value in row.items())
        for row in data.to_pylist()
    ]
    # numeric(20,0) reads back as a Decimal, a real through text of the float32 it names.
    read_as = {list(SCHEMA).index("c_uint64"): int, list(SCHEMA).index("c_float32"): np.float32}
    for got, want in zip(loaded, expected, strict=True):
        got = [
            value if value is None or k not in read_as else read_as[k](value)
            for k, value in enumerate(got)
        ]
        assert tuple(got) == want


@pytest.mark.parametrize("jobs", [1, 3])
def test_copy_makes_the_table_that_odbc_makes(postgres_bulk, jobs):
    number = next(_table_numbers)
    common = dict(schema=SCHEMA, rows=ROWS, seed=5, null_fraction=0.1, batch_rows=500)
    by_odbc = load(f"odbc_{number}", conn_str=postgres_bulk, method="odbc", jobs=1, **common)
    by_copy = load(f"copy_{number}", conn_str=postgres_bulk, method="bulk", jobs=jobs, **common)

    assert by_copy.columns == by_odbc.columns
    assert pg_declared(postgres_bulk, f"copy_{number}") == pg_declared(
        postgres_bulk, f"odbc_{number}"
    )
    assert pg_differences(postgres_bulk, f"public.copy_{number}", f"public.odbc_{number}") == (0, 0)


# A load goes by several COPYs, so that one the server gave up on (a full disk) is heard of
# soon (``_COPY_BYTES``): with every batch a COPY of its own, and an empty one at the end,
# each row arrives once, as by one COPY.
@pytest.mark.parametrize("jobs", [1, 3])
def test_rows_of_several_copies_arrive_once_each(postgres_bulk, monkeypatch, jobs):
    number = next(_table_numbers)
    common = dict(schema=SCHEMA, rows=ROWS, seed=5, null_fraction=0.1, batch_rows=500)
    load(f"one_copy_{number}", conn_str=postgres_bulk, method="bulk", jobs=1, **common)
    monkeypatch.setattr(bulk_postgresql, "_COPY_BYTES", 1)

    result = load(f"copies_{number}", conn_str=postgres_bulk, method="bulk", jobs=jobs, **common)

    assert result.rows == ROWS
    tables = (f"public.copies_{number}", f"public.one_copy_{number}")
    assert pg_differences(postgres_bulk, *tables) == (0, 0)


# A character of every Unicode plane that has any: the BMP (with its last character), the
# supplementary planes of symbols and ideographs, the special-purpose plane, and both planes of
# private use up to the last code point.
EVERY_PLANE = [
    "aé€\uffff",
    "😀𝄞",
    "\U00020000𠜎",
    "\U00030000",
    "\U000e0001",
    "\U000f0000",
    "\U0010fffd",
]


@pytest.mark.parametrize("method", ["bulk", "odbc"])
def test_text_of_every_plane_and_decimals_at_full_precision_arrive_whole(
    postgres_bulk, tmp_path, method
):
    table = f"planes_{next(_table_numbers)}"
    decimals = [Decimal("9" * 28 + "." + "9" * 10), Decimal("-0.0000000001"), None, Decimal(0)]
    data = pa.table(
        {
            "id": pa.array(range(7), pa.int32()),
            "s": EVERY_PLANE,
            "d": pa.array([decimals[k % 4] for k in range(7)], pa.decimal128(38, 10)),
            "at": pa.array([datetime.datetime(2024, 2, 29, 23, 59, 59, 999_999)] * 7),
        }
    )
    pq.write_table(data, tmp_path / "planes.parquet")

    load(table, conn_str=postgres_bulk, source=tmp_path / "planes.parquet", method=method)

    assert pg_rows(postgres_bulk, f"SELECT id, s, d, at FROM public.{table} ORDER BY id") == [
        tuple(row.values()) for row in data.to_pylist()
    ]


def sqlite_cells(path, table: str) -> list[tuple]:
    """Every value with its storage class, as the file holds it."""
    with contextlib.closing(sqlite3.connect(path)) as connection:
        names = [row[1] for row in connection.execute(f"PRAGMA table_info({table})")]
        columns = ", ".join(f"typeof({n}), {n}" for n in names)
        declared = connection.execute(f"PRAGMA table_info({table})").fetchall()
        return (
            declared
            + connection.execute(f"SELECT {columns} FROM {table} ORDER BY rowid").fetchall()
        )


def test_the_sqlite_driver_makes_the_file_that_odbc_makes(tmp_path):
    if reason := driver_missing(sqlite_odbc_driver):
        pytest.skip(reason)
    common = dict(schema=SCHEMA, rows=ROWS, seed=5, null_fraction=0.1, batch_rows=700)
    by_odbc = load("t", sqlite=tmp_path / "odbc.db", method="odbc", **common)
    by_adbc = load("t", sqlite=tmp_path / "adbc.db", method="bulk", **common)

    assert (by_odbc.method, by_adbc.method) == ("odbc", "bulk")
    assert by_adbc.columns == by_odbc.columns
    assert sqlite_cells(tmp_path / "adbc.db", "t") == sqlite_cells(tmp_path / "odbc.db", "t")


@pytest.mark.parametrize(
    ("conn_str", "conninfo"),
    [
        pytest.param(
            "Driver={PostgreSQL Unicode};Servername=db;Port=5433;Database=bench;"
            "Username=me;Password=pw;BoolsAsChar=0",
            "host='db' port='5433' dbname='bench' user='me' password='pw'",
            id="psqlodbc-keys",
        ),
        pytest.param(
            "DRIVER=x;SERVER=db;UID=me;PWD={a;b}};c'd\\e};DATABASE=x y;SSLMode=require",
            "host='db' user='me' password='a;b};c\\'d\\\\e' dbname='x y' sslmode='require'",
            id="odbc-keys-braced-quoted",
        ),
        pytest.param(
            "Server=db;Server=other;UID=me", "host='db' user='me'", id="the-first-of-a-key"
        ),
        pytest.param(
            "Server=db;Database=x' host='evil",
            "host='db' dbname='x\\' host=\\'evil'",
            id="no-smuggling",
        ),
    ],
)
def test_the_libpq_connection_string_keeps_each_value_its_own(conn_str, conninfo):
    assert libpq_conninfo(conn_str) == conninfo


def test_a_dsn_names_no_server_for_libpq():
    with pytest.raises(NoBulkForm, match="names no Server"):
        libpq_conninfo("DSN=bench;UID=me;PWD=secret")


def test_a_failed_connection_keeps_the_password_out_of_its_message(postgres_bulk):
    # A port nobody listens on: libpq's message names the server, never the password.
    conn_str = postgres_bulk.replace("Servername=127.0.0.1", "Servername=127.0.0.1;PWD=s3cr3t")
    conn_str = conn_str.replace("Port=", "Port=1;Ignored=")
    with pytest.raises(RunError, match="cannot connect") as raised:
        load("t", conn_str=conn_str, schema={"id": "serial"}, rows=1, method="bulk")
    assert "s3cr3t" not in str(raised.value)


def test_an_appended_table_that_copy_cannot_fill_loads_through_odbc(postgres_bulk, tmp_path):
    # COPY's binary form of jsonb is not the text it is given: the load goes by ODBC, which
    # sends text the server converts. Asked for bulk, it says why it cannot.
    table = f"json_{next(_table_numbers)}"
    pg_execute(postgres_bulk, f"CREATE TABLE public.{table} (id integer, doc jsonb)")
    data = pa.table({"id": pa.array([1, 2], pa.int32()), "doc": ['{"a": 1}', "[2]"]})
    pq.write_table(data, tmp_path / "docs.parquet")
    appended = dict(conn_str=postgres_bulk, source=tmp_path / "docs.parquet", if_exists="append")

    with pytest.raises(NoBulkForm, match="'doc' of table public.json_.* is jsonb"):
        load(table, method="bulk", **appended)
    result = load(table, **appended)

    assert result.method == "odbc"
    loaded = pg_rows(postgres_bulk, f"SELECT id, CAST(doc AS text) FROM public.{table} ORDER BY id")
    assert loaded == [(1, '{"a": 1}'), (2, "[2]")]
