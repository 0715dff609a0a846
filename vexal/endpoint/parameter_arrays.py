"""A parameter's values over many rows (the parameter array of an INSERT, which a driver sends
as one ``sp_executesql`` per row) read into one Arrow array, for the messages that
``vexal._tds.read_parameter_array`` leaves to ``rpc.parse_rpc`` (see ``procedures``).

The values arrive as bytes, one ``bytes`` (or None for NULL) per row. Python only gathers
them: the bytes of every row are joined and read at once by numpy, and Arrow arrays are
built on the joined buffers. Text takes that path too when it is ASCII (nearly always:
generated text is); other text is decoded value by value.

The Arrow types are those of the SQL Server types the parameters are declared as:

    tinyint uint8, smallint int16, int int32, bigint int64, bit bool, real float32,
    float float64, decimal(p,s) decimal128(p,s), date date32, time time64[ns],
    datetime2 timestamp[us] (a seventh fraction digit is dropped), uniqueidentifier
    fixed_size_binary(16) (the bytes as SQL Server stores them), text string, bytes binary
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np
import pyarrow as pa

from vexal.endpoint.errors import SqlError
from vexal.endpoint.protocol import (
    BIT_TYPES,
    BYTE_TYPES,
    DAYS_FROM_YEAR_ONE_TO_1970,
    DECIMAL_TYPES,
    FIXED_SIZES,
    FLOAT_TYPES,
    INTEGER_TYPES,
    NARROW_TEXT_TYPES,
    WIDE_TEXT_TYPES,
    DataType,
    time_value_bytes,
)
from vexal.endpoint.rpc import ParameterType

_MICROSECONDS_PER_DAY = 86_400_000_000

# The width of an integer or float type's values: fixed by the type, or (INTN, FLTN) given by
# its TYPE_INFO's length, 0 here.
_INTEGER_WIDTHS = {type_byte: FIXED_SIZES.get(type_byte, 0) for type_byte in INTEGER_TYPES}
_FLOAT_WIDTHS = {type_byte: FIXED_SIZES.get(type_byte, 0) for type_byte in FLOAT_TYPES}
_INTEGER_ARROW = {1: pa.uint8(), 2: pa.int16(), 4: pa.int32(), 8: pa.int64()}


def parameter_array(parameter_type: ParameterType, values: Sequence[bytes | None]) -> pa.Array:
    """The values of one parameter over the rows as an Arrow array; SqlError 206 for a type
    the endpoint does not take as a value."""
    type_byte = parameter_type.type_byte
    if type_byte == DataType.NULL:
        return pa.nulls(len(values))
    if type_byte in _INTEGER_WIDTHS:
        width = _INTEGER_WIDTHS[type_byte] or parameter_type.length
        return _fixed(values, width, _INTEGER_ARROW[width])
    if type_byte in _FLOAT_WIDTHS:
        width = _FLOAT_WIDTHS[type_byte] or parameter_type.length
        return _fixed(values, width, pa.float32() if width == 4 else pa.float64())
    if type_byte in BIT_TYPES:
        return _fixed(values, 1, pa.uint8()).cast(pa.bool_())
    if type_byte in DECIMAL_TYPES:
        return _decimals(values, parameter_type.precision, parameter_type.scale)
    if type_byte == DataType.GUID:
        return _from_rows(values, 16, pa.binary(16), lambda rows: rows)
    if type_byte == DataType.DATEN:
        return _from_rows(values, 3, pa.date32(), _days)
    if type_byte == DataType.TIMEN:
        width = time_value_bytes(parameter_type.scale)
        factor = 10 ** (9 - parameter_type.scale)
        return _from_rows(values, width, pa.time64("ns"), lambda rows: _little(rows) * factor)
    if type_byte == DataType.DATETIME2N:
        width = time_value_bytes(parameter_type.scale)
        return _from_rows(
            values,
            width + 3,
            pa.timestamp("us"),
            lambda rows: (
                _day_numbers(rows[:, width:]) * _MICROSECONDS_PER_DAY
                + _microseconds(_little(rows[:, :width]), parameter_type.scale)
            ),
        )
    if type_byte in WIDE_TEXT_TYPES:
        return _text(values, wide=True)
    if type_byte in NARROW_TEXT_TYPES:
        return _text(values, wide=False)
    if type_byte in BYTE_TYPES:
        return _variable(values, pa.binary())
    raise SqlError(
        206, f"Operand type clash: a parameter of TDS type 0x{type_byte:02x} is incompatible"
    )


def _present(values: Sequence[bytes | None]) -> np.ndarray:
    return np.not_equal(np.array(values, dtype=object), None)


def _validity(present: np.ndarray) -> pa.Buffer | None:
    """An Arrow validity bitmap: a boolean array's values are one."""
    return None if present.all() else pa.array(present).buffers()[1]


