"""Columns with parameters: ranges, Zipf skew, decimals, text, categories, per-column nulls.

Values are checked row by row against the Python model in support/reference_generator.py, which
follows the written rules on its own (including the logarithm and exponential of the Zipf ranks).
"""

import datetime
import decimal
import math
import re

import pyarrow as pa
import pyarrow.compute as pc
import pytest
from support import reference_generator as ref
from support.rowsmith_helpers import concatenated_layout, physical_values, read_batch, slot_layout

from vexal.rowsmith import (
    describe_columns,
    generate,
    generate_batches,
    supported_shapes,
    supported_types,
)

INT64_MIN, INT64_MAX, UINT64_MAX = -(2**63), 2**63 - 1, 2**64 - 1
DAY_MICROS = 86_400_000_000


def days(text: str) -> int:
    return (datetime.date.fromisoformat(text) - datetime.date(1970, 1, 1)).days


def column_values(array: pa.Array) -> list:
    """Physical values; decimals as their unscaled integers, dictionary rows as their text."""
    if pa.types.is_decimal(array.type):
        scale = array.type.scale
        with decimal.localcontext() as context:
            context.prec = 80  # room for a decimal(38)'s unscaled digits
            return [None if v is None else int(v.scaleb(scale)) for v in array.to_pylist()]
    if pa.types.is_dictionary(array.type):
        return array.to_pylist()
    return physical_values(array)


def assert_matches_model(schema: dict, model_columns: list, rows: int, seed: int, fraction: float):
    batch = read_batch(generate(schema, rows, seed, fraction))
    expected = ref.generate(model_columns, rows, seed, fraction)
    for index, want in enumerate(expected):
        got = column_values(batch.column(index))
        first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), None)
        assert first is None, (
            f"column {batch.schema.names[index]!r} row {first}: got {got[first]!r}, "
            f"expected {want[first]!r}"
        )


# ---------------------------------------------------------------------------------------------
# The deterministic logarithm and exponential of the model, against the C library's


@pytest.mark.parametrize(
    "x", [5e-324, 1e-300, 0.1, 0.5, 0.7071067811865476, 1.0, 1.5, 2.0, 10.0, 1e6, 2.0**64 + 1]
)
def test_model_log_is_within_a_few_ulps_of_math_log(x):
    assert ref.det_log(x) == pytest.approx(math.log(x), rel=4e-16, abs=4e-16)


@pytest.mark.parametrize("y", [-745.0, -700.0, -30.0, -1.0, -1e-9, 0.0, 0.3, 1.0, 44.36, 709.0])
def test_model_exp_is_close_to_math_exp(y):
    # r = y - n * LN2 carries LN2's rounding error n times (n = y / ln 2): about n ulps.
    assert ref.det_exp(y) == pytest.approx(math.exp(y), rel=1e-13, abs=1e-323)


def test_model_exp_beyond_the_range_of_doubles():
    assert ref.det_exp(-800.0) == 0.0
    assert ref.det_exp(710.5) == math.inf
    assert ref.det_exp(709.9) == math.inf  # 2^1024 overflows: infinity, as C's ldexp gives


# ---------------------------------------------------------------------------------------------
# Values of every shaped kind against the model. Each case sits between two plain integer
# columns, so a shaped column that took one draw too many or too few shows in the next column.

