"""Tables that clients create (CREATE TABLE, SELECT ... INTO) and fill (INSERT): their rows
kept in memory as Arrow record batches and served by the same encoder as generated tables.

Each SQL Server column type is stored as one Arrow type, the one the encoder serves it from:

    tinyint uint8, smallint int16, int int32, bigint int64, bit bool, real float32,
    float float64, decimal(p,s) decimal128(p,s), nvarchar, varchar, nchar and char string,
    varbinary binary, uniqueidentifier fixed_size_binary(16) (the bytes as SQL Server
    stores them), date date32, time time64[ns], datetime2, datetimeoffset and datetime
    timestamp[us]

so a datetime2(7) keeps microseconds: a seventh fraction digit is dropped.

A ``LoadedTable`` holds only committed rows, which every session sees. A session's own
uncommitted rows are added to its view of the table by ``with_pending``; see ``workspace``.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Iterator, Sequence

import pyarrow as pa

from vexal.endpoint.tables import BATCH_ROWS, Column, ServedTable

_FIXED_STORAGE = {
    "tinyint": pa.uint8(),
    "smallint": pa.int16(),
    "int": pa.int32(),
    "bigint": pa.int64(),
    "bit": pa.bool_(),
    "real": pa.float32(),
    "float": pa.float64(),
    "nvarchar": pa.string(),
    "varchar": pa.string(),
    "nchar": pa.string(),
    "char": pa.string(),
    "varbinary": pa.binary(),
    "uniqueidentifier": pa.binary(16),
    "date": pa.date32(),
    "time": pa.time64("ns"),
    "datetime2": pa.timestamp("us"),
    "datetimeoffset": pa.timestamp("us"),
    "datetime": pa.timestamp("us"),
}
_CANONICAL = re.compile(r"(?P<base>[a-z0-9]+)(?:\((?P<first>\w+)(?:,(?P<second>\d+))?\))?")


def storage_type(sql_type: str) -> pa.DataType:
    """The Arrow type a column of this canonical SQL Server type (``_tds.canonical_sql_type``)
    is stored as."""
    parts = _CANONICAL.fullmatch(sql_type)
    if parts is None:
        raise ValueError(f"not a canonical SQL Server type: {sql_type!r}")
    if parts["base"] == "decimal":
        return pa.decimal128(int(parts["first"]), int(parts["second"]))
    return _FIXED_STORAGE[parts["base"]]


def declared_length(sql_type: str) -> int | None:
    """The characters of nvarchar(n), varchar(n), nchar(n) and char(n), the bytes of
    varbinary(n); None for (max) and for types without a length."""
    parts = _CANONICAL.fullmatch(sql_type)
    if parts is None or parts["base"] not in ("nvarchar", "varchar", "nchar", "char", "varbinary"):
        return None
    return None if parts["first"] == "max" else int(parts["first"])


def window(
    batches: Sequence[pa.RecordBatch], first_row: int, row_count: int
) -> Iterator[pa.RecordBatch]:
    """Rows [first_row, first_row + row_count) of the batches, in order."""
    position, end = 0, first_row + row_count
    for batch in batches:
        if position >= end:
            return
        start = max(first_row - position, 0)
        stop = min(end - position, batch.num_rows)
        if start < stop:
            yield batch.slice(start, stop - start)
        position += batch.num_rows


class LoadedTable(ServedTable):
    """A table made by a client; its committed rows in record batches of the column types'
    storage types (``storage_type``)."""

    def __init__(self, columns: Sequence[Column]) -> None:
        schema = pa.schema([pa.field(c.name, storage_type(c.sql_type)) for c in columns])
        super().__init__(schema, tuple(columns), 0)
        self._committed: tuple[pa.RecordBatch, ...] = ()

    def batches(self, first_row: int, row_count: int) -> Iterator[pa.RecordBatch]:
        yield from window(self._committed, first_row, row_count)

    def with_pending(self, pending: Sequence[pa.RecordBatch]) -> ServedTable:
        """The table as a session sees it: the committed rows, then its own ``pending`` ones."""
        if not pending:
            return self
        return FixedTable(self.schema, self.columns, (*self._committed, *pending))

    def commit_rows(self, batches: Iterable[pa.RecordBatch]) -> None:
        """Adds rows for every session to see. Batches of BATCH_ROWS rows or more (a bulk
        load's) are kept as they are, without a copy; runs of smaller ones (rows inserted a
        few at a time), with a short last batch before them, are gathered into one, so that
        reading them stays a matter of few batches."""
        with self._lock:
            committed = list(self._committed)
            tail = [committed.pop()] if committed and committed[-1].num_rows < BATCH_ROWS else []
            added = [batch for batch in batches if batch.num_rows]
            if not added:
                return
            self._committed = (*committed, *self._gathered([*tail, *added]))
            self.rows = sum(batch.num_rows for batch in self._committed)
            self._found.clear()

    def _gathered(self, batches: Sequence[pa.RecordBatch]) -> list[pa.RecordBatch]:
        kept: list[pa.RecordBatch] = []
        small: list[pa.RecordBatch] = []
        for batch in [*batches, None]:
            if batch is not None and batch.num_rows < BATCH_ROWS:
                small.append(batch)
                continue
            if len(small) == 1:
                kept.append(small[0])
            elif small:
                merged = pa.Table.from_batches(small, self.schema).combine_chunks()
                kept.extend(merged.to_batches(max_chunksize=None))
            small = []
            if batch is not None:
                kept.append(batch)
        return kept


class FixedTable(ServedTable):
    """Fixed rows: what one session sees of a loaded table while it has rows uncommitted, or
    a catalog view."""

    def __init__(
        self, schema: pa.Schema, columns: tuple[Column, ...], batches: tuple[pa.RecordBatch, ...]
    ) -> None:
        super().__init__(schema, columns, sum(batch.num_rows for batch in batches))
        self._batches = batches

    def batches(self, first_row: int, row_count: int) -> Iterator[pa.RecordBatch]:
        yield from window(self._batches, first_row, row_count)
