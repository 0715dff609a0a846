"""Loading into PostgreSQL by ``COPY ... FROM STDIN`` in binary form, through the ADBC
PostgreSQL driver (libpq): Arrow arrays in, COPY's binary rows out, in native code.

psqlODBC runs a parameter array as one INSERT per row; COPY sends the rows as one stream
that the server parses without planning a statement per row, which is many times faster.
ADBC was chosen over psycopg 3's COPY because it takes the Arrow batches as they are, with no
Python object per value.

The table is declared with the dialect's column types, as the ODBC path declares it. COPY's
binary form carries no types: each value must be in the binary form of its column's type, so
the columns' types are read back from the catalogue of the table that is filled (the one just
created, an appended table, or its staging copy) and each Arrow column is cast to the Arrow
type that ADBC writes in that form (``_ARROW_OF``). A column of a type with no such form
(json, an enum, ...) in an appended table gives ``NoBulkForm`` before anything is written.

The connection comes from the ODBC connection string's server, port, database, user and
password (``libpq_conninfo``); the password is never shown, and the driver's messages pass
through ``redact``.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass

import pyarrow as pa

from vexal.databases import dialects
from vexal.databases.bulk import (
    AdbcSession,
    BulkLoad,
    Convert,
    Feed,
    NoBulkForm,
    fill_committed,
    rolled_back_on_failure,
    table_exists,
)
from vexal.databases.connection_strings import attributes
from vexal.databases.parallel_insert import SharedBatches, load_through_staging
from vexal.errors import RunError, one_line
from vexal.files.text_forms import rfc_uuid_bytes

# libpq's keyword for each of psqlODBC's connection string keys (theirs as psqlODBC's
# documentation lists them, compared without case), the first of each kept.
_LIBPQ_KEYWORDS = {
    "server": "host",
    "servername": "host",
    "port": "port",
    "database": "dbname",
    "uid": "user",
    "username": "user",
    "pwd": "password",
    "password": "password",
    "sslmode": "sslmode",
}


def libpq_conninfo(conn_str: str) -> str:
    """The libpq connection string (``host='...' port='...' ...``) of the same server,
    database and user as an ODBC connection string; ``NoBulkForm`` where it names no server
    (a DSN, whose options are in odbc.ini)."""
    found: dict[str, str] = {}
    for attribute in attributes(conn_str):
        keyword = _LIBPQ_KEYWORDS.get(attribute.key.strip().lower())
        if keyword is not None and keyword not in found:
            found[keyword] = attribute.value
    if not found.get("host"):
        raise NoBulkForm("the connection string names no Server for libpq to connect to")
    # Values in single quotes, with \ and ' escaped: whatever a value holds stays its own.
    return " ".join(f"{key}='{_libpq_quoted(value)}'" for key, value in found.items())


def _libpq_quoted(value: str) -> str:
    return value.replace("\\", "\\\\").replace("'", "\\'")


def _connect(conn_str: str) -> AdbcSession:
    """A session of the ADBC PostgreSQL driver with the server of the ODBC connection
    string, in a transaction."""
    conninfo = libpq_conninfo(conn_str)

    def database():
        import adbc_driver_postgresql

        return adbc_driver_postgresql.connect(conninfo)

    return AdbcSession(database, autocommit=False, conn_str=conn_str, numbered_parameters=True)


# The Arrow bytes of one COPY statement (see _Copy.into): about a second's rows through one
# connection, and far more than the round trips a statement costs besides its rows.
_COPY_BYTES = 64 << 20

# The Arrow type whose values ADBC writes in the binary COPY form of each PostgreSQL type.
_ARROW_OF = {
    "int2": pa.int16(),
    "int4": pa.int32(),
    "int8": pa.int64(),
    "float4": pa.float32(),
    "float8": pa.float64(),
    "bool": pa.bool_(),
    "text": pa.string(),
    "varchar": pa.string(),
    "bpchar": pa.string(),
    "bytea": pa.binary(),
    "uuid": pa.binary(16),
    "date": pa.date32(),
    "time": pa.time64("us"),
    "timestamp": pa.timestamp("us"),
    "timestamptz": pa.timestamp("us", tz="UTC"),
}


def _column_types(session: AdbcSession, table: str) -> dict[str, tuple[str, str]]:
    """Each column of ``table`` (schema.name) with its type's name and its declaration."""
    rows = session.query(
        "SELECT a.attname, t.typname, format_type(a.atttypid, a.atttypmod) "
        "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
        "WHERE a.attrelid = ?::regclass AND a.attnum > 0 AND NOT a.attisdropped",
        [table],
    )
    return {name: (type_name, declared) for name, type_name, declared in rows}


def _arrow_type(type_name: str, declared: str, source: pa.DataType) -> pa.DataType | None:
    if type_name == "numeric":
        match = re.fullmatch(r"numeric\((\d+),(\d+)\)", declared)
        if match:
            return pa.decimal128(int(match[1]), int(match[2]))
        # An unconstrained numeric takes a decimal as it is, and integers whole.
        if pa.types.is_decimal(source):
            return source
        return pa.decimal128(20, 0) if pa.types.is_integer(source) else None
    return _ARROW_OF.get(type_name)