SHAPED_CASES = {
    # integer ranges: N below 2^64, N = 1, full 64-bit ranges (N = 2^64), N = 2^64 - 5
    "int8(-5..5)": ref.IntegerRange(-5, 5),
    "TINYINT(-128..127)": ref.IntegerRange(-128, 127),
    "int32(7..7)": ref.IntegerRange(7, 7),
    "int(1..100000)": ref.IntegerRange(1, 100000),
    "uint16(0..65535)": ref.IntegerRange(0, 65535),
    "bigint(-9223372036854775808..9223372036854775807)": ref.IntegerRange(INT64_MIN, INT64_MAX),
    "uint64(0..18446744073709551615)": ref.IntegerRange(0, UINT64_MAX),
    "uint64(5..18446744073709551615)": ref.IntegerRange(5, UINT64_MAX),
    "int64( -3 .. 3 )": ref.IntegerRange(-3, 3),
    # Zipf: exponent 1 has its own formula; above and below 1; the full 64-bit range
    "int64(1..1000, zipf=1.1)": ref.IntegerRange(1, 1000, zipf=1.1),
    "int32(1..10, zipf=1)": ref.IntegerRange(1, 10, zipf=1.0),
    "int16(1..2, zipf=0.01)": ref.IntegerRange(1, 2, zipf=0.01),
    "int8(1..100, zipf=3)": ref.IntegerRange(1, 100, zipf=3.0),
    "uint64(0..18446744073709551615, zipf=0.5)": ref.IntegerRange(0, UINT64_MAX, zipf=0.5),
    "int64(0..9223372036854775807, zipf=1e6)": ref.IntegerRange(0, INT64_MAX, zipf=1e6),
    # floats
    "float64(-1.5..2.5)": ref.FloatRange(-1.5, 2.5),
    "double(1e6..1e7)": ref.FloatRange(1e6, 1e7),
    "float32(0..1)": ref.FloatRange(0.0, 1.0, single=True),
    "real(-3.4e38..3.4e38)": ref.FloatRange(-3.4e38, 3.4e38, single=True),
    # dates and timestamps
    "date(1992-01-01..1998-12-31)": ref.IntegerRange(days("1992-01-01"), days("1998-12-31")),
    "date(0001-01-01..9999-12-31)": ref.IntegerRange(days("0001-01-01"), days("9999-12-31")),
    "timestamp(2020-01-01T00:00:00..2020-12-31 23:59:59.999999)": ref.IntegerRange(
        days("2020-01-01") * DAY_MICROS, days("2021-01-01") * DAY_MICROS - 1
    ),
    "datetime2(1969-12-31..1970-01-01T00:00:00.5)": ref.IntegerRange(-DAY_MICROS, 500_000),
    # decimals: one draw (N <= 2^64, N = 2^64) and two draws (N > 2^64)
    "decimal(15,2,0.01..99.99)": ref.decimal_range(15, 2, "0.01", "99.99"),
    "numeric(5)": ref.decimal_range(5),
    "decimal(10,2,-5.5..-0.01)": ref.decimal_range(10, 2, "-5.5", "-0.01"),
    "decimal(18,0)": ref.decimal_range(18),
    "decimal(20,0,0..18446744073709551615)": ref.decimal_range(20, 0, "0", "18446744073709551615"),
    "decimal(19)": ref.decimal_range(19),
    "decimal(38,4)": ref.decimal_range(38, 4),
    # text
    "varchar(10)": ref.Text(0, 10),
    "varchar(3..3)": ref.Text(3, 3),
    "char(5)": ref.Text(5, 5),
    "varchar(max, 0..20)": ref.Text(0, 20),
    "VARCHAR(0..1)": ref.Text(0, 1),
    "nvarchar(10)": ref.Text(0, 10, wide=True),
    "nchar(1)": ref.Text(1, 1, wide=True),
    "nvarchar(1..40)": ref.Text(1, 40, wide=True),
    # categories
    "category('R','A','N')": ref.Category(["R", "A", "N"]),
    "category(5)": ref.Category([f"x_{k}" for k in range(5)]),
    "category('a', 'b', zipf=1.5)": ref.Category(["a", "b"], zipf=1.5),
    "category(3, dictionary=true)": ref.Category(["x_0", "x_1", "x_2"]),
    "category(40, zipf=0.8, dictionary=TRUE)": ref.Category(
        [f"x_{k}" for k in range(40)], zipf=0.8
    ),
    "category('it''s', 'a, b', '')": ref.Category(["it's", "a, b", ""]),
    # a column's own null fraction, in place of the call's
    "int32(1..7, null_fraction=0.5)": ref.IntegerRange(1, 7, null_fraction=0.5),
    "uuid(null_fraction=1)": ref.OwnNulls("uuid", 1.0),
    "binary(null_fraction=0.5)": ref.OwnNulls("binary", 0.5),
    "varchar(2..4, null_fraction=0)": ref.Text(2, 4, null_fraction=0.0),
}


