"""What a parsed SELECT (``select_syntax.Query``) returns: its columns, declared as the table
declares them, and where its rows come from. Nothing is read here; the rows are produced as
the result is sent.

A query reads one source: a served table, a catalog view (``catalog``), or a derived table
``(SELECT ... FROM t [WHERE ...]) AS A`` over one, as connectorx partitions. Its WHERE is
comparisons joined by AND, of a column with a constant (a number, text, a parameter, a
function of no column): on the column that numbers a generated table's rows (its ``serial``)
they choose a window of rows, which is all that is generated; on other integer and text
columns they filter (text compared without regard to case, as SQL Server's default collation
compares it). ``ORDER BY`` the numbering column, ascending or descending, is the rows' own
order; ``ORDER BY`` another column of numbers or dates sorts the rows in memory. ``TOP n``
stops after n rows. ``COUNT(*)``, ``COUNT_BIG(*)``, ``MIN`` and ``MAX`` of a column aggregate
the rows chosen. Items without a source are constants (``constants``).

What does not fit is refused with SQL Server's error: 207 and 208 for names that are not
there, 4104 for a qualifier that names no source, 40517 for what the endpoint does not do.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Protocol

import pyarrow as pa
import pyarrow.compute as pc

from vexal.endpoint import constants
from vexal.endpoint import select_syntax as syntax
from vexal.endpoint.errors import SqlError, invalid_column, not_supported, undeclared_variable
from vexal.endpoint.sql_text import TableName, like_regex
from vexal.endpoint.tables import BATCH_ROWS, Column, ServedTable


@dataclass(frozen=True)
class Result:
    schema: pa.Schema
    columns: tuple[Column, ...]
    batches: Callable[[], Iterator[pa.RecordBatch]]
    # The catalogue's answer (the types a driver asks for at connect), not rows a statement
    # reads: a slow server's pauses leave it out.
    catalogue: bool = False


class Tables(Protocol):
    """Where a SELECT finds its table: a connection's workspace with its catalog views."""

    @property
    def database(self) -> str: ...

    def find(self, name: TableName) -> ServedTable: ...

    def qualify(self, name: TableName) -> tuple[str, str]:
        """The schema and name (lower case) a table's name points to."""
        ...


@dataclass(frozen=True)
class Context:
    tables: Tables
    parameters: Mapping[str, object]  # by lower-case name, such as "@p1"
    session: constants.SessionFacts


def plan(query: syntax.Query, context: Context) -> Result:
    """The result of ``query``; SqlError for what SQL Server would refuse, or the endpoint
    does not do."""
    top = _top(query.top, context)
    if query.source is None:
        return _constants(query, context, top)
    source = _source(query.source, context)
    chosen = _where(source, query.where, context)
    items = [_item(item, source, context) for item in query.items]
    output = [column for item in items for column in item]
    aggregates = [c for c in output if c.aggregate is not None]
    if aggregates:
        plain = [c for c in output if c.aggregate is None and c.index is not None]
        if plain:
            raise SqlError(
                8120,
                f"Column '{plain[0].column.name}' is invalid in the select list because it is "
                "not contained in either an aggregate function or the GROUP BY clause.",
            )
        if query.order_by:
            raise not_supported("ORDER BY with an aggregate")
        return _aggregate(source.table, chosen, output, top)
    order = _order(source, query.order_by, output)
    return _rows(source.table, chosen, output, order, top)


# ---- The source -----------------------------------------------------------------------------


