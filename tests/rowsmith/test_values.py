"""Generated values, checked row by row against the pure-Python model of the generator."""

import datetime
import uuid

import numpy as np
import pyarrow as pa
import pytest
from support import reference_generator as ref
from support.rowsmith_helpers import CANONICAL_KINDS, physical_values, read_batch

from vexal.rowsmith import generate

ALL_KINDS = [(f"c_{kind}", kind) for kind in CANONICAL_KINDS]
DRAW_DRIVEN_KINDS = (*ref.INTEGER_RULES, "bool", "binary", "uuid")


def assert_columns_equal(batch: pa.RecordBatch, expected: list[list]) -> None:
    """Compare every column, naming the column and the first row that differs."""
    assert batch.num_columns == len(expected)
    for index, want in enumerate(expected):
        name = batch.schema.field(index).name
        got = physical_values(batch.column(index))
        assert len(got) == len(want), name
        first_difference = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), None)
        assert first_difference is None, (
            f"column {index} ({name!r}) row {first_difference}: "
            f"got {got[first_difference]!r}, expected {want[first_difference]!r}"
        )


# ---------------------------------------------------------------------------------------------
# The random source


def test_model_matches_known_xorshift_outputs():
    rng = ref.Xorshift64(42)
    assert rng.state == 43
    assert [rng.next_u64() for _ in range(3)] == [
        46537075435,
        12685210767805585150,
        1156789259011059539,
    ]
    assert ref.Xorshift64(42).next_double() == pytest.approx(2.522779873892489e-09, rel=1e-15)


def test_first_int8_value_for_seed_42():
    assert read_batch(generate({"a": "int8"}, rows=3)).column(0)[0].as_py() == -103


# ---------------------------------------------------------------------------------------------
# Whole columns: all kinds in one schema, so every column continues the shared sequence.

SCHEMAS = {
    "all kinds": ALL_KINDS,
    "all kinds reversed": ALL_KINDS[::-1],
    "draw-driven between index-derived": [
        ("s", "string"),
        ("u", "uuid"),
        ("t", "time"),
        ("b", "binary"),
        ("id", "serial"),
        ("flag", "bool"),
        ("big", "uint64"),
        ("f", "float32"),
        ("i", "int16"),
    ],
}


@pytest.mark.parametrize("schema_name", SCHEMAS)
@pytest.mark.parametrize(
    ("seed", "null_fraction"),
    [(42, 0.0), (7, 0.3), (2**64 - 1, 0.5), (0, 0.9), (987654321, 0.05)],
)
def test_columns_match_model(schema_name, seed, null_fraction):
    columns = SCHEMAS[schema_name]
    rows = 300
    exporter = generate(dict(columns), rows=rows, seed=seed, null_fraction=null_fraction)
    batch = read_batch(exporter)
    assert batch.num_rows == rows
    assert_columns_equal(batch, ref.generate(columns, rows, seed, null_fraction))


@pytest.mark.parametrize("rows", [1, 2, 17])
def test_short_columns_match_model(rows):
    batch = read_batch(generate(dict(ALL_KINDS), rows=rows, seed=3, null_fraction=0.4))
    assert_columns_equal(batch, ref.generate(ALL_KINDS, rows, 3, 0.4))


# Long columns take other paths than short ones: rows are produced in chunks of a few thousand,
# and long columns without nulls are drawn by two generators side by side. Row counts here cross
# chunk boundaries, are odd and are not multiples of 8 (validity bits are packed per byte).
LONG_CASES = {
    "chunks with nulls": (
        [
            ("i", "int16"),
            ("flag", "bool"),
            ("u", "uuid"),
            ("b", "binary"),
            ("d", "date"),
            ("s", "string"),
            ("id", "serial"),
            ("big", "uint64"),
        ],
        9_001,
        0.25,
    ),
    "two generators without nulls": (
        [("small", "int8"), ("big", "int64"), ("after", "uint16"), ("u", "uuid")],
        2**18 + 4_097,
        0.0,
    ),
}


