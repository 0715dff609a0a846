"""Reading RPC requests: the procedure (by name, or by the number of one of the system
procedures a driver calls), its option flags and its parameters with their values.

Drivers call statements through the system procedures: ``sp_executesql`` for a statement
with parameters, ``sp_prepexec``/``sp_execute``/``sp_unprepare`` for a prepared one. Their
text arrives as nvarchar, nvarchar(max) in chunks (PLP) or ntext; numbers as INTN. Each
parameter keeps its TYPE_INFO and its value's bytes as sent: the few a procedure needs one by
one are decoded by ``Parameter.value``, while the values of a parameter array (one
``sp_executesql`` per row of an INSERT) are read a whole column at a time by
``parameter_arrays``. A parameter array of the shape drivers send is read whole by
``vexal._tds.read_parameter_array`` instead (see ``procedures``); this reader takes the rest.
"""

from __future__ import annotations

import functools
import struct
from dataclasses import dataclass
from decimal import Decimal
from typing import NamedTuple

from vexal.endpoint.packets import ProtocolError
from vexal.endpoint.protocol import (
    BIT_TYPES,
    BYTE_LENGTH_TYPES,
    DECIMAL_TYPES,
    FIXED_SIZES,
    FLOAT_TYPES,
    INTEGER_TYPES,
    LONG_LENGTH_NULL,
    LONG_LENGTH_TYPES,
    NARROW_TEXT_TYPES,
    PARAMETER_BY_REFERENCE,
    PLP_LENGTH,
    PLP_NULL,
    PROCEDURE_BY_NUMBER,
    PROCEDURE_NAMES,
    RPC_NO_METADATA,
    RPC_SEPARATORS,
    SCALED_TIME_TYPES,
    SHORT_LENGTH_BYTE_TYPES,
    SHORT_LENGTH_NULL,
    SHORT_LENGTH_TEXT_TYPES,
    WIDE_TEXT_TYPES,
    DataType,
)

_USHORT = struct.Struct("<H")
_UINT = struct.Struct("<I")
_ULONGLONG = struct.Struct("<Q")


@dataclass(frozen=True)
class ParameterType:
    """A parameter's TYPE_INFO: its type byte and what follows it (the collation aside)."""

    type_byte: int
    length: int = 0  # the largest length in bytes; PLP_LENGTH for (max); 0 where none
    precision: int = 0
    scale: int = 0  # decimal, and fraction digits of times


class Parameter(NamedTuple):
    """One parameter of a call. A tuple, as a parameter array brings many thousands."""

    name: str  # "" for an unnamed one
    output: bool
    type: ParameterType
    data: bytes | None  # the value's bytes as sent, without their length; None for NULL

    @property
    def value(self) -> object:
        """The value as Python sees it: int, float, bool, str, bytes, Decimal or None. Dates
        and times stay bytes; ``parameter_arrays`` reads whole columns of them."""
        return decode_value(self.type, self.data)


@dataclass(frozen=True)
class ProcedureCall:
    name: str  # lower-case for the system procedures called by number
    options: int
    parameters: tuple[Parameter, ...]

    @property
    def no_metadata(self) -> bool:
        return bool(self.options & RPC_NO_METADATA)


def skip_all_headers(payload: bytes) -> int:
    """Where the request starts after ALL_HEADERS (its total length comes first)."""
    if len(payload) < 4:
        raise ProtocolError("a request is too short for its headers")
    (length,) = struct.unpack_from("<I", payload)
    if length < 4 or length > len(payload):
        raise ProtocolError("a request's headers run past the message")
    return length


def parse_rpc(payload: bytes) -> list[ProcedureCall]:
    """The calls of an RPC message, in order. The reading goes by positions in the payload
    rather than through a reader object: a parameter array has a value per row and column,
    and each is read by a few lines here."""
    position = skip_all_headers(payload)
    calls = []
    try:
        while position < len(payload):
            call, position = _procedure_call(payload, position)
            calls.append(call)
            if position < len(payload) and payload[position] in RPC_SEPARATORS:
                position += 1
    except (IndexError, struct.error):
        raise ProtocolError("an RPC request ends in the middle of a value") from None
    return calls


def _procedure_call(data: bytes, position: int) -> tuple[ProcedureCall, int]:
    (name_length,) = _USHORT.unpack_from(data, position)
    position += 2
    if name_length == PROCEDURE_BY_NUMBER:
        (number,) = _USHORT.unpack_from(data, position)
        position += 2
        name = PROCEDURE_NAMES.get(number, f"procedure #{number}")
    else:
        name = _text(data, position, 2 * name_length)
        position += 2 * name_length
    (options,) = _USHORT.unpack_from(data, position)
    position += 2
    parameters = []
    while position < len(data) and data[position] not in RPC_SEPARATORS:
        parameter, position = _parameter(data, position)
        parameters.append(parameter)
    return ProcedureCall(name, options, tuple(parameters)), position


