"""What an INSERT does to a value on its way into a column: SQL Server's implicit conversion
from the type it arrives as (a parameter's, or a source table column's) to the column's,
with SQL Server's error where the value does not fit or cannot be read.

Whole Arrow arrays are converted at once, by pyarrow compute and numpy; the result is the
column's storage type (``loaded_tables.storage_type``). Among the conversions are the ones
``vexal load`` relies on: a time sent as text ``HH:MM:SS.fffffff`` into time(7), a uuid sent
as GUID text into uniqueidentifier, and integers into wider or decimal columns. Only where a
value fails is it looked at by itself, to name it in the error.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from vexal.endpoint.errors import SqlError
from vexal.endpoint.loaded_tables import declared_length, storage_type
from vexal.endpoint.tables import Column

_GUID_TEXT = r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"
# SQL Server stores a GUID's first three fields little-endian: the bytes of the usual text
# form, in this order.
_GUID_BYTE_ORDER = [3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15]


def _hex_digit_values() -> np.ndarray:
    """The value of each hexadecimal digit, by its character's code."""
    values = np.zeros(256, np.uint8)
    for value, character in enumerate("0123456789abcdef"):
        values[ord(character)] = values[ord(character.upper())] = value
    return values


_HEX_DIGITS = _hex_digit_values()
_TIME_TEXT = r"^(?P<h>\d{1,2}):(?P<m>\d{2})(?::(?P<s>\d{2})(?:\.(?P<f>\d{1,7}))?)?$"
_NANOSECONDS_PER_SECOND = 1_000_000_000

_INTEGER_BASES = ("tinyint", "smallint", "int", "bigint")
_TIMESTAMP_BASES = ("datetime2", "datetimeoffset", "datetime")


def to_column(array: pa.Array, column: Column, table: str) -> pa.Array:
    """``array`` as the values of ``column`` of ``table`` (its three-part name, for errors),
    in the column's storage type; SqlError where SQL Server would refuse a value."""
    if array.null_count and not column.nullable:
        raise SqlError(
            515,
            f"Cannot insert the value NULL into column '{column.name}', table '{table}'; "
            "column does not allow nulls. INSERT fails.",
            state=2,
        )
    target = storage_type(column.sql_type)
    source = array.type
    if pa.types.is_null(source):
        return pa.nulls(len(array), target)
    if pa.types.is_dictionary(source):
        return to_column(array.dictionary_decode(), column, table)
    if source == target and not declared_length(column.sql_type):
        return array
    base = column.sql_type.split("(")[0]
    if base in _INTEGER_BASES or base in ("real", "float", "decimal"):
        return _number(array, column.sql_type, target)
    if base == "bit":
        return _bit(array, column.sql_type)
    if base in ("nvarchar", "varchar", "nchar", "char"):
        return _checked_length(_text(array, column.sql_type), column, table)
    if base == "varbinary":
        return _checked_length(_binary(array, column.sql_type), column, table)
    if base == "uniqueidentifier":
        return _guid(array, column.sql_type)
    if base == "date":
        return _date(array, column.sql_type)
    if base == "time":
        return _time(array, column.sql_type)
    if base in _TIMESTAMP_BASES:
        return _timestamp(array, column.sql_type)
    raise type_clash(source, column.sql_type)


def type_clash(source: pa.DataType, sql_type: str) -> SqlError:
    return SqlError(206, f"Operand type clash: {sql_name(source)} is incompatible with {sql_type}")


def sql_name(kind: pa.DataType) -> str:
    """The SQL Server type that an Arrow type comes from, for messages."""
    names = {
        pa.uint8(): "tinyint",
        pa.int8(): "smallint",
        pa.int16(): "smallint",
        pa.int32(): "int",
        pa.int64(): "bigint",
        pa.bool_(): "bit",
        pa.float32(): "real",
        pa.float64(): "float",
        pa.string(): "nvarchar",
        pa.binary(): "varbinary",
        pa.binary(16): "uniqueidentifier",
        pa.date32(): "date",
    }
    if kind in names:
        return names[kind]
    if pa.types.is_decimal(kind):
        return "numeric"
    if pa.types.is_time(kind):
        return "time"
    if pa.types.is_timestamp(kind):
        return "datetime2"
    return str(kind)


