"""One client connection from PRELOGIN to the end: the login, then each request answered in
turn (SQL batches, RPC calls, bulk loads, transaction-manager requests, attentions) until the client
leaves or the endpoint stops.

A request the endpoint refuses is answered with SQL Server's ERROR token and the
connection goes on; only a client that breaks the protocol loses its connection. Before the
login succeeds a client has little room: small messages and a deadline (``Channel``), the TLS
handshake included, and one that oversteps either is refused and closed. What is encrypted
is agreed before LOGIN7 is read (``vexal.endpoint.tls``). After the login, a connection may be
let go once it has sent no request for a while, should the endpoint be told to.

The connection's changes to tables live in its workspace until they are committed: by each
statement itself outside a transaction, by the transaction-manager's COMMIT inside one. When
the connection ends, whatever is not committed is forgotten.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass

from vexal.endpoint import login, protocol, tokens
from vexal.endpoint.bulk_load import destination_metadata
from vexal.endpoint.channel import Channel
from vexal.endpoint.errors import SqlError
from vexal.endpoint.execution import Executor, Outcome
from vexal.endpoint.packets import ConnectionClosed, LoginTimeout, Message, ProtocolError
from vexal.endpoint.procedures import Procedures
from vexal.endpoint.protocol import PacketType
from vexal.endpoint.registry import TableRegistry
from vexal.endpoint.result_description import table_collations
from vexal.endpoint.result_sender import NO_FAULTS, Attention, Faults, send_outcome
from vexal.endpoint.rpc import skip_all_headers
from vexal.endpoint.sql_text import TableName, parse_object_name
from vexal.endpoint.statements import Execute, parse_batch, parse_statement
from vexal.endpoint.tls import Protection, TlsSettings, negotiate
from vexal.endpoint.transaction_log import TransactionLog
from vexal.endpoint.transactions import TransactionState
from vexal.endpoint.workspace import Workspace

DONE = protocol.TokenType.DONE


def _quoted(name: TableName) -> str:
    """A table's name, each part in brackets, for a statement of the endpoint's own."""
    return ".".join("[" + part.replace("]", "]]") + "]" for part in name.parts)


log = logging.getLogger("vexal.endpoint")


@dataclass(frozen=True)
class SessionSettings:
    registry: TableRegistry
    log: TransactionLog  # what every connection's uncommitted rows may take together
    user: str
    password: str
    login_timeout_s: float  # from the connection to a successful login
    idle_timeout_s: float | None  # without a request, after the login; None: no limit
    faults: Faults = NO_FAULTS  # a failing or slow server, for testing clients
    tls: TlsSettings = TlsSettings.plain()  # what encryption is offered, with what certificate


class OutcomeSender:
    """Sends a statement's answer into the connection (``send_outcome``), with row counts
    unless the session said SET NOCOUNT ON, (max) values cut to its SET TEXTSIZE, and the
    endpoint's faults."""

    def __init__(self, channel: Channel, executor: Executor, faults: Faults) -> None:
        self._channel = channel
        self._executor = executor
        self._faults = faults

    def __call__(self, outcome: Outcome, metadata: bool, token: int) -> None:
        send_outcome(
            self._channel,
            outcome,
            metadata=metadata,
            token=token,
            faults=self._faults,
            counted=not self._executor.options.nocount,
            textsize=self._executor.options.textsize,
        )


