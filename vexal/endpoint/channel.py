"""One client connection's two directions: the messages it sends (``MessageReader``) and the
packets of the server's answers (``vexal._tds.PacketFramer``), on one socket, in the clear or
inside TLS (``vexal.endpoint.tls``).

Until the login succeeds, messages are small and must arrive before the login's deadline, the
TLS handshake's too; after it, the reader takes messages of any size the endpoint accepts
straight from the socket (or its TLS session), in blocking mode, so that nothing is added to
the cost of a packet.

Every DONE, DONEPROC and DONEINPROC of an answer goes through ``write_done``, which is where
the DONE_MORE bit is set: on every one but the last of the message, as a client that follows
the protocol reads a DONE without it as the end of the answer. Whether more follows is only
known once the next tokens are written or the message ends, so the token waits until then;
being 13 bytes between statements, it holds no row back.

A ``Latency`` makes the loopback stand in for a network: each answer waits that long before
its first packet leaves, as a client a round trip away waits for the first bytes of every
answer; with ``each_packet``, every further packet waits as long too.
"""

from __future__ import annotations

import socket
import time
from dataclasses import dataclass

from vexal import _tds
from vexal.endpoint import tokens
from vexal.endpoint.packets import (
    LARGEST_LOGIN_MESSAGE,
    ConnectionClosed,
    LoginDeadline,
    MessageReader,
    ProtocolError,
    packets_of,
)
from vexal.endpoint.protocol import (
    DONE_FINAL,
    DONE_MORE,
    LOGIN_PACKET_SIZE,
    PacketType,
    TokenType,
)
from vexal.endpoint.tls import (
    HandshakeFailed,
    LoginPacketThroughTls,
    Protection,
    TlsSession,
    is_tls_record,
)

# The SPID the endpoint reports in its packet headers: any number above SQL Server's system
# sessions (1 to 50) will do.
SERVER_SPID = 51


@dataclass(frozen=True)
class Latency:
    """What the endpoint waits before it sends: ``seconds`` before each answer's first packet
    (a round trip, as from a server across a network), and as long before each further
    packet too with ``each_packet``."""

    seconds: float = 0.0
    each_packet: bool = False

    def __post_init__(self) -> None:
        if not 0 <= self.seconds < float("inf"):
            raise ValueError(f"a latency is 0 seconds or more, not {self.seconds!r}")


NO_LATENCY = Latency()