@pytest.mark.parametrize(("seed", "null_fraction"), [(42, 0.0), (7, 0.3), (2**64 - 1, 0.9)])
@pytest.mark.parametrize("type_string", SHAPED_CASES)
def test_shaped_values_match_the_model(type_string, seed, null_fraction):
    schema = {"before": "int16", "x": type_string, "after": "uint64"}
    model = [("before", "int16"), ("x", SHAPED_CASES[type_string]), ("after", "uint64")]
    assert_matches_model(schema, model, 200, seed, null_fraction)


def test_long_text_of_varchar_max():
    assert_matches_model(
        {"t": "varchar(max)", "n": "int8"}, [("t", ref.Text(0, 32768)), ("n", "int8")], 6, 3, 0.2
    )
    assert_matches_model(
        {"t": "nvarchar(max)", "n": "int8"},
        [("t", ref.Text(0, 16384, wide=True)), ("n", "int8")],
        6,
        3,
        0.2,
    )


def test_long_columns_match_the_model_in_two_lanes():
    """Past 2^18 rows one-draw columns are filled in two lanes; the values stay the same."""
    rows = (1 << 18) + 3
    schema = {
        "z": "int32(1..50, zipf=1.2)",
        "f": "float64(0..1)",
        "c": "category(4, dictionary=true)",
    }
    batch = read_batch(generate(schema, rows, 5))
    rng = ref.Xorshift64(5)
    zipf = ref.IntegerRange(1, 50, zipf=1.2)
    expected_z = [zipf.value(rng) for _ in range(rows)]
    assert batch.column("z").to_pylist() == expected_z
    floats = ref.FloatRange(0.0, 1.0)
    expected_f = [floats.value(rng) for _ in range(rows)]
    assert batch.column("f").to_pylist() == expected_f
    assert batch.column("c").indices.to_pylist() == [rng.next_u64() % 4 for _ in range(rows)]


# ---------------------------------------------------------------------------------------------
# What the values look like: properties a reader of the rules expects, beyond the model


def test_zipf_rank_one_is_the_most_frequent_and_counts_fall():
    values = read_batch(generate({"z": "int32(1..20, zipf=1.2)"}, 50_000, 1)).column(0)
    counts = pc.value_counts(values).to_pylist()
    by_value = {c["values"]: c["counts"] for c in counts}
    assert min(by_value) >= 1 and max(by_value) <= 20
    assert by_value[1] > by_value[2] > by_value[5] > by_value[20]


def test_nvarchar_text_has_exactly_its_utf16_units_and_is_valid_utf8():
    batch = read_batch(generate({"n": "nvarchar(1..30)"}, 3_000, 9))
    lengths = ref.Text(1, 30, wide=True)
    rng = ref.Xorshift64(9)
    for value in batch.column(0).to_pylist():
        x1 = rng.next_u64()
        rng.next_u64()
        units = len(value.encode("utf-16-le")) // 2
        assert units == lengths.min_length + x1 % 30
    seen = set("".join(batch.column(0).to_pylist()))
    assert "\U0001f600" in seen and "\u65e5" in seen  # emoji and CJK both occur


def test_decimal_values_fit_their_precision_and_scale():
    batch = read_batch(generate({"d": "decimal(7,3)", "w": "decimal(38,10)"}, 2_000, 4))
    assert batch.schema.types == [pa.decimal128(7, 3), pa.decimal128(38, 10)]
    for column, precision in ((batch.column(0), 7), (batch.column(1), 38)):
        for value in column.to_pylist():
            assert len(value.as_tuple().digits) <= precision


def test_bare_new_names_take_sql_defaults():
    batch = read_batch(generate({"d": "decimal", "n": "NUMERIC", "c": "char"}, 50, 2))
    assert batch.schema.types == [pa.decimal128(18, 0), pa.decimal128(18, 0), pa.utf8()]
    assert all(len(value) == 1 for value in batch.column("c").to_pylist())