@dataclass
class Source:
    """The rows a query reads: a table's columns as the query names them, under the names
    (qualifiers) it may be referred to by, and the conditions a derived table put on them."""

    table: ServedTable
    qualifiers: list[tuple[str, ...]]  # lower case
    names: list[str]  # the visible columns' names
    indices: list[int]  # their indices in the table
    conditions: list[tuple[int, str, object]] = field(default_factory=list)

    def check_qualifier(self, qualifier: tuple[str, ...], shown: str) -> None:
        """SQL Server's error 4104 for a qualifier that names no source: ``t``, ``dbo.t``
        and ``vexal.dbo.t`` name the table ``dbo.t``; an alias, only itself."""
        wanted = tuple(part.lower() for part in qualifier)
        if not any(q[-len(wanted) :] == wanted for q in self.qualifiers):
            raise SqlError(4104, f'The multi-part identifier "{shown}" could not be bound.')

    def column(self, reference: syntax.Column) -> int:
        """The position among the visible columns of a column reference."""
        if reference.qualifier:
            self.check_qualifier(
                reference.qualifier, ".".join((*reference.qualifier, reference.name))
            )
        for position, name in enumerate(self.names):
            if name.lower() == reference.name.lower():
                return position
        raise invalid_column(reference.name)


def _source(source: syntax.TableSource | syntax.DerivedSource, context: Context) -> Source:
    if isinstance(source, syntax.TableSource):
        table = context.tables.find(source.name)
        if source.alias is not None:
            qualifiers = [(source.alias.lower(),)]
        else:  # the name as fully qualified, so that any shorter form of it matches
            schema, name = context.tables.qualify(source.name)
            qualifiers = [(context.tables.database.lower(), schema, name)]
        names = [column.name for column in table.columns]
        return Source(table, qualifiers, names, list(range(len(names))))
    inner = source.query
    if inner.source is None or inner.top is not None or inner.order_by:
        raise not_supported("a derived table other than SELECT ... FROM ... WHERE")
    within = _source(inner.source, context)
    within.conditions = _conditions(within, inner.where, context)
    names, indices = [], []
    for item in inner.items:
        for column in _item(item, within, context):
            if column.index is None or column.aggregate is not None:
                raise not_supported("a derived table of expressions")
            names.append(column.column.name)
            indices.append(column.index)
    return Source(within.table, [(source.alias.lower(),)], names, indices, within.conditions)


# ---- The select list ------------------------------------------------------------------------


@dataclass(frozen=True)
class Output:
    """A column of the result: a table column (``index``), an aggregate of one
    (``aggregate``, ``index`` None for COUNT), or a constant (``value``)."""

    column: Column
    field: pa.Field
    index: int | None = None
    aggregate: str | None = None
    value: object = None


def _item(item: syntax.Item, source: Source, context: Context) -> list[Output]:
    expression = item.expression
    table = source.table
    if isinstance(expression, syntax.Star):
        if expression.qualifier:
            source.check_qualifier(expression.qualifier, ".".join(expression.qualifier))
        return [_table_column(source, position) for position in range(len(source.names))]
    if isinstance(expression, syntax.Column):
        try:
            position = source.column(expression)
        except SqlError:
            if expression.qualifier or not constants.is_niladic(expression.name):
                raise
        else:
            return [_table_column(source, position, item.alias)]
    if isinstance(expression, syntax.Aggregate):
        alias = item.alias or ""
        if expression.column is None:
            big = expression.function == "COUNT_BIG"
            kind, sql_type = (pa.int64(), "bigint") if big else (pa.int32(), "int")
            return [
                Output(
                    Column(alias, sql_type, nullable=False),
                    pa.field(alias, kind),
                    None,
                    expression.function,
                )
            ]
        index = source.indices[source.column(expression.column)]
        column = table.columns[index]
        if column.sql_type == "bit":  # SQL Server has no order of bits to take MIN or MAX by
            word = expression.function.lower()
            raise SqlError(8117, f"Operand data type bit is invalid for {word} operator.")
        return [
            Output(
                Column(alias, column.sql_type),
                table.schema.field(index).with_name(alias),
                index,
                expression.function,
            )
        ]
    value = _evaluate(expression, context)
    return [_constant(value, item.alias)]


def _table_column(source: Source, position: int, alias: str | None = None) -> Output:
    index = source.indices[position]
    column = source.table.columns[index]
    name = alias if alias is not None else source.names[position]
    return Output(
        Column(name, column.sql_type, column.nullable),
        source.table.schema.field(index).with_name(name),
        index,
    )


