"""Loading into SQL Server by bulk copy, the path of ``bcp`` and ``SqlBulkCopy``: the bulk-copy
API of Microsoft's ODBC driver (``bcp_initW``, ``bcp_bind``, ``bcp_sendrow``, ``bcp_batch``,
``bcp_done``) driven from native code over the Arrow batches (``vexal._bulkcopy``). The driver
sends ``INSERT BULK`` and then the rows as one BULK LOAD stream per batch, which the server
stores without a statement per row.

Chosen over mssql-python's Arrow bulk copy (``Cursor.bulkcopy_arrow``, its own TDS client in
Rust): that one opens a connection of its own for every copy, so that a load through one
connection could not create, fill and commit its table in one transaction; and this one is
the driver the rest of vexal measures. ``perf/load.py`` measures both.

Text goes as UTF-16 (the driver's SQLNCHAR), so every character reaches nvarchar columns;
each ``--batch-rows`` rows are one ``bcp_batch``; ``TABLOCK`` is asked for when the load says
so. The batches are part of the connection's transaction: through one connection the table is
created, filled and committed at once, through several each fills its share of the staging
table (``parallel_insert``) and commits it.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pyarrow as pa

from vexal.databases import dialects
from vexal.databases.bulk import (
    BulkLoad,
    Convert,
    Feed,
    NoBulkForm,
    feeding,
    fill_committed,
    rolled_back_on_failure,
    table_exists,
)
from vexal.databases.connection_strings import attributes
from vexal.databases.parallel_insert import SharedBatches, load_through_staging
from vexal.databases.redact import redact
from vexal.errors import RunError, one_line
from vexal.files.text_forms import rfc_uuid_bytes


def driver_library(conn_str: str) -> str:
    """The path of the library of the driver that ``conn_str`` names (``Driver=`` a path, or
    a name registered in odbcinst.ini); ``NoBulkForm`` where it is not Microsoft's driver or
    cannot be told."""
    from vexal._odbc_drivers import registered_drivers, registry_file

    named = [a.value for a in attributes(conn_str) if a.key.strip().lower() == "driver"]
    if not named:
        raise NoBulkForm("the connection string names no Driver whose bulk copy vexal can call")
    driver = named[0].strip()
    if "/" not in driver:
        registered = {
            name.lower(): path for name, path in registered_drivers(registry_file()).items()
        }
        if driver.lower() not in registered:
            raise NoBulkForm(f"the driver {driver!r} is not registered in {registry_file()}")
        driver = registered[driver.lower()]
    if not Path(driver).name.startswith("libmsodbcsql"):
        raise NoBulkForm(f"bulk copy goes through Microsoft's ODBC driver, not {Path(driver).name}")
    return driver


class _Session:
    """One connection of the driver with bulk copy on, in a transaction; its errors are
    ``RunError``s without the connection string's secrets. Speaks to ``load_through_staging``
    as an ODBC connection does."""

    def __init__(self, conn_str: str, library: str) -> None:
        from vexal import _bulkcopy

        self._conn_str = conn_str
        with self._driver_errors("cannot connect: "):
            self.connection = _bulkcopy.BcpConnection(conn_str, library)

    @contextlib.contextmanager
    def _driver_errors(self, prefix: str = ""):
        try:
            yield
        except RuntimeError as error:
            raise RunError(prefix + redact(one_line(error), self._conn_str)) from None

    def execute(self, sql: str, parameters: list | tuple = ()) -> None:
        with self._driver_errors():
            self.connection.execute(sql, [None if p is None else str(p) for p in parameters])

    def scalar(self, sql: str, parameters: list | tuple = ()) -> int | None:
        with self._driver_errors():
            return self.connection.scalar(sql, [None if p is None else str(p) for p in parameters])

    def copy(self, table: str, feed: Feed, table_lock: bool, layout: _Layout | None) -> None:
        with self._driver_errors(), feeding(feed) as reader:
            self.connection.copy(
                table,
                reader,
                columns=layout.ordinals if layout else [],
                table_columns=layout.columns if layout else 0,
                table_lock=table_lock,
                copied=lambda rows: None,
            )

    def commit(self) -> None:
        with self._driver_errors():
            self.connection.commit()

    def rollback(self) -> None:
        with self._driver_errors():
            self.connection.rollback()

    def close(self) -> None:
        """Disconnects; never raises."""
        self.connection = None


def _sent_type(source: pa.DataType) -> pa.DataType:
    """The Arrow type a column of ``source`` values is bulk-copied as: the one whose C form
    the driver takes for the SQL Server type the dialect declares for it."""
    if pa.types.is_dictionary(source):
        return _sent_type(source.value_type)
    if source in (pa.int8(),):
        return pa.int16()
    if source == pa.uint16():
        return pa.int32()
    if source == pa.uint32():
        return pa.int64()
    if source == pa.uint64():
        return pa.decimal128(20, 0)
    if pa.types.is_decimal(source):
        return pa.decimal128(source.precision, source.scale)
    if pa.types.is_large_string(source):
        return pa.string()
    if pa.types.is_large_binary(source):
        return pa.binary()
    if pa.types.is_fixed_size_binary(source) and source.byte_width != 16:
        return pa.binary()
    if pa.types.is_date(source):
        return pa.date32()
    if pa.types.is_time(source):
        return pa.time64("ns")
    if pa.types.is_timestamp(source):
        return pa.timestamp("us")
    if pa.types.is_duration(source):
        return pa.int64()
    return source


def _convert(field: pa.Field, sent: pa.DataType) -> Convert:
    source = field.type.value_type if pa.types.is_dictionary(field.type) else field.type

    def convert(array: pa.Array) -> pa.Array:
        if pa.types.is_dictionary(array.type):
            array = array.dictionary_decode()
        if pa.types.is_duration(source):
            return dialects.duration_microseconds(array)
        if pa.types.is_fixed_size_binary(source) and source.byte_width == 16:
            return rfc_uuid_bytes(array)  # the generator's GUID bytes in the RFC's order
        if pa.types.is_timestamp(source):
            # A time zone's instants are kept as UTC; nanoseconds are cut to microseconds, as
            # the ODBC path's text forms cut them.
            if source.tz is not None:
                array = array.cast(pa.timestamp(source.unit, tz="UTC")).cast(
                    pa.timestamp(source.unit)
                )
            return array.cast(sent, safe=False)
        if source == sent:
            return array
        try:
            return array.cast(sent)
        except (pa.ArrowInvalid, OverflowError) as error:
            raise RunError(
                f"a value of column {field.name!r} does not fit: {one_line(error)}"
            ) from None

    return convert


def _sent_forms(fields: list[pa.Field]) -> tuple[pa.Schema, list[Convert]]:
    """The Arrow schema of the batches copied, and each column's conversion into it;
    ``NoBulkForm`` for a column that has none."""
    sent_fields, converts = [], []
    for field in fields:
        sent = _sent_type(field.type)
        if pa.types.is_null(sent) or pa.types.is_nested(sent):
            raise NoBulkForm(f"column {field.name!r} of {field.type} has no bulk-copy form")
        sent_fields.append(pa.field(field.name, sent))
        converts.append(_convert(field, sent))
    return pa.schema(sent_fields), converts


@dataclass(frozen=True)
class _Layout:
    """Where the fields go in an appended table: each one's column (1-based), and how many
    columns the table has (the others get NULL). What the columns hold is checked before the
    batches are handed out (``column_limits``, for either method)."""

    ordinals: list[int]
    columns: int


def _layout(session: _Session, table: str, fields: list[pa.Field]) -> _Layout:
    """The layout of the appended ``table`` (schema.name) for the fields, by name."""
    ordinals = []
    for field in fields:
        ordinal = session.scalar(
            "SELECT column_id FROM sys.columns WHERE object_id = OBJECT_ID(?) AND name = ?",
            [table, field.name],
        )
        if ordinal is None:
            raise RunError(f"table {table} has no column {field.name!r}")
        ordinals.append(ordinal)
    count = session.scalar(
        "SELECT COUNT(*) FROM sys.columns WHERE object_id = OBJECT_ID(?)", [table]
    )
    return _Layout(ordinals, count or len(fields))


def details(request: BulkLoad, batch_rows: int) -> tuple[str, ...]:
    """The copy's options, for what the command prints: each record batch is one bcp_batch."""
    return (f"{batch_rows:,} rows a batch",) + (("TABLOCK",) if request.table_lock else ())


