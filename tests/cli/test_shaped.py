"""Shaped columns and named shapes through the ``vexal`` command as a child process:
``generate`` and ``load`` with type strings that take arguments, with JSON schemas of type
objects and with ``--shape NAME``; ``serve`` and ``probe`` on such tables."""

from __future__ import annotations

import contextlib
import json
import sqlite3

import pyarrow as pa
import pyarrow.parquet as pq
import pyodbc
import pytest
from support.cli_run import assert_one_line_error, target_options, vexal
from support.tds_endpoint import SEED, ServedAs, serving

from vexal import rowsmith, shapes
from vexal._pullprobe import describe_table, pullprobe
from vexal.endpoint import GeneratedTable

pytestmark = pytest.mark.python_child


# One column of each shaped kind; the category as a dictionary column.
SHAPED = (
    "id:serial,price:decimal(15,2,0.01..99999.99),code:varchar(12),"
    "name:nvarchar(3..8),flag:char(4),note:varchar(max, 20000..40000),"
    "mode:category('REG AIR','AIR','日本', dictionary=true),qty:int32(1..50, zipf=1.1)"
)


def shaped_schema() -> dict[str, str]:
    return {"id": "serial", "price": "decimal(15,2,0.01..99999.99)", "code": "varchar(12)"} | {
        "name": "nvarchar(3..8)",
        "flag": "char(4)",
        "note": "varchar(max, 20000..40000)",
        "mode": "category('REG AIR','AIR','日本', dictionary=true)",
        "qty": "int32(1..50, zipf=1.1)",
    }


def generated(schema: dict, rows: int, seed: int = 42, null_fraction: float = 0.0) -> pa.Table:
    return pa.table(rowsmith.generate(schema, rows, seed, null_fraction))


# ---- arguments -----------------------------------------------------------------------------


@pytest.mark.parametrize("command", ["generate", "load"])
@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["--shape", "orders", "-n", 5], "invalid choice: 'orders'", id="unknown"),
        pytest.param(["id:serial", "--shape", "taxi", "-n", 5], "not both", id="both"),
        pytest.param(["c:category('a,b", "-n", 5], "leaves a quote open", id="open-quote"),
        pytest.param(["c:decimal(15,2", "-n", 5], "leaves a parenthesis open", id="open-paren"),
    ],
)
def test_bad_schemas_and_shapes_exit_2_with_one_line(tmp_path, command, args, message):
    target = (
        ["-o", "out.parquet"] if command == "generate" else ["--sqlite", "t.db", "--table", "t"]
    )
    result = vexal(command, *target, *args, cwd=tmp_path)
    assert message in assert_one_line_error(result, 2)
    assert list(tmp_path.iterdir()) == []


def test_generate_needs_a_schema_or_a_shape(tmp_path):
    result = vexal("generate", "-n", 5, "-o", "out.parquet", cwd=tmp_path)
    assert "give SCHEMA or --shape NAME" in assert_one_line_error(result, 2)


def test_load_of_a_shape_needs_rows(tmp_path):
    result = vexal("load", "--sqlite", "t.db", "--table", "t", "--shape", "taxi", cwd=tmp_path)
    assert "--shape needs -n ROWS" in assert_one_line_error(result, 2)


@pytest.mark.parametrize("command", ["generate", "load"])
def test_help_says_shapes_are_like_the_tables_not_their_data(tmp_path, command):
    result = vexal(command, "--help", cwd=tmp_path)
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    assert "lineitem" in text and "taxi" in text
    assert "not equal to the official data" in text


# ---- generate ------------------------------------------------------------------------------


