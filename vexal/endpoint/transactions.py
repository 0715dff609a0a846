"""Transactions: the transaction-manager requests BEGIN, COMMIT and ROLLBACK that a driver
sends outside of SQL when the application leaves autocommit (ODBC's manual-commit mode), and
the statements BEGIN, COMMIT and ROLLBACK TRANSACTION, which share the same state.

COMMIT hands the connection's changes (its workspace) to every connection, ROLLBACK forgets
them. The driver follows the transaction's state too: every BEGIN must be answered with a
begin-transaction ENVCHANGE carrying the new transaction's 8-byte descriptor, every COMMIT or
ROLLBACK with the matching ENVCHANGE that names the descriptor ended (and a new one, when the
request begins the next transaction).
"""

from __future__ import annotations

import logging
import struct

from vexal.endpoint import protocol, tokens
from vexal.endpoint.errors import SqlError, not_supported
from vexal.endpoint.packets import ProtocolError
from vexal.endpoint.protocol import (
    BEGIN_NEXT_TRANSACTION,
    TRANSACTION_BEGIN,
    TRANSACTION_COMMIT,
    TRANSACTION_ROLLBACK,
    TRANSACTION_SAVE,
)
from vexal.endpoint.rpc import skip_all_headers
from vexal.endpoint.workspace import Workspace

log = logging.getLogger("vexal.endpoint")

_NAMES = {
    TRANSACTION_BEGIN: "BEGIN",
    TRANSACTION_COMMIT: "COMMIT",
    TRANSACTION_ROLLBACK: "ROLLBACK",
    TRANSACTION_SAVE: "SAVE",
}


class TransactionState:
    """One connection's transaction: its descriptor while one is open, and the workspace
    whose changes it commits or rolls back."""

    def __init__(self, workspace: Workspace) -> None:
        self._workspace = workspace
        self.descriptor: bytes | None = None
        self.depth = 0  # @@TRANCOUNT: BEGIN TRANSACTION inside one goes a level deeper
        self._count = 0

    def answer(self, payload: bytes) -> bytes:
        """The tokens answering a transaction-manager request, before the DONE that ends it;
        SqlError for one SQL Server would refuse."""
        start = skip_all_headers(payload)
        if len(payload) < start + 2:
            raise ProtocolError("a transaction-manager request has no request type")
        (request,) = struct.unpack_from("<H", payload, start)
        log.debug("transaction-manager request %s", _NAMES.get(request, request))
        if request == TRANSACTION_BEGIN:
            return self._begin()
        if request in (TRANSACTION_COMMIT, TRANSACTION_ROLLBACK):
            ended = self._end(request == TRANSACTION_COMMIT)
            return ended + (self._begin() if _begins_next(payload, start + 2) else b"")
        if request == TRANSACTION_SAVE:
            return b""
        raise not_supported(f"transaction-manager request {request}")

    def begin(self) -> bytes:
        """BEGIN TRANSACTION as a statement: a new transaction, or a level deeper in the open
        one (which only the outermost COMMIT commits). The tokens that answer it."""
        if self.descriptor is not None:
            self.depth += 1
            return b""
        return self._begin()

    def commit(self) -> bytes:
        """COMMIT TRANSACTION as a statement: a level less, committed at the outermost."""
        if self.descriptor is not None and self.depth > 1:
            self.depth -= 1
            return b""
        return self._end(commit=True)

    def rollback(self) -> bytes:
        """ROLLBACK TRANSACTION as a statement: every level rolled back."""
        return self._end(commit=False)

    def _begin(self) -> bytes:
        self.depth = 1
        self._count += 1
        self.descriptor = struct.pack("<Q", self._count)
        return tokens.env_change(
            protocol.ENV_BEGIN_TRANSACTION, tokens.b_varbyte(self.descriptor), b"\x00"
        )

    def _end(self, commit: bool) -> bytes:
        if self.descriptor is None:
            word = "COMMIT" if commit else "ROLLBACK"
            raise SqlError(
                3902 if commit else 3903,
                f"The {word} TRANSACTION request has no corresponding BEGIN TRANSACTION.",
            )
        if commit:
            self._workspace.commit()
        else:
            self._workspace.rollback()
        kind = protocol.ENV_COMMIT_TRANSACTION if commit else protocol.ENV_ROLLBACK_TRANSACTION
        ended, self.descriptor = self.descriptor, None
        self.depth = 0
        return tokens.env_change(kind, b"\x00", tokens.b_varbyte(ended))


def _begins_next(payload: bytes, position: int) -> bool:
    """Whether a COMMIT or ROLLBACK asks to begin a new transaction: its transaction name
    (B_VARCHAR) is followed by a flag byte saying so."""
    if position >= len(payload):
        return False
    flag_position = position + 1 + 2 * payload[position]
    return flag_position < len(payload) and payload[flag_position] & BEGIN_NEXT_TRANSACTION != 0