@pytest.mark.parametrize(
    "type_string, arrow_type",
    [
        ("int8(1..2)", pa.int8()),
        ("smallint(1..2)", pa.int16()),
        ("uint32(1..2)", pa.uint32()),
        ("float(0..1)", pa.float64()),
        ("real(0..1)", pa.float32()),
        ("date32(2000-01-01..2000-01-02)", pa.date32()),
        ("datetime(2000-01-01..2000-01-02)", pa.timestamp("us")),
        ("numeric(12,3)", pa.decimal128(12, 3)),
        ("varchar(max)", pa.utf8()),
        ("nchar(4)", pa.utf8()),
        ("category(2)", pa.utf8()),
        ("category(2, dictionary=false)", pa.utf8()),
        ("category(2, dictionary=true)", pa.dictionary(pa.int32(), pa.utf8())),
        ("bool(null_fraction=0.5)", pa.bool_()),
        ("string(null_fraction=0.5)", pa.utf8()),
        ("varchar(null_fraction=0.5)", pa.utf8()),
    ],
)
def test_shaped_arrow_types(type_string, arrow_type):
    assert read_batch(generate({"c": type_string}, 3)).schema.types == [arrow_type]


def test_column_null_fraction_replaces_the_calls():
    schema = {"none": "int32(1..5, null_fraction=0)", "all": "string(null_fraction=1)", "x": "int8"}
    batch = read_batch(generate(schema, 1_000, 3, null_fraction=0.5))
    assert batch.column("none").null_count == 0
    assert batch.column("all").null_count == 1_000
    assert 400 < batch.column("x").null_count < 600
    model = [
        ("none", ref.IntegerRange(1, 5, null_fraction=0.0)),
        ("all", ref.OwnNulls("string", 1.0)),
        ("x", "int8"),
    ]
    assert_matches_model(schema, model, 1_000, 3, 0.5)


# ---------------------------------------------------------------------------------------------
# Dictionary output


def test_dictionary_holds_all_values_in_order_in_every_batch():
    schema = {"c": "category(5, dictionary=true)", "v": "category('b','a','c', dictionary=true)"}
    stream = generate_batches(schema, 10_000, 3, 0.1, batch_rows=3_000)
    batches = list(pa.RecordBatchReader.from_stream(stream))
    assert len(batches) == 4
    for batch in batches:
        assert batch.column("c").dictionary.to_pylist() == [f"c_{k}" for k in range(5)]
        assert batch.column("v").dictionary.to_pylist() == ["b", "a", "c"]
    plain = read_batch(generate({"c": "category(5)", "v": "category('b','a','c')"}, 10_000, 3, 0.1))
    whole = pa.Table.from_batches(batches)
    assert whole.column("c").to_pylist() == plain.column("c").to_pylist()
    assert whole.column("v").to_pylist() == plain.column("v").to_pylist()


def test_category_names_carry_the_whole_column_name():
    batch = read_batch(generate({"l_ship mode\u00e9": "category(3)"}, 30, 1))
    assert set(batch.column(0).to_pylist()) <= {f"l_ship mode\u00e9_{k}" for k in range(3)}


# ---------------------------------------------------------------------------------------------
# The dict form gives exactly what the string form gives

DICT_FORMS = [
    (
        "decimal(15,2,0.01..99.99)",
        {"type": "decimal", "precision": 15, "scale": 2, "min": "0.01", "max": "99.99"},
    ),
    ("numeric(9)", {"type": "Numeric", "precision": 9}),
    ("decimal(12,0,-5..5)", {"type": "decimal", "precision": 12, "min": -5, "max": 5}),
    ("int32(1..7, zipf=1.1)", {"type": "int32", "min": 1, "max": 7, "zipf": 1.1}),
    ("uint64(0..18446744073709551615)", {"type": "uint64", "min": 0, "max": 2**64 - 1}),
    ("bigint(-3..3)", {"type": "bigint", "min": "-3", "max": "3"}),
    ("float64(0.1..0.2)", {"type": "float64", "min": 0.1, "max": 0.2}),
    ("float32(-1..1)", {"type": "real", "min": -1, "max": 1.0}),
    ("date(1992-01-02..1998-12-01)", {"type": "date", "min": "1992-01-02", "max": "1998-12-01"}),
    (
        "timestamp(2020-01-01..2020-01-01 12:00:00.5)",
        {"type": "datetime2", "min": "2020-01-01T00:00:00", "max": "2020-01-01T12:00:00.500000"},
    ),
    ("varchar(10..43)", {"type": "varchar", "min_length": 10, "max_length": 43}),
    ("varchar(25)", {"type": "varchar", "length": 25}),
    ("nvarchar(max)", {"type": "nvarchar", "length": "max"}),
    ("varchar(max, 5..9)", {"type": "varchar", "length": "max", "min_length": 5, "max_length": 9}),
    ("char(4)", {"type": "char", "length": 4}),
    ("nchar(2)", {"type": "nchar", "length": 2}),
    ("category('R','A','N')", {"type": "category", "values": ["R", "A", "N"]}),
    (
        "category(7, zipf=2, dictionary=true)",
        {"type": "category", "count": 7, "zipf": 2, "dictionary": True},
    ),
    ("int8(null_fraction=0.25)", {"type": "int8", "null_fraction": 0.25}),
    ("int8", {"type": "int8"}),
    ("varchar", {"type": "varchar"}),
    ("uuid", {"type": "UNIQUEIDENTIFIER"}),
]