def _number(array: pa.Array, sql_type: str, target: pa.DataType) -> pa.Array:
    source = array.type
    if pa.types.is_string(source):
        return _from_text(array, sql_type, target)
    if not (
        pa.types.is_integer(source)
        or pa.types.is_floating(source)
        or pa.types.is_decimal(source)
        or pa.types.is_boolean(source)
    ):
        raise type_clash(source, sql_type)
    if pa.types.is_floating(source) and pa.types.is_integer(target):
        array = pc.trunc(array)  # SQL Server drops the fraction
    try:
        return array.cast(target)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        if pa.types.is_decimal(target):
            raise SqlError(
                8115, "Arithmetic overflow error converting numeric to data type numeric."
            ) from None
        raise SqlError(
            8115, f"Arithmetic overflow error converting expression to data type {sql_type}."
        ) from None


def _from_text(array: pa.Array, sql_type: str, target: pa.DataType) -> pa.Array:
    try:
        return array.cast(target)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        value = _first_failing(array, target)
        raise SqlError(
            245,
            f"Conversion failed when converting the nvarchar value '{value}' to data type "
            f"{sql_type}.",
        ) from None


def _first_failing(array: pa.Array, target: pa.DataType) -> str:
    for value in array:
        try:
            pa.array([value.as_py()], array.type).cast(target)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            return str(value.as_py())
    return ""


def _bit(array: pa.Array, sql_type: str) -> pa.Array:
    source = array.type
    if pa.types.is_boolean(source):
        return array
    if pa.types.is_integer(source) or pa.types.is_floating(source) or pa.types.is_decimal(source):
        return pc.not_equal(array.cast(pa.float64()), 0)  # any value but 0 is 1
    if pa.types.is_string(source):
        return _from_text(array, sql_type, pa.bool_())
    raise type_clash(source, sql_type)


def _text(array: pa.Array, sql_type: str) -> pa.Array:
    source = array.type
    if pa.types.is_string(source) or pa.types.is_large_string(source):
        return array.cast(pa.string())
    if source == pa.binary(16):  # uniqueidentifier: its usual text form
        return _guid_text(array)
    if pa.types.is_binary(source) or pa.types.is_fixed_size_binary(source):
        raise type_clash(source, sql_type)
    try:
        return array.cast(pa.string())
    except pa.ArrowNotImplementedError:
        raise type_clash(source, sql_type) from None


def _binary(array: pa.Array, sql_type: str) -> pa.Array:
    source = array.type
    if pa.types.is_binary(source) or pa.types.is_fixed_size_binary(source):
        return array.cast(pa.binary())
    if pa.types.is_string(source):
        raise SqlError(
            257,
            f"Implicit conversion from data type nvarchar to {sql_type} is not allowed. Use the "
            "CONVERT function to run this query.",
        )
    raise type_clash(source, sql_type)


def _checked_length(array: pa.Array, column: Column, table: str) -> pa.Array:
    """SQL Server's error 2628 for a value longer than the column's declared length:
    characters (UTF-16 code units) of nvarchar(n) and nchar(n), bytes of varchar(n), char(n)
    and varbinary(n)."""
    limit = declared_length(column.sql_type)
    if limit is None or len(array) == array.null_count:
        return array
    lengths = pc.binary_length(array)
    if pc.max(lengths).as_py() <= limit:  # UTF-8 bytes are never fewer than characters
        return array
    if pa.types.is_string(array.type):
        lengths = pc.utf8_length(array)
        if column.sql_type.startswith("n"):  # in nvarchar and nchar, beyond U+FFFF takes two
            lengths = pc.add(lengths, pc.count_substring_regex(array, r"[\x{10000}-\x{10FFFF}]"))
    too_long = pc.greater(lengths, limit)
    if not pc.any(too_long).as_py():
        return array
    value = array.filter(too_long)[0].as_py()
    shown = value[:limit] if isinstance(value, str) else "0x" + value[:limit].hex().upper()
    raise SqlError(
        2628,
        f"String or binary data would be truncated in table '{table}', column "
        f"'{column.name}'. Truncated value: '{shown}'.",
    )


def _utf8_rows(array: pa.StringArray, width: int) -> np.ndarray:
    """The bytes of text values that are all ``width`` long, one row per value."""
    offsets = np.frombuffer(array.buffers()[1], np.int32)[
        array.offset : array.offset + len(array) + 1
    ]
    data = np.frombuffer(array.buffers()[2], np.uint8)[offsets[0] : offsets[-1]]
    return data.reshape(-1, width)