def _convert(field: pa.Field, type_name: str, declared: str, sent: pa.DataType) -> Convert:
    """The conversion of ``field``'s arrays into ``sent``, for a column declared so."""
    source = field.type.value_type if pa.types.is_dictionary(field.type) else field.type
    if pa.types.is_duration(source) and pa.types.is_integer(sent):
        to_sent = dialects.duration_microseconds  # as the ODBC path stores durations
    elif pa.types.is_fixed_size_binary(source) and source.byte_width == 16 and type_name == "uuid":
        to_sent = rfc_uuid_bytes  # the generator's GUID bytes in the RFC's order
    elif source != sent and (
        (pa.types.is_timestamp(source) and pa.types.is_timestamp(sent))
        or (pa.types.is_time(source) and pa.types.is_time(sent))
    ):
        # Nanoseconds are cut to microseconds, as the ODBC path's text forms cut them; a time
        # zone's instants are kept as UTC.
        def to_sent(array: pa.Array) -> pa.Array:
            return array.cast(sent, safe=False)
    else:

        def to_sent(array: pa.Array) -> pa.Array:
            try:
                return array.cast(sent)  # checked: a value that does not fit raises
            except (pa.ArrowInvalid, OverflowError) as error:
                what = "is out of range for" if pa.types.is_integer(sent) else "does not fit"
                raise RunError(
                    f"a value of column {field.name!r} {what} the table's {declared} column: "
                    f"{one_line(error)}"
                ) from None

    def convert(array: pa.Array) -> pa.Array:
        if pa.types.is_dictionary(array.type):
            array = array.dictionary_decode()
        return to_sent(array)

    if pa.types.is_string(sent):
        # PostgreSQL's text holds no NUL: refused as the ODBC path refuses it.
        return dialects.without_nul(convert, field.name, dialects.POSTGRESQL.name)
    return convert


def _sent_forms(
    session: AdbcSession, table: str, fields: list[pa.Field]
) -> tuple[pa.Schema, list[Convert]]:
    """The Arrow schema of the batches COPY sends into ``table``, and each column's
    conversion into it; ``NoBulkForm`` for a column that has none."""
    types = _column_types(session, table)
    sent_fields, converts = [], []
    for field in fields:
        if field.name not in types:
            raise RunError(f"table {table} has no column {field.name!r}")
        type_name, declared = types[field.name]
        source = field.type.value_type if pa.types.is_dictionary(field.type) else field.type
        sent = _arrow_type(type_name, declared, source)
        if sent is None or not _castable(source, sent, type_name):
            raise NoBulkForm(
                f"column {field.name!r} of table {table} is {declared}, which COPY's binary "
                f"form cannot be sent from {source}"
            )
        sent_fields.append(pa.field(field.name, sent))
        converts.append(_convert(field, type_name, declared, sent))
    return pa.schema(sent_fields), converts


def _castable(source: pa.DataType, sent: pa.DataType, type_name: str) -> bool:
    if type_name == "uuid":
        return pa.types.is_fixed_size_binary(source) and source.byte_width == 16
    if pa.types.is_duration(source) and pa.types.is_integer(sent):
        return True
    try:
        pa.nulls(0, source).cast(sent)
    except (pa.ArrowNotImplementedError, pa.ArrowInvalid):
        return False
    return True


@dataclass(frozen=True)
class _Copy:
    """Fills a table of the load by COPY through the load's own session (``into``) or one of
    its own (``fill``, for ``fill_in_parallel``)."""

    conn_str: str
    fields: list[pa.Field]
    on_rows: Callable[[int], None]

    def into(self, session: AdbcSession, table: str, batches: SharedBatches) -> None:
        schema, converts = _sent_forms(session, table, self.fields)
        schema_name, _, name = table.partition(".")
        # A COPY the server has given up on (its disk is full, say) is heard of only at its
        # end: libpq sends on without reading the server's error. Rows go in COPYs of
        # _COPY_BYTES each, so that a failed load ends after at most that many more bytes,
        # not after reading its whole source.
        while True:
            feed = Feed(batches, schema, converts, self.on_rows, most_bytes=_COPY_BYTES)
            # Unquoted names fold to lower case; the gate lets only ASCII through.
            session.ingest(name.lower(), schema_name.lower(), feed)
            if feed.ran_out:
                return

    def fill(self, table: str, batches: SharedBatches) -> None:
        fill_committed(_connect(self.conn_str), self.into, table, batches)


def load(request: BulkLoad) -> list[tuple[str, str]]:
    """Loads the request's rows by COPY; returns the columns as declared ("" for each
    column of an appended table)."""
    target, dialect = request.target, request.dialect
    copy = _Copy(target.conn_str, request.fields, request.on_rows)
    session = _connect(target.conn_str)
    with rolled_back_on_failure(session):
        if dialect.session_id is not None:
            request.session_opened(session.query(dialect.session_id, [])[0][0])
        sql, parameters = dialect.count_named(target.schema, target.table)
        exists = session.query(sql, parameters)[0][0] > 0
        if exists and request.if_exists == "fail":
            raise table_exists(target)
        creates = not exists or request.if_exists == "replace"
        if creates:
            columns = request.declared_columns()
        else:
            columns = [(field.name, "") for field in request.fields]
            # Found before anything is written, so that the load may go through ODBC instead.
            _sent_forms(session, target.qualified_name, request.fields)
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
                key=request.key if creates else None,
                reconnect=lambda: _connect(target.conn_str),
            )
            return columns
        # One connection: the whole load, the table's creation included, is one transaction.
        if exists and request.if_exists == "replace":
            session.execute(f"DROP TABLE {target.qualified_name}")
        key = request.key if creates else None
        if creates:
            session.execute(dialect.create_table(target.qualified_name, columns, key))
        request.write_lock_taken()
        copy.into(session, target.qualified_name, request.batches)
        for sql in dialect.add_key(target.qualified_name, key):
            session.execute(sql)
        session.commit()
        return columns