def _constant(value: constants.Value, alias: str | None) -> Output:
    name = alias or ""
    return Output(
        Column(name, value.sql_type, value.nullable),
        pa.field(name, value.arrow_type),
        value=value.value,
    )


def _constants(query: syntax.Query, context: Context, top: int | None) -> Result:
    output = []
    for item in query.items:
        if isinstance(item.expression, syntax.Star):
            raise SqlError(263, "Must specify table to select from.")
        if isinstance(item.expression, syntax.Aggregate):
            raise not_supported("an aggregate without FROM")
        if isinstance(item.expression, syntax.Column) and not (
            not item.expression.qualifier and constants.is_niladic(item.expression.name)
        ):
            raise invalid_column(item.expression.name)
        value = _evaluate(item.expression, context)
        output.append(_constant(value, item.alias))
    if query.order_by:
        raise not_supported("ORDER BY without FROM")
    passes = all(
        _compare_constants(_value(c.left, context), c.operator, _value(c.right, context))
        for c in query.where
    )
    schema = pa.schema([o.field for o in output])
    rows = 1 if passes and (top is None or top > 0) else 0
    batch = pa.record_batch(
        [pa.array([o.value] * rows, o.field.type) for o in output], schema=schema
    )
    return Result(schema, tuple(o.column for o in output), lambda: iter((batch,)))


# ---- WHERE ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Chosen:
    """The rows a query reads: a window of the table's rows (``first`` counted from 0), and
    filters (table column index, operator, value) on top; ``none`` when no row can pass."""

    first: int
    count: int
    filters: tuple[tuple[int, str, object], ...] = ()
    none: bool = False


_FLIPPED = {"=": "=", "<>": "<>", "!=": "<>", "<": ">", "<=": ">=", ">": "<", ">=": "<="}


def _conditions(
    source: Source, where: tuple[syntax.Comparison, ...], context: Context
) -> list[tuple[int, str, object]]:
    """Each comparison as (table column index, operator, value); a comparison of two
    constants as (-1, "", whether it holds)."""
    conditions = list(source.conditions)
    for comparison in where:
        left, operator, right = comparison.left, comparison.operator, comparison.right
        if operator == "!=":
            operator = "<>"
        left_column = _is_column(left, source)
        right_column = _is_column(right, source)
        if left_column and right_column:
            raise not_supported("a comparison of two columns")
        if right_column:
            if operator == "LIKE":
                raise not_supported("LIKE with a column as its pattern")
            left, right, operator = right, left, _FLIPPED[operator]
            left_column = True
        if not left_column:
            holds = _compare_constants(_value(left, context), operator, _value(right, context))
            conditions.append((-1, "", holds))
            continue
        index = source.indices[source.column(left)]
        value = _value(right, context)
        conditions.append((index, operator, _comparable(source.table, index, value)))
    return conditions


def _is_column(expression: syntax.Expression, source: Source) -> bool:
    if isinstance(expression, syntax.Aggregate):
        raise SqlError(
            147,
            "An aggregate may not appear in the WHERE clause unless it is in a subquery "
            "contained in a HAVING clause or a select list, and the column being aggregated "
            "is an outer reference.",
            state=1,
            severity=15,
        )
    if not isinstance(expression, syntax.Column):
        return False
    return (
        bool(expression.qualifier)
        or not constants.is_niladic(expression.name)
        or any(name.lower() == expression.name.lower() for name in source.names)
    )


def _comparable(table: ServedTable, index: int, value: object) -> object:
    """The constant as the column's values compare with it; SQL Server's conversion error
    for text that is no number."""
    kind = table.schema.field(index).type
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    column = table.columns[index]
    if value is None:
        return None
    if pa.types.is_integer(kind):
        if isinstance(value, str):
            try:
                return int(value.strip())
            except ValueError:
                raise SqlError(
                    245,
                    f"Conversion failed when converting the varchar value '{value}' to data "
                    "type int.",
                ) from None
        if isinstance(value, Decimal):
            raise not_supported(
                f"a comparison of the {column.sql_type} column {column.name} with a decimal"
            )
        return value
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        if not isinstance(value, str):
            raise not_supported(
                f"a comparison of the {column.sql_type} column {column.name} with a number"
            )
        return value
    raise not_supported(f"a comparison on the {column.sql_type} column {column.name}")


