"""Reading RPC requests: the procedure (by name, or by the number of one of the system
procedures a driver calls), its option flags and its parameters with their values.

Drivers call statements through the system procedures: ``sp_executesql`` for a statement
with parameters, ``sp_prepexec``/``sp_execute``/``sp_unprepare`` for a prepared one. Their
text arrives as nvarchar, nvarchar(max) in chunks (PLP) or ntext; numbers as INTN. Parameter
values of the other types the drivers send are read far enough to be skipped or kept as
bytes.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from decimal import Decimal

from vexal.endpoint.packets import ProtocolError

# The system procedures a driver may call by number instead of by name.
PROCEDURE_NAMES = {
    1: "sp_cursor",
    2: "sp_cursoropen",
    3: "sp_cursorprepare",
    4: "sp_cursorexecute",
    5: "sp_cursorprepexec",
    6: "sp_cursorunprepare",
    7: "sp_cursorfetch",
    8: "sp_cursoroption",
    9: "sp_cursorclose",
    10: "sp_executesql",
    11: "sp_prepare",
    12: "sp_execute",
    13: "sp_prepexec",
    14: "sp_prepexecrpc",
    15: "sp_unprepare",
}

OPTION_NO_METADATA = 0x02
_BY_NUMBER = 0xFFFF
# What may stand between two requests of one RPC message.
_SEPARATORS = (0x80, 0xFE, 0xFF)

# Type bytes, grouped by how their TYPE_INFO and value are laid out.
_FIXED_SIZES = {
    0x1F: 0,
    0x30: 1,
    0x32: 1,
    0x34: 2,
    0x38: 4,
    0x3A: 4,
    0x3B: 4,
    0x3C: 8,
    0x3D: 8,
    0x3E: 8,
    0x7A: 4,
    0x7F: 8,
}
_BYTE_LENGTH = {0x24, 0x26, 0x68, 0x6D, 0x6E, 0x6F}  # GUID, INTN, BITN, FLTN, MONEYN, DATETIMN
_DECIMALS = {0x37, 0x3F, 0x6A, 0x6C}
_SCALED_TIMES = {0x29, 0x2A, 0x2B}  # TIMEN, DATETIME2N, DATETIMEOFFSETN: a scale byte
_DATE = 0x28
_SHORT_LENGTH_TEXT = {0xA7, 0xAF, 0xE7, 0xEF}  # varchar, char, nvarchar, nchar: + collation
_SHORT_LENGTH_BYTES = {0xA5, 0xAD}  # varbinary, binary
_LONG_LENGTH = {0x22, 0x23, 0x63}  # image, text, ntext
_UNICODE = {0xE7, 0xEF, 0x63}
_INTEGERS = {0x26, 0x30, 0x34, 0x38, 0x7F}
_FLOATS = {0x3B, 0x3E, 0x6D}
_PLP = 0xFFFF
_PLP_NULL = 0xFFFFFFFFFFFFFFFF


@dataclass(frozen=True)
class Parameter:
    name: str  # "" for an unnamed one
    output: bool
    value: object  # int, float, bool, str, bytes, Decimal or None


@dataclass(frozen=True)
class ProcedureCall:
    name: str  # lower-case for the system procedures called by number
    options: int
    parameters: tuple[Parameter, ...]

    @property
    def no_metadata(self) -> bool:
        return bool(self.options & OPTION_NO_METADATA)


class _Reader:
    def __init__(self, data: bytes, position: int = 0) -> None:
        self.data = data
        self.position = position

    def at_end(self) -> bool:
        return self.position >= len(self.data)

    def take(self, count: int) -> bytes:
        end = self.position + count
        if end > len(self.data):
            raise ProtocolError("an RPC request ends in the middle of a value")
        chunk = self.data[self.position : end]
        self.position = end
        return chunk

    def unpack(self, fmt: str) -> int:
        return struct.unpack_from(fmt, self.take(struct.calcsize(fmt)))[0]

    def peek(self) -> int:
        return self.data[self.position]


def skip_all_headers(payload: bytes) -> int:
    """Where the request starts after ALL_HEADERS (its total length comes first)."""
    if len(payload) < 4:
        raise ProtocolError("a request is too short for its headers")
    (length,) = struct.unpack_from("<I", payload)
    if length < 4 or length > len(payload):
        raise ProtocolError("a request's headers run past the message")
    return length


def parse_rpc(payload: bytes) -> list[ProcedureCall]:
    reader = _Reader(payload, skip_all_headers(payload))
    calls = []
    while not reader.at_end():
        calls.append(_procedure_call(reader))
        if not reader.at_end() and reader.peek() in _SEPARATORS:
            reader.take(1)
    return calls


def _procedure_call(reader: _Reader) -> ProcedureCall:
    name_length = reader.unpack("<H")
    if name_length == _BY_NUMBER:
        number = reader.unpack("<H")
        name = PROCEDURE_NAMES.get(number, f"procedure #{number}")
    else:
        name = reader.take(2 * name_length).decode("utf-16-le", errors="replace")
    options = reader.unpack("<H")
    parameters = []
    while not reader.at_end() and reader.peek() not in _SEPARATORS:
        parameters.append(_parameter(reader))
    return ProcedureCall(name, options, tuple(parameters))


def _parameter(reader: _Reader) -> Parameter:
    name = reader.take(2 * reader.unpack("<B")).decode("utf-16-le", errors="replace")
    status = reader.unpack("<B")
    type_byte = reader.unpack("<B")
    return Parameter(name, bool(status & 0x01), _value(reader, type_byte))


def _value(reader: _Reader, type_byte: int) -> object:
    if type_byte in _FIXED_SIZES:
        return _decode(type_byte, reader.take(_FIXED_SIZES[type_byte]))
    if type_byte in _BYTE_LENGTH:
        reader.take(1)  # the largest length
        return _decode(type_byte, reader.take(reader.unpack("<B")), nullable=True)
    if type_byte in _DECIMALS:
        reader.take(2)  # the largest length and the precision
        scale = reader.unpack("<B")
        data = reader.take(reader.unpack("<B"))
        if not data:
            return None
        magnitude = int.from_bytes(data[1:], "little")
        return Decimal(magnitude if data[0] == 1 else -magnitude).scaleb(-scale)
    if type_byte in _SCALED_TIMES:
        reader.take(1)
        return reader.take(reader.unpack("<B")) or None
    if type_byte == _DATE:
        return reader.take(reader.unpack("<B")) or None
    if type_byte in _SHORT_LENGTH_TEXT or type_byte in _SHORT_LENGTH_BYTES:
        largest = reader.unpack("<H")
        if type_byte in _SHORT_LENGTH_TEXT:
            reader.take(5)  # collation
        if largest == _PLP:
            data = _plp(reader)
        else:
            length = reader.unpack("<H")
            data = None if length == 0xFFFF else reader.take(length)
        return _text_or_bytes(type_byte, data)
    if type_byte in _LONG_LENGTH:
        reader.take(4)  # the largest length
        if type_byte != 0x22:
            reader.take(5)  # collation
        length = reader.unpack("<I")
        return _text_or_bytes(type_byte, None if length == 0xFFFFFFFF else reader.take(length))
    raise ProtocolError(f"a parameter of type 0x{type_byte:02x}, which the endpoint does not read")


def _plp(reader: _Reader) -> bytes | None:
    """A value sent in chunks: its total length (or that it is unknown, or null), then
    chunks of a 4-byte length each, up to one of length 0."""
    if reader.unpack("<Q") == _PLP_NULL:
        return None
    chunks = []
    while True:
        length = reader.unpack("<I")
        if length == 0:
            return b"".join(chunks)
        chunks.append(reader.take(length))


def _text_or_bytes(type_byte: int, data: bytes | None) -> object:
    if data is None:
        return None
    if type_byte in _UNICODE:
        return data.decode("utf-16-le", errors="replace")
    if type_byte in _SHORT_LENGTH_TEXT or type_byte == 0x23:
        return data.decode("cp1252", errors="replace")
    return data


def _decode(type_byte: int, data: bytes, nullable: bool = False) -> object:
    if nullable and not data:
        return None
    if type_byte in _INTEGERS:
        return int.from_bytes(data, "little", signed=len(data) > 1)
    if type_byte in _FLOATS:
        return struct.unpack("<f" if len(data) == 4 else "<d", data)[0]
    if type_byte in (0x32, 0x68):
        return data != b"\x00"
    return data