@pytest.mark.parametrize("null_fraction", [0.0, 0.2])
@pytest.mark.parametrize(("type_string", "fields"), DICT_FORMS)
def test_dict_form_equals_string_form(type_string, fields, null_fraction):
    by_string = read_batch(generate({"c": type_string, "n": "int64"}, 300, 11, null_fraction))
    by_dict = read_batch(generate({"c": fields, "n": "int64"}, 300, 11, null_fraction))
    assert by_dict.equals(by_string)


def test_dict_and_string_forms_mix_in_one_schema():
    schema = {
        "id": "serial",
        "qty": {"type": "decimal", "precision": 15, "scale": 2, "min": 1, "max": 50},
        "s": "varchar(3)",
    }
    batch = read_batch(generate(schema, 10))
    assert batch.schema.types == [pa.int32(), pa.decimal128(15, 2), pa.utf8()]


# ---------------------------------------------------------------------------------------------
# Parameter errors: ValueError naming the column, before anything is generated

BAD_TYPE_STRINGS = [
    ("decimal(40,2)", "decimal precision must be 1 to 38, got 40"),
    ("decimal(0)", "decimal precision must be 1 to 38, got 0"),
    ("numeric(5,6)", "numeric scale must be 0 to the precision 5, got 6"),
    ("decimal(5,2,0..1000)", "decimal bound '1000' has more than 5 digits"),
    ("decimal(5,2,0.001..1)", "decimal bound '0.001' has more than 2 digits after the point"),
    ("decimal(5,2,3..1)", r"decimal range must have lo <= hi"),
    ("decimal(5,2,abc..1)", "decimal bounds must be decimal numbers, got 'abc'"),
    ("decimal(5.5)", "precision must be a whole number"),
    ("decimal(5,2,1..2,3)", r"decimal takes \(p\), \(p, s\) or \(p, s, lo..hi\)"),
    ("int8(0..200)", r"int8 bound '200' is outside -128..127"),
    ("uint64(-1..5)", r"uint64 bound '-1' is outside 0..18446744073709551615"),
    ("int8(1.5..3)", "int8 bounds must be whole numbers, got '1.5'"),
    ("int8(3..1)", "int8 range must have lo <= hi"),
    ("int8(5)", r"int8 takes a range lo..hi"),
    ("int8(1..2, 3..4)", "int8 takes one range lo..hi"),
    ("int8(1..3, zipf=0)", "zipf must be a finite number above 0, got 0"),
    ("int8(1..3, zipf=inf)", "zipf must be a finite number above 0, got inf"),
    ("int8(zipf=1.1)", r"zipf needs a range lo..hi"),
    ("float64(1..1)", "float64 range must have lo < hi"),
    ("float64(-1e308..1e308)", "float64 range is too wide"),
    ("float64(0..inf)", "float64 bounds must be finite"),
    ("float32(0..1e39)", "float32 bounds must lie within float32's range"),
    ("float64(0..x)", "float64 bounds must be numbers, got 'x'"),
    ("date(1992-02-30..1993-01-01)", "date bounds must be dates YYYY-MM-DD, got '1992-02-30'"),
    ("date(1992-01-01..1993-01-01T00:00:00)", "date bounds must be dates"),
    ("timestamp(2020-01-01T25:00:00..2021-01-01)", "timestamp bounds must be timestamps"),
    ("timestamp(2020-01-01T00:00:00.1234567..2021-01-01)", "timestamp bounds must be timestamps"),
    ("date(1993-01-01..1992-01-01)", "date range must have lo <= hi"),
    ("varchar(0)", r"varchar length must be 1 to 8000 \(longer needs varchar\(max\)\), got 0"),
    ("varchar(8001)", "varchar length must be 1 to 8000"),
    ("nvarchar(4001)", r"nvarchar length must be 1 to 4000 \(longer needs nvarchar\(max\)\)"),
    ("varchar(5..3)", r"varchar lengths must satisfy 0 <= lo <= hi <= 8000 characters, got 5..3"),
    ("varchar(0..9000)", "varchar length must be 1 to 8000"),
    ("varchar(max, 0..2000000000)", "varchar lengths must satisfy 0 <= lo <= hi <= 1073741824 "),
    ("varchar(10, 1..5)", r"varchar takes \(n\), \(lo..hi\), \(max\) or \(max, lo..hi\)"),
    ("varchar('a')", r"varchar takes \(n\), \(lo..hi\), \(max\) or \(max, lo..hi\)"),
    ("char(3..5)", "the length must be a whole number"),
    ("nchar(max)", "nchar takes a length n, not max"),
    ("category()", "category needs either a count K or a list of values"),
    ("category", "category needs either a count K or a list of values"),
    ("category('a','a')", "category values must be distinct; 'a' repeats"),
    ("category(0)", "category count must be 1 to 1000000, got 0"),
    ("category(1000001)", "category count must be 1 to 1000000"),
    ("category('a', 3)", "category takes a count K or quoted values"),
    ("category('abc)", "a quoted value is not closed"),
    ("category('a' 'b')", "a quote inside a quoted value must be doubled"),
    ("category(3, dictionary=maybe)", "dictionary must be true or false, got 'maybe'"),
    ("serial(null_fraction=0.1)", "serial columns are never null"),
    ("int32(null_fraction=1.5)", r"null_fraction must be in \[0.0, 1.0\], got 1.5"),
    ("int32(null_fraction=nan)", r"null_fraction must be in \[0.0, 1.0\], got nan"),
    ("int32(null_fraction=lots)", "null_fraction must be a number, got 'lots'"),
    ("int32(1..5, colour=red)", "unknown parameter 'colour'"),
    ("int32(1..5, zipf=1, ZIPF=2)", "zipf is given twice"),
    ("int32(1..5", "the type must end with '\\)'"),
    ("int32(1..5,)", "an argument is empty"),
    ("int32(..5)", r"a range needs both bounds, lo..hi"),
    ("uuid(5)", "uuid takes no arguments but null_fraction="),
    ("string(10)", "string takes no arguments but null_fraction="),
    ("bool(1..2)", "bool takes no arguments but null_fraction="),
]