def _guid(array: pa.Array, sql_type: str) -> pa.Array:
    source = array.type
    if source == pa.binary(16):
        return array
    if not pa.types.is_string(source):
        raise type_clash(source, sql_type)
    well_formed = pc.match_substring_regex(array, _GUID_TEXT)
    if not pc.all(well_formed).as_py():
        raise SqlError(
            8169, "Conversion failed when converting from a character string to uniqueidentifier."
        )
    digits = pc.fill_null(pc.replace_substring(array, "-", ""), "0" * 32)
    nibbles = _HEX_DIGITS[_utf8_rows(digits, 32)]
    usual = (nibbles[:, 0::2] << 4) | nibbles[:, 1::2]
    stored = np.ascontiguousarray(usual[:, _GUID_BYTE_ORDER])
    return pa.Array.from_buffers(
        pa.binary(16), len(array), [_validity(array), pa.py_buffer(stored.tobytes())]
    )


def _guid_text(array: pa.Array) -> pa.Array:
    """GUIDs as SQL Server stores them, as their usual text (upper case, as it shows them)."""
    present = array.fill_null(b"\0" * 16) if array.null_count else array
    stored = np.frombuffer(present.buffers()[1], np.uint8)[
        array.offset * 16 : (array.offset + len(array)) * 16
    ].reshape(-1, 16)
    usual = stored[:, _GUID_BYTE_ORDER]
    hex_digits = np.frombuffer(b"0123456789ABCDEF", np.uint8)
    text = np.empty((len(array), 36), np.uint8)
    text[:] = ord("-")
    spots = [c for c in range(36) if c not in (8, 13, 18, 23)]
    text[:, spots[0::2]] = hex_digits[usual >> 4]
    text[:, spots[1::2]] = hex_digits[usual & 0x0F]
    offsets = np.arange(0, 36 * (len(array) + 1), 36, dtype=np.int32)
    return pa.Array.from_buffers(
        pa.string(),
        len(array),
        [_validity(array), pa.py_buffer(offsets.tobytes()), pa.py_buffer(text.tobytes())],
    )


def _validity(array: pa.Array) -> pa.Buffer | None:
    if not array.null_count:
        return None
    return pc.is_valid(array).buffers()[1]


def _date_and_time_error() -> SqlError:
    return SqlError(
        241, "Conversion failed when converting date and/or time from character string."
    )


def _date(array: pa.Array, sql_type: str) -> pa.Array:
    source = array.type
    if pa.types.is_date(source):
        return array.cast(pa.date32())
    if pa.types.is_timestamp(source):
        return _naive(array).cast(pa.date32(), safe=False)
    if pa.types.is_string(source):
        try:
            return array.cast(pa.date32())
        except pa.ArrowInvalid:
            raise _date_and_time_error() from None
    raise type_clash(source, sql_type)


def _time(array: pa.Array, sql_type: str) -> pa.Array:
    source = array.type
    if pa.types.is_time(source):
        return array.cast(pa.time64("ns"))
    if not pa.types.is_string(source):
        raise type_clash(source, sql_type)
    parts = pc.extract_regex(array, _TIME_TEXT)
    if parts.null_count != array.null_count:
        raise _date_and_time_error()

    def number(text: pa.Array) -> pa.Array:
        return pc.if_else(pc.equal(text, ""), "0", text).cast(pa.int64())

    hours, minutes, seconds = (number(pc.struct_field(parts, name)) for name in "hms")
    # The fraction's digits, then zeros up to nanoseconds.
    fraction = number(pc.utf8_rpad(pc.struct_field(parts, "f"), 9, "0"))
    if (
        any((pc.max(part).as_py() or 0) > 59 for part in (minutes, seconds))
        or (pc.max(hours).as_py() or 0) > 23
    ):
        raise _date_and_time_error()
    in_seconds = pc.add(pc.multiply(pc.add(pc.multiply(hours, 60), minutes), 60), seconds)
    total = pc.add(pc.multiply(in_seconds, _NANOSECONDS_PER_SECOND), fraction)
    return pc.if_else(pc.is_valid(array), total, None).cast(pa.time64("ns"))


def _naive(array: pa.Array) -> pa.Array:
    """A timestamp with a time zone as its UTC wall time."""
    return array.cast(pa.timestamp(array.type.unit)) if array.type.tz else array


def _timestamp(array: pa.Array, sql_type: str) -> pa.Array:
    source = array.type
    if pa.types.is_timestamp(source):
        return _naive(array).cast(pa.timestamp("us"), safe=False)
    if pa.types.is_date(source):
        return array.cast(pa.timestamp("us"))
    if pa.types.is_string(source):
        try:
            return array.cast(pa.timestamp("ns")).cast(pa.timestamp("us"), safe=False)
        except pa.ArrowInvalid:
            raise _date_and_time_error() from None
    raise type_clash(source, sql_type)
