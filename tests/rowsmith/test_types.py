"""Type names accepted in a schema, the Arrow types they give, and supported_types()."""

import pyarrow as pa
import pytest
from support.rowsmith_helpers import ACCEPTED_TYPE_STRINGS, ARROW_TYPES, CANONICAL_KINDS, read_batch

from vexal.rowsmith import generate, supported_types

SUPPORTED_SUFFIX = (
    "'.  Supported: int8, int16, int32, int64, uint8\u2013uint64, bool, float32, float64, "
    "string, date, time, timestamp, duration, binary, uuid, serial"
)


def unknown_type_message(type_string: str) -> str:
    return "Unknown column type: '" + type_string + SUPPORTED_SUFFIX


def generated_type(type_string: str) -> pa.DataType:
    batch = read_batch(generate({"c": type_string}, rows=3))
    assert batch.column(0).type == batch.schema.field(0).type
    return batch.schema.field(0).type


@pytest.mark.parametrize(("type_string", "kind"), ACCEPTED_TYPE_STRINGS.items())
def test_accepted_type_string_gives_its_arrow_type(type_string, kind):
    assert generated_type(type_string) == ARROW_TYPES[kind]


@pytest.mark.parametrize(
    ("type_string", "kind"),
    [
        ("INT8", "int8"),
        ("Int8", "int8"),
        ("DATETIME2", "timestamp"),
        ("DateTime2", "timestamp"),
        ("dAtEtImE2", "timestamp"),
        ("UniqueIdentifier", "uuid"),
        ("NVarChar", "string"),
        ("FLOAT", "float64"),
        ("Real", "float32"),
        ("BIT", "bool"),
        ("Serial", "serial"),
    ],
)
def test_type_strings_are_case_insensitive(type_string, kind):
    assert generated_type(type_string) == ARROW_TYPES[kind]


def test_time_units_and_timezone():
    batch = read_batch(generate({"t": "time", "ts": "timestamp", "d": "duration"}, rows=1))
    assert batch.schema.field("t").type.unit == "ns"
    assert batch.schema.field("ts").type.unit == "us"
    assert batch.schema.field("ts").type.tz is None
    assert batch.schema.field("d").type.unit == "us"


@pytest.mark.parametrize(
    "type_string",
    [
        "",
        " int8",
        "int8 ",
        "\tint8",
        "int8\n",
        "int 8",
        "int128",
        "int128(1..2)",
        "varchar (50)",
        "uint",
        "float16",
        "chars",
        "int8,",
        "'int8'",
        "\u0131nt8",  # dotless i: not ASCII, never matches whatever tolower makes of it
        "\uff49\uff4e\uff54\uff18",  # full-width "int8"
    ],
)
def test_unrecognised_type_string_is_quoted_exactly(type_string):
    with pytest.raises(ValueError) as info:
        generate({"c": type_string}, rows=3)
    assert str(info.value) == unknown_type_message(type_string)


@pytest.mark.parametrize(
    ("type_string", "quoted"),
    [
        # NUL would end the message early and bytes that are not UTF-8 would turn it into a
        # decoding error, so both are quoted as \xNN; valid UTF-8 stays as it is.
        ("int8\x00", "int8\\x00"),
        (b"\xffint8", "\\xffint8"),
        (b"caf\xc3\xa9\xe2\x82", "café\\xe2\\x82"),
    ],
)
def test_unquotable_bytes_in_a_type_string_are_escaped(type_string, quoted):
    with pytest.raises(ValueError) as info:
        generate({"c": type_string}, rows=3)
    assert type(info.value) is ValueError
    assert str(info.value) == unknown_type_message(quoted)


def test_first_unrecognised_item_is_reported():
    schema = {"a": "int8", "b": "string", "c": "Bogus", "d": "worse", "e": "int8 "}
    with pytest.raises(ValueError) as info:
        generate(schema, rows=3)
    assert str(info.value) == unknown_type_message("Bogus")


def test_unrecognised_type_stops_before_any_column_is_built():
    # A binary column this long fails with a capacity error when it is built; the bad type
    # after it must be reported instead.
    with pytest.raises(ValueError, match="^Unknown column type: 'nope'"):
        generate({"big": "binary", "x": "nope"}, rows=214748365)


def test_column_names_keep_their_case_and_order():
    schema = {"Zeta": "INT8", "alpha": "String", "MiXeD": "uuid"}
    batch = read_batch(generate(schema, rows=2))
    assert batch.schema.names == ["Zeta", "alpha", "MiXeD"]


def test_str_and_bytes_key_of_same_text_give_two_columns():
    batch = read_batch(generate({"x": "int8", b"x": "int16"}, rows=2))
    assert batch.schema.names == ["x", "x"]
    assert batch.schema.types == [pa.int8(), pa.int16()]


def test_supported_types_lists_canonical_names_in_order():
    assert supported_types() == list(CANONICAL_KINDS)


def test_supported_types_each_name_resolves_to_its_own_kind():
    schema = {f"c{i}": name for i, name in enumerate(supported_types())}
    batch = read_batch(generate(schema, rows=2))
    assert batch.schema.types == [ARROW_TYPES[kind] for kind in CANONICAL_KINDS]


def test_supported_types_returns_a_new_list_each_call():
    first = supported_types()
    assert type(first) is list
    assert all(type(name) is str for name in first)
    first.clear()
    first.append("bogus")
    second = supported_types()
    assert second is not first
    assert second == list(CANONICAL_KINDS)
    assert read_batch(generate({"c": "int8"}, rows=1)).schema.types == [pa.int8()]


@pytest.mark.parametrize("args", [(None,), ("int8",), (1, 2)])
def test_supported_types_takes_no_arguments(args):
    with pytest.raises(TypeError):
        supported_types(*args)
