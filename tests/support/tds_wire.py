"""A bare TDS client for the endpoint's protocol tests and its benchmark: it sends PRELOGIN,
LOGIN7 and SQL batches as a driver would, and reads the answers as raw packets, so that what
the endpoint put on the wire can be looked at byte by byte (or only counted, as fast as the
socket delivers it)."""

from __future__ import annotations

import socket
import struct
from dataclasses import dataclass

from vexal.endpoint.protocol import (
    ENCRYPT_OFF,
    LOGIN_OPTION_FLAGS_1,
    LOGIN_OPTION_FLAGS_2,
    LOGIN_PACKET_SIZE,
    PACKET_HEADER,
    PASSWORD_MASK,
    PRELOGIN_ENCRYPTION,
    PRELOGIN_TERMINATOR,
    PRELOGIN_VERSION,
    STATUS_END_OF_MESSAGE,
    TDS_VERSION_7_4,
    TRANSACTION_DESCRIPTOR_HEADER,
    PacketType,
)

# The language a client asks for: US English.
_LANGUAGE_ID = 0x0409


@dataclass(frozen=True)
class Packet:
    type: int
    status: int
    number: int
    payload: bytes

    @property
    def length(self) -> int:
        return len(self.payload) + PACKET_HEADER.size


def prelogin_payload() -> bytes:
    """VERSION and ENCRYPTION (off) options, as a client that will not encrypt sends them."""
    version, encryption = bytes([18, 6, 0, 0, 0, 0]), bytes([ENCRYPT_OFF])
    table = struct.pack(">BHH", PRELOGIN_VERSION, 11, len(version))
    table += struct.pack(">BHH", PRELOGIN_ENCRYPTION, 17, len(encryption))
    return table + bytes([PRELOGIN_TERMINATOR]) + version + encryption


def login7_payload(user: str, password: str, packet_size: int, database: str = "") -> bytes:
    scrambled = bytes(
        (((b << 4) | (b >> 4)) & 0xFF) ^ PASSWORD_MASK for b in password.encode("utf-16-le")
    )
    texts = [
        ("host", "bench".encode("utf-16-le")),
        ("user", user.encode("utf-16-le")),
        ("password", scrambled),
        ("application", "tds_wire".encode("utf-16-le")),
        ("server", b""),
        ("extension", b""),
        ("library", "tds_wire".encode("utf-16-le")),
        ("language", b""),
        ("database", database.encode("utf-16-le")),
    ]
    fixed_size = 36 + 4 * len(texts) + 6 + 4 * 3 + 4  # offsets, client id, SSPI, attach, change
    offsets, data = b"", b""
    for _, raw in texts:
        offsets += struct.pack("<HH", fixed_size + len(data), len(raw) // 2)
        data += raw
    tail = b"\x00" * 6 + struct.pack(
        "<HHHHHHI",
        fixed_size + len(data),
        0,
        fixed_size + len(data),
        0,
        fixed_size + len(data),
        0,
        0,
    )
    body = offsets + tail + data
    head = struct.pack(
        "<IIIIIIBBBBiI",
        36 + len(body),
        TDS_VERSION_7_4,
        packet_size,
        0,
        0,
        0,
        LOGIN_OPTION_FLAGS_1,
        LOGIN_OPTION_FLAGS_2,
        0,
        0,
        0,
        _LANGUAGE_ID,
    )
    return head + body


def batch_payload(sql: str) -> bytes:
    # ALL_HEADERS with the transaction descriptor header: no transaction, one request.
    header = struct.pack("<IHQI", 18, TRANSACTION_DESCRIPTOR_HEADER, 0, 1)
    return struct.pack("<I", 4 + len(header)) + header + sql.encode("utf-16-le")


class WireClient:
    def __init__(self, port: int, timeout_s: float = 60.0) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout_s)
        self._buffer = bytearray(1 << 20)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> WireClient:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def send(self, packet_type: int, payload: bytes, packet_size: int = LOGIN_PACKET_SIZE) -> None:
        step = packet_size - PACKET_HEADER.size
        chunks = [payload[i : i + step] for i in range(0, len(payload), step)] or [b""]
        for number, chunk in enumerate(chunks, start=1):
            status = STATUS_END_OF_MESSAGE if number == len(chunks) else 0
            header = PACKET_HEADER.pack(
                packet_type, status, len(chunk) + PACKET_HEADER.size, 0, number % 256, 0
            )
            self.sock.sendall(header + chunk)

    def packets(self) -> list[Packet]:
        """The packets of the next message, as they came."""
        packets = []
        while not packets or not packets[-1].status & STATUS_END_OF_MESSAGE:
            kind, status, length, _, number, _ = PACKET_HEADER.unpack(
                self._exactly(PACKET_HEADER.size)
            )
            packets.append(Packet(kind, status, number, self._exactly(length - PACKET_HEADER.size)))
        return packets

    def message(self) -> bytes:
        return b"".join(packet.payload for packet in self.packets())

    def log_in(
        self, user: str, password: str, packet_size: int = LOGIN_PACKET_SIZE, database: str = ""
    ) -> bytes:
        self.send(PacketType.PRELOGIN, prelogin_payload())
        self.message()
        self.send(PacketType.LOGIN7, login7_payload(user, password, packet_size, database))
        return self.message()

    def drain(self) -> int:
        """Reads the next message without keeping it; its bytes, headers included."""
        view = memoryview(self._buffer)
        total = 0
        left_in_packet = 0  # payload bytes of the current packet not yet read
        header = b""
        last = False
        while True:
            received = self.sock.recv_into(view)
            if received == 0:
                raise ConnectionError("the server closed the connection")
            total += received
            position = 0
            while position < received:
                if left_in_packet > 0:
                    step = min(left_in_packet, received - position)
                    left_in_packet -= step
                    position += step
                    continue
                take = min(PACKET_HEADER.size - len(header), received - position)
                header += bytes(view[position : position + take])
                position += take
                if len(header) == PACKET_HEADER.size:
                    _, status, length, _, _, _ = PACKET_HEADER.unpack(header)
                    header = b""
                    left_in_packet = length - PACKET_HEADER.size
                    last = bool(status & STATUS_END_OF_MESSAGE)
            if last and left_in_packet == 0 and not header:
                return total

    def _exactly(self, count: int) -> bytes:
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            data += chunk
        return data
