"""What the bulk loaders share: the load they are asked for, and the batches handed to a
library that pulls them from native code.

A bulk loader (``bulk_postgresql``, ``bulk_sqlite``) fills the table through the database's
own fast path instead of ODBC parameter arrays, with the column types and the guarantees of
the ODBC path: the table is declared with the dialect's types, a load through one connection
is one transaction, and one through several goes through a staging table
(``parallel_insert``). ``methods`` says which loader a database has.
"""

from __future__ import annotations

import contextlib
import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import numpy as np
import pyarrow as pa

from vexal.databases.dialects import Dialect, UnholdableValue
from vexal.databases.parallel_insert import SharedBatches
from vexal.databases.redact import redact
from vexal.databases.target import Target
from vexal.errors import RunError, one_line
from vexal.schema.text_bounds import TextBound


class NoBulkForm(RunError):
    """The bulk path cannot take this load, found before anything was written (an appended
    table's column of a type it cannot send, a connection string it cannot read): a load whose
    method was left to vexal goes through ODBC instead."""


@dataclass(frozen=True)
class BulkLoad:
    """One load for a bulk loader: the rows (``batches`` of ``fields``) and what to do with
    the table, through ``jobs`` connections; ``on_rows`` hears of every batch sent, and
    ``write_lock_taken`` is called once the load's transaction may write. A table the load
    creates gets ``key`` as its primary key (``Dialect.create_table``, ``add_key``)."""

    target: Target
    dialect: Dialect
    fields: list[pa.Field]
    text_bounds: dict[str, TextBound]
    if_exists: str
    jobs: int
    batches: SharedBatches
    on_rows: Callable[[int], None]
    write_lock_taken: Callable[[], None]
    key: str | None  # the primary key column of a table the load creates
    # Hears the session id (``Dialect.session_id``) of the connection that creates, drops
    # and renames the table, so that a signal ends its wait for another session's lock.
    session_opened: Callable[[int], None] = lambda session: None
    table_lock: bool = False  # SQL Server's bulk copy: TABLOCK

    def declared_columns(self) -> list[tuple[str, str]]:
        """(name, the dialect's SQL type) of every column, as the ODBC path declares them."""
        return [
            (field.name, self.dialect.plan(field, self.text_bounds.get(field.name)).sql_type)
            for field in self.fields
        ]


Convert = Callable[[pa.Array], pa.Array]


def table_exists(target: Target) -> RunError:
    """The error of a load under ``--if-exists fail`` into a table that exists."""
    return RunError(f"table {target.qualified_name} exists; use --if-exists replace or append")


class Feed:
    """The shared batches, converted, as a ``RecordBatchReader`` for a library that pulls
    them from native code: all of them, or with ``most_bytes`` those up to the first that
    brings the converted batches to so many bytes; ``ran_out`` then says whether the shared
    batches are all handed out. What goes wrong making a batch (a value the table cannot
    hold, Ctrl-C, SIGTERM) reaches the library only as a failed stream, wrapped in its own
    error: the feed keeps it, and ``raise_kept`` raises it as it was."""

    def __init__(
        self,
        batches: SharedBatches,
        schema: pa.Schema,
        converts: list[Convert],
        on_rows: Callable[[int], None],
        most_bytes: int | None = None,
    ) -> None:
        self._batches = batches
        self._schema = schema
        self._converts = converts
        self._on_rows = on_rows
        self._most_bytes = most_bytes
        self._kept: BaseException | None = None
        self.ran_out = False  # the shared batches are all handed out

    def reader(self) -> pa.RecordBatchReader:
        return pa.RecordBatchReader.from_batches(self._schema, self._converted())

    def _converted(self) -> Iterator[pa.RecordBatch]:
        fed_bytes = 0
        try:
            while self._most_bytes is None or fed_bytes < self._most_bytes:
                handed_out = self._batches.next_batch()
                if handed_out is None:
                    self.ran_out = True
                    return
                first_row, batch = handed_out
                try:
                    arrays = [
                        convert(column) for convert, column in zip(self._converts, batch.columns)
                    ]
                except UnholdableValue as refused:
                    raise refused.in_source(first_row) from None
                converted = pa.RecordBatch.from_arrays(arrays, schema=self._schema)
                yield converted
                fed_bytes += converted.nbytes
                self._on_rows(batch.num_rows)
        except GeneratorExit:  # the library let go of the stream: nothing went wrong here
            raise
        except BaseException as error:
            self._kept = error
            raise

    def raise_kept(self) -> None:
        """Raises what went wrong making a batch, if anything did."""
        if self._kept is not None:
            kept, self._kept = self._kept, None
            raise kept


@contextlib.contextmanager
def rolled_back_on_failure(session) -> Iterator[None]:
    """Rolls a bulk loader's session back if the block fails, and closes it either way."""
    try:
        yield
    except BaseException:
        with contextlib.suppress(Exception):
            session.rollback()
        raise
    finally:
        session.close()


def fill_committed(session, into: Callable, table: str, batches: SharedBatches) -> None:
    """``into(session, table, batches)`` through a session of its own (a connection of a
    bulk loader that fills a staging table), committed; rolled back if anything fails, and
    closed either way."""
    with rolled_back_on_failure(session):
        into(session, table, batches)
        session.commit()


