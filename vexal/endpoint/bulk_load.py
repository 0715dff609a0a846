"""Bulk copy, as bcp, SqlBulkCopy and ODBC's bulk-copy API send it: the statement

    INSERT BULK dbo.t ([id] int, [name] nvarchar(40) COLLATE Latin1_General_CI_AS, ...)
        [WITH (TABLOCK, ROWS_PER_BATCH = 1000, ...)]

names the table and its columns, and the BULK LOAD message that follows (packet type 0x07)
holds the rows: COLMETADATA, a ROW or NBCROW token per row, DONE (which FreeTDS's ``freebcp``
leaves out).

The message is decoded packet by packet in native code (``vexal._tds.BulkLoadDecoder``) into
Arrow arrays of the wire types, converted into the table's storage types every
``DECODED_ROWS`` rows (``conversions.to_column``, with SQL Server's errors for a value the
column cannot hold), so that a load of any size holds its decoded rows and one packet, never
the whole message. The rows join the connection's workspace only once the whole message is
decoded and converted: a message refused halfway adds nothing, and its remaining packets are
read and dropped before the error is answered. In a transaction the rows are the
connection's own until COMMIT, as an INSERT's are; outside one they are committed at once.

The options of WITH are taken and kept for the log (TABLOCK, the batch sizes, ORDER, ...):
the endpoint has one writer's lock per statement anyway and no constraints or triggers.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from dataclasses import dataclass

import pyarrow as pa

from vexal import _tds
from vexal.endpoint.conversions import to_column
from vexal.endpoint.errors import SqlError
from vexal.endpoint.loaded_tables import LoadedTable
from vexal.endpoint.sql_text import FLAGS, IDENTIFIER, NAME, Cursor, finish, table_name, unquote
from vexal.endpoint.tables import column_index
from vexal.endpoint.transaction_log import TransactionLog

# Rows decoded before they are converted into the table's storage types.
DECODED_ROWS = 65_536

_INSERT_BULK = re.compile(rf"\s*INSERT\s+BULK\s+(?P<name>{NAME})\s*", FLAGS)
_OPEN = re.compile(r"\(\s*", FLAGS)
_CLOSE = re.compile(r"\)\s*", FLAGS)
_COMMA = re.compile(r",\s*", FLAGS)
_COLUMN = re.compile(
    rf"(?P<column>{IDENTIFIER})\s+"
    r"(?P<type>[A-Za-z]\w*(?:\s*\(\s*(?:max|\d+)(?:\s*,\s*\d+)?\s*\))?)\s*"
    r"(?:COLLATE\s+\w+\s*)?(?:(?:NOT\s+)?NULL\b\s*)?",
    FLAGS,
)
_WITH = re.compile(r"WITH\s*\(\s*(?P<options>(?:[^()]|\([^()]*\))*)\)\s*", FLAGS)


@dataclass(frozen=True)
class InsertBulk:
    table: object  # a TableName
    columns: tuple[str, ...] | None  # None: the table's, in order
    options: tuple[str, ...] = ()  # the WITH options as written, upper case


# The batch SqlClient's bulk copy (and mssql-python's, which follows it) sends first to learn
# the destination's columns: @@TRANCOUNT, the columns' names gathered into a variable, the
# table's columns under FMTONLY, and their collations. Recognised whole, by the table it
# names: its T-SQL (variables, dynamic SQL) is no more than that.
_DESTINATION_METADATA = re.compile(
    r"\s*SELECT\s+@@TRANCOUNT\s*;\s*DECLARE\s+@Column_Names\s+NVARCHAR\(MAX\)\s*=\s*NULL\s*;"
    r"\s*DECLARE\s+@object_id\s+INT\s*=\s*OBJECT_ID\(N'(?P<table>(?:[^']|'')*)'\)\s*;"
    r".*\bSET\s+FMTONLY\s+ON\s*;\s*EXEC\s*\(N'SELECT\s*'\s*\+\s*@Column_Names\s*\+\s*N'\s*FROM\s+"
    r"(?:[^']|'')*'\)\s*;\s*SET\s+FMTONLY\s+OFF\s*;"
    r"\s*EXEC\s+sp_tablecollations_100\s+N'(?:[^']|'')*'\s*;?\s*\Z",
    FLAGS,
)


def destination_metadata(text: str) -> str | None:
    """The table that SqlClient's metadata batch asks about (as OBJECT_ID takes it), or None
    for any other batch."""
    match = _DESTINATION_METADATA.match(text)
    return match["table"].replace("''", "'") if match else None


def is_insert_bulk(text: str) -> bool:
    return re.match(r"\s*INSERT\s+BULK\b", text, FLAGS) is not None


def parse_insert_bulk(text: str) -> InsertBulk:
    cursor = Cursor(text)
    table = table_name(cursor.take(_INSERT_BULK)["name"])
    columns = None
    if cursor.take(_OPEN, required=False):
        names = []
        while True:
            names.append(unquote(cursor.take(_COLUMN)["column"]))
            if cursor.take(_COMMA, required=False) is None:
                break
        cursor.take(_CLOSE)
        columns = tuple(names)
    options: tuple[str, ...] = ()
    if with_options := cursor.take(_WITH, required=False):
        options = tuple(
            " ".join(option.split()).upper()
            for option in re.split(r",(?![^()]*\))", with_options["options"])
            if option.strip()
        )
    finish(cursor)
    return InsertBulk(table, columns, options)


@dataclass(frozen=True)
class BulkTarget:
    """What an INSERT BULK prepared for the BULK LOAD message after it."""

    table: LoadedTable
    qualified: str  # its three-part name, for errors
    options: tuple[str, ...]


def receive_rows(
    target: BulkTarget, packets: Iterator[memoryview], log: TransactionLog
) -> list[pa.RecordBatch]:
    """The rows of a BULK LOAD message in the table's storage types. Every packet is read,
    whatever happens; SqlError for a stream or a value the table does not take, and error
    9002 as soon as the rows would not fit in the transaction log."""
    decoder = _tds.BulkLoadDecoder(DECODED_ROWS)
    batches: list[pa.RecordBatch] = []
    nbytes = 0
    failure: SqlError | None = None
    for payload in packets:
        if failure is not None:
            continue  # the rest of the message is read and dropped
        try:
            decoder.feed(payload)
            if decoder.buffered_rows >= DECODED_ROWS:
                batches.append(_stored(target, decoder))
                nbytes += batches[-1].nbytes
                log.check(nbytes)
        except _tds.BulkLoadRefused as refused:
            failure = SqlError(4816, f"Invalid column type from bcp client: {refused}.")
        except SqlError as refused:
            failure = refused
    if failure is not None:
        raise failure
    if not decoder.has_metadata or decoder.pending_bytes:
        raise SqlError(
            4804,
            "While reading current row from host, a premature end-of-message "
            "was encountered--an incoming data stream was interrupted when the "
            "server expected to see more data. The host program may have terminated."
            " Ensure that you are using a supported client application programming "
            "interface (API).",
        )
    if decoder.buffered_rows or not batches:
        batches.append(_stored(target, decoder))
    return [batch for batch in batches if batch.num_rows]


def _stored(target: BulkTarget, decoder: _tds.BulkLoadDecoder) -> pa.RecordBatch:
    """The rows decoded since the last call, as the table stores them; NULL in the columns
    the stream leaves out."""
    decoded = pa.RecordBatch._import_from_c_capsule(*decoder.take_rows())
    table = target.table
    given = {}
    for field, array in zip(decoded.schema, decoded.columns):
        index = column_index(table, field.name)
        given[index] = to_column(array, table.columns[index], target.qualified)
    arrays = [
        given[index]
        if index in given
        else to_column(pa.nulls(decoded.num_rows), column, target.qualified)
        for index, column in enumerate(table.columns)
    ]
    return pa.RecordBatch.from_arrays(arrays, schema=table.schema)