@pytest.mark.parametrize("case", LONG_CASES)
def test_long_columns_match_model(case):
    columns, rows, null_fraction = LONG_CASES[case]
    batch = read_batch(generate(dict(columns), rows=rows, seed=11, null_fraction=null_fraction))
    assert_columns_equal(batch, ref.generate(columns, rows, 11, null_fraction))


# ---------------------------------------------------------------------------------------------
# Value rules with the examples written out, independently of the model


def test_first_row_of_every_index_derived_kind():
    columns = [(kind, kind) for kind in (*ref.INDEX_DERIVED_KINDS, "binary", "serial")]
    row = read_batch(generate(dict(columns), rows=1)).to_pylist()[0]
    assert len(row.pop("binary")) == 1
    assert row == {
        "float32": 0.0,
        "float64": 0.0,
        "string": "string_0000000",
        "date": datetime.date(1970, 1, 1),
        "time": datetime.time(0, 0, 0),
        "timestamp": datetime.datetime(2020, 1, 1),
        "duration": datetime.timedelta(0),
        "serial": 1,
    }


@pytest.fixture(scope="module")
def index_derived_batch():
    columns = [(kind, kind) for kind in (*ref.INDEX_DERIVED_KINDS, "serial")]
    return read_batch(generate(dict(columns), rows=10001, seed=5))


@pytest.mark.parametrize(
    ("kind", "row", "expected"),
    [
        ("date", 1, datetime.date(1970, 1, 2)),
        ("date", 9999, datetime.date(1997, 5, 18)),
        ("date", 10000, datetime.date(1970, 1, 1)),
        ("time", 1, datetime.time(1, 7, 13)),
        ("time", 24, datetime.time(0, 48, 12)),
        ("time", 119, datetime.time(23, 53, 47)),
        ("time", 120, datetime.time(0, 0, 0)),
        ("timestamp", 1, datetime.datetime(2020, 1, 1, 0, 0, 1, 3)),
        ("timestamp", 10000, datetime.datetime(2020, 1, 1, 2, 46, 40, 30000)),
        ("duration", 1, datetime.timedelta(milliseconds=1)),
        ("duration", 10000, datetime.timedelta(seconds=10)),
        ("float64", 10000, 10000 * 1.23456789),
        ("float32", 10000, float(np.float32(10000) * np.float32(1.23456789))),
        ("string", 42, "string_0000042"),
        ("serial", 10000, 10001),
    ],
)
def test_index_derived_value_examples(index_derived_batch, kind, row, expected):
    assert index_derived_batch.column(kind)[row].as_py() == expected


def test_float32_index_is_rounded_to_single_precision_above_2_to_24():
    first = 2**24 - 8
    rows = 2**24 + 64
    column = read_batch(generate({"f": "float32"}, rows=rows)).column(0)
    got = column.slice(first).to_numpy()
    index = np.arange(first, rows)
    expected = index.astype(np.float32) * np.float32(1.23456789)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, expected)


def test_string_index_grows_past_seven_digits():
    column = read_batch(generate({"c": "string"}, rows=10_000_001)).column(0)
    assert column[0].as_py() == "c_0000000"
    assert column[9_999_999].as_py() == "c_9999999"
    assert column[10_000_000].as_py() == "c_10000000"


@pytest.mark.parametrize(
    "name",
    [
        "",
        "City",
        "gr\u00f6\u00dfe \u6570\u636e \U0001f600",
        "n" * 119,
        "n" * 120,
        "n" * 200,
        "\u00e9" * 100,  # 200 bytes of two-byte characters
        "\u20ac" * 67,  # 201 bytes; byte 127 falls inside a character
    ],
    ids=[
        "empty",
        "ascii",
        "non-ascii",
        "119 bytes",
        "120 bytes",
        "200 bytes",
        "200 bytes utf8",
        "201 bytes utf8",
    ],
)
def test_string_values_carry_the_whole_name(name):
    rows = 25
    batch = read_batch(generate({name: "string"}, rows=rows))
    column = batch.column(0)
    column.validate(full=True)
    assert batch.schema.names == [name]
    assert column.to_pylist() == [f"{name}_{i:07d}" for i in range(rows)]