class Session:
    def __init__(self, channel: Channel, settings: SessionSettings, peer: str) -> None:
        self._channel = channel
        self._settings = settings
        self._peer = peer
        self._workspace = Workspace(settings.registry, settings.log)
        self._transactions = TransactionState(self._workspace)
        self._executor = Executor(self._workspace, self._transactions)
        # Not a bound method of the session: the session would then hold itself through its
        # procedures, a cycle that keeps the connection's buffers alive after it ends, until
        # a garbage collection.
        self._send_outcome = OutcomeSender(channel, self._executor, settings.faults)
        self._procedures = Procedures(self._executor, channel, self._send_outcome)

    def run(self) -> None:
        """Serves the connection until it ends; never raises."""
        try:
            if self._log_in():
                self._answer_requests()
        except ConnectionClosed:
            log.debug("%s: connection closed", self._peer)
        except ProtocolError as error:
            log.warning("%s: closing the connection: %s", self._peer, error)
        except Exception:  # a fault of the endpoint's own: this connection ends, others go on
            log.exception("%s: closing the connection after an internal error", self._peer)
        finally:
            self._workspace.rollback()
            self._channel.drop()

    def _log_in(self) -> bool:
        try:
            request = self._read_login()
        except (ProtocolError, LoginTimeout) as refusal:
            log.warning("%s: login refused, closing the connection: %s", self._peer, refusal)
            return False
        registry = self._settings.registry
        try:
            login.check_login(
                request, self._settings.user, self._settings.password, registry.database
            )
        except SqlError as failure:
            log.info("%s: login refused: %s", self._peer, failure.message)
            self._channel.write(tokens.error(failure))
            self._channel.write_done(protocol.DONE_ERROR)
            self._channel.finish()
            return False
        packet_size = login.agreed_packet_size(request.packet_size)
        self._channel.write(login.login_reply(registry.database, packet_size))
        self._channel.write_done()
        self._channel.finish()
        self._channel.logged_in(packet_size)
        self._executor.user = request.user
        log.info(
            "%s: %r logged in, packet size %d; %s",
            self._peer,
            request,
            packet_size,
            self._channel.encryption(),
        )
        return True

    def _read_login(self) -> login.Login:
        """TLS first (TDS 8.0) or not; PRELOGIN, answered, and the TLS handshake it agrees
        on; then LOGIN7, parsed."""
        channel = self._channel
        tls = self._settings.tls
        tls_first = channel.starts_with_tls()
        if tls_first:
            if tls.certificate is None:
                raise ProtocolError("the client starts with TLS (TDS 8.0), and encryption is off")
            channel.start_tls_first(tls.certificate.first)
        message = channel.reader.read()
        if message.type != PacketType.PRELOGIN:
            raise ProtocolError(f"expected PRELOGIN, got packet type 0x{message.type:02x}")
        asked = login.prelogin_encryption(message.payload)
        if tls_first:
            # Inside TLS already, nothing is left to agree on: the answer repeats the client's
            # value (Microsoft's driver sends ENCRYPT_NOT_SUP, others a value of their own for
            # TDS 8.0 and check that it comes back).
            answer, protection = asked, Protection.FULL
        else:
            answer, protection = negotiate(tls.encryption, asked)
        log.debug(
            "%s: PRELOGIN asks for encryption 0x%02x, answered 0x%02x", self._peer, asked, answer
        )
        channel.write(login.prelogin_response(answer))
        channel.finish()
        if protection is None:
            raise ProtocolError("the client cannot encrypt, and the endpoint requires encryption")
        if protection is not Protection.NONE and not tls_first:
            channel.start_tls_in_prelogin(tls.certificate.in_prelogin, protection)

        message = channel.reader.read()
        if message.type != PacketType.LOGIN7:
            raise ProtocolError(f"expected LOGIN7, got packet type 0x{message.type:02x}")
        return login.parse_login(message.payload)

    def _answer_requests(self) -> None:
        """Until the client goes away, or sends nothing for the idle timeout."""
        reader = self._channel.reader
        idle_timeout_s = self._settings.idle_timeout_s
        while True:
            if idle_timeout_s is not None and not reader.request_within(idle_timeout_s):
                log.info(
                    "%s: closing the connection: no request for %g s", self._peer, idle_timeout_s
                )
                return
            self._answer(reader.read())

    def _answer(self, message: Message) -> None:
        try:
            if message.type == PacketType.SQL_BATCH:
                self._batch(message.payload)
            elif message.type == PacketType.RPC:
                called = self._procedures.answer_message(message.payload)
                log.debug("%s: RPC %s", self._peer, called)
            elif message.type == PacketType.BULK_LOAD:
                outcome = self._executor.bulk_load(message.packets)
                self._send_outcome(outcome, False, protocol.TokenType.DONE)
            elif message.type == PacketType.TRANSACTION_MANAGER:
                self._channel.write(self._transactions.answer(message.payload))
                self._channel.write_done()
            elif message.type == PacketType.ATTENTION:
                # It came after the whole answer had been sent: acknowledge it all the same.
                self._channel.write_done(protocol.DONE_ATTENTION)
            else:
                raise ProtocolError(f"a request of packet type 0x{message.type:02x}")
        except SqlError as failure:  # a SQL batch or a transaction-manager request refused
            self._channel.write(tokens.error(failure))
            self._channel.write_done(protocol.DONE_ERROR)
        except Attention:
            self._channel.reader.take_attention()
            self._channel.write_done(protocol.DONE_ATTENTION)
        self._channel.finish()

    def _batch(self, payload: bytes) -> None:
        """Runs a batch's statements in order, each answered as it ends. A batch is parsed
        whole first, so a syntax error runs nothing; a statement that fails ends the batch,
        as the errors the endpoint raises end one in SQL Server."""
        text = payload[skip_all_headers(payload) :].decode("utf-16-le", errors="replace")
        log.debug("%s: batch %r", self._peer, text)
        if (table := destination_metadata(text)) is not None:
            self._destination_metadata(table)
            return
        statements = parse_batch(text)
        if not statements:
            self._channel.write_done()
            return
        for statement in statements:
            if isinstance(statement, Execute):
                if not self._procedures.execute(statement):
                    return
                continue
            outcome = self._executor.run(statement, {})
            self._send_outcome(outcome, True, protocol.TokenType.DONE)

    def _destination_metadata(self, table: str) -> None:
        """SqlClient's metadata batch: @@TRANCOUNT, the table's columns (no rows) and their
        collations, each answered as its statement in the batch would be."""
        name = parse_object_name(table)
        if name is None:
            raise SqlError(4701, f'Cannot find the object "{table}".')
        executor = self._executor
        self._send_outcome(executor.run(parse_statement("SELECT @@TRANCOUNT"), {}), True, DONE)
        columns = executor.workspace.find(name).columns
        executor.options.fmtonly, fmtonly = True, executor.options.fmtonly
        try:
            described = executor.run(parse_statement(f"SELECT * FROM {_quoted(name)}"), {})
        finally:
            executor.options.fmtonly = fmtonly
        self._send_outcome(described, True, DONE)
        self._send_outcome(Outcome(result=table_collations(columns)), True, DONE)
