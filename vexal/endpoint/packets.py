"""Reading the client's TDS messages: packets of an 8-byte header and a payload, joined until
the one whose status says end of message.

The header's fields are big-endian: type, status, length (header included), SPID, packet
number, window (``protocol.PACKET_HEADER``).

A message is limited in size, counted in its packets' bytes, headers included (so that empty
packets count too): small until the login succeeds, large after it. Until then the socket is
read through a ``LoginDeadline``, so that a client that never logs in is let go.

A reader reads from anything with ``recv``: the socket, the deadline over it, or the TLS
session of an encrypted connection (``vexal.endpoint.tls``), which may hold bytes already
received that a ``select`` on the socket would not show.
"""

from __future__ import annotations

import select
import socket
import time
from collections.abc import Iterator
from dataclasses import dataclass

from vexal.endpoint.protocol import PACKET_HEADER, STATUS_END_OF_MESSAGE, PacketType

# A request larger than this is refused. Statements are short, but a parameter array of an
# INSERT arrives as one message: vexal load's 65,536 rows of a wide table make tens of
# megabytes. Under 2 GiB, so that a column of them fits Arrow's 32-bit offsets.
LARGEST_MESSAGE = 1024 * 1024 * 1024
# Before the login, PRELOGIN and LOGIN7 are all a client may send, and both are small: a
# driver's PRELOGIN is a few dozen bytes and its LOGIN7 a few hundred; one whose every name is
# as long as SQL Server allows (128 characters, 260 for a file to attach) stays under 4 KiB.
# Only a Windows (SSPI) or token (federated) login carries more, and the endpoint takes
# neither. 64 KiB, sixteen times that, leaves room for any client the endpoint can log in;
# anything larger is no login, and the connection is closed before it is held in memory.
LARGEST_LOGIN_MESSAGE = 64 * 1024
_PACKET_TYPES = frozenset(PacketType)


class ProtocolError(Exception):
    """The client sent something that is not TDS as the endpoint speaks it; the connection
    is closed."""


class ConnectionClosed(Exception):
    """The client went away."""


class LoginTimeout(Exception):
    """The client did not log in in the time it had; the connection is closed."""


class LoginDeadline:
    """A socket read against the clock: each receive waits at most for what is left of
    ``seconds`` from now, so that a client sending a byte now and then holds its connection no
    longer than one that sends nothing."""

    def __init__(self, sock: socket.socket, seconds: float) -> None:
        self._sock = sock
        self._seconds = seconds
        self._deadline = time.monotonic() + seconds

    def recv(self, count: int) -> bytes:
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise LoginTimeout(f"no login within {self._seconds:g} s")
        self._sock.settimeout(left)
        try:
            return self._sock.recv(count)
        except TimeoutError:
            raise LoginTimeout(f"no login within {self._seconds:g} s") from None

    def first_byte(self) -> int:
        """The first byte the client sends, left on the socket to be read again."""
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise LoginTimeout(f"no login within {self._seconds:g} s")
        self._sock.settimeout(left)
        try:
            peeked = self._sock.recv(1, socket.MSG_PEEK)
        except TimeoutError:
            raise LoginTimeout(f"no login within {self._seconds:g} s") from None
        except OSError as error:
            raise ConnectionClosed(str(error)) from None
        if not peeked:
            raise ConnectionClosed("the client closed the connection")
        return peeked[0]


def packets_of(packet_type: int, payload: bytes, packet_size: int, spid: int) -> bytes:
    """One message of the server's, ``payload`` cut into packets of at most ``packet_size``
    bytes: for those the result encoder's framer does not make (the TLS handshake inside
    PRELOGIN packets)."""
    step = packet_size - PACKET_HEADER.size
    chunks = [payload[start : start + step] for start in range(0, len(payload), step)] or [b""]
    packets = []
    for number, chunk in enumerate(chunks, start=1):
        status = STATUS_END_OF_MESSAGE if number == len(chunks) else 0
        length = PACKET_HEADER.size + len(chunk)
        packets.append(PACKET_HEADER.pack(packet_type, status, length, spid, number % 256, 0))
        packets.append(chunk)
    return b"".join(packets)


@dataclass(frozen=True)
class Message:
    type: int
    payload: bytes
    # A bulk load's rows are not gathered into one payload: its packets' payloads are read
    # one at a time from here (``payload`` is empty), so that a load of any size takes only
    # what its decoded rows take. They must all be read before the next message.
    packets: Iterator[memoryview] | None = None


class MessageReader:
    """The messages of one connection, read from its socket (or a ``LoginDeadline`` over it)
    as they arrive, each of at most ``largest_message`` bytes."""

    def __init__(self, sock, largest_message: int = LARGEST_MESSAGE) -> None:
        self._sock = sock
        self._largest_message = largest_message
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
            if not self._arrives_within(wait_s):
                return False
            self._pending = self._read_message()
        return self._pending.type == PacketType.ATTENTION

    def request_within(self, wait_s: float) -> bool:
        """Whether the next message starts arriving (or the client goes away) within
        ``wait_s`` seconds."""
        return self._pending is not None or self._arrives_within(wait_s)

    def take_attention(self) -> None:
        """Drops the ATTENTION that ``attention_arrived`` found."""
        self._pending = None

    def _arrives_within(self, wait_s: float) -> bool:
        buffered = getattr(self._sock, "buffered", None)  # a TLS session's
        if buffered is not None and buffered():
            return True
        readable, _, _ = select.select([self._sock], [], [], wait_s)
        return bool(readable)

    def _read_message(self) -> Message:
        parts = []
        size = 0
        while True:
            kind, status, length, _spid, _number, _window = PACKET_HEADER.unpack(
                self._exactly(PACKET_HEADER.size)
            )
            # Checked before the payload is waited for: bytes that are no TDS (such as a TLS
            # record where a packet in the clear was due) hold no length to wait for.
            if kind not in _PACKET_TYPES:
                raise ProtocolError(f"unknown packet type 0x{kind:02x}")
            if length < PACKET_HEADER.size:
                raise ProtocolError(f"a packet header gives the length {length}")
            if not parts:
                message_type = kind
                if kind == PacketType.BULK_LOAD:
                    return Message(kind, b"", self._bulk_packets(status, length))
            elif kind != message_type:
                raise ProtocolError("a message mixes packets of different types")
            size += length
            if size > self._largest_message:
                raise ProtocolError(
                    f"a message is longer than the {self._largest_message:,} bytes the endpoint"
                    " accepts"
                )
            parts.append(self._exactly(length - PACKET_HEADER.size))
            if status & STATUS_END_OF_MESSAGE:
                return Message(message_type, b"".join(parts))

    def _bulk_packets(self, status: int, length: int) -> Iterator[memoryview]:
        """The payloads of a bulk load's packets, each as it arrives until the end of the
        message, the first one's header already read. A packet that more follow is read
        with the next one's header in one ``recv``, a load being thousands of packets."""
        header = PACKET_HEADER.size
        while True:
            last = status & STATUS_END_OF_MESSAGE
            data = memoryview(self._exactly(length - header + (0 if last else header)))
            if last:
                yield data
                return
            yield data[:-header]
            kind, status, length, _spid, _number, _window = PACKET_HEADER.unpack(data[-header:])
            if kind != PacketType.BULK_LOAD:
                raise ProtocolError("a message mixes packets of different types")
            if length < header:
                raise ProtocolError(f"a packet header gives the length {length}")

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