@contextlib.contextmanager
def feeding(feed: Feed) -> Iterator[pa.RecordBatchReader]:
    """The feed's reader, for a library call in the block; an error of the call that a
    failed batch caused gives way to that batch's own error."""
    try:
        yield feed.reader()
    except BaseException:
        feed.raise_kept()
        raise


class AdbcSession:
    """One connection of an ADBC driver, through the driver manager's own API (its DB-API
    layer imports pandas and pyarrow.dataset, half a second of every load's start).
    Statements take ``?`` parameters, as ODBC's do (``load_through_staging`` speaks to it as
    to an ODBC connection); the driver's errors become ``RunError``s holding its message,
    with any secret of ``conn_str`` left out."""

    def __init__(
        self,
        connect: Callable[[], object],
        *,
        autocommit: bool,
        conn_str: str = "",
        numbered_parameters: bool = False,
    ) -> None:
        import adbc_driver_manager

        self._conn_str = conn_str
        self._numbered = numbered_parameters
        with self._driver_errors("cannot connect: "):
            self._database = connect()
            try:
                self._connection = adbc_driver_manager.AdbcConnection(self._database)
                if not autocommit:
                    self._connection.set_autocommit(False)
            except BaseException:
                self._database.close()
                raise

    @contextlib.contextmanager
    def _driver_errors(self, prefix: str = "") -> Iterator[None]:
        import adbc_driver_manager

        try:
            yield
        except adbc_driver_manager.Error as error:
            raise RunError(prefix + _driver_message(error, self._conn_str)) from None

    @contextlib.contextmanager
    def _statement(self, sql: str | None, parameters: list | tuple) -> Iterator[object]:
        import adbc_driver_manager

        statement = adbc_driver_manager.AdbcStatement(self._connection)
        try:
            if sql is not None:
                statement.set_sql_query(self._placeholders(sql))
            if parameters:
                names = [f"p{k}" for k in range(len(parameters))]
                statement.bind(pa.record_batch([_one_text(p) for p in parameters], names))
            yield statement
        finally:
            statement.close()

    def _placeholders(self, sql: str) -> str:
        """ODBC's ``?`` as ``$1``, ``$2``, ... where the driver numbers them (libpq): the
        statements are vexal's own, with no ``?`` inside a literal."""
        if not self._numbered:
            return sql
        numbers = iter(range(1, sql.count("?") + 1))
        return re.sub(r"\?", lambda _: f"${next(numbers)}", sql)

    def execute(self, sql: str, parameters: list | tuple = ()) -> None:
        with self._driver_errors(), self._statement(sql, parameters) as statement:
            statement.execute_update()

    def query(self, sql: str, parameters: list | tuple = ()) -> list[tuple]:
        with self._driver_errors(), self._statement(sql, parameters) as statement:
            handle, _ = statement.execute_query()
            table = pa.RecordBatchReader._import_from_c(handle.address).read_all()
        return list(zip(*(column.to_pylist() for column in table.columns)))

    def ingest(self, table: str, schema_name: str | None, feed: Feed) -> None:
        """Appends the feed's batches to ``schema_name.table`` (names as the database keeps
        them: the driver quotes them)."""
        import adbc_driver_manager

        options = {
            adbc_driver_manager.INGEST_OPTION_TARGET_TABLE: table,
            adbc_driver_manager.INGEST_OPTION_MODE: adbc_driver_manager.INGEST_OPTION_MODE_APPEND,
        }
        if schema_name is not None:
            options["adbc.ingest.target_db_schema"] = schema_name
        with self._driver_errors(), self._statement(None, ()) as statement:
            statement.set_options(**options)
            with feeding(feed) as reader:
                statement.bind_stream(reader)
                statement.execute_update()

    def commit(self) -> None:
        with self._driver_errors():
            self._connection.commit()

    def rollback(self) -> None:
        with self._driver_errors():
            self._connection.rollback()

    def close(self) -> None:
        """Disconnects; never raises."""
        with contextlib.suppress(Exception):
            self._connection.close()
        with contextlib.suppress(Exception):
            self._database.close()


def _one_text(value: str) -> pa.Array:
    """A text array of one value, made from its buffers: pyarrow's conversion of Python
    objects imports pandas, a quarter of a second of a load's start."""
    data = value.encode("utf-8")
    offsets = np.array([0, len(data)], dtype=np.int32)
    return pa.StringArray.from_buffers(1, pa.py_buffer(offsets), pa.py_buffer(data))


def _driver_message(error: BaseException, conn_str: str) -> str:
    """The database's message on one line, without ADBC's status and source in front of it
    (``IO: [libpq] Failed to execute COPY statement: PGRES_FATAL_ERROR ERROR: ...``)."""
    text = re.sub(r"^[A-Z_]+: (\[\w+\] )?", "", one_line(error))
    text = re.sub(r"^Failed to execute COPY statement: PGRES_FATAL_ERROR ", "", text)
    return redact(text, conn_str) if conn_str else text
