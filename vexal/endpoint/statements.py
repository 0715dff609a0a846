"""Recognising the statements the endpoint answers, and nothing else. The queries that only
read are here; those that change tables are in ``change_statements``.

    SELECT * FROM t                      every row (pullprobe, the readers)
    SELECT * FROM t WHERE 1 = 0          the columns and no row (describe_table)
    SELECT * FROM t WHERE id >= 1 AND id <= 500
                                         a range of one integer column (parallel_pullprobe)
    SELECT id, name FROM t ...           some columns, with the same WHERE forms
    SELECT MAX(id) FROM t                the largest value of a column (vexal probe)
    SELECT COUNT(*) FROM t               the row count
    SELECT SCHEMA_NAME()                 the default schema (vexal's one-part names)
    SELECT COUNT(*) FROM sys.objects WHERE object_id = OBJECT_ID(@P1)
                                         whether a table exists (vexal load)
    SELECT SCHEMA_NAME(schema_id), name, DATEDIFF(SECOND, create_date, GETDATE())
        FROM sys.tables WHERE schema_id = SCHEMA_ID(@P1) AND name LIKE @P2
                                         the tables a load's sweep of staging tables
                                         looks at, with their age (which the endpoint
                                         does not keep: NULL)

Names are ``table``, ``schema.table`` or ``database.schema.table``, each part plain or quoted
in ``[...]`` or ``"..."``; keywords are case-insensitive; the bounds of a range are integers
or parameters (``@P1``) of a prepared or parameterised statement, and ``BETWEEN`` may stand
for the two comparisons. Anything else is refused with SQL Server's syntax error, naming the
word where the statement stopped making sense to the endpoint.
"""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass, replace

from vexal.endpoint import change_statements
from vexal.endpoint.errors import not_supported
from vexal.endpoint.sql_text import (
    FLAGS,
    IDENTIFIER,
    NAME,
    PARAMETER,
    STRING,
    Cursor,
    TableName,
    finish,
    keyword,
    name_parts,
    string_value,
    table_name,
    unquote,
)

_VALUE = rf"(?:[-+]?\d+|{PARAMETER})"

_SELECT = keyword("SELECT")
_COLUMNS = re.compile(
    rf"(?:(?P<star>\*)"
    rf"|MAX\s*\(\s*(?P<max>{IDENTIFIER})\s*\)"
    rf"|(?P<count>COUNT)\s*\(\s*\*\s*\)"
    rf"|(?P<list>{IDENTIFIER}(?:\s*,\s*{IDENTIFIER})*))\s*",
    FLAGS,
)
_FROM = keyword("FROM")
_TABLE_NAME = re.compile(rf"(?P<table>{NAME})\s*", FLAGS)
_WHERE = keyword("WHERE")
_CONDITION = re.compile(
    rf"(?:(?P<none>1\s*=\s*0)"
    rf"|(?P<low_column>{IDENTIFIER})\s*>=\s*(?P<low>{_VALUE})\s+AND\s+"
    rf"(?P<high_column>{IDENTIFIER})\s*<=\s*(?P<high>{_VALUE})"
    rf"|(?P<between_column>{IDENTIFIER})\s+BETWEEN\s+(?P<from>{_VALUE})\s+AND\s+"
    rf"(?P<to>{_VALUE}))\s*",
    FLAGS,
)
_SCHEMA_NAME = re.compile(r"\s*SELECT\s+SCHEMA_NAME\s*\(\s*\)\s*;?\s*\Z", FLAGS)
_OBJECT_COUNT = re.compile(
    r"\s*SELECT\s+COUNT\s*\(\s*\*\s*\)\s+FROM\s+(?:\[?sys\]?)\s*\.\s*(?:\[?objects\]?)\s+"
    r"WHERE\s+(?:\[?object_id\]?)\s*=\s*OBJECT_ID\s*\(\s*"
    rf"(?:(?P<parameter>{PARAMETER})|(?P<literal>{STRING}))\s*\)\s*;?\s*\Z",
    FLAGS,
)
_TEXT = rf"(?:(?P<{{0}}_parameter>{PARAMETER})|(?P<{{0}}_literal>{STRING}))"
_TABLE_LIST = re.compile(
    r"\s*SELECT\s+SCHEMA_NAME\s*\(\s*schema_id\s*\)\s*,\s*name\s*,\s*"
    r"DATEDIFF\s*\(\s*SECOND\s*,\s*create_date\s*,\s*GETDATE\s*\(\s*\)\s*\)\s+"
    r"FROM\s+(?:\[?sys\]?)\s*\.\s*(?:\[?tables\]?)\s+"
    rf"WHERE\s+schema_id\s*=\s*SCHEMA_ID\s*\(\s*{_TEXT.format('schema')}\s*\)\s+"
    rf"AND\s+name\s+LIKE\s+{_TEXT.format('pattern')}\s*;?\s*\Z",
    FLAGS,
)
_FIRST_WORD = re.compile(r"\s*(\w+)", FLAGS)


