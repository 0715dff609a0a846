"""One client connection's two directions: the messages it sends (``MessageReader``) and the
packets of the server's answers (``vexal._tds.PacketFramer``), on one socket.

Until the login succeeds, messages are small and must arrive before the login's deadline;
after it, the reader takes messages of any size the endpoint accepts straight from the
socket, in blocking mode, so that nothing is added to the cost of a packet.
"""

from __future__ import annotations

import socket

from vexal import _tds
from vexal.endpoint.packets import (
    LARGEST_LOGIN_MESSAGE,
    ConnectionClosed,
    LoginDeadline,
    MessageReader,
)
from vexal.endpoint.protocol import LOGIN_PACKET_SIZE

# The SPID the endpoint reports in its packet headers: any number above SQL Server's system
# sessions (1 to 50) will do.
SERVER_SPID = 51


class Channel:
    def __init__(self, sock: socket.socket, login_timeout_s: float) -> None:
        self.sock = sock
        self.reader = MessageReader(LoginDeadline(sock, login_timeout_s), LARGEST_LOGIN_MESSAGE)
        self.framer = _tds.PacketFramer(LOGIN_PACKET_SIZE, SERVER_SPID)

    def logged_in(self, packet_size: int) -> None:
        """After the login's answer: requests of any size the endpoint accepts, with no
        deadline, and answers in packets of the size the login agreed on."""
        self.sock.settimeout(None)
        self.reader = MessageReader(self.sock)
        self.framer = _tds.PacketFramer(packet_size, SERVER_SPID)

    def write(self, tokens: bytes) -> None:
        """Adds tokens to the message being answered."""
        self.framer.write(tokens)

    def send_ready(self) -> None:
        """Sends the packets of the current message that more follows."""
        self._send(self.framer.take_packets())

    def finish(self) -> None:
        """Sends the rest of the current message, which ends it."""
        self._send(self.framer.finish())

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
