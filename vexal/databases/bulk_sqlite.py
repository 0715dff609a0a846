"""Loading into a SQLite file through the ADBC SQLite driver, which binds each row's values
from the Arrow arrays in native code inside one prepared INSERT.

Measured beside Python's ``sqlite3`` with ``executemany`` of the same rows in one
transaction (1,000,000 rows of the 8-column table: 1.8 s against 7.5 s, most of the latter
spent making a Python object of every value), it is the faster by four times.

The table and its values are the ODBC path's: the dialect's column types, and each column
converted as the dialect converts it for the SQLite3 ODBC driver (timestamps as text with
six digits, bytes as hex text, uuids as GUID text), so that either method leaves the same
file. Decimals go as their text, which a NUMERIC column turns into a number as it does the
ODBC driver's text, and dates as theirs (``YYYY-MM-DD``). The file is opened as the ODBC
connection string opens it (WAL, ``synchronous=NORMAL``, the same lock timeout), and the
transaction begins with ``BEGIN
IMMEDIATE``: the write lock is taken before the load reads whether the table exists.
"""

from __future__ import annotations

import contextlib

import pyarrow as pa

from vexal.databases.bulk import AdbcSession, BulkLoad, Convert, Feed, NoBulkForm, table_exists
from vexal.databases.dialects import ColumnPlan, Dialect
from vexal.databases.target import SQLITE_LOCK_TIMEOUT_MS, SQLITE_SCHEMA
from vexal.errors import RunError


def _connect(request: BulkLoad) -> AdbcSession:
    target = request.target
    if not target.is_sqlite:
        raise NoBulkForm("a SQLite data source named by a connection string loads through ODBC")
    if target.schema.lower() != SQLITE_SCHEMA:
        # The driver ingests into the main database only.
        raise NoBulkForm(f"the ADBC SQLite driver loads into {SQLITE_SCHEMA} only")

    def database():
        import adbc_driver_sqlite

        return adbc_driver_sqlite.connect(str(target.sqlite_path))

    # Autocommit: the load begins and ends its transaction itself, as on ODBC.
    return AdbcSession(database, autocommit=True)


def _plan(dialect: Dialect, field: pa.Field, text, creates: bool) -> ColumnPlan:
    """The ODBC path's plan; appending needs no type name, and sends what has none as it is."""
    try:
        return dialect.plan(field, text)
    except RunError:
        if creates:
            raise
        return ColumnPlan("")


def _decimals_and_dates_as_text(convert: Convert) -> Convert:
    # Dates too: the SQLite driver of ADBC 1.12 (the last for Python 3.10) writes a date's
    # text from its seconds in 32 bits, so that 2925-05-12 arrived as 1972-08-24.
    def converted(array: pa.Array) -> pa.Array:
        array = convert(array)
        if pa.types.is_decimal(array.type) or pa.types.is_date(array.type):
            return array.cast(pa.string())
        return array

    return converted


def load(request: BulkLoad) -> list[tuple[str, str]]:
    """Loads the request's rows into the SQLite file in one transaction; returns the columns
    as declared ("" for each column of an appended table)."""
    session = _connect(request)
    try:
        session.query("PRAGMA journal_mode=WAL")
        session.execute("PRAGMA synchronous=NORMAL")
        session.execute(f"PRAGMA busy_timeout={SQLITE_LOCK_TIMEOUT_MS}")
        session.execute(request.dialect.begin_writing)  # waits for the write lock
        request.write_lock_taken()
        try:
            columns = _insert(session, request)
            session.execute("COMMIT")
        except BaseException:
            # SQLite may have rolled back by itself already (a full disk, among others).
            with contextlib.suppress(Exception):
                session.execute("ROLLBACK")
            raise
        return columns
    finally:
        session.close()


def _insert(session: AdbcSession, request: BulkLoad) -> list[tuple[str, str]]:
    target, dialect = request.target, request.dialect
    sql, parameters = dialect.count_named(target.schema, target.table)
    exists = session.query(sql, parameters)[0][0] > 0
    if exists and request.if_exists == "fail":
        raise table_exists(target)
    creates = not exists or request.if_exists == "replace"
    plans = [
        _plan(dialect, field, request.text_bounds.get(field.name), creates)
        for field in request.fields
    ]
    columns = [(field.name, plan.sql_type) for field, plan in zip(request.fields, plans)]
    if exists and request.if_exists == "replace":
        session.execute(f"DROP TABLE {target.qualified_name}")
    if creates:
        session.execute(dialect.create_table(target.qualified_name, columns, request.key))
    converts = [_decimals_and_dates_as_text(plan.convert) for plan in plans]
    empty = [convert(pa.nulls(0, field.type)) for convert, field in zip(converts, request.fields)]
    schema = pa.schema([pa.field(f.name, array.type) for f, array in zip(request.fields, empty)])
    session.ingest(target.table, None, Feed(request.batches, schema, converts, request.on_rows))
    return columns