@pytest.mark.parametrize(("type_string", "problem"), BAD_TYPE_STRINGS)
def test_bad_type_string_names_the_column(type_string, problem):
    with pytest.raises(ValueError, match="^column 'price': " + problem) as info:
        generate({"id": "int8", "price": type_string}, rows=3)
    assert type(info.value) is ValueError


BAD_DICTS = [
    ({"type": "decimal", "precision": 40}, "decimal precision must be 1 to 38, got 40"),
    ({"type": "decimal", "precision": "15"}, "precision must be an int"),
    ({"type": "decimal", "precision": True}, "precision must be an int"),
    ({"type": "decimal", "precision": 2**70}, "precision is out of range"),
    (
        {"type": "decimal", "precision": 10, "min": 0.5, "max": 1},
        "decimal bounds must be decimal texts, got the number 0.5",
    ),
    ({"type": "int32", "min": 1}, "int32 needs both bounds, min and max"),
    (
        {"type": "int32", "min": 1.5, "max": 3},
        "int32 bounds must be whole numbers, got the number 1.5",
    ),
    ({"type": "int32", "min": None, "max": 3}, "min must be an int, a float or a str"),
    ({"type": "int32", "colour": 1}, "unknown key 'colour'"),
    ({"type": "int32", 5: 1}, "dict keys must be str"),
    ({"precision": 15}, 'a column given as a dict needs its "type"'),
    (
        {"type": "varchar(10)"},
        "the type of a dict is a name without parameters, got 'varchar\\(10\\)'",
    ),
    ({"type": 5}, "type must be a str"),
    ({"type": "category", "values": ["a", 1]}, "values must be a list of str"),
    ({"type": "category", "values": "ab"}, "values must be a list of str"),
    ({"type": "category", "values": []}, "category takes 1 to 1000000 values"),
    (
        {"type": "category", "values": ["a"], "count": 1},
        "category needs either a count K or a list of values",
    ),
    ({"type": "category", "count": 3, "dictionary": 1}, "dictionary must be a bool"),
    ({"type": "bool", "length": 3}, "bool takes no length"),
    ({"type": "int32", "precision": 3}, "int32 takes no precision"),
    ({"type": "decimal", "zipf": 1.5}, "decimal takes no zipf"),
    ({"type": "varchar", "length": "MAXIMUM"}, 'length must be an int or "max"'),
    ({"type": "varchar", "min_length": 3}, r"varchar needs a length: \(n\), \(lo..hi\) or \(max\)"),
    ({"type": "char", "min_length": 3, "length": 5}, "char takes only a length n"),
    ({"type": "int32", "zipf": "1.1", "min": 1, "max": 2}, "zipf must be a number"),
    ({"type": "serial", "null_fraction": 0.0}, "serial columns are never null"),
]


