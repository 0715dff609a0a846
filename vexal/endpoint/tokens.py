"""The tokens of the server's responses that are not rows: DONE and its kin, ERROR and INFO,
ENVCHANGE, LOGINACK, RETURNSTATUS and RETURNVALUE. Result rows come from ``vexal._tds``; the
protocol's numbers from ``protocol``.

Every integer in a token stream is little-endian; text is UTF-16LE, counted in code units.
"""

from __future__ import annotations

import struct

from vexal.endpoint.errors import SqlError
from vexal.endpoint.protocol import (
    COLUMN_NULLABLE,
    DONE_FINAL,
    INTERFACE_SQL,
    RETURN_VALUE_OUTPUT,
    TDS_VERSION_7_4,
    DataType,
    TokenType,
)

# The name and version SQL_DBMS_NAME and SQL_DBMS_VER report: SQL Server 2022.
PROGRAM_NAME = "Microsoft SQL Server"
PROGRAM_VERSION = (16, 0, 1000)

# Whom ERROR and INFO tokens name as the sender.
SERVER_NAME = "vexal"

_INT4_NULLABLE = bytes([DataType.INTN, 4])  # TYPE_INFO of int: INTN of 4 bytes


def b_varchar(text: str) -> bytes:
    """Text with a one-byte count of UTF-16 code units."""
    encoded = text.encode("utf-16-le")
    return bytes([len(encoded) // 2]) + encoded


def us_varchar(text: str) -> bytes:
    """Text with a two-byte count of UTF-16 code units."""
    encoded = text.encode("utf-16-le")
    return struct.pack("<H", len(encoded) // 2) + encoded


def b_varbyte(data: bytes) -> bytes:
    return bytes([len(data)]) + data


def done(
    status: int = DONE_FINAL, command: int = 0, rows: int = 0, token: int = TokenType.DONE
) -> bytes:
    """DONE (a statement of a batch), DONEPROC (a procedure call) or DONEINPROC (a statement
    inside one). ``rows`` counts only with DONE_COUNT in ``status``. The endpoint writes them
    through ``Channel.write_done``, which adds DONE_MORE to all but a message's last."""
    return struct.pack("<BHHQ", token, status, command, rows)


def _message(token: int, number: int, state: int, severity: int, text: str) -> bytes:
    body = (
        struct.pack("<iBB", number, state, severity)
        + us_varchar(text)
        + b_varchar(SERVER_NAME)
        + b_varchar("")  # procedure name
        + struct.pack("<i", 1)  # line number
    )
    return struct.pack("<BH", token, len(body)) + body


def error(failure: SqlError) -> bytes:
    return _message(
        TokenType.ERROR, failure.number, failure.state, failure.severity, failure.message
    )


def info(number: int, text: str) -> bytes:
    return _message(TokenType.INFO, number, 1, 0, text)


def env_change(kind: int, new: bytes, old: bytes) -> bytes:
    body = bytes([kind]) + new + old
    return struct.pack("<BH", TokenType.ENVCHANGE, len(body)) + body


def env_change_text(kind: int, new: str, old: str) -> bytes:
    return env_change(kind, b_varchar(new), b_varchar(old))


def login_ack() -> bytes:
    major, minor, build = PROGRAM_VERSION
    body = (
        bytes([INTERFACE_SQL])
        + struct.pack(">I", TDS_VERSION_7_4)
        + b_varchar(PROGRAM_NAME)
        + bytes([major, minor])
        + struct.pack(">H", build)
    )
    return struct.pack("<BH", TokenType.LOGINACK, len(body)) + body


def return_status(value: int = 0) -> bytes:
    return struct.pack("<Bi", TokenType.RETURNSTATUS, value)


def return_int(ordinal: int, name: str, value: int | None) -> bytes:
    """RETURNVALUE of an int output parameter, such as a prepared statement's handle."""
    head = struct.pack("<BH", TokenType.RETURNVALUE, ordinal) + b_varchar(name)
    # Its status, no user type, and its flags.
    status_and_meta = struct.pack("<BIH", RETURN_VALUE_OUTPUT, 0, COLUMN_NULLABLE)
    value_bytes = b"\x00" if value is None else b"\x04" + struct.pack("<i", value)
    return head + status_and_meta + _INT4_NULLABLE + value_bytes
