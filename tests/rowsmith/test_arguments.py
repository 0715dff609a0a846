"""How generate() takes its arguments, and how it rejects bad ones."""

import collections
import math
import types
from collections.abc import Mapping

import pyarrow as pa
import pytest
from support import reference_generator as ref
from support.rowsmith_helpers import read_batch

from vexal.rowsmith import generate

ROWS_MESSAGE = "rows must be positive"
NULL_FRACTION_MESSAGE = "null_fraction must be in [0.0, 1.0]"
EMPTY_SCHEMA_MESSAGE = "schema must have at least one column"
NAN = math.nan
INF = math.inf


def int8_values(exporter) -> list:
    return read_batch(exporter).column(0).to_pylist()


class Index:
    """An int-like object that only offers __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class FloatLike:
    """An object that only offers __float__."""

    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value


class ReadOnlyMapping(Mapping):
    def __init__(self, items: dict) -> None:
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self) -> int:
        return len(self.items_)


class SchemaDict(dict):
    pass


# ---------------------------------------------------------------------------------------------
# Rejected values, their messages, and which check wins when several apply.


@pytest.mark.parametrize(
    ("schema", "rows", "null_fraction", "message"),
    [
        ({"a": "int8"}, 0, 0.0, ROWS_MESSAGE),
        ({"a": "int8"}, -1, 0.0, ROWS_MESSAGE),
        ({"a": "int8"}, -(2**63), 0.0, ROWS_MESSAGE),
        # rows is checked before everything else
        ({}, 0, 0.0, ROWS_MESSAGE),
        ({"a": "int8"}, 0, NAN, ROWS_MESSAGE),
        ({}, -3, 2.0, ROWS_MESSAGE),
        ({"a": "bogus"}, 0, 0.0, ROWS_MESSAGE),
        ({"a": 5}, 0, 0.0, ROWS_MESSAGE),
        # null_fraction next
        ({"a": "int8"}, 1, -0.1, NULL_FRACTION_MESSAGE),
        ({"a": "int8"}, 1, 1.0000001, NULL_FRACTION_MESSAGE),
        ({"a": "int8"}, 1, NAN, NULL_FRACTION_MESSAGE),
        ({"a": "int8"}, 1, INF, NULL_FRACTION_MESSAGE),
        ({"a": "int8"}, 1, -INF, NULL_FRACTION_MESSAGE),
        ({"a": "int8"}, 1, -5e-324, NULL_FRACTION_MESSAGE),
        ({"a": "int8"}, 1, 2, NULL_FRACTION_MESSAGE),
        ({}, 1, -0.1, NULL_FRACTION_MESSAGE),
        ({"a": "bogus"}, 1, 1.5, NULL_FRACTION_MESSAGE),
        ({"a": 5}, 1, NAN, NULL_FRACTION_MESSAGE),
        # then the schema
        ({}, 1, 0.0, EMPTY_SCHEMA_MESSAGE),
        ({}, 5, 1.0, EMPTY_SCHEMA_MESSAGE),
        (SchemaDict(), 1, 0.5, EMPTY_SCHEMA_MESSAGE),
    ],
)
def test_bad_argument_message_and_check_order(schema, rows, null_fraction, message):
    with pytest.raises(ValueError) as info:
        generate(schema, rows=rows, null_fraction=null_fraction)
    assert str(info.value) == message


def test_bad_rows_wins_over_a_column_that_cannot_be_built():
    with pytest.raises(ValueError, match=f"^{ROWS_MESSAGE}$"):
        generate({"big": "binary"}, rows=0)


@pytest.mark.parametrize(
    ("schema", "error"),
    [
        # items are taken in order; the first bad one decides the error
        ({"a": "int8", "b": "bogus", "c": 5}, ValueError),
        ({"a": "int8", "b": 5, "c": "bogus"}, RuntimeError),
        ({"a": "int8", 7: "bogus"}, RuntimeError),
    ],
)
def test_schema_items_are_checked_in_order(schema, error):
    with pytest.raises(error):
        generate(schema, rows=1)


# ---------------------------------------------------------------------------------------------
# The schema argument


@pytest.mark.parametrize(
    "schema",
    [
        SchemaDict(a="int8", b="string"),
        collections.OrderedDict([("a", "int8"), ("b", "string")]),
        collections.defaultdict(str, {"a": "int8", "b": "string"}),
    ],
    ids=["subclass", "OrderedDict", "defaultdict"],
)
def test_dict_subclass_is_accepted_as_schema(schema):
    batch = read_batch(generate(schema, rows=3))
    assert batch.schema.names == ["a", "b"]
    assert batch.schema.types == [pa.int8(), pa.utf8()]


@pytest.mark.parametrize(
    "schema",
    [
        types.MappingProxyType({"a": "int8"}),
        ReadOnlyMapping({"a": "int8"}),
        [("a", "int8")],
        (("a", "int8"),),
        "a",
        None,
    ],
    ids=["mappingproxy", "Mapping", "list", "tuple", "str", "None"],
)
def test_schema_that_is_not_a_dict_is_rejected(schema):
    with pytest.raises(TypeError):
        generate(schema, rows=3)


def test_bytes_and_bytearray_are_taken_byte_for_byte():
    schema = {b"k": b"INT8", "s": bytearray(b"string"), "\u00e9".encode(): bytearray(b"uuid")}
    batch = read_batch(generate(schema, rows=4))
    assert batch.schema.names == ["k", "s", "\u00e9"]
    assert batch.schema.types == [pa.int8(), pa.utf8(), pa.binary(16)]
    expected = ref.generate([("k", "int8"), ("s", "string"), ("\u00e9", "uuid")], rows=4)
    assert [column.to_pylist() for column in batch.columns] == expected


@pytest.mark.parametrize(
    "schema",
    [
        pytest.param({"a": 5}, id="int value"),
        pytest.param({"a": None}, id="None value"),
        pytest.param({"a": 1.5}, id="float value"),
        pytest.param({"a": pa.int8()}, id="Arrow type value"),
        pytest.param({"a": ("int8",)}, id="tuple value"),
        pytest.param({1: "int8"}, id="int key"),
        pytest.param({None: "int8"}, id="None key"),
        pytest.param({("a",): "int8"}, id="tuple key"),
    ],
)
def test_key_or_value_that_is_not_text_raises_runtime_error(schema):
    with pytest.raises(RuntimeError):
        generate(schema, rows=3)


# ---------------------------------------------------------------------------------------------
# rows, seed and null_fraction


@pytest.mark.parametrize("rows", [1, 3, Index(3)])
def test_rows_accepts_integers_and_index_objects(rows):
    assert read_batch(generate({"a": "serial"}, rows=rows)).num_rows == rows.__index__()


@pytest.mark.parametrize("rows", [2.0, 3.5, "3", None, 2**63, -(2**63) - 1])
def test_rows_rejects_non_integers_and_out_of_range(rows):
    with pytest.raises(TypeError):
        generate({"a": "int8"}, rows=rows)


@pytest.mark.parametrize("seed", [0, 1, 42, 2**63, 2**64 - 1])
def test_seed_accepts_full_unsigned_range(seed):
    expected = ref.generate([("a", "int8")], rows=20, seed=seed)[0]
    assert int8_values(generate({"a": "int8"}, rows=20, seed=seed)) == expected


@pytest.mark.parametrize("seed", [-1, 2**64, 42.0, "42", None])
def test_seed_rejects_negative_too_large_and_non_integers(seed):
    with pytest.raises(TypeError):
        generate({"a": "int8"}, rows=1, seed=seed)


@pytest.mark.parametrize("null_fraction", [0.0, -0.0, 0, 0.25, 1.0, 1, FloatLike(0.25), 5e-324])
def test_null_fraction_accepted_values(null_fraction):
    as_float = float(null_fraction)
    expected = ref.generate([("a", "int8")], rows=50, null_fraction=as_float)[0]
    assert int8_values(generate({"a": "int8"}, rows=50, null_fraction=null_fraction)) == expected


@pytest.mark.parametrize("null_fraction", ["0.5", None, [0.5]])
def test_null_fraction_rejects_non_numbers(null_fraction):
    with pytest.raises(TypeError):
        generate({"a": "int8"}, rows=1, null_fraction=null_fraction)


# ---------------------------------------------------------------------------------------------
# Calling conventions


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {}),
        ((), {"rows": 5}),
        (({"a": "int8"}, 1, 42, 0.0, None), {}),
        (({"a": "int8"},), {"rows": 1, "colour": "blue"}),
        (({"a": "int8"}, 1), {"rows": 1}),
    ],
    ids=["nothing", "no schema", "too many", "unknown keyword", "rows twice"],
)
def test_call_shape_errors(args, kwargs):
    with pytest.raises(TypeError):
        generate(*args, **kwargs)


def test_defaults_by_position_and_keyword_give_the_same_data():
    schema = {"a": "int8", "s": "string"}
    by_default = generate(schema)
    batch = read_batch(by_default)
    assert batch.num_rows == 100000
    assert batch.column("a").null_count == 0
    assert batch.column("a").to_pylist()[:500] == ref.generate([("a", "int8")], rows=500)[0]

    variants = [
        generate(schema, 100000, 42, 0.0),
        generate(schema=schema, rows=100000, seed=42, null_fraction=0.0),
        generate(null_fraction=0.0, seed=42, schema=schema, rows=100000),
        generate(schema, seed=42, rows=100000),
    ]
    for exporter in variants:
        assert read_batch(exporter).equals(batch)
