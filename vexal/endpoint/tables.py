"""The tables an endpoint serves, looked up by name as SQL Server looks names up.

A served table knows its Arrow schema, the SQL Server type each column is declared as, its
row count, and how to hand out any window of its rows as record batches, in bounded memory.
``GeneratedTable`` serves the rows ``vexal generate`` makes for the same schema, row count,
seed and null fraction, declared as ``vexal load`` declares them in SQL Server;
``loaded_tables.LoadedTable`` serves the rows clients inserted. Both take places in the same
registry (``registry``).
"""

from __future__ import annotations

import threading
from abc import ABC, abstractmethod
from collections.abc import Iterator, Mapping
from dataclasses import dataclass

import pyarrow as pa
import pyarrow.compute as pc

from vexal import _tds, rowsmith
from vexal.databases.dialects import SQL_SERVER
from vexal.endpoint.errors import invalid_column
from vexal.schema.parsing import ColumnType, check_generator_arguments, parse_schema_argument
from vexal.schema.text_bounds import TextBound, text_bounds

DEFAULT_SCHEMA = "dbo"
# Rows per generated batch, sent as one chunk: about a megabyte of the usual tables...
BATCH_ROWS = 16_384
# ...and fewer rows when they are wide, so that a batch holds about this many bytes: 16,384
# rows of a varchar(max) column would be gigabytes, held by each connection reading them.
BATCH_BYTES = 2 * 2**20
# The rows generated to learn a table's width: the last ones, a plain string's longest.
_SAMPLE_ROWS = 64


def rows_per_batch(nbytes: int, rows: int) -> int:
    """The rows of a batch, for rows as wide as ``rows`` rows of ``nbytes`` bytes in all:
    BATCH_ROWS, or fewer so that the batch holds about BATCH_BYTES, and at least one."""
    if rows <= 0 or nbytes <= 0:
        return BATCH_ROWS
    return max(1, min(BATCH_ROWS, BATCH_BYTES * rows // nbytes))


@dataclass(frozen=True)
class Column:
    name: str
    sql_type: str  # canonical, such as "nvarchar(40)"
    nullable: bool = True


class ServedTable(ABC):
    """A table's rows and how SQL Server would describe its columns."""

    def __init__(self, schema: pa.Schema, columns: tuple[Column, ...], rows: int) -> None:
        # The encoder checks every declared type against its Arrow type, here and once.
        _tds.ResultEncoder(schema, [(c.name, c.sql_type, c.nullable) for c in columns])
        self.schema = schema
        self.columns = columns
        self.rows = rows
        self._found: dict[str, tuple[object, object]] = {}  # MIN and MAX by column
        self._lock = threading.Lock()

    @abstractmethod
    def batches(self, first_row: int, row_count: int) -> Iterator[pa.RecordBatch]:
        """Rows [first_row, first_row + row_count) in order, a batch at a time."""

    def row_number_column(self) -> str | None:
        """A column whose value is the row's number counted from 1, never null, so that a
        range of it is a window of rows; None when there is none."""
        return None

    def largest(self, column: str) -> object:
        """MAX(column): the largest value, None when every value is null. Found once, by
        reading the column, unless it numbers the rows."""
        if column == self.row_number_column():
            return self.rows if self.rows > 0 else None
        return self._extremes(column)[1]

    def smallest(self, column: str) -> object:
        """MIN(column), as ``largest`` finds MAX."""
        if column == self.row_number_column():
            return 1 if self.rows > 0 else None
        return self._extremes(column)[0]

    def _extremes(self, column: str) -> tuple[object, object]:
        with self._lock:
            if column not in self._found:
                index = self.schema.get_field_index(column)
                smallest = largest = None
                for batch in self.batches(0, self.rows):
                    values = batch.column(index)
                    if pa.types.is_dictionary(values.type):
                        values = values.dictionary_decode()
                    found = pc.min_max(values)
                    low, high = found["min"].as_py(), found["max"].as_py()
                    if low is not None and (smallest is None or low < smallest):
                        smallest = low
                    if high is not None and (largest is None or high > largest):
                        largest = high
                self._found[column] = (smallest, largest)
            return self._found[column]


def sql_server_columns(
    schema: pa.Schema,
    text: Mapping[str, TextBound] | None = None,
    declared_types: Mapping[str, str] | None = None,
) -> tuple[Column, ...]:
    """The columns of a table of this Arrow schema, declared as ``vexal load`` declares them
    in SQL Server (text by its bound in ``text``: see ``vexal.schema.text_bounds``), or as
    ``declared_types`` says; all nullable."""
    text = text or {}
    declared = declared_types or {}
    return tuple(
        Column(
            field.name,
            _tds.canonical_sql_type(
                declared.get(field.name) or SQL_SERVER.plan(field, text.get(field.name, 1)).sql_type
            ),
        )
        for field in schema
    )


class GeneratedTable(ServedTable):
    """The table of ``vexal.rowsmith.generate(schema, rows, seed, null_fraction)``, made again
    window by window as clients read it. Every column is nullable, as ``vexal load`` creates
    them; ``declared_types`` declares some columns otherwise than load would (a string as
    ``varchar(max)``, a timestamp as ``datetimeoffset``)."""

    def __init__(
        self,
        schema: Mapping[str, ColumnType] | str,
        rows: int,
        seed: int = 42,
        null_fraction: float = 0.0,
        declared_types: Mapping[str, str] | None = None,
    ) -> None:
        # A bad schema raises UsageError, which is a ValueError.
        kinds = parse_schema_argument(schema) if isinstance(schema, str) else dict(schema)
        check_generator_arguments(kinds, rows, seed, null_fraction)
        arrow_schema = pa.schema(rowsmith.generate_batches(kinds, rows, row_count=0))
        declared = dict(declared_types or {})
        unknown = set(declared) - set(kinds)
        if unknown:
            raise ValueError(f"declared_types names columns the schema lacks: {sorted(unknown)}")
        # An empty table's text columns are nvarchar(1), as a plain string's shortest bound.
        text = text_bounds(kinds, rows) if rows > 0 else {}
        columns = sql_server_columns(arrow_schema, text, declared)
        super().__init__(arrow_schema, columns, rows)
        self._kinds = kinds
        self._seed = seed
        self._null_fraction = null_fraction
        self._serial = next(
            (c["name"] for c in rowsmith.describe_columns(kinds) if c["kind"] == "serial"), None
        )
        sample = self._generate(max(0, rows - _SAMPLE_ROWS), min(rows, _SAMPLE_ROWS), BATCH_ROWS)
        self._batch_rows = rows_per_batch(sample.read_all().nbytes, min(rows, _SAMPLE_ROWS))

    def batches(self, first_row: int, row_count: int) -> Iterator[pa.RecordBatch]:
        yield from self._generate(first_row, row_count, self._batch_rows)

    def _generate(self, first_row: int, row_count: int, batch_rows: int) -> pa.RecordBatchReader:
        stream = rowsmith.generate_batches(
            self._kinds,
            self.rows,
            self._seed,
            self._null_fraction,
            batch_rows=batch_rows,
            first_row=first_row,
            row_count=row_count,
        )
        return pa.RecordBatchReader.from_stream(stream)

    def row_number_column(self) -> str | None:
        return self._serial


def column_index(table: ServedTable, name: str) -> int:
    """The index of a column named without regard to case; SqlError 207 when there is none."""
    for index, column in enumerate(table.columns):
        if column.name.lower() == name.lower():
            return index
    raise invalid_column(name)