@dataclass(frozen=True)
class Bound:
    """A range's bound: an integer, or a parameter's name whose value is given at execution."""

    value: int | None = None
    parameter: str | None = None


@dataclass(frozen=True)
class ColumnRange:
    column: str
    low: Bound
    high: Bound


@dataclass(frozen=True)
class Select:
    table: TableName
    columns: tuple[str, ...] | None = None  # None for *
    max_of: str | None = None  # SELECT MAX(column)
    count: bool = False  # SELECT COUNT(*)
    no_rows: bool = False  # WHERE 1 = 0
    where_range: ColumnRange | None = None

    @property
    def is_aggregate(self) -> bool:
        return self.max_of is not None or self.count


@dataclass(frozen=True)
class SchemaName:
    """SELECT SCHEMA_NAME(): the schema one-part names are in."""


@dataclass(frozen=True)
class ObjectCount:
    """How many objects have the name given as text (a literal or a parameter): 1 or 0."""

    name: str | None = None
    parameter: str | None = None


@dataclass(frozen=True)
class TableList:
    """The tables of a schema whose names are LIKE a pattern, each given as text."""

    schema: change_statements.TextArgument
    pattern: change_statements.TextArgument


Statement = (
    Select
    | SchemaName
    | ObjectCount
    | TableList
    | change_statements.CreateTable
    | change_statements.DropTable
    | change_statements.InsertValues
    | change_statements.InsertSelect
    | change_statements.SelectInto
    | change_statements.Rename
)


def _bound(text: str) -> Bound:
    return Bound(parameter=text) if text.startswith("@") else Bound(value=int(text))


@functools.lru_cache(maxsize=256)
def parse_statement(text: str) -> Statement | None:
    """The statement's shape; None for an empty batch, which is answered with DONE alone.
    Raises SqlError for a statement the endpoint does not answer. The shapes are immutable
    and cached: a driver sends the same INSERT once per row."""
    if not text.strip():
        return None
    first = _FIRST_WORD.match(text)
    word = first.group(1).upper() if first else ""
    if word in change_statements.FIRST_WORDS:
        return change_statements.parse(text)
    if _SCHEMA_NAME.match(text):
        return SchemaName()
    if counted := _OBJECT_COUNT.match(text):
        literal = counted["literal"]
        return ObjectCount(
            name=string_value(literal) if literal else None, parameter=counted["parameter"]
        )
    if listed := _TABLE_LIST.match(text):
        return TableList(_text(listed, "schema"), _text(listed, "pattern"))
    if change_statements.is_select_into(text):
        return change_statements.parse_select_into(text)
    return _parse_select(text)


def _text(match: re.Match[str], name: str) -> change_statements.TextArgument:
    if parameter := match[f"{name}_parameter"]:
        return change_statements.TextArgument(parameter=parameter.lower())
    return change_statements.TextArgument(value=string_value(match[f"{name}_literal"]))


def _parse_select(text: str) -> Select:
    cursor = Cursor(text)
    cursor.take(_SELECT)
    columns = cursor.take(_COLUMNS)
    cursor.take(_FROM)
    table = cursor.take(_TABLE_NAME)
    condition = cursor.take(_CONDITION) if cursor.take(_WHERE, required=False) else None
    finish(cursor)

    select = Select(table=table_name(table["table"]))
    if columns["max"]:
        select = replace(select, max_of=unquote(columns["max"]))
    elif columns["count"]:
        select = replace(select, count=True)
    elif columns["list"]:
        select = replace(select, columns=name_parts(columns["list"]))
    if condition is None:
        return select
    if select.is_aggregate:  # the endpoint finds MAX and COUNT over whole tables only
        raise not_supported("WHERE with MAX or COUNT")
    if condition["none"]:
        return replace(select, no_rows=True)
    if condition["between_column"]:
        column_range = ColumnRange(
            unquote(condition["between_column"]), _bound(condition["from"]), _bound(condition["to"])
        )
    else:
        column = unquote(condition["low_column"])
        if column.lower() != unquote(condition["high_column"]).lower():
            raise not_supported("WHERE with two columns")
        column_range = ColumnRange(column, _bound(condition["low"]), _bound(condition["high"]))
    return replace(select, where_range=column_range)