@pytest.mark.parametrize(("fields", "problem"), BAD_DICTS)
def test_bad_dict_names_the_column(fields, problem):
    with pytest.raises(ValueError, match="^column 'price': " + problem):
        generate({"id": "int8", "price": fields}, rows=3)


@pytest.mark.parametrize(
    "schema_value, quoted",
    [
        ("int128(1..2)", "int128(1..2)"),
        ("varchar (50)", "varchar (50)"),
        ("foo()", "foo()"),
        ({"type": "bogus"}, "bogus"),
    ],
)
def test_unknown_names_keep_the_unknown_type_message(schema_value, quoted):
    with pytest.raises(
        ValueError, match=r"^Unknown column type: '" + re.escape(quoted) + r"'\.  Supported"
    ):
        generate({"c": schema_value}, rows=1)


def test_parameter_error_comes_before_any_column_is_built():
    # A binary column this long fails with a capacity error when it is built.
    with pytest.raises(ValueError, match="^column 'x': "):
        generate({"big": "binary", "x": "decimal(99)"}, rows=214748365)


def test_column_name_in_the_message_is_quoted_printably():
    with pytest.raises(ValueError, match=r"^column 'a\\x00b': decimal precision"):
        generate({"a\0b": "decimal(50)"}, rows=1)


# ---------------------------------------------------------------------------------------------
# Windows and streams of shaped tables: the same rows as one generate call, bit for bit

SHAPED_SCHEMA = {
    "id": "serial",
    "qty": "int32(1..7)",
    "key": "int64(1..200000, zipf=1.1)",
    "price": "decimal(15,2,900.00..104950.00)",
    "wide": "decimal(30,5)",
    "ship": "date(1992-01-02..1998-12-01)",
    "seen": "timestamp(2020-01-01..2020-12-31)",
    "ratio": "float32(0..1)",
    "mode": "category('REG AIR','AIR','RAIL','SHIP','TRUCK','MAIL','FOB')",
    "flag": "category(2, zipf=2, dictionary=true)",
    "comment": "varchar(10..43)",
    "note": "nvarchar(0..12)",
    "sparse": "int8(null_fraction=0.7)",
    "dense": "uint16(0..9, null_fraction=0)",
    "bin": "binary",
}
SHAPED_ROWS = 40_000