def _evaluate(expression: syntax.Expression, context: Context) -> constants.Value:
    return constants.evaluate(expression, context.session, context.parameters, context.tables)


def _value(expression: syntax.Expression, context: Context) -> object:
    return _evaluate(expression, context).value


def _compare_constants(left: object, operator: str, right: object) -> bool:
    if left is None or right is None:
        return False  # a comparison with NULL is never true
    if operator == "LIKE":  # SQL Server compares a number by its text
        left, right = str(left), str(right)
    if isinstance(left, str) != isinstance(right, str):
        raise not_supported("a comparison of text with a number")
    if isinstance(left, str):
        left, right = left.lower(), right.lower()
    if operator == "LIKE":
        return like_regex(right).fullmatch(left) is not None
    return {
        "=": left == right,
        "<>": left != right,
        "<": left < right,
        "<=": left <= right,
        ">": left > right,
        ">=": left >= right,
    }[operator]


def _where(source: Source, where: tuple[syntax.Comparison, ...], context: Context) -> Chosen:
    table = source.table
    conditions = _conditions(source, where, context)
    low, high = 1, table.rows  # the window, in row numbers counted from 1
    filters = []
    numbering = table.row_number_column()
    numbering_index = table.schema.get_field_index(numbering) if numbering else -1
    for index, operator, value in conditions:
        if index == -1:
            if not value:
                return Chosen(0, 0, none=True)
            continue
        if value is None:
            return Chosen(0, 0, none=True)
        if index == numbering_index and operator not in ("<>", "LIKE"):
            if operator in ("=", ">="):
                low = max(low, value)
            if operator == ">":
                low = max(low, value + 1)
            if operator in ("=", "<="):
                high = min(high, value)
            if operator == "<":
                high = min(high, value - 1)
            continue
        filters.append((index, operator, value))
    if high < low:
        return Chosen(0, 0, none=True)
    return Chosen(low - 1, high - low + 1, tuple(filters))


def _filtered(table: ServedTable, chosen: Chosen, batches: Iterator[pa.RecordBatch]):
    for batch in batches:
        if chosen.filters:
            mask = None
            for index, operator, value in chosen.filters:
                passes = _mask(batch.column(index), operator, value)
                mask = passes if mask is None else pc.and_(mask, passes)
            batch = batch.filter(mask)  # a null compares to nothing, and is left out
        yield batch


def _mask(values: pa.Array, operator: str, value: object) -> pa.Array:
    if pa.types.is_dictionary(values.type):
        values = values.dictionary_decode()
    if isinstance(value, str):
        values = pc.utf8_lower(values)
        value = value.lower()
        if operator == "LIKE":
            return pc.match_substring_regex(values, like_regex(value).pattern)  # anchored
    if operator == "LIKE":
        raise not_supported("LIKE on a column of numbers")
    function = {
        "=": pc.equal,
        "<>": pc.not_equal,
        "<": pc.less,
        "<=": pc.less_equal,
        ">": pc.greater,
        ">=": pc.greater_equal,
    }[operator]
    return function(values, value)


# ---- Rows -----------------------------------------------------------------------------------