@dataclass(frozen=True)
class _Copy:
    """Fills a table of the load through the load's own session (``into``) or one of its
    own (``fill``, for ``fill_in_parallel``)."""

    conn_str: str
    library: str
    fields: list[pa.Field]
    on_rows: Callable[[int], None]
    table_lock: bool

    def into(
        self, session: _Session, table: str, batches: SharedBatches, layout: _Layout | None = None
    ) -> None:
        """``layout``: where the fields go, where the table's columns are not the fields in
        order."""
        schema, converts = _sent_forms(self.fields)
        feed = Feed(batches, schema, converts, self.on_rows)
        session.copy(table, feed, self.table_lock, layout)

    def fill(self, table: str, batches: SharedBatches) -> None:
        fill_committed(_Session(self.conn_str, self.library), self.into, table, batches)


def load(request: BulkLoad) -> list[tuple[str, str]]:
    """Loads the request's rows by bulk copy; returns the columns as declared ("" for each
    column of an appended table)."""
    target, dialect = request.target, request.dialect
    library = driver_library(target.conn_str)
    _sent_forms(request.fields)  # a column with no form is found before anything is written
    copy = _Copy(target.conn_str, library, request.fields, request.on_rows, request.table_lock)
    session = _Session(target.conn_str, library)
    with rolled_back_on_failure(session):
        if dialect.session_id is not None:
            request.session_opened(session.scalar(dialect.session_id))
        sql, parameters = dialect.count_named(target.schema, target.table)
        exists = (session.scalar(sql, parameters) or 0) > 0
        if exists and request.if_exists == "fail":
            raise table_exists(target)
        creates = not exists or request.if_exists == "replace"
        columns = request.declared_columns() if creates else [(f.name, "") for f in request.fields]
        key = request.key if creates else None
        layout = None if creates else _layout(session, target.qualified_name, request.fields)
        if request.jobs > 1:
            load_through_staging(
                session,
                dialect,
                target.schema,
                target.table,
                columns,
                if_exists=request.if_exists if exists else None,
                insert=copy,
                batches=request.batches,
                jobs=request.jobs,
                key=key,
                reconnect=lambda: _Session(target.conn_str, library),
            )
            return columns
        # One connection: the whole load, the table's creation included, is one transaction.
        if exists and request.if_exists == "replace":
            session.execute(f"DROP TABLE {target.qualified_name}")
        if creates:
            session.execute(dialect.create_table(target.qualified_name, columns, key))
        request.write_lock_taken()
        copy.into(session, target.qualified_name, request.batches, layout)
        for sql in dialect.add_key(target.qualified_name, key):
            session.execute(sql)
        session.commit()
        return columns