@pytest.mark.parametrize("null_fraction", [0.0, 0.25])
@pytest.mark.parametrize(
    "first_row, row_count, batch_rows",
    [
        (0, 5_000, 1_024),
        (13, 29, 7),
        (17_777, 20_000, 4_096),
        (1_000, 30_000, 30_000),  # batches long enough for a stream's two lanes
        (SHAPED_ROWS - 2_500, None, 1_000),
    ],
)
def test_shaped_window_equals_the_same_rows_of_generate(
    null_fraction, first_row, row_count, batch_rows
):
    whole = read_batch(generate(SHAPED_SCHEMA, SHAPED_ROWS, 77, null_fraction))
    stream = generate_batches(
        SHAPED_SCHEMA,
        SHAPED_ROWS,
        77,
        null_fraction,
        batch_rows=batch_rows,
        first_row=first_row,
        row_count=row_count,
    )
    batches = list(pa.RecordBatchReader.from_stream(stream))
    rows = SHAPED_ROWS - first_row if row_count is None else row_count
    assert sum(batch.num_rows for batch in batches) == rows
    expected = whole.slice(first_row, rows)
    for name in SHAPED_SCHEMA:
        got = concatenated_layout([batch.column(name) for batch in batches])
        assert got == slot_layout(expected.column(name)), name


# ---------------------------------------------------------------------------------------------
# The listings


def test_supported_shapes_describes_every_new_form():
    shapes = supported_shapes()
    assert type(shapes) is list and all(type(text) is str for text in shapes)
    text = "\n".join(shapes)
    for form in (
        "decimal(p",
        "numeric(p",
        "varchar(n",
        "nvarchar(n",
        "char(n)",
        "nchar(n)",
        "category(K",
        "zipf=s",
        "dictionary=true|false",
        "null_fraction=f",
        "lo..hi",
    ):
        assert form in text, form


def test_supported_types_is_unchanged():
    assert len(supported_types()) == 19
    assert "decimal" not in supported_types()


def test_decimal_values_are_exact_decimals():
    value = read_batch(generate({"p": "decimal(4,2,-0.05..-0.05)"}, 2)).column(0).to_pylist()
    assert value == [decimal.Decimal("-0.05")] * 2


@pytest.mark.parametrize(
    ("column_type", "described"),
    [
        ("bigint", {"kind": "int64"}),
        ("nvarchar", {"kind": "string"}),
        ("numeric(15,2)", {"kind": "decimal"}),
        ("int32(1..7, zipf=1.1)", {"kind": "int32"}),
        (
            "varchar(10..43)",
            {"kind": "varchar", "min_length": 10, "max_length": 43, "declared_length": 43},
        ),
        (
            "varchar(max, 5..20)",
            {"kind": "varchar", "min_length": 5, "max_length": 20, "declared_length": None},
        ),
        (
            "char",
            {"kind": "varchar", "min_length": 1, "max_length": 1, "declared_length": 1},
        ),
        (
            {"type": "nchar", "length": 3},
            {"kind": "nvarchar", "min_length": 3, "max_length": 3, "declared_length": 3},
        ),
        (
            {"type": "nvarchar", "length": 40, "max_length": 12},
            {"kind": "nvarchar", "min_length": 0, "max_length": 12, "declared_length": 40},
        ),
        (
            "category(3, dictionary=true)",
            {"kind": "category", "values": ["c_0", "c_1", "c_2"], "dictionary": True},
        ),
        (
            "category('it''s','é')",
            {"kind": "category", "values": ["it's", "é"], "dictionary": False},
        ),
    ],
)
def test_describe_columns_says_how_each_column_is_made(column_type, described):
    if described["kind"] in ("varchar", "nvarchar"):
        type_name = column_type["type"] if isinstance(column_type, dict) else column_type
        described = {**described, "fixed": type_name.startswith(("char", "nchar"))}
    assert describe_columns({"c": column_type}) == [{"name": "c", **described}]


@pytest.mark.parametrize("column_type", ["decimal(40)", "no_such_type", {"type": "char", "n": 1}])
def test_describe_columns_refuses_what_generate_refuses(column_type):
    with pytest.raises(ValueError) as generating:
        generate({"c": column_type}, 1)
    with pytest.raises(ValueError) as describing:
        describe_columns({"c": column_type})
    assert str(describing.value) == str(generating.value)
