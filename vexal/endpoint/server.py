"""The endpoint itself: a listening socket on loopback and a thread per client connection.

    registry = TableRegistry()
    registry.add("orders", GeneratedTable("id:serial,qty:int32,name:string", rows=1_000_000))
    with Endpoint(registry, user="bench", password=secret) as endpoint:
        conn_str = (f"Driver={mssql_driver_library()};Server=127.0.0.1,{endpoint.port};"
                    f"Encrypt=no;UID=bench;PWD={secret}")
        ...

Connections are served side by side: the encoding of rows releases the GIL, and so do the
socket's sends. ``stop`` (or leaving the ``with``) closes the listener and every
connection, and waits for their threads.
"""

from __future__ import annotations

import logging
import socket
import threading

from vexal.endpoint.channel import Channel
from vexal.endpoint.registry import TableRegistry
from vexal.endpoint.result_sender import NO_FAULTS, Faults
from vexal.endpoint.session import Session, SessionSettings

log = logging.getLogger("vexal.endpoint")

LOOPBACK = "127.0.0.1"
_JOIN_TIMEOUT_S = 10.0


class Endpoint:
    """A TDS endpoint serving the registry's tables to clients that log in as ``user`` with
    ``password``. It listens on ``host`` (loopback unless told otherwise) at ``port`` (a
    free one for 0, then readable from ``port`` once started)."""

    def __init__(
        self,
        registry: TableRegistry,
        *,
        user: str,
        password: str,
        host: str = LOOPBACK,
        port: int = 0,
        faults: Faults = NO_FAULTS,
    ) -> None:
        if not user or not password:
            raise ValueError("the endpoint needs a user name and a password for its logins")
        self._settings = SessionSettings(registry, user, password, faults)
        self._host = host
        self._requested_port = port
        self._listener: socket.socket | None = None
        self._accepting: threading.Thread | None = None
        self._connections: dict[threading.Thread, socket.socket] = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()

    @property
    def port(self) -> int:
        if self._listener is None:
            raise RuntimeError("the endpoint is not started")
        return self._listener.getsockname()[1]

    @property
    def host(self) -> str:
        return self._host

    @property
    def open_connections(self) -> int:
        """The connections being served now: each ends when its client goes away."""
        with self._lock:
            return len(self._connections)

    def start(self) -> Endpoint:
        listener = socket.create_server((self._host, self._requested_port), backlog=64)
        self._listener = listener
        self._stopping.clear()
        self._accepting = threading.Thread(
            target=self._accept_loop, name="vexal-endpoint-accept", daemon=True
        )
        self._accepting.start()
        log.info(
            "serving %s on %s:%d", ", ".join(self._settings.registry.names()), self._host, self.port
        )
        return self

    def stop(self) -> None:
        """Closes the listener and every connection, and waits for their threads."""
        self._stopping.set()
        listener, self._listener = self._listener, None
        if listener is not None:
            _shut(listener)  # wakes accept()
        if self._accepting is not None:
            self._accepting.join(_JOIN_TIMEOUT_S)
            self._accepting = None
        with self._lock:
            connections = dict(self._connections)
        for sock in connections.values():
            # Wakes a thread blocked in recv(), send() or select(); each thread closes its own
            # socket, which closed here would be a file descriptor of -1 under a select().
            _wake(sock)
        for thread in connections:
            thread.join(_JOIN_TIMEOUT_S)

    def __enter__(self) -> Endpoint:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _accept_loop(self) -> None:
        listener = self._listener
        while not self._stopping.is_set():
            try:
                sock, address = listener.accept()
            except OSError:
                return  # the listener was closed: the endpoint stops
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            peer = f"{address[0]}:{address[1]}"
            thread = threading.Thread(
                target=self._serve, args=(sock, peer), name="vexal-endpoint-connection", daemon=True
            )
            with self._lock:
                self._connections[thread] = sock
            thread.start()

    def _serve(self, sock: socket.socket, peer: str) -> None:
        try:
            Session(Channel(sock), self._settings, peer).run()
        finally:
            with self._lock:
                self._connections.pop(threading.current_thread(), None)


def _wake(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
