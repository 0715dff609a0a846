"""Inserting one stream of record batches through several connections at once.

Through one connection the client and the database take turns: the client turns a chunk of
rows into parameters, then waits while the database runs the insert. Several connections
keep both busy (psqlODBC, for one, runs a parameter array as one INSERT statement per row,
and the server's work per statement is what a single connection waits for).

A load through several connections cannot be one transaction, and a table created in one
session's open transaction cannot be filled from another. So the rows go into a staging
table of their own, created and committed first, which every connection fills and commits.
Then one transaction on the main connection puts the staging table in the target's place
(``--if-exists replace`` drops the old table in the same transaction; where DDL commits by
itself, one statement swaps the two tables' names and the old one is dropped after), or with
``append`` copies its rows into the target and drops it. A database whose DDL commits by
itself loads through a staging table even through one connection. After a failure, Ctrl-C,
SIGTERM or SIGHUP the staging table is dropped, and the target holds what it held before;
one left behind by a load that could not drop it says in its name who made it, so that a
later load drops it (``staging``).
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Protocol

import arrow_odbc
import pyarrow as pa
import pyarrow.compute as pc

from vexal.databases.dialects import Dialect
from vexal.databases.staging import StagingName
from vexal.errors import RunError, one_line


class SharedBatches:
    """The batches of one reader, handed out to several threads one at a time, each with the
    number of rows handed out before it (its first row's place in the source), until the
    reader runs out or ``stop`` is called. ``check``, where given, sees each batch with its
    first row before it is handed out, and raises for one that must not go in."""

    def __init__(
        self,
        reader: pa.RecordBatchReader,
        check: Callable[[pa.RecordBatch, int], None] | None = None,
    ) -> None:
        self._reader = reader
        self._check = check
        self._lock = threading.Lock()
        self._stopped = False
        self._rows_handed_out = 0

    def stop(self) -> None:
        with self._lock:
            self._stopped = True

    def next_batch(self) -> tuple[int, pa.RecordBatch] | None:
        with self._lock:
            if self._stopped:
                return None
            try:
                batch = self._reader.read_next_batch()
            except StopIteration:
                return None
            first_row = self._rows_handed_out
            if self._check is not None:
                self._check(batch, first_row)
            self._rows_handed_out += batch.num_rows
            return first_row, batch


# What a row's value costs in a round trip besides its bytes (a length or null indicator):
# bounding a batch by bytes reckons each with this much more.
_VALUE_OVERHEAD_BYTES = 8


def rows_within(batch: pa.RecordBatch, max_bytes: int, most: int) -> int:
    """How many of the batch's rows (at most ``most``, at least one) go in one round trip of
    no more than ``max_bytes``, reckoned as if every row were as wide as the longest value of
    each column: arrow-odbc's buffers are as wide as that, whatever the driver sends."""
    row_bytes = 0
    for column in batch.columns:
        kind = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
        if _variable_width(kind):
            longest = pc.max(pc.binary_length(column)).as_py() if len(column) else None
            row_bytes += longest or 0
        else:
            row_bytes += max(kind.bit_width // 8, 1)
        row_bytes += _VALUE_OVERHEAD_BYTES
    return max(1, min(most, max_bytes // row_bytes))


def _variable_width(kind: pa.DataType) -> bool:
    return any(
        check(kind)
        for check in (pa.types.is_string, pa.types.is_large_string)
        + (pa.types.is_binary, pa.types.is_large_binary)
    )


@dataclass(frozen=True)
class Insert:
    """What every connection does: its connection string, and how the shared batches become
    the rows arrow-odbc inserts (``convert``, to ``arrow_schema``, given a batch and its first
    row's place in the source), ``chunk_size`` rows at a time, and fewer where they would
    pass ``max_bytes`` in one round trip (a server's largest message, such as MariaDB's
    ``max_allowed_packet``)."""

    conn_str: str
    convert: Callable[[pa.RecordBatch, int], pa.RecordBatch]
    arrow_schema: pa.Schema
    chunk_size: int
    on_rows: Callable[[int], None]
    max_bytes: int | None = None

    def into(self, connection: arrow_odbc.Connection, table: str, batches: SharedBatches) -> None:
        if self.max_bytes is not None:
            self._into_within_bytes(connection, table, batches)
            return

        def converted() -> Iterator[pa.RecordBatch]:
            while (handed_out := batches.next_batch()) is not None:
                first_row, batch = handed_out
                yield self.convert(batch, first_row)
                self.on_rows(batch.num_rows)

        reader = pa.RecordBatchReader.from_batches(self.arrow_schema, converted())
        connection.insert_into_table(reader=reader, table=table, chunk_size=self.chunk_size)

    def _into_within_bytes(
        self, connection: arrow_odbc.Connection, table: str, batches: SharedBatches
    ) -> None:
        """``into``, each batch inserted on its own in round trips of as many rows as stay
        within ``max_bytes``."""
        while (handed_out := batches.next_batch()) is not None:
            first_row, batch = handed_out
            converted = self.convert(batch, first_row)
            rows = rows_within(converted, self.max_bytes, self.chunk_size)
            reader = pa.RecordBatchReader.from_batches(self.arrow_schema, [converted])
            connection.insert_into_table(reader=reader, table=table, chunk_size=rows)
            self.on_rows(batch.num_rows)

    def fill(self, table: str, batches: SharedBatches) -> None:
        """One connection's share of the batches, inserted and committed; after a failure
        the connection is rolled back, so that it holds no lock on the table."""
        connection = arrow_odbc.connect(self.conn_str, autocommit=False)
        try:
            self.into(connection, table, batches)
            connection.commit()
        except BaseException:
            with contextlib.suppress(Exception):
                connection.rollback()
            raise


class Filler(Protocol):
    """What fills a table through a connection of its own (``Insert`` through ODBC, or a bulk
    loader's own), for ``fill_in_parallel``."""

    def fill(self, table: str, batches: SharedBatches) -> None: ...


def _fill(
    insert: Filler,
    table: str,
    batches: SharedBatches,
    errors: list[BaseException],
    finished: threading.Event,
) -> None:
    """One connection's share; a failure stops the others after their batch. ``finished``
    is set once the connection has let go of the table."""
    try:
        insert.fill(table, batches)
    except BaseException as error:
        errors.append(error)
        batches.stop()
    finally:
        finished.set()


def fill_in_parallel(insert: Filler, table: str, batches: SharedBatches, jobs: int) -> None:
    """Inserts every batch into ``table`` through ``jobs`` connections, each committing its
    share; raises the first failure once every connection has stopped."""
    errors: list[BaseException] = []
    finished = [threading.Event() for _ in range(jobs)]
    threads = [
        threading.Thread(
            target=_fill, args=(insert, table, batches, errors, finished[k]), name=f"load-{k}"
        )
        for k in range(jobs)
    ]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    except BaseException:
        # Ctrl-C, SIGTERM or SIGHUP: every connection finishes its chunk and lets go of the
        # staging table, which could not be dropped while one of them still inserts into it.
        # A join that a signal interrupted takes its thread for ended (Python before 3.13),
        # so each thread's own event is waited for; a thread whose start the signal
        # interrupted runs all the same (it has an ident).
        batches.stop()
        for thread, done in zip(threads, finished):
            if thread.ident is not None:
                done.wait()
        raise
    if errors:
        raise errors[0]


def _drop_table(connection, table: str, reconnect: Callable[[], object] | None) -> None:
    """Drops ``table`` through ``connection``, or failing that through a new one."""
    try:
        connection.execute(f"DROP TABLE {table}")
        connection.commit()
        return
    except Exception:
        if reconnect is None:
            raise
    fresh = reconnect()
    try:
        fresh.execute(f"DROP TABLE {table}")
        fresh.commit()
    finally:
        close = getattr(fresh, "close", None)  # arrow-odbc's disconnects as it is freed
        if close is not None:
            close()


def load_through_staging(
    connection: arrow_odbc.Connection,
    dialect: Dialect,
    schema_name: str,
    table: str,
    columns: list[tuple[str, str]],
    *,
    if_exists: str | None,
    insert: Filler,
    batches: SharedBatches,
    jobs: int,
    key: str | None = None,
    reconnect: Callable[[], object] | None = None,
) -> None:
    """Loads the batches into ``schema_name.table`` through ``jobs`` connections and a
    staging table. ``columns`` are (name, SQL type) of the rows; ``if_exists`` is None when
    no table of that name exists, else "replace" or "append"; ``key`` is the primary key
    column of a table that is created. ``connection`` is arrow-odbc's, or one that takes the
    same ``execute``, ``commit`` and ``rollback``; ``reconnect`` opens another like it, to
    drop the staging table after a failure that took ``connection`` with it (a signal that
    cuts a driver's call short can leave its connection broken)."""
    staging = f"{schema_name}.{StagingName.new()}"
    target = f"{schema_name}.{table}"
    names = ", ".join(dialect.quote(name) for name, _ in columns)
    # Whether the staging table was made (None while its CREATE runs): a signal may arrive
    # from the CREATE on, and a table made must not outlive the load.
    created: bool | None = None
    try:
        if if_exists == "append":
            # The target's own column types, so that the database converts what is sent as it
            # would inserting into the target itself.
            statement = dialect.empty_copy(staging, names, target)
        else:
            statement = dialect.create_table(staging, columns, key)
        try:
            connection.execute(statement)
        except Exception:
            created = False
            raise
        created = True
        connection.commit()
        fill_in_parallel(insert, staging, batches, jobs)
        if if_exists == "append":
            connection.execute(f"INSERT INTO {target} ({names}) SELECT {names} FROM {staging}")
            connection.execute(f"DROP TABLE {staging}")
        else:
            staging_table = staging.partition(".")[2]
            replace = if_exists == "replace"
            for sql, parameters in dialect.swap_in(schema_name, staging_table, table, replace):
                connection.execute(sql, parameters=parameters)
            # Under the table's own name, once the old table and its key are gone.
            for sql in dialect.add_key(target, key):
                connection.execute(sql)
        connection.commit()
    except BaseException as error:
        with contextlib.suppress(Exception):
            connection.rollback()
        try:
            _drop_table(connection, staging, reconnect)
        except Exception as drop_error:
            if not created:
                # The CREATE failed, or was cut short with its connection: a table it made
                # uncommitted is gone with the connection, and one a database committed by
                # itself (MariaDB's DDL) is dropped by the next load's sweep.
                raise error from None
            left = f"the staging table {staging} could not be dropped: {one_line(drop_error)}"
            if isinstance(error, KeyboardInterrupt):
                raise KeyboardInterrupt(left) from error
            if isinstance(error, Exception):
                raise RunError(f"{one_line(error)} (and {left})") from error
        raise