class Channel:
    def __init__(
        self, sock: socket.socket, login_timeout_s: float, latency: Latency = NO_LATENCY
    ) -> None:
        self.sock = sock
        self._latency = latency
        self._packet_size = LOGIN_PACKET_SIZE
        # Whether the answer being sent has sent its first packet (and so waited its latency).
        self._answering = False
        self._deadline = LoginDeadline(sock, login_timeout_s)
        self.reader = MessageReader(self._deadline, LARGEST_LOGIN_MESSAGE)
        self._framer = _tds.PacketFramer(LOGIN_PACKET_SIZE, SERVER_SPID)
        # The DONE-family token written last, while nothing has followed it: its token type,
        # status, command and row count.
        self._waiting_done: tuple[int, int, int, int] | None = None
        # Where the server's packets go: the socket, or the TLS session over it.
        self._out = sock
        self._tls: TlsSession | None = None
        self.protection = Protection.NONE

    def starts_with_tls(self) -> bool:
        """Whether the client's first bytes are a TLS handshake (TDS 8.0) rather than PRELOGIN."""
        return is_tls_record(self._deadline.first_byte())

    def start_tls_first(self, context) -> None:
        """The TLS handshake on the socket, before any TDS packet; everything after it is
        encrypted."""
        tls = TlsSession(context, self.sock, self._deadline)
        tls.handshake_on_socket()
        self._use_tls(tls, Protection.FULL)

    def start_tls_in_prelogin(self, context, protection: Protection) -> None:
        """The TLS handshake inside PRELOGIN messages, after PRELOGIN agreed on ``protection``
        (the login alone, or everything)."""
        tls = TlsSession(context, self.sock, self._deadline)
        complete = False
        while not complete:
            message = self.reader.read()
            if message.type != PacketType.PRELOGIN:
                raise ProtocolError(
                    f"expected the TLS handshake in PRELOGIN, got packet type 0x{message.type:02x}"
                )
            try:
                answer, complete = tls.handshake_step(message.payload)
            except HandshakeFailed as failure:
                try:
                    self._send(self._handshake_packets(failure.alert))
                except ConnectionClosed:
                    pass
                raise
            if answer:
                self._send(self._handshake_packets(answer))
                self._answering = False  # each of the handshake's answers is a round trip
        self._use_tls(tls, protection)

    def _use_tls(self, tls: TlsSession, protection: Protection) -> None:
        self._tls = tls
        self.protection = protection
        if protection is Protection.FULL:
            self._out = tls
            self.reader = MessageReader(tls, LARGEST_LOGIN_MESSAGE)
        else:
            self.reader = MessageReader(
                LoginPacketThroughTls(tls, self._deadline), LARGEST_LOGIN_MESSAGE
            )

    def encryption(self) -> str:
        """What is encrypted, for the log: "not encrypted", "login encrypted (TLSv1.2)",
        "encrypted (TLSv1.3, tds/8.0)"."""
        if self._tls is None:
            return "not encrypted"
        what = "login encrypted" if self.protection is Protection.LOGIN else "encrypted"
        details = ", ".join(filter(None, [self._tls.version, self._tls.alpn]))
        return f"{what} ({details})"

    @staticmethod
    def _handshake_packets(records: bytes) -> bytes:
        return packets_of(PacketType.PRELOGIN, records, LOGIN_PACKET_SIZE, SERVER_SPID)

    def logged_in(self, packet_size: int) -> None:
        """After the login's answer: requests of any size the endpoint accepts, with no
        deadline, and answers in packets of the size the login agreed on. A connection whose
        login alone was encrypted goes on in the clear."""
        self.sock.settimeout(None)
        if self.protection is Protection.FULL:
            self._tls.read_from(self.sock)
            self.reader = MessageReader(self._tls)
        else:
            self.reader = MessageReader(self.sock)
        self._framer = _tds.PacketFramer(packet_size, SERVER_SPID)
        self._packet_size = packet_size

    def write(self, data: bytes) -> None:
        """Adds tokens (other than the DONE family) to the message being answered."""
        if not data:
            return
        self._release_done(more=True)
        self._framer.write(data)

    def write_rows(self, encoder: _tds.ResultEncoder, batch: object) -> None:
        """Adds the ROW tokens of ``batch`` (a record batch) encoded by ``encoder``; raises as
        its ``write_rows`` does."""
        self._release_done(more=True)
        encoder.write_rows(self._framer, batch)

    def write_done(
        self,
        status: int = DONE_FINAL,
        command: int = 0,
        rows: int = 0,
        token: int = TokenType.DONE,
    ) -> None:
        """Ends a statement (DONE, or DONEINPROC inside a procedure call) or a procedure call
        (DONEPROC). ``status`` says what happened (DONE_COUNT, DONE_ERROR, DONE_ATTENTION);
        DONE_MORE is added when anything follows in the same message."""
        self._release_done(more=True)
        self._waiting_done = (token, status, command, rows)

    def send_ready(self) -> None:
        """Sends the packets of the current message that more follows."""
        self._send(self._framer.take_packets())

    def finish(self) -> None:
        """Sends the rest of the current message, which ends it: its last DONE is final."""
        self._release_done(more=False)
        self._send(self._framer.finish())
        self._answering = False

    def _release_done(self, more: bool) -> None:
        if self._waiting_done is None:
            return
        token, status, command, rows = self._waiting_done
        self._waiting_done = None
        if more:
            status |= DONE_MORE
        self._framer.write(tokens.done(status, command, rows, token))

    def _send(self, data: bytes) -> None:
        if not data:
            return
        latency = self._latency
        try:
            if not latency.seconds:
                self._out.sendall(data)
            elif latency.each_packet:
                for start in range(0, len(data), self._packet_size):
                    time.sleep(latency.seconds)
                    self._out.sendall(data[start : start + self._packet_size])
            else:
                if not self._answering:
                    time.sleep(latency.seconds)
                self._out.sendall(data)
        except OSError as error:
            raise ConnectionClosed(str(error)) from None
        self._answering = True

    def drop(self) -> None:
        """Closes the connection at once, whatever is under way."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