@pytest.mark.parametrize("name", shapes.names())
def test_generate_a_named_shape(tmp_path, name):
    result = vexal("generate", "--shape", name, "-n", 2_000, "-o", "t.parquet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    written = pq.read_table(tmp_path / "t.parquet")
    assert written.equals(generated(shapes.shape(name, 2_000), 2_000))


def test_lineitem_has_tpch_columns_and_ranges(tmp_path):
    result = vexal("generate", "--shape", "lineitem", "-n", 4_000, "-o", "l.parquet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    table = pq.read_table(tmp_path / "l.parquet")
    assert table.num_columns == 16
    assert table.schema.field("l_extendedprice").type == pa.decimal128(15, 2)
    assert max(table["l_orderkey"].to_pylist()) <= 1_000
    assert {len(comment) for comment in table["l_comment"].to_pylist()} <= set(range(10, 44))
    assert set(table["l_shipmode"].to_pylist()) <= {
        "REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"
    }  # fmt: skip


@pytest.mark.parametrize("form", ["inline", "json-strings", "json-objects"])
def test_generate_a_shaped_schema_in_each_form(tmp_path, form):
    if form == "inline":
        schema = SHAPED
    else:
        document = shaped_schema()
        if form == "json-objects":
            document["price"] = {
                "type": "decimal", "precision": 15, "scale": 2, "min": "0.01", "max": "99999.99"
            }  # fmt: skip
            document["flag"] = {"type": "char", "length": 4}
        (tmp_path / "s.json").write_text(json.dumps(document))
        schema = "s.json"
    result = vexal(
        "generate", schema, "-n", 500, "-o", "t.arrow", "--null-fraction", 0.1, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    written = pa.ipc.open_file(tmp_path / "t.arrow").read_all()
    assert written.equals(generated(shaped_schema(), 500, null_fraction=0.1))


# ---- load ----------------------------------------------------------------------------------


def test_load_shaped_columns_into_each_database(database, tmp_path):
    table = "shaped_cli"
    options = [*target_options(database, table), "--if-exists", "replace"]
    result = vexal("load", *options, SHAPED, "-n", 300, "--null-fraction", 0.1, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Loaded 300 rows" in result.stdout
    measured = pullprobe(database.conn_str, database.name_prefix + table, [64])
    assert measured[64]["total_rows"] == 300


@pytest.mark.parametrize("name", shapes.names())
def test_load_a_named_shape_into_sqlite(tmp_path, name):
    result = vexal(
        "load", "--sqlite", "s.db", "--table", name, "--shape", name, "-n", 1_000, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    with contextlib.closing(sqlite3.connect(tmp_path / "s.db")) as connection:
        assert connection.execute(f"SELECT COUNT(*) FROM {name}").fetchone()[0] == 1_000


# ---- the endpoint --------------------------------------------------------------------------


def test_the_endpoint_serves_a_shaped_table_as_generated():
    rows = 2_000
    table = GeneratedTable(shaped_schema(), rows, SEED, 0.1)
    declared = {column.name: column.sql_type for column in table.columns}
    assert declared["price"] == "decimal(15,2)"
    assert declared["code"] == "varchar(12)"
    assert declared["name"] == "nvarchar(8)"
    assert declared["flag"] == "char(4)"
    assert declared["note"] == "varchar(max)"
    assert declared["mode"] == "nvarchar(7)"

    with serving((ServedAs("shaped", table),)) as served:
        with pyodbc.connect(served.conn_str(), autocommit=True) as connection:
            read = connection.execute("SELECT * FROM shaped").fetchall()
        columns = describe_table(served.conn_str(), "shaped")["columns"]
        measured = pullprobe(served.conn_str(), "shaped", [1, 128])
    expected = generated(shaped_schema(), rows, SEED, 0.1)
    expected = expected.set_column(6, "mode", expected["mode"].cast(pa.string())).to_pylist()
    assert [dict(zip(expected[0], row)) for row in read] == expected
    assert [column["type_name"] for column in columns][1:3] == ["decimal", "varchar"]
    assert measured[128]["total_rows"] == rows


def test_serve_takes_shaped_type_strings(tmp_path):
    tables = [{"name": "notes", "schema": shaped_schema(), "rows": 100}]
    (tmp_path / "tables.json").write_text(json.dumps(tables))
    from vexal.cli.serve import served_tables, tables_from_file

    registry, [table] = served_tables(tables_from_file(tmp_path / "tables.json", 42, 0.0))
    assert [column.sql_type for column in table.columns][1] == "decimal(15,2)"
