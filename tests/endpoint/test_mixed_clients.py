"""Clients of every kind reading the lineitem shape from one ``vexal serve`` at once, each
with its own way of asking and of typing the values, and each getting the rows ``vexal
generate`` makes: Microsoft's ODBC Driver 18 (through pyodbc, arrow-odbc and mssql-python),
FreeTDS's ODBC driver, pymssql, python-tds, and connectorx, whole and partitioned on a column
(``partition_on``), which holds the GIL while it waits for the server, so the server runs in
a process of its own."""

from __future__ import annotations

import concurrent.futures
import decimal

import connectorx
import pyarrow as pa
import pymssql
import pyodbc
import pytds
import pytest
from arrow_odbc import read_arrow_batches_from_odbc
from support.serve_process import serve

from vexal import rowsmith, shapes

pytestmark = pytest.mark.python_child

# More rows than one chunk of lineitem (about 12,000 rows of 2 MiB), few enough for the
# clients that make a Python object of every value.
ROWS = 30_000
SEED = 7
QUERY = "SELECT * FROM lineitem"


@pytest.fixture(scope="module")
def lineitem(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lineitem")
    with serve("--shape", "lineitem", "-n", ROWS, "--seed", SEED, cwd=folder) as served:
        yield served


@pytest.fixture(scope="module")
def generated() -> list[tuple]:
    stream = rowsmith.generate(shapes.lineitem(ROWS), ROWS, SEED, 0.0)
    return rows_of(pa.RecordBatchReader.from_stream(stream).read_all())


def rows_of(table: pa.Table) -> list[tuple]:
    """An Arrow table's rows as Python values; decimals of any scale compare by value."""
    return [tuple(row.values()) for row in table.to_pylist()]


def login(served) -> dict:
    return {"port": served.port, "password": served.conn_str.split("PWD=")[1]}


def by_pyodbc(conn_str: str) -> list[tuple]:
    with pyodbc.connect(conn_str, timeout=30) as connection:
        connection.timeout = 120
        return [tuple(row) for row in connection.cursor().execute(QUERY).fetchall()]


def microsoft_odbc(served) -> list[tuple]:
    return by_pyodbc(served.conn_str)


def freetds_odbc(served) -> list[tuple]:
    given = login(served)
    return by_pyodbc(
        f"Driver={{FreeTDS}};Server=127.0.0.1;Port={given['port']};UID=vexal;"
        f"PWD={given['password']};Database=vexal;TDS_Version=7.4;Encryption=off"
    )


def arrow_odbc(served) -> list[tuple]:
    reader = read_arrow_batches_from_odbc(QUERY, served.conn_str, batch_size=5_000)
    return rows_of(reader.into_pyarrow_record_batch_reader().read_all())


def mssql_python(served) -> list[tuple]:
    import mssql_python

    given = login(served)
    connection = mssql_python.connect(
        f"Server=127.0.0.1,{given['port']};UID=vexal;PWD={given['password']};Encrypt=no;"
        "Database=vexal"
    )
    try:
        cursor = connection.cursor()
        cursor.execute(QUERY)
        return [tuple(row) for row in cursor.fetchall()]
    finally:
        connection.close()


def by_db_api(connection) -> list[tuple]:
    with connection:
        cursor = connection.cursor()
        cursor.execute(QUERY)
        return [tuple(row) for row in cursor.fetchall()]


def pymssql_client(served) -> list[tuple]:
    given = login(served)
    return by_db_api(
        pymssql.connect(
            server="127.0.0.1", port=given["port"], user="vexal", password=given["password"],
            database="vexal", login_timeout=30, timeout=120,
        )
    )  # fmt: skip


def python_tds(served) -> list[tuple]:
    given = login(served)
    return by_db_api(
        pytds.connect(
            dsn="127.0.0.1", port=given["port"], user="vexal", password=given["password"],
            database="vexal", timeout=120, login_timeout=30,
        )
    )  # fmt: skip


def connectorx_url(served) -> str:
    given = login(served)
    return f"mssql://vexal:{given['password']}@127.0.0.1:{given['port']}/vexal"


def connectorx_whole(served) -> list[tuple]:
    return rows_of(connectorx.read_sql(connectorx_url(served), QUERY, return_type="arrow"))


def connectorx_partitioned(served) -> list[tuple]:
    # Four partitions of l_orderkey's range, each read on a connection of its own; their rows
    # come in no particular order.
    table = connectorx.read_sql(
        connectorx_url(served), QUERY, return_type="arrow",
        partition_on="l_orderkey", partition_num=4,
    )  # fmt: skip
    return rows_of(table)


CLIENTS = {
    "Microsoft's ODBC driver through pyodbc": microsoft_odbc,
    "Microsoft's ODBC driver through arrow-odbc": arrow_odbc,
    "Microsoft's ODBC driver through mssql-python": mssql_python,
    "FreeTDS's ODBC driver through pyodbc": freetds_odbc,
    "pymssql": pymssql_client,
    "python-tds": python_tds,
    "connectorx": connectorx_whole,
    "connectorx partitioned on l_orderkey": connectorx_partitioned,
}
UNORDERED = {"connectorx partitioned on l_orderkey"}


def in_order(rows: list[tuple]) -> list[tuple]:
    """The rows sorted by their values, decimals by their value whatever their scale."""

    def key(row: tuple) -> str:
        return repr([v.normalize() if isinstance(v, decimal.Decimal) else v for v in row])

    return sorted(rows, key=key)


def test_eight_clients_of_every_kind_at_once_read_the_generated_rows(lineitem, generated):
    pytest.importorskip("mssql_python")
    with concurrent.futures.ThreadPoolExecutor(len(CLIENTS)) as pool:
        reading = {name: pool.submit(read, lineitem) for name, read in CLIENTS.items()}
        read = {name: future.result(timeout=300) for name, future in reading.items()}
    assert isinstance(generated[0][4], decimal.Decimal)  # compared by value, whatever scale
    for name, rows in read.items():
        if name in UNORDERED:
            rows, expected = in_order(rows), in_order(generated)
        else:
            expected = generated
        assert len(rows) == ROWS, name
        assert rows == expected, name
