"""What the rows no transaction has committed yet may take, over every connection at once.

SQL Server writes each change to its database's transaction log before the change is
committed, and a transaction that outgrows the log fails with error 9002 while the server
goes on serving. The endpoint keeps uncommitted rows in memory instead, so the log here is
a budget of bytes: each statement's rows are counted against it before they join their
connection's changes, given back when they are committed or rolled back, and a statement
that would pass it fails as in SQL Server, leaving the endpoint's memory, and every other
connection, as they were. Without it one load of more rows than memory holds ends the whole
process, every table with it.
"""

from __future__ import annotations

import logging
import os
import threading

from vexal.endpoint.errors import SqlError

log = logging.getLogger("vexal.endpoint")


def default_log_bytes() -> int:
    """Half of the machine's memory: room for a load's uncommitted rows beside the tables
    already committed and what the clients on the same machine take."""
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2


LOG_FULL = 9002  # SQL Server's error number


def log_full(database: str) -> SqlError:
    return SqlError(
        LOG_FULL,
        f"The transaction log for database '{database}' is full due to 'ACTIVE_TRANSACTION'.",
        state=4,
        severity=17,
    )


class TransactionLog:
    """Counts the bytes of uncommitted rows against ``limit_bytes``; shared by every
    connection of an endpoint."""

    def __init__(self, limit_bytes: int, database: str) -> None:
        if limit_bytes < 1:
            raise ValueError("the transaction log must hold at least 1 byte")
        self.limit_bytes = limit_bytes
        self._database = database
        self._used = 0
        self._lock = threading.Lock()

    @property
    def used_bytes(self) -> int:
        with self._lock:
            return self._used

    def check(self, nbytes: int) -> None:
        """Error 9002 if ``nbytes`` more would not fit now; takes nothing."""
        with self._lock:
            self._refuse_beyond(nbytes)

    def take(self, nbytes: int) -> None:
        """Counts ``nbytes`` against the limit, or raises error 9002 and counts nothing."""
        with self._lock:
            self._refuse_beyond(nbytes)
            self._used += nbytes

    def _refuse_beyond(self, nbytes: int) -> None:
        if self._used + nbytes > self.limit_bytes:
            # The client sees SQL Server's words; whoever runs the endpoint, what to change.
            log.warning(
                "a statement's rows (%s MiB) do not fit in the transaction log beside the "
                "uncommitted %s MiB: it holds %s MiB (--transaction-log)",
                f"{nbytes / 2**20:,.1f}",
                f"{self._used / 2**20:,.1f}",
                f"{self.limit_bytes / 2**20:,.1f}",
            )
            raise log_full(self._database)

    def give_back(self, nbytes: int) -> None:
        with self._lock:
            self._used -= nbytes