def _rows(values: Sequence[bytes | None], width: int, present: np.ndarray) -> np.ndarray:
    """The present values' bytes as a matrix of one row per value, each ``width`` long."""
    joined = b"".join(filter(None, values))
    if len(joined) != width * int(present.sum()):
        raise SqlError(8016, "The incoming tabular data stream (TDS) protocol stream is incorrect.")
    return np.frombuffer(joined, np.uint8).reshape(-1, width)


def _fixed(values: Sequence[bytes | None], width: int, kind: pa.DataType) -> pa.Array:
    """Little-endian numbers of ``width`` bytes, as Arrow's ``kind`` stores them."""
    dtype = np.dtype(kind.to_pandas_dtype()).newbyteorder("<")
    return _from_rows(values, width, kind, lambda rows: rows.view(dtype).ravel())


def _from_rows(
    values: Sequence[bytes | None],
    width: int,
    kind: pa.DataType,
    read: Callable[[np.ndarray], np.ndarray],
) -> pa.Array:
    """``read`` turns the matrix of the present values' bytes into the values as Arrow's
    ``kind`` stores them (a number, or a row of bytes, per value); the absent ones are
    zeros under a null."""
    present = _present(values)
    stored = read(_rows(values, width, present))
    if not present.all():
        full = np.zeros((len(values), *stored.shape[1:]), stored.dtype)
        full[present] = stored
        stored = full
    data = pa.py_buffer(np.ascontiguousarray(stored).tobytes())
    return pa.Array.from_buffers(kind, len(values), [_validity(present), data])


def _little(rows: np.ndarray) -> np.ndarray:
    """Unsigned little-endian integers of up to 8 bytes, one per row."""
    padded = np.zeros((rows.shape[0], 8), np.uint8)
    padded[:, : rows.shape[1]] = rows
    return padded.view("<u8").ravel().astype(np.int64)


def _day_numbers(rows: np.ndarray) -> np.ndarray:
    """Days since 1970-01-01 of dates sent as 3-byte days since 0001-01-01."""
    return _little(rows) - DAYS_FROM_YEAR_ONE_TO_1970


def _days(rows: np.ndarray) -> np.ndarray:
    return _day_numbers(rows).astype("<i4")


def _microseconds(units: np.ndarray, scale: int) -> np.ndarray:
    """Microseconds of a time of day counted in units of 10**-scale seconds."""
    if scale >= 6:
        return units // 10 ** (scale - 6)
    return units * 10 ** (6 - scale)


def _decimals(values: Sequence[bytes | None], precision: int, scale: int) -> pa.Array:
    """A sign byte (1 for positive) and a little-endian magnitude of 4, 8, 12 or 16 bytes, as
    Arrow's decimal128: two's complement in 16 bytes."""
    kind = pa.decimal128(precision, scale)
    width = next((len(value) for value in values if value is not None), None)
    if width is None:
        return pa.nulls(len(values), kind)

    def read(rows: np.ndarray) -> np.ndarray:
        magnitude = np.zeros((rows.shape[0], 16), np.uint8)
        magnitude[:, : width - 1] = rows[:, 1:]
        halves = magnitude.view("<u8").copy()  # (low, high) per row
        negative = rows[:, 0] == 0
        low, high = halves[negative, 0], halves[negative, 1]
        halves[negative, 0] = ~low + np.uint64(1)
        halves[negative, 1] = ~high + (low == 0).astype(np.uint64)
        return halves.view(np.uint8)

    return _from_rows(values, width, kind, read)


def _lengths(values: Sequence[bytes | None]) -> np.ndarray:
    return np.fromiter((len(value) if value else 0 for value in values), np.int64, len(values))


def _on_buffers(
    kind: pa.DataType, values: Sequence[bytes | None], lengths: np.ndarray, data: bytes
) -> pa.Array:
    """A string or binary array of ``data``, cut by ``lengths``, null where ``values`` are."""
    offsets = np.zeros(len(values) + 1, np.int32)
    np.cumsum(lengths, out=offsets[1:])
    buffers = [_validity(_present(values)), pa.py_buffer(offsets.tobytes()), pa.py_buffer(data)]
    return pa.Array.from_buffers(kind, len(values), buffers)


def _variable(values: Sequence[bytes | None], kind: pa.DataType) -> pa.Array:
    return _on_buffers(kind, values, _lengths(values), b"".join(filter(None, values)))


def _text(values: Sequence[bytes | None], wide: bool) -> pa.Array:
    """Text as UTF-8. ASCII, the common case, keeps its bytes (of UTF-16, the low ones);
    any other text is decoded value by value."""
    joined = b"".join(filter(None, values))
    if wide:
        units = np.frombuffer(joined, "<u2")
        if (units < 0x80).all():
            narrow = units.astype(np.uint8).tobytes()
            return _on_buffers(pa.string(), values, _lengths(values) // 2, narrow)
    elif joined.isascii():
        return _on_buffers(pa.string(), values, _lengths(values), joined)
    encoding = "utf-16-le" if wide else "cp1252"
    return pa.array(
        [None if value is None else value.decode(encoding, errors="replace") for value in values],
        pa.string(),
    )