def _parameter(data: bytes, position: int) -> tuple[Parameter, int]:
    """The parameter at ``position``: its name, status, TYPE_INFO and value; and where the
    next begins. IndexError or struct.error where the data ends too soon."""
    name_bytes = 2 * data[position]
    name = _text(data, position + 1, name_bytes) if name_bytes else ""
    position += 1 + name_bytes
    output = bool(data[position] & PARAMETER_BY_REFERENCE)
    type_byte = data[position + 1]
    position += 2
    if type_byte in BYTE_LENGTH_TYPES:  # INTN, BITN, FLTN, GUID: the commonest first
        kind = _parameter_type(type_byte, data[position])
        length = data[position + 1]
        position += 2
    elif type_byte in FIXED_SIZES:
        length = FIXED_SIZES[type_byte]
        kind = _parameter_type(type_byte, length)
    elif type_byte in SHORT_LENGTH_TEXT_TYPES or type_byte in SHORT_LENGTH_BYTE_TYPES:
        (largest,) = _USHORT.unpack_from(data, position)
        position += 2
        if type_byte in SHORT_LENGTH_TEXT_TYPES:
            position += 5  # collation: text arrives in the server's, Windows-1252
        kind = _parameter_type(type_byte, largest)
        if largest == PLP_LENGTH:
            value, position = _plp(data, position)
            return Parameter(name, output, kind, value), position
        (length,) = _USHORT.unpack_from(data, position)
        position += 2
        if length == SHORT_LENGTH_NULL:
            return Parameter(name, output, kind, None), position
        return _with_value(name, output, kind, data, position, length, empty_is_null=False)
    elif type_byte in DECIMAL_TYPES:
        kind = _parameter_type(type_byte, data[position], data[position + 1], data[position + 2])
        length = data[position + 3]
        position += 4
    elif type_byte in SCALED_TIME_TYPES:
        kind = _parameter_type(type_byte, scale=data[position])
        length = data[position + 1]
        position += 2
    elif type_byte == DataType.DATEN:
        kind = _parameter_type(type_byte)
        length = data[position]
        position += 1
    elif type_byte in LONG_LENGTH_TYPES:
        (largest,) = _UINT.unpack_from(data, position)
        position += 4 if type_byte == DataType.IMAGE else 9  # text and ntext: a collation
        kind = _parameter_type(type_byte, largest)
        (length,) = _UINT.unpack_from(data, position)
        position += 4
        if length == LONG_LENGTH_NULL:
            return Parameter(name, output, kind, None), position
        return _with_value(name, output, kind, data, position, length, empty_is_null=False)
    else:
        raise ProtocolError(
            f"a parameter of type 0x{type_byte:02x}, which the endpoint does not read"
        )
    return _with_value(name, output, kind, data, position, length, empty_is_null=True)


def _with_value(
    name: str,
    output: bool,
    kind: ParameterType,
    data: bytes,
    position: int,
    length: int,
    empty_is_null: bool,
) -> tuple[Parameter, int]:
    """The parameter with the ``length`` bytes at ``position`` as its value. A value of
    length 0 is NULL where the length is a byte (INTN and its kin); text may be empty."""
    end = position + length
    if end > len(data):
        raise IndexError("the value runs past the message")
    value = None if empty_is_null and not length else data[position:end]
    return Parameter(name, output, kind, value), end


def _text(data: bytes, position: int, size: int) -> str:
    if position + size > len(data):
        raise IndexError("the text runs past the message")
    return data[position : position + size].decode("utf-16-le", errors="replace")


@functools.cache
def _parameter_type(type_byte: int, length: int = 0, precision: int = 0, scale: int = 0):
    """One object per distinct TYPE_INFO: a parameter array repeats the same few."""
    return ParameterType(type_byte, length, precision, scale)


def _plp(data: bytes, position: int) -> tuple[bytes | None, int]:
    """A value sent in chunks: its total length (or that it is unknown, or null), then
    chunks of a 4-byte length each, up to one of length 0."""
    (total,) = _ULONGLONG.unpack_from(data, position)
    position += 8
    if total == PLP_NULL:
        return None, position
    chunks = []
    while True:
        (length,) = _UINT.unpack_from(data, position)
        position += 4
        if length == 0:
            return b"".join(chunks), position
        if position + length > len(data):
            raise IndexError("a chunk runs past the message")
        chunks.append(data[position : position + length])
        position += length


def decode_value(parameter_type: ParameterType, data: bytes | None) -> object:
    """One parameter's value; see ``Parameter.value``."""
    if data is None:
        return None
    type_byte = parameter_type.type_byte
    if type_byte in INTEGER_TYPES:
        return int.from_bytes(data, "little", signed=len(data) > 1)
    if type_byte in FLOAT_TYPES:
        return struct.unpack("<f" if len(data) == 4 else "<d", data)[0]
    if type_byte in BIT_TYPES:
        return data != b"\x00"
    if type_byte in DECIMAL_TYPES:
        magnitude = int.from_bytes(data[1:], "little")
        return Decimal(magnitude if data[0] == 1 else -magnitude).scaleb(-parameter_type.scale)
    if type_byte in WIDE_TEXT_TYPES:
        return data.decode("utf-16-le", errors="replace")
    if type_byte in NARROW_TEXT_TYPES:
        return data.decode("cp1252", errors="replace")
    return data
