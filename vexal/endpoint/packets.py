"""Reading the client's TDS messages: packets of an 8-byte header and a payload, joined until
the one whose status says end of message.

The header's fields are big-endian: type, status, length (header included), SPID, packet
number, window (``protocol.PACKET_HEADER``).
"""

from __future__ import annotations

import select
import socket
from dataclasses import dataclass

from vexal.endpoint.protocol import PACKET_HEADER, STATUS_END_OF_MESSAGE, PacketType

# A request larger than this is refused. Statements are short, but a parameter array of an
# INSERT arrives as one message: vexal load's 65,536 rows of a wide table make tens of
# megabytes. Under 2 GiB, so that a column of them fits Arrow's 32-bit offsets.
LARGEST_MESSAGE = 1024 * 1024 * 1024
_PACKET_TYPES = frozenset(PacketType)


class ProtocolError(Exception):
    """The client sent something that is not TDS as the endpoint speaks it; the connection
    is closed."""


class ConnectionClosed(Exception):
    """The client went away."""


@dataclass(frozen=True)
class Message:
    type: int
    payload: bytes


class MessageReader:
    """The messages of one connection, read from its socket as they arrive."""

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self._pending: Message | None = None  # read while a result was being sent

    def read(self) -> Message:
        """The next message; ``ConnectionClosed`` when the client has gone away."""
        if self._pending is not None:
            message, self._pending = self._pending, None
            return message
        return self._read_message()

    def attention_arrived(self, wait_s: float = 0.0) -> bool:
        """Whether the client has sent ATTENTION, waiting for a message at most ``wait_s``: a
        message that is anything else is kept for ``read``. Called between the chunks of a
        result."""
        if self._pending is None:
            readable, _, _ = select.select([self._sock], [], [], wait_s)
            if not readable:
                return False
            self._pending = self._read_message()
        return self._pending.type == PacketType.ATTENTION

    def take_attention(self) -> None:
        """Drops the ATTENTION that ``attention_arrived`` found."""
        self._pending = None

    def _read_message(self) -> Message:
        parts = []
        size = 0
        while True:
            kind, status, length, _spid, _number, _window = PACKET_HEADER.unpack(
                self._exactly(PACKET_HEADER.size)
            )
            # Checked before the payload is waited for: a client that starts TLS at once
            # (Encrypt=strict) sends a TLS record, whose first byte is no packet type.
            if kind not in _PACKET_TYPES:
                raise ProtocolError(f"unknown packet type 0x{kind:02x}")
            if length < PACKET_HEADER.size:
                raise ProtocolError(f"a packet header gives the length {length}")
            if not parts:
                message_type = kind
            elif kind != message_type:
                raise ProtocolError("a message mixes packets of different types")
            size += length - PACKET_HEADER.size
            if size > LARGEST_MESSAGE:
                raise ProtocolError("a message is longer than the endpoint accepts")
            parts.append(self._exactly(length - PACKET_HEADER.size))
            if status & STATUS_END_OF_MESSAGE:
                return Message(message_type, b"".join(parts))

    def _exactly(self, count: int) -> bytes:
        chunks = []
        while count > 0:
            try:
                chunk = self._sock.recv(min(count, 1 << 20))
            except OSError as error:
                raise ConnectionClosed(str(error)) from None
            if not chunk:
                raise ConnectionClosed("the client closed the connection")
            chunks.append(chunk)
            count -= len(chunk)
        return b"".join(chunks)
