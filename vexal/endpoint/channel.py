"""One client connection's two directions: the messages it sends (``MessageReader``) and the
packets of the server's answers (``vexal._tds.PacketFramer``), on one socket."""

from __future__ import annotations

import socket

from vexal import _tds
from vexal.endpoint.packets import ConnectionClosed, MessageReader
from vexal.endpoint.protocol import LOGIN_PACKET_SIZE

# The SPID the endpoint reports in its packet headers: any number above SQL Server's system
# sessions (1 to 50) will do.
SERVER_SPID = 51


class Channel:
    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.reader = MessageReader(sock)
        self.framer = _tds.PacketFramer(LOGIN_PACKET_SIZE, SERVER_SPID)

    def use_packet_size(self, packet_size: int) -> None:
        """The size the login agreed on, for every message after the login's answer."""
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
