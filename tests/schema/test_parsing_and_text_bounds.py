"""The SCHEMA argument read in the command's own process: inline items whose types hold
commas, colons and quotes in their parentheses, JSON files of type strings and type objects,
and what bounds each text column of a generated table (``text_bounds``), which ``load`` and
the endpoint declare text columns from."""

from __future__ import annotations

import json

import pyarrow as pa
import pytest

from vexal import rowsmith
from vexal.errors import UsageError
from vexal.schema.declared_text import DeclaredText
from vexal.schema.parsing import parse_schema_argument
from vexal.schema.text_bounds import text_bounds


@pytest.mark.parametrize(
    ("text", "schema"),
    [
        pytest.param(
            "id:serial,price:decimal(15,2,0.01..99.99)",
            {"id": "serial", "price": "decimal(15,2,0.01..99.99)"},
            id="commas-in-parentheses",
        ),
        pytest.param(
            "mode:category('REG AIR','AIR, or not'), n:int32(1..265, zipf=1.1)",
            {"mode": "category('REG AIR','AIR, or not')", "n": "int32(1..265, zipf=1.1)"},
            id="quoted-comma-and-blanks",
        ),
        pytest.param(
            "c:category('a:b','it''s, (x)')",
            {"c": "category('a:b','it''s, (x)')"},
            id="quoted-colon-quote-and-parenthesis",
        ),
        pytest.param(
            "ts:timestamp(2020-01-01T00:00:00..2020-12-31 23:59:59.5),d:date",
            {"ts": "timestamp(2020-01-01T00:00:00..2020-12-31 23:59:59.5)", "d": "date"},
            id="timestamp-range-colons",
        ),
        pytest.param("a:b:int32", {"a:b": "int32"}, id="colon-in-name"),
        pytest.param("o'brien:int32,f(x):varchar(5)", {"o'brien": "int32", "f(x)": "varchar(5)"}),
    ],
)
def test_inline_items_split_outside_parentheses_and_quotes(text, schema):
    parsed = parse_schema_argument(text)
    assert parsed == schema
    assert list(parsed) == list(schema)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("c:category('a,b:int32", "leaves a quote open"),
        ("c:decimal(15,2,x:int32", "leaves a parenthesis open"),
        ("c:int32),d:int8", "closes a parenthesis that was never opened"),
        ("id:serial,price", "schema item 'price' is not name:type"),
        ("a:decimal(5,2),a:varchar(3)", "column 'a' is named twice"),
    ],
)
def test_malformed_inline_schemas_are_refused(text, message):
    with pytest.raises(UsageError, match=message.replace("(", r"\(").replace(")", r"\)")):
        parse_schema_argument(text)


def test_a_json_schema_holds_type_strings_and_type_objects_in_order(tmp_path):
    schema = {
        "price": {"type": "decimal", "precision": 15, "scale": 2, "min": "0.01"},
        "mode": "category('REG AIR','AIR')",
        "id": "serial",
    }
    path = tmp_path / "s.json"
    path.write_text(json.dumps(schema))
    parsed = parse_schema_argument(str(path))
    assert list(parsed.items()) == list(schema.items())


@pytest.mark.parametrize("value", [15, ["decimal"], None, True])
def test_a_json_type_that_is_neither_string_nor_object_is_refused(tmp_path, value):
    path = tmp_path / "s.json"
    path.write_text(json.dumps({"id": "serial", "x": value}))
    with pytest.raises(UsageError, match="column 'x' .* must be a type string or an object"):
        parse_schema_argument(str(path))


@pytest.mark.parametrize(
    ("column_type", "bound"),
    [
        ("varchar(40)", DeclaredText(40)),
        ("VARCHAR( 10 .. 43 )", DeclaredText(43)),
        ("varchar(40, null_fraction=0.1)", DeclaredText(40)),
        ("varchar(max)", DeclaredText(None)),
        ("varchar(max, 10..20)", DeclaredText(None)),
        ("nvarchar(12)", DeclaredText(12, national=True)),
        ("nvarchar(max)", DeclaredText(None, national=True)),
        ("char(5)", DeclaredText(5, fixed=True)),
        ("nchar(3)", DeclaredText(3, national=True, fixed=True)),
        ("char", DeclaredText(1, fixed=True)),
        ({"type": "varchar", "length": 40}, DeclaredText(40)),
        ({"type": "nvarchar", "length": "max", "max_length": 100}, DeclaredText(None, True)),
        ({"type": "varchar", "min_length": 3, "max_length": 9}, DeclaredText(9)),
        ({"type": "nchar", "length": 2}, DeclaredText(2, national=True, fixed=True)),
        # categories: the UTF-8 bytes of the longest value
        ("category('R','A','N')", 1),
        ("category('DELIVER IN PERSON','NONE', zipf=1.1, dictionary=true)", 17),
        ("category('it''s','é')", 4),
        ("category('日本')", 6),
        ("category(1000)", len("col_999")),
        ({"type": "category", "count": 10, "dictionary": True}, len("col_9")),
        ({"type": "category", "values": ["a", "ñandú"]}, len("ñandú".encode())),
        # not text
        ("decimal(15,2)", None),
        ("int32(1..7)", None),
        ("date(1992-01-02..1998-12-01)", None),
    ],
)
def test_shaped_text_is_bounded_by_its_type_without_generating(column_type, bound):
    assert text_bounds({"col": column_type}, 1_000_000).get("col") == bound


@pytest.mark.parametrize("rows", [1, 12_345_678])
@pytest.mark.parametrize("name", ["string", "nvarchar", "TEXT", "varchar"])
def test_a_plain_string_is_bounded_by_its_longest_value(name, rows):
    window = rowsmith.generate_batches({"s": name}, rows, first_row=max(0, rows - 2000))
    longest = max(len(value.encode()) for value in pa.table(window)["s"].to_pylist())
    assert text_bounds({"s": name, "n": "int32"}, rows) == {"s": longest}
