"""One client connection's two directions: the messages it sends (``MessageReader``) and the
packets of the server's answers (``vexal._tds.PacketFramer``), on one socket.

Every DONE, DONEPROC and DONEINPROC of an answer goes through ``write_done``, which is where
the DONE_MORE bit is set: on every one but the last of the message, as a client that follows
the protocol reads a DONE without it as the end of the answer. Whether more follows is only
known once the next tokens are written or the message ends, so the token waits until then;
being 13 bytes between statements, it holds no row back.
"""

from __future__ import annotations

import socket

from vexal import _tds
from vexal.endpoint import tokens
from vexal.endpoint.packets import ConnectionClosed, MessageReader
from vexal.endpoint.protocol import DONE_FINAL, DONE_MORE, LOGIN_PACKET_SIZE, TokenType

# The SPID the endpoint reports in its packet headers: any number above SQL Server's system
# sessions (1 to 50) will do.
SERVER_SPID = 51


class Channel:
    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.reader = MessageReader(sock)
        self._framer = _tds.PacketFramer(LOGIN_PACKET_SIZE, SERVER_SPID)
        # The DONE-family token written last, while nothing has followed it: its token type,
        # status, command and row count.
        self._waiting_done: tuple[int, int, int, int] | None = None

    def use_packet_size(self, packet_size: int) -> None:
        """The size the login agreed on, for every message after the login's answer."""
        self._framer = _tds.PacketFramer(packet_size, SERVER_SPID)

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
        try:
            self.sock.sendall(data)
        except OSError as error:
            raise ConnectionClosed(str(error)) from None

    def drop(self) -> None:
        """Closes the connection at once, whatever is under way."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