def test_string_values_stop_at_a_nul_in_the_name():
    # The values are formatted with %s, which ends at the NUL. The field name is not checked:
    # the C stream interface carries names as NUL-terminated strings, so a consumer can only
    # ever see the part before the NUL.
    batch = read_batch(generate({"ab\x00cd": "string"}, rows=3))
    batch.column(0).validate(full=True)
    assert batch.column(0).to_pylist() == ["ab_0000000", "ab_0000001", "ab_0000002"]


def test_uuid_values_are_version_4_rfc_4122():
    column = read_batch(generate({"u": "uuid"}, rows=2000, seed=11)).column(0)
    values = column.to_pylist()
    assert len(set(values)) == len(values)
    for raw in values:
        assert len(raw) == 16
        assert raw[7] >> 4 == 0x4
        assert raw[8] >> 6 == 0b10
        guid = uuid.UUID(bytes_le=raw)
        assert guid.version == 4
        assert guid.variant == uuid.RFC_4122


def test_uuid_version_nibble_is_in_byte_7_not_byte_6():
    # Byte 6 keeps its drawn value, so over many rows its top nibble takes many values.
    values = read_batch(generate({"u": "uuid"}, rows=2000, seed=11)).column(0).to_pylist()
    assert len({raw[6] >> 4 for raw in values}) > 8


def test_binary_lengths_follow_the_row_index():
    column = read_batch(generate({"b": "binary"}, rows=100, null_fraction=0.3)).column(0)
    values = column.to_pylist()
    assert 0 < column.null_count < 100
    for i, value in enumerate(values):
        if value is not None:
            assert len(value) == i % 16 + 1


def test_nulls_do_not_shift_index_derived_values():
    columns = [(kind, kind) for kind in ref.INDEX_DERIVED_KINDS]
    batch = read_batch(generate(dict(columns), rows=200, seed=9, null_fraction=0.5))
    for name, kind in columns:
        values = physical_values(batch.column(name))
        assert values.count(None) > 0, name
        assert values.count(None) < len(values), name
        for i, value in enumerate(values):
            assert value is None or value == ref.index_value(kind, name, i), (name, i)


# ---------------------------------------------------------------------------------------------
# serial


@pytest.mark.parametrize("seed", [0, 42, 2**64 - 1])
@pytest.mark.parametrize("null_fraction", [0.0, 0.5, 1.0])
def test_serial_counts_from_one_never_null(seed, null_fraction):
    batch = read_batch(
        generate({"a": "int8", "id": "serial"}, rows=500, seed=seed, null_fraction=null_fraction)
    )
    column = batch.column("id")
    assert column.type == pa.int32()
    assert column.null_count == 0
    assert column.to_pylist() == list(range(1, 501))


# ---------------------------------------------------------------------------------------------
# Seed and null fraction


@pytest.mark.parametrize(
    ("seed_a", "seed_b"), [(42, 43), (0, 1), (2**64 - 2, 2**64 - 1), (2**63, 2**63 + 1)]
)
def test_seeds_differing_in_lowest_bit_give_identical_data(seed_a, seed_b):
    schema = dict(ALL_KINDS)
    batch_a = read_batch(generate(schema, rows=200, seed=seed_a, null_fraction=0.3))
    batch_b = read_batch(generate(schema, rows=200, seed=seed_b, null_fraction=0.3))
    assert batch_a.equals(batch_b)
    assert_columns_equal(batch_a, ref.generate(ALL_KINDS, 200, seed_b, 0.3))


def test_seeds_differing_above_lowest_bit_give_different_draws():
    batch_a = read_batch(generate({"a": "int64"}, rows=50, seed=42))
    batch_b = read_batch(generate({"a": "int64"}, rows=50, seed=44))
    assert batch_a.column(0).to_pylist() != batch_b.column(0).to_pylist()


def test_null_fraction_one_makes_everything_but_serial_null():
    rows = 300
    batch = read_batch(generate(dict(ALL_KINDS), rows=rows, null_fraction=1.0))
    for name, kind in ALL_KINDS:
        expected_nulls = 0 if kind == "serial" else rows
        assert batch.column(name).null_count == expected_nulls, name


