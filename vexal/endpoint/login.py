"""The start of a connection: PRELOGIN, where client and server agree on encryption, and
LOGIN7, which carries the credentials, the database and the packet size.

What PRELOGIN answers a client's ENCRYPTION with is ``vexal.endpoint.tls``'s to say; unless
the endpoint is told never to encrypt, LOGIN7 arrives inside TLS, since the password in it is
only lightly scrambled by the protocol. The password is compared and never kept or logged.
"""

from __future__ import annotations

import hmac
import struct
from dataclasses import dataclass, field

from vexal.endpoint import protocol, tokens
from vexal.endpoint.errors import cannot_open_database, login_failed
from vexal.endpoint.packets import ProtocolError
from vexal.endpoint.protocol import (
    ENCRYPT_NOT_SUPPORTED,
    LARGEST_PACKET_SIZE,
    PASSWORD_MASK,
    PRELOGIN_ENCRYPTION,
    PRELOGIN_INSTANCE,
    PRELOGIN_MARS,
    PRELOGIN_TERMINATOR,
    PRELOGIN_THREAD_ID,
    PRELOGIN_VERSION,
    SMALLEST_PACKET_SIZE,
)

# The packet size of a client that leaves it to the server, as SQL Server's default.
DEFAULT_PACKET_SIZE = 4096

_LOGIN_FIXED = struct.Struct("<IIIIIIBBBBiI")
# Offset and length (in characters) of each text field of LOGIN7, in their order after the
# fixed part.
_LOGIN_FIELDS = (
    "host",
    "user",
    "password",
    "application",
    "server",
    "extension",
    "library",
    "language",
    "database",
)
_OFFSET_LENGTH = struct.Struct("<HH")


_PRELOGIN_OPTION = struct.Struct(">BHH")  # token, offset of its data, length of its data


def prelogin_encryption(payload: bytes) -> int:
    """The ENCRYPTION value of a client's PRELOGIN; a client that sends none cannot encrypt
    (ENCRYPT_NOT_SUPPORTED). The option table ends at its terminator or at the message's
    end; ``ProtocolError`` when ENCRYPTION's value lies outside the message."""
    position = 0
    while position + _PRELOGIN_OPTION.size <= len(payload):
        token, offset, length = _PRELOGIN_OPTION.unpack_from(payload, position)
        if token == PRELOGIN_TERMINATOR:
            break
        if token == PRELOGIN_ENCRYPTION:
            if length < 1 or offset >= len(payload):
                raise ProtocolError("PRELOGIN's ENCRYPTION option lies outside the message")
            return payload[offset]
        position += _PRELOGIN_OPTION.size
    return ENCRYPT_NOT_SUPPORTED


def prelogin_response(encryption: int) -> bytes:
    """The server's PRELOGIN: its version, its answer to the client's ENCRYPTION, the default
    instance, no MARS."""
    major, minor, build = tokens.PROGRAM_VERSION
    options = [
        (PRELOGIN_VERSION, bytes([major, minor]) + struct.pack(">HH", build, 0)),
        (PRELOGIN_ENCRYPTION, bytes([encryption])),
        (PRELOGIN_INSTANCE, b"\x00"),
        (PRELOGIN_THREAD_ID, b""),
        (PRELOGIN_MARS, b"\x00"),
    ]
    # Each option is its token, the offset of its data from the start and the data's length.
    offset = len(options) * 5 + 1
    table, data = b"", b""
    for token, value in options:
        table += struct.pack(">BHH", token, offset + len(data), len(value))
        data += value
    return table + bytes([PRELOGIN_TERMINATOR]) + data


@dataclass(frozen=True)
class Login:
    tds_version: int
    packet_size: int  # asked for; 0 leaves it to the server
    user: str
    application: str
    database: str
    password: str = field(repr=False)  # compared with the endpoint's, never logged


def _unscramble(data: bytes) -> bytes:
    # The client swaps each byte's halves and XORs it with the mask.
    return bytes((((b ^ PASSWORD_MASK) << 4) | ((b ^ PASSWORD_MASK) >> 4)) & 0xFF for b in data)


def parse_login(payload: bytes) -> Login:
    fields_end = _LOGIN_FIXED.size + len(_LOGIN_FIELDS) * _OFFSET_LENGTH.size
    if len(payload) < fields_end:
        raise ProtocolError("the LOGIN7 message is too short")
    fixed = _LOGIN_FIXED.unpack_from(payload)
    tds_version, packet_size = fixed[1], fixed[2]
    texts = {}
    for index, name in enumerate(_LOGIN_FIELDS):
        offset, length = _OFFSET_LENGTH.unpack_from(
            payload, _LOGIN_FIXED.size + index * _OFFSET_LENGTH.size
        )
        if name == "extension":
            continue  # features the endpoint does not take up: no acknowledgement needed
        raw = payload[offset : offset + 2 * length]
        if len(raw) != 2 * length:
            raise ProtocolError(f"the LOGIN7 field {name} runs past the message")
        if name == "password":
            raw = _unscramble(raw)
        texts[name] = raw.decode("utf-16-le", errors="replace")
    return Login(
        tds_version=tds_version,
        packet_size=packet_size,
        user=texts["user"],
        application=texts["application"],
        database=texts["database"],
        password=texts["password"],
    )


def check_login(login: Login, user: str, password: str, database: str) -> None:
    """Raises the SqlError SQL Server answers a refused login with."""
    same_user = hmac.compare_digest(login.user.encode(), user.encode())
    same_password = hmac.compare_digest(login.password.encode(), password.encode())
    if not (same_user and same_password):
        raise login_failed(login.user)
    if login.database and login.database.lower() != database.lower():
        raise cannot_open_database(login.database)


def agreed_packet_size(asked: int) -> int:
    if asked == 0:
        return DEFAULT_PACKET_SIZE
    return max(SMALLEST_PACKET_SIZE, min(LARGEST_PACKET_SIZE, asked))


def login_reply(database: str, packet_size: int) -> bytes:
    """What SQL Server answers an accepted login with, before the DONE that ends it: the
    database, collation and language it set, its LOGINACK, and the packet size."""
    size = str(packet_size)
    return b"".join(
        [
            tokens.env_change_text(protocol.ENV_DATABASE, database, "master"),
            tokens.info(5701, f"Changed database context to '{database}'."),
            tokens.env_change(
                protocol.ENV_COLLATION, tokens.b_varbyte(protocol.COLLATION), b"\x00"
            ),
            tokens.env_change_text(protocol.ENV_LANGUAGE, "us_english", ""),
            tokens.info(5703, "Changed language setting to us_english."),
            tokens.login_ack(),
            tokens.env_change_text(protocol.ENV_PACKET_SIZE, size, size),
        ]
    )
