"""The endpoint itself: a listening socket on loopback and a thread per client connection.

    registry = TableRegistry()
    registry.add("orders", GeneratedTable("id:serial,qty:int32,name:string", rows=1_000_000))
    with Endpoint(registry, user="bench", password=secret) as endpoint:
        conn_str = (f"Driver={mssql_driver_library()};Server=127.0.0.1,{endpoint.port};"
                    f"Encrypt=yes;TrustServerCertificate=yes;UID=bench;PWD={secret}")
        ...

Encryption is what each client asks for unless told otherwise (``encryption``), with a
self-signed certificate made for the endpoint unless one is given (``certificate``): see
``vexal.endpoint.tls``.

Connections are served side by side: the encoding of rows releases the GIL, and so do the
socket's sends. ``stop`` (or leaving the ``with``) closes the listener and every
connection, and waits for their threads.

A client has ``login_timeout_s`` from its connection to log in, and at most
``max_connections`` are served at once: one more is closed as soon as it is accepted, without a
thread of its own. SQL Server, out of user connections, answers no more: it closes the
connection during the login and only its error log says why (error 17809), as the
endpoint's log does here.
"""

from __future__ import annotations

import errno
import logging
import socket
import threading

from vexal.endpoint.channel import NO_LATENCY, Channel, Latency
from vexal.endpoint.registry import TableRegistry
from vexal.endpoint.result_sender import NO_FAULTS, Faults
from vexal.endpoint.session import Session, SessionSettings
from vexal.endpoint.tls import Encryption, ServerCertificate, TlsSettings
from vexal.endpoint.transaction_log import TransactionLog, default_log_bytes

log = logging.getLogger("vexal.endpoint")

LOOPBACK = "127.0.0.1"
_JOIN_TIMEOUT_S = 10.0
# Enough for vexal load's connection per core and a compare beside it on most machines, few
# enough that their threads cost little; a client beyond it is refused at once.
DEFAULT_MAX_CONNECTIONS = 100
# A driver logs in on loopback within milliseconds: a client not logged in after this never
# will, and only holds a thread.
DEFAULT_LOGIN_TIMEOUT_S = 30.0
# accept() failing for want of file descriptors or memory is tried again after a pause.
_OUT_OF_RESOURCES = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
_RESOURCES_RETRY_S = 0.1


class Endpoint:
    """A TDS endpoint serving the registry's tables to clients that log in as ``user`` with
    ``password``. It listens on ``host`` (loopback unless told otherwise) at ``port`` (a
    free one for 0, then readable from ``port`` once started). A client has
    ``login_timeout_s`` seconds from its connection to log in and, once logged in, is let go
    after ``idle_timeout_s`` seconds without a request (never for None); at most
    ``max_connections`` are served at once. ``encryption`` (an ``Encryption`` or its name:
    ``off``, ``optional``, ``required``) is what it offers, with ``certificate``, or one made
    for it when none is given. ``latency`` delays its answers, as a server across a network
    would be. ``transaction_log_bytes`` is what every connection's uncommitted rows may
    take together (half of the machine's memory unless told): a statement beyond it fails
    with SQL Server's error 9002, the transaction log full."""

    def __init__(
        self,
        registry: TableRegistry,
        *,
        user: str,
        password: str,
        host: str = LOOPBACK,
        port: int = 0,
        faults: Faults = NO_FAULTS,
        login_timeout_s: float = DEFAULT_LOGIN_TIMEOUT_S,
        idle_timeout_s: float | None = None,
        max_connections: int = DEFAULT_MAX_CONNECTIONS,
        encryption: Encryption | str = Encryption.OPTIONAL,
        certificate: ServerCertificate | None = None,
        latency: Latency = NO_LATENCY,
        transaction_log_bytes: int | None = None,
    ) -> None:
        if not user or not password:
            raise ValueError("the endpoint needs a user name and a password for its logins")
        if not login_timeout_s > 0 or not (idle_timeout_s is None or idle_timeout_s > 0):
            raise ValueError("the endpoint's timeouts must be above 0 seconds")
        if max_connections < 1:
            raise ValueError("the endpoint must allow at least 1 connection")
        encryption = Encryption(encryption)
        if encryption is Encryption.OFF:
            if certificate is not None:
                raise ValueError("a certificate is of no use to an endpoint that never encrypts")
        elif certificate is None:
            certificate = ServerCertificate.make(host)
        if transaction_log_bytes is None:
            transaction_log_bytes = default_log_bytes()
        self._settings = SessionSettings(
            registry,
            TransactionLog(transaction_log_bytes, registry.database),
            user,
            password,
            login_timeout_s,
            idle_timeout_s,
            faults,
            TlsSettings(encryption, certificate),
        )
        self._max_connections = max_connections
        self._latency = latency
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
    def encryption(self) -> Encryption:
        return self._settings.tls.encryption

    @property
    def certificate(self) -> ServerCertificate | None:
        """The certificate it serves TLS with (None when it never encrypts)."""
        return self._settings.tls.certificate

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
        """Accepts clients until the endpoint stops. Whatever goes wrong with one client (gone
        before it was taken, no thread to be had) lets that client go, never the listening:
        an endpoint that stopped accepting would leave every later client waiting for a login
        that never comes."""
        listener = self._listener
        while not self._stopping.is_set():
            try:
                sock, address = listener.accept()
            except OSError as error:
                if self._stopping.is_set() or error.errno in (errno.EBADF, errno.EINVAL):
                    return  # the listener was closed: the endpoint stops
                log.warning("accepting a connection failed: %s", error)
                if error.errno in _OUT_OF_RESOURCES:  # free for a moment, until some are let go
                    self._stopping.wait(_RESOURCES_RETRY_S)
                continue
            peer = f"{address[0]}:{address[1]}"
            try:
                self._take(sock, peer)
            except (OSError, RuntimeError) as error:
                log.warning("%s: connection refused: %s", peer, error)
                with self._lock:
                    for thread, taken in list(self._connections.items()):
                        if taken is sock and not thread.is_alive():
                            del self._connections[thread]
                _shut(sock)

    def _take(self, sock: socket.socket, peer: str) -> None:
        """Serves the client on a thread of its own, or closes it at once when the endpoint
        serves as many as it may."""
        with self._lock:
            full = len(self._connections) >= self._max_connections
        if full:
            log.warning(
                "%s: connection refused: the maximum number of %d connections has already"
                " been reached",
                peer,
                self._max_connections,
            )
            _shut(sock)
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        thread = threading.Thread(
            target=self._serve, args=(sock, peer), name="vexal-endpoint-connection", daemon=True
        )
        with self._lock:
            self._connections[thread] = sock
        thread.start()

    def _serve(self, sock: socket.socket, peer: str) -> None:
        try:
            channel = Channel(sock, self._settings.login_timeout_s, self._latency)
            Session(channel, self._settings, peer).run()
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