def _order(
    source: Source, order_by: tuple[syntax.Order, ...], output: list[Output]
) -> tuple[int, bool] | None:
    """The table column index the rows are ordered by and whether descending; None for the
    table's own order. A column is named as the source names it, or by its alias in the
    select list."""
    if not order_by:
        return None
    if len(order_by) > 1:
        raise not_supported("ORDER BY more than one column")
    (order,) = order_by
    aliased = [
        o.index
        for o in output
        if not order.column.qualifier
        and o.index is not None
        and o.column.name.lower() == order.column.name.lower()
    ]
    index = aliased[0] if aliased else source.indices[source.column(order.column)]
    table = source.table
    kind = table.schema.field(index).type
    if table.columns[index].name == table.row_number_column():
        return (index, order.descending)
    if not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_temporal(kind)):
        raise not_supported(
            f"ORDER BY the {table.columns[index].sql_type} column {table.columns[index].name}"
        )
    return (index, order.descending)


def _rows(
    table: ServedTable,
    chosen: Chosen,
    output: list[Output],
    order: tuple[int, bool] | None,
    top: int | None,
) -> Result:
    schema = pa.schema([o.field for o in output])
    columns = tuple(o.column for o in output)
    if chosen.none or top == 0:
        return Result(schema, columns, lambda: iter(()))
    numbering = table.row_number_column()
    in_own_order = order is None or table.columns[order[0]].name == numbering
    descending = order is not None and order[1]
    # SELECT * sends the table's batches as they are made.
    every_column = [o.index for o in output] == list(range(len(table.columns))) and all(
        o.field.name == table.schema.field(o.index).name for o in output
    )

    def read() -> Iterator[pa.RecordBatch]:
        if in_own_order and not descending:
            batches = table.batches(min(chosen.first, table.rows), chosen.count)
        elif in_own_order:
            batches = _backwards(table, chosen)
        else:
            batches = _sorted(table, chosen, order, top)
        left = top
        for batch in _filtered(table, chosen, batches) if in_own_order else batches:
            if left is not None:
                batch = batch.slice(0, left)
                left -= batch.num_rows
            if batch.num_rows:
                yield batch if every_column else _project(batch, output, schema)
            if left == 0:
                return

    return Result(schema, columns, read)


def _backwards(table: ServedTable, chosen: Chosen) -> Iterator[pa.RecordBatch]:
    """The window's rows from its last to its first, a batch at a time."""
    end = min(chosen.first + chosen.count, table.rows)
    while end > chosen.first:
        start = max(chosen.first, end - BATCH_ROWS)
        piece = pa.Table.from_batches(list(table.batches(start, end - start)), table.schema)
        piece = piece.take(pa.array(range(piece.num_rows - 1, -1, -1)))
        yield from piece.combine_chunks().to_batches()
        end = start


def _sorted(
    table: ServedTable, chosen: Chosen, order: tuple[int, bool], top: int | None
) -> Iterator[pa.RecordBatch]:
    """The chosen rows sorted by one column in memory, nulls first as SQL Server sorts them
    ascending (and last descending). With TOP n only the n first are kept as the rows are
    read, so that memory holds n rows and a batch, whatever the table's size."""
    index, descending = order
    name = table.schema.field(index).name
    sort_keys = [(name, "descending" if descending else "ascending")]
    null_placement = "at_end" if descending else "at_start"

    def in_order(rows: pa.Table) -> pa.Table:
        indices = pc.sort_indices(rows, sort_keys=sort_keys, null_placement=null_placement)
        return rows.take(indices if top is None else indices[:top])

    kept = pa.Table.from_batches([], table.schema)
    pieces = []
    batches = table.batches(min(chosen.first, table.rows), chosen.count)
    for batch in _filtered(table, chosen, batches):
        if top is None:
            pieces.append(batch)
        else:
            kept = in_order(pa.Table.from_batches([*kept.to_batches(), batch], table.schema))
    if top is None:
        kept = in_order(pa.Table.from_batches(pieces, table.schema))
    yield from kept.combine_chunks().to_batches(max_chunksize=BATCH_ROWS)


def _project(batch: pa.RecordBatch, output: list[Output], schema: pa.Schema) -> pa.RecordBatch:
    arrays = [
        batch.column(o.index)
        if o.index is not None
        else pa.array([o.value] * batch.num_rows, o.field.type)
        for o in output
    ]
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


