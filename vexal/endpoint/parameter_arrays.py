"""A parameter's values over many rows (the parameter array of an INSERT, which a driver sends
as one ``sp_executesql`` per row) read into one Arrow array.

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
from vexal.endpoint.rpc import ParameterType

# Days from 0001-01-01, where SQL Server counts dates from, to 1970-01-01, Arrow's day 0.
_DAYS_TO_1970 = 719_162
_MICROSECONDS_PER_DAY = 86_400_000_000

# Type bytes (see rpc): integers, floats, bits, decimals, dates and times, text and bytes.
_INTEGER_TYPES = {0x30: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x26: 0}  # INTN: its length says
_INTEGER_ARROW = {1: pa.uint8(), 2: pa.int16(), 4: pa.int32(), 8: pa.int64()}
_FLOAT_TYPES = {0x3B: 4, 0x3E: 8, 0x6D: 0}
_BIT_TYPES = {0x32, 0x68}
_DECIMAL_TYPES = {0x37, 0x3F, 0x6A, 0x6C}
_GUID = 0x24
_DATE = 0x28
_TIME = 0x29
_DATETIME2 = 0x2A
_NARROW_TEXT = {0xA7, 0xAF, 0x23}  # varchar, char, text: Windows-1252
_WIDE_TEXT = {0xE7, 0xEF, 0x63}  # nvarchar, nchar, ntext: UTF-16
_BYTES = {0xA5, 0xAD, 0x22}  # varbinary, binary, image
_NULL_TYPE = 0x1F


def parameter_array(parameter_type: ParameterType, values: Sequence[bytes | None]) -> pa.Array:
    """The values of one parameter over the rows as an Arrow array; SqlError 206 for a type
    the endpoint does not take as a value."""
    type_byte = parameter_type.type_byte
    if type_byte == _NULL_TYPE:
        return pa.nulls(len(values))
    if type_byte in _INTEGER_TYPES:
        width = _INTEGER_TYPES[type_byte] or parameter_type.length
        return _fixed(values, width, _INTEGER_ARROW[width])
    if type_byte in _FLOAT_TYPES:
        width = _FLOAT_TYPES[type_byte] or parameter_type.length
        return _fixed(values, width, pa.float32() if width == 4 else pa.float64())
    if type_byte in _BIT_TYPES:
        return _fixed(values, 1, pa.uint8()).cast(pa.bool_())
    if type_byte in _DECIMAL_TYPES:
        return _decimals(values, parameter_type.precision, parameter_type.scale)
    if type_byte == _GUID:
        return _from_rows(values, 16, pa.binary(16), lambda rows: rows)
    if type_byte == _DATE:
        return _from_rows(values, 3, pa.date32(), _days)
    if type_byte == _TIME:
        width = time_bytes(parameter_type.scale)
        factor = 10 ** (9 - parameter_type.scale)
        return _from_rows(values, width, pa.time64("ns"), lambda rows: _little(rows) * factor)
    if type_byte == _DATETIME2:
        width = time_bytes(parameter_type.scale)
        return _from_rows(
            values,
            width + 3,
            pa.timestamp("us"),
            lambda rows: (
                _day_numbers(rows[:, width:]) * _MICROSECONDS_PER_DAY
                + _microseconds(_little(rows[:, :width]), parameter_type.scale)
            ),
        )
    if type_byte in _WIDE_TEXT:
        return _text(values, wide=True)
    if type_byte in _NARROW_TEXT:
        return _text(values, wide=False)
    if type_byte in _BYTES:
        return _variable(values, pa.binary())
    raise SqlError(
        206, f"Operand type clash: a parameter of TDS type 0x{type_byte:02x} is incompatible"
    )


def time_bytes(scale: int) -> int:
    """The bytes of a time of day with this many fraction digits."""
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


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
    return _little(rows) - _DAYS_TO_1970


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
