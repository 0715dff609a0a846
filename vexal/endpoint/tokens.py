"""The tokens of the server's responses that are not rows: DONE and its kin, ERROR and INFO,
ENVCHANGE, LOGINACK, RETURNSTATUS and RETURNVALUE. Result rows come from ``vexal._tds``.

Every integer in a token stream is little-endian; text is UTF-16LE, counted in code units.
"""

from __future__ import annotations

import struct

from vexal.endpoint.errors import SqlError

# Token types.
COLMETADATA = 0x81
ERROR = 0xAA
INFO = 0xAB
RETURNVALUE = 0xAC
LOGINACK = 0xAD
RETURNSTATUS = 0x79
ENVCHANGE = 0xE3
DONE = 0xFD
DONEPROC = 0xFE
DONEINPROC = 0xFF

# DONE status bits.
DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTENTION = 0x20

# The command a DONE token reports, as SQL Server fills it in.
COMMAND_SELECT = 0xC1
COMMAND_EXECUTE = 0xE0

# ENVCHANGE types.
ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_PACKET_SIZE = 4
ENV_COLLATION = 7
ENV_BEGIN_TRANSACTION = 8
ENV_COMMIT_TRANSACTION = 9
ENV_ROLLBACK_TRANSACTION = 10

# SQL_Latin1_General_CP1_CI_AS, as the encoder declares text columns with.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])

# The name and version SQL_DBMS_NAME and SQL_DBMS_VER report: SQL Server 2022.
PROGRAM_NAME = "Microsoft SQL Server"
PROGRAM_VERSION = (16, 0, 1000)
TDS_VERSION_7_4 = 0x74000004

# Whom ERROR and INFO tokens name as the sender.
SERVER_NAME = "vexal"

_INT4_NULLABLE = bytes([0x26, 4])  # TYPE_INFO of int: INTN of 4 bytes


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


def done(status: int = DONE_FINAL, command: int = 0, rows: int = 0, token: int = DONE) -> bytes:
    """DONE (a statement of a batch), DONEPROC (a procedure call) or DONEINPROC (a statement
    inside one). ``rows`` counts only with DONE_COUNT in ``status``."""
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
    return _message(ERROR, failure.number, failure.state, failure.severity, failure.message)


def info(number: int, text: str) -> bytes:
    return _message(INFO, number, 1, 0, text)


def env_change(kind: int, new: bytes, old: bytes) -> bytes:
    body = bytes([kind]) + new + old
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def env_change_text(kind: int, new: str, old: str) -> bytes:
    return env_change(kind, b_varchar(new), b_varchar(old))


def login_ack() -> bytes:
    major, minor, build = PROGRAM_VERSION
    body = (
        bytes([1])  # interface: SQL Server's T-SQL
        + struct.pack(">I", TDS_VERSION_7_4)
        + b_varchar(PROGRAM_NAME)
        + bytes([major, minor])
        + struct.pack(">H", build)
    )
    return struct.pack("<BH", LOGINACK, len(body)) + body


def return_status(value: int = 0) -> bytes:
    return struct.pack("<Bi", RETURNSTATUS, value)


def return_int(ordinal: int, name: str, value: int | None) -> bytes:
    """RETURNVALUE of an int output parameter, such as a prepared statement's handle."""
    head = struct.pack("<BH", RETURNVALUE, ordinal) + b_varchar(name)
    status_and_meta = struct.pack("<BIH", 0x01, 0, 0x0001)  # output parameter; nullable
    value_bytes = b"\x00" if value is None else b"\x04" + struct.pack("<i", value)
    return head + status_and_meta + _INT4_NULLABLE + value_bytes