# ---- Aggregates -----------------------------------------------------------------------------


def _aggregate(table: ServedTable, chosen: Chosen, output: list[Output], top: int | None) -> Result:
    """One row of aggregates (and constants) over the chosen rows. A window of the numbering
    column needs no reading for its count, MIN and MAX, nor the whole table for a column's
    MIN and MAX (found once per table); anything else reads the chosen rows once."""
    scan: list[object] | None = None
    values = []
    for position, o in enumerate(output):
        if o.aggregate is None:
            values.append(o.value)
            continue
        known = _known_aggregate(table, chosen, o)
        if known is _UNKNOWN:
            scan = scan if scan is not None else _scan(table, chosen, output)
            known = scan[position]
        if o.aggregate == "COUNT" and known > 2**31 - 1:
            raise SqlError(
                8115, "Arithmetic overflow error converting expression to data type int."
            )
        values.append(known)
    schema = pa.schema([o.field for o in output])
    rows = 0 if top == 0 else 1
    arrays = [pa.array([value] * rows, o.field.type) for value, o in zip(values, output)]
    batch = pa.record_batch(arrays, schema=schema)
    return Result(schema, tuple(o.column for o in output), lambda: iter((batch,)))


_UNKNOWN = object()


def _known_aggregate(table: ServedTable, chosen: Chosen, output: Output) -> object:
    """The aggregate's value where it is known without reading rows, else _UNKNOWN."""
    counting = output.aggregate.startswith("COUNT")
    if chosen.none:
        return 0 if counting else None
    if chosen.filters:
        return _UNKNOWN
    first, last = chosen.first, min(chosen.first + chosen.count, table.rows)  # rows (first, last]
    if counting:
        return max(0, last - first)
    if table.columns[output.index].name == table.row_number_column():
        if last <= first:
            return None
        return first + 1 if output.aggregate == "MIN" else last
    if first == 0 and last >= table.rows:
        column = table.columns[output.index]
        try:
            return (table.largest if output.aggregate == "MAX" else table.smallest)(column.name)
        except pa.ArrowNotImplementedError:
            raise _operand_error(output, column) from None
    return _UNKNOWN


def _scan(table: ServedTable, chosen: Chosen, output: list[Output]) -> list[object]:
    """Every aggregate of ``output`` (None for the others) from one reading of the rows."""
    found: list[object] = [
        0 if o.aggregate and o.aggregate.startswith("COUNT") else None for o in output
    ]
    batches = table.batches(min(chosen.first, table.rows), chosen.count)
    for batch in _filtered(table, chosen, batches):
        for position, o in enumerate(output):
            if o.aggregate is None:
                continue
            if o.aggregate.startswith("COUNT"):
                found[position] += batch.num_rows
                continue
            value = _extreme(batch.column(o.index), o)
            best = found[position]
            if value is not None and (
                best is None or (value < best if o.aggregate == "MIN" else value > best)
            ):
                found[position] = value
    return found


def _operand_error(output: Output, column: Column) -> SqlError:
    word = "max" if output.aggregate == "MAX" else "min"
    return SqlError(8117, f"Operand data type {column.sql_type} is invalid for {word} operator.")


def _extreme(values: pa.Array, output: Output) -> object:
    if pa.types.is_dictionary(values.type):
        values = values.dictionary_decode()
    try:
        result = pc.min_max(values)
    except pa.ArrowNotImplementedError:
        raise _operand_error(output, Column("", output.column.sql_type)) from None
    return result["min" if output.aggregate == "MIN" else "max"].as_py()


def _top(top: syntax.Expression | None, context: Context) -> int | None:
    if top is None:
        return None
    if isinstance(top, syntax.Parameter):
        try:
            value = context.parameters[top.name.lower()]
        except KeyError:
            raise undeclared_variable(top.name) from None
    else:
        value = top.value
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 2**63:
        raise SqlError(
            1060,
            "The number of rows provided for a TOP or FETCH clauses row count parameter must be "
            "an integer.",
        )
    return value
