"""What a recognised SELECT returns: its columns, declared as the table declares them, and
where its rows come from, a window of the table's rows or the rows that pass a filter.
Nothing is read here; the rows are produced as the result is sent.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import Protocol

import pyarrow as pa
import pyarrow.compute as pc

from vexal.endpoint.errors import SqlError, not_supported, undeclared_variable
from vexal.endpoint.sql_text import TableName
from vexal.endpoint.statements import Bound, Select
from vexal.endpoint.tables import Column, ServedTable, column_index


@dataclass(frozen=True)
class Result:
    schema: pa.Schema
    columns: tuple[Column, ...]
    batches: Callable[[], Iterator[pa.RecordBatch]]
    # The catalogue's answer (the types a driver asks for at connect), not rows a statement
    # reads: a slow server's pauses leave it out.
    catalogue: bool = False


class Tables(Protocol):
    """Where a SELECT finds its table: a connection's workspace, or the registry itself."""

    def find(self, name: TableName) -> ServedTable: ...


def plan(select: Select, tables: Tables, parameters: Mapping[str, object]) -> Result:
    """The result of ``select``; SqlError for a table, column or parameter that is not
    there. ``parameters`` holds the values of ``@name`` bounds, by lower-case name."""
    table = tables.find(select.table)
    if select.max_of is not None:
        return _largest_value(table, select.max_of)
    if select.count:
        if table.rows > 2**31 - 1:
            raise SqlError(
                8115, "Arithmetic overflow error converting expression to data type int."
            )
        return single_value(pa.field("", pa.int32()), Column("", "int", nullable=False), table.rows)

    indices = (
        list(range(len(table.columns)))
        if select.columns is None
        else [column_index(table, name) for name in select.columns]
    )
    schema = pa.schema([table.schema.field(i) for i in indices])
    columns = tuple(table.columns[i] for i in indices)

    def chosen(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        if select.columns is None:
            yield from batches
        else:
            for batch in batches:
                yield batch.select(indices)

    if select.no_rows:
        return Result(schema, columns, lambda: iter(()))
    if select.where_range is None:
        return Result(schema, columns, lambda: chosen(table.batches(0, table.rows)))

    where = select.where_range
    low, high = _value(where.low, parameters), _value(where.high, parameters)
    if low is None or high is None:  # a comparison with NULL is never true
        return Result(schema, columns, lambda: iter(()))
    range_index = column_index(table, where.column)
    range_column = table.columns[range_index].name
    if range_column == table.row_number_column():
        first = max(low, 1) - 1
        last = min(high, table.rows)  # the window's last row, counted from 1
        count = max(0, last - first)
        return Result(schema, columns, lambda: chosen(table.batches(min(first, table.rows), count)))
    if not pa.types.is_integer(table.schema.field(range_index).type):
        raise not_supported(
            f"a range of the {table.columns[range_index].sql_type} column {range_column}"
        )

    def filtered() -> Iterator[pa.RecordBatch]:
        for batch in table.batches(0, table.rows):
            values = batch.column(range_index)
            inside = pc.and_(pc.greater_equal(values, low), pc.less_equal(values, high))
            yield batch.filter(inside)  # a null compares to nothing, and is left out

    return Result(schema, columns, lambda: chosen(filtered()))


def _value(bound: Bound, parameters: Mapping[str, object]) -> int | None:
    """The bound's value: None for a parameter sent as NULL."""
    if bound.parameter is None:
        return bound.value
    try:
        value = parameters[bound.parameter.lower()]
    except KeyError:
        raise undeclared_variable(bound.parameter) from None
    if value is None:
        return None
    if not isinstance(value, int) or isinstance(value, bool):
        raise SqlError(
            245,
            f"Conversion failed when converting the value of {bound.parameter} to data type int.",
        )
    return value


def _largest_value(table: ServedTable, name: str) -> Result:
    index = column_index(table, name)
    column = table.columns[index]
    try:
        largest = table.largest(column.name)
    except pa.ArrowNotImplementedError:
        raise SqlError(
            8117, f"Operand data type {column.sql_type} is invalid for max operator."
        ) from None
    return single_value(
        table.schema.field(index).with_name(""), Column("", column.sql_type), largest
    )


def single_value(field: pa.Field, column: Column, value: object) -> Result:
    """A result of one row and one unnamed column, as an aggregate returns."""
    batch = pa.record_batch([pa.array([value], field.type)], schema=pa.schema([field]))
    return Result(batch.schema, (column,), lambda: iter((batch,)))