def test_null_fraction_zero_makes_no_nulls():
    batch = read_batch(generate(dict(ALL_KINDS), rows=300, seed=1))
    assert [column.null_count for column in batch.columns] == [0] * len(ALL_KINDS)


@pytest.mark.parametrize("null_fraction", [1e-300, 2.0**-54, 5e-324])
def test_tiny_null_fraction_takes_decision_draws_without_nulls(null_fraction):
    rows = 200
    batch = read_batch(generate(dict(ALL_KINDS), rows=rows, null_fraction=null_fraction))
    assert [column.null_count for column in batch.columns] == [0] * len(ALL_KINDS)
    without_decisions = ref.generate(ALL_KINDS, rows, 42, 0.0)
    for index, (name, kind) in enumerate(ALL_KINDS):
        values = physical_values(batch.column(index))
        if kind in DRAW_DRIVEN_KINDS:
            assert values != without_decisions[index], name
        else:
            assert values == without_decisions[index], name
    assert_columns_equal(batch, ref.generate(ALL_KINDS, rows, 42, null_fraction))


# ---------------------------------------------------------------------------------------------
# Adding columns


@pytest.mark.parametrize("null_fraction", [0.0, 0.4])
@pytest.mark.parametrize("added_kind", ["int8", "string", "uuid", "serial"])
def test_appending_a_column_leaves_earlier_columns_unchanged(added_kind, null_fraction):
    base = read_batch(generate(dict(ALL_KINDS), rows=150, null_fraction=null_fraction))
    extended = read_batch(
        generate(dict([*ALL_KINDS, ("added", added_kind)]), rows=150, null_fraction=null_fraction)
    )
    assert extended.num_columns == base.num_columns + 1
    assert extended.select(base.schema.names).equals(base)


@pytest.mark.parametrize(
    ("first_kind", "null_fraction", "later_columns_change"),
    [
        ("serial", 0.0, False),
        ("serial", 0.5, False),
        ("float64", 0.0, False),
        ("string", 0.0, False),
        ("float64", 0.5, True),
        ("int8", 0.0, True),
        ("binary", 0.0, True),
    ],
)
def test_prepending_a_column_shifts_later_columns_only_if_it_draws(
    first_kind, null_fraction, later_columns_change
):
    columns = [("a", "int32"), ("b", "bool"), ("t", "time")]
    with_first = [("first", first_kind), *columns]
    rows = 100
    batch = read_batch(generate(dict(with_first), rows=rows, null_fraction=null_fraction))
    assert_columns_equal(batch, ref.generate(with_first, rows, 42, null_fraction))
    later = [physical_values(column) for column in batch.columns[1:]]
    assert (later != ref.generate(columns, rows, 42, null_fraction)) is later_columns_change


# ---------------------------------------------------------------------------------------------
# Reproducibility


def buffer_bytes(batch: pa.RecordBatch) -> list:
    return [
        [None if buffer is None else buffer.to_pybytes() for buffer in column.buffers()]
        for column in batch.columns
    ]


@pytest.mark.parametrize("null_fraction", [0.0, 0.35, 1.0])
def test_equal_arguments_give_bit_identical_buffers(null_fraction):
    schema = dict(ALL_KINDS)
    first = read_batch(generate(schema, rows=1000, seed=2024, null_fraction=null_fraction))
    second = read_batch(generate(schema, rows=1000, seed=2024, null_fraction=null_fraction))
    assert buffer_bytes(first) == buffer_bytes(second)
    assert first.schema.equals(second.schema, check_metadata=True)


# ---------------------------------------------------------------------------------------------
# Arrow's capacity limit on variable-width data


@pytest.mark.parametrize(
    ("schema", "rows"), [({"big": "binary"}, 214748365), ({"a": "string"}, 214748365)]
)
def test_capacity_error_is_raised_before_any_row_and_frees_everything(schema, rows):
    before = pa.total_allocated_bytes()
    with pytest.raises(RuntimeError, match="^Capacity error: "):
        generate(schema, rows=rows)
    assert pa.total_allocated_bytes() == before
