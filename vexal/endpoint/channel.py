"""One client connection's two directions: the messages it sends (``MessageReader``) and the
packets of the server's answers (``vexal._tds.PacketFramer``), on one socket.

Until the login succeeds, messages are small and must arrive before the login's deadline;
after it, the reader takes messages of any size the endpoint accepts straight from the
socket, in blocking mode, so that nothing is added to the cost of a packet.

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
from vexal.endpoint.packets import (
    LARGEST_LOGIN_MESSAGE,
    ConnectionClosed,
    LoginDeadline,
    MessageReader,
)
from vexal.endpoint.protocol import DONE_FINAL, DONE_MORE, LOGIN_PACKET_SIZE, TokenType

# The SPID the endpoint reports in its packet headers: any number above SQL Server's system
# sessions (1 to 50) will do.
SERVER_SPID = 51


class Channel:
    def __init__(self, sock: socket.socket, login_timeout_s: float) -> None:
        self.sock = sock
        self.reader = MessageReader(LoginDeadline(sock, login_timeout_s), LARGEST_LOGIN_MESSAGE)
        self._framer = _tds.PacketFramer(LOGIN_PACKET_SIZE, SERVER_SPID)
        # The DONE-family token written last, while nothing has followed it: its token type,
        # status, command and row count.
        self._waiting_done: tuple[int, int, int, int] | None = None

    def logged_in(self, packet_size: int) -> None:
        """After the login's answer: requests of any size the endpoint accepts, with no
        deadline, and answers in packets of the size the login agreed on."""
        self.sock.settimeout(None)
        self.reader = MessageReader(self.sock)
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
