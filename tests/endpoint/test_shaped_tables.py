"""Tables of shaped columns served by the TDS endpoint and read through Microsoft's ODBC
Driver 18 for SQL Server: decimal128 at its widest, varchar(max) and nvarchar(max) values of
tens of kilobytes, dictionary columns declared as their values' type, and varchar(n),
nvarchar(n), char(n) and nchar(n) declared from their type strings, read back by pyodbc,
arrow-odbc and the probe's native reader alike.

The rows are made with pyarrow in the Arrow types the generator gives those type strings;
the columns are declared as ``GeneratedTable`` declares a generated table's."""

from __future__ import annotations

from collections.abc import Iterator
from decimal import Decimal

import arrow_odbc
import pyarrow as pa
import pyodbc
import pytest
from support.tds_endpoint import ServedAs, serving

from vexal._pullprobe import describe_table, pullprobe
from vexal.endpoint import ServedTable
from vexal.endpoint.tables import sql_server_columns
from vexal.schema.text_bounds import text_bounds

ROWS = 3_000  # more than one chunk of 1,024 rows below

TYPES = {
    "id": "int32",
    "small": "decimal(9,2)",
    "huge": "decimal(38,10)",
    "code": "varchar(12)",
    "name": "nvarchar(6)",
    "flag": "char(3)",
    "mark": "nchar(2)",
    "note": "varchar(max)",
    "wide": "nvarchar(max)",
    "mode": "category('REG AIR','AIR','日本', dictionary=true)",
}


def column(values: list, rows: int = ROWS, arrow_type: pa.DataType | None = None) -> pa.Array:
    return pa.array([values[k % len(values)] for k in range(rows)], arrow_type)


def shaped_table() -> pa.Table:
    modes = pa.array(["REG AIR", "AIR", "日本"])
    return pa.table(
        {
            "id": pa.array(range(1, ROWS + 1), pa.int32()),
            "small": column(
                [Decimal("-9999999.99"), None, Decimal("0.05")], ROWS, pa.decimal128(9, 2)
            ),
            "huge": column(
                [Decimal("9" * 28 + "." + "9" * 10), Decimal("-1.0000000001"), None],
                ROWS,
                pa.decimal128(38, 10),
            ),
            "code": column(["REG AIR", "", "abcdefghijkl", None]),
            "name": column(["日本語", "😀🚀ab", None, "Ωμέγα!"]),
            "flag": column(["ab ", "XYZ", None]),
            "mark": column(["😀", "ñé", None]),
            "note": column(["x" * 40_000, None, "", "short"]),
            "wide": column([("é日😀" * 5_000)[:12_000], None, "ü"]),
            "mode": pa.DictionaryArray.from_arrays(
                column([2, 0, None, 1], ROWS, pa.int32()), modes
            ),
        }
    )


class ArrowTable(ServedTable):
    """Rows held in memory, served a chunk at a time."""

    def __init__(self, data: pa.Table) -> None:
        columns = sql_server_columns(data.schema, text_bounds(TYPES, data.num_rows))
        super().__init__(data.schema, columns, data.num_rows)
        self._data = data

    def batches(self, first_row: int, row_count: int) -> Iterator[pa.RecordBatch]:
        yield from self._data.slice(first_row, row_count).to_batches(max_chunksize=1_024)


@pytest.fixture(scope="module")
def served():
    with serving((ServedAs("shaped", ArrowTable(shaped_table())),)) as endpoint:
        yield endpoint


def expected_rows() -> list[tuple]:
    """The rows as SQL Server gives them back: char(n) and nchar(n) padded with spaces."""
    data = shaped_table().to_pydict()
    data["mode"] = shaped_table()["mode"].cast(pa.string()).to_pylist()
    data["flag"] = [None if v is None else v.ljust(3) for v in data["flag"]]
    return list(zip(*data.values()))


def test_columns_are_declared_from_their_type_strings(served):
    described = describe_table(served.conn_str(), "shaped")["columns"]
    declared = {
        column["name"]: (column["type_name"], column["column_size"]) for column in described
    }
    assert declared == {
        "id": ("int", 10),
        "small": ("decimal", 9),
        "huge": ("decimal", 38),
        "code": ("varchar", 12),
        "name": ("nvarchar", 6),
        "flag": ("char", 3),
        "mark": ("nchar", 2),
        "note": ("varchar", 0),
        "wide": ("nvarchar", 0),
        "mode": ("nvarchar", len("REG AIR")),
    }


def test_pyodbc_reads_every_value(served):
    with pyodbc.connect(served.conn_str(), autocommit=True) as connection:
        rows = [tuple(row) for row in connection.execute("SELECT * FROM shaped").fetchall()]
    assert rows == expected_rows()


def test_arrow_odbc_reads_every_value(served):
    reader = arrow_odbc.read_arrow_batches_from_odbc(
        "SELECT * FROM shaped", served.conn_str(), max_text_size=65_536
    )
    read = reader.into_pyarrow_record_batch_reader().read_all()
    assert read.schema.field("huge").type == pa.decimal128(38, 10)
    assert [tuple(row.values()) for row in read.to_pylist()] == expected_rows()


@pytest.mark.parametrize("bind", ["typed", "char", "wchar"])
def test_the_probe_fetches_every_row(served, bind):
    measured = pullprobe(served.conn_str(), "shaped", [1, 100, 1_024], bind=bind)
    assert [measured[size]["total_rows"] for size in (1, 100, 1_024)] == [ROWS] * 3
