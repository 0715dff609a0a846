"""Recognising the statements the endpoint answers: the few SELECT shapes that vexal's probe
and the readers it compares send, and nothing else.

    SELECT * FROM t                      every row (pullprobe, the readers)
    SELECT * FROM t WHERE 1 = 0          the columns and no row (describe_table)
    SELECT * FROM t WHERE id >= 1 AND id <= 500
                                         a range of one integer column (parallel_pullprobe)
    SELECT id, name FROM t ...           some columns, with the same WHERE forms
    SELECT MAX(id) FROM t                the largest value of a column (vexal probe)
    SELECT COUNT(*) FROM t               the row count

Names are ``table``, ``schema.table`` or ``database.schema.table``, each part plain or quoted
in ``[...]`` or ``"..."``; keywords are case-insensitive; the bounds of a range are integers
or parameters (``@P1``) of a prepared or parameterised statement, and ``BETWEEN`` may stand
for the two comparisons. Anything else is refused with SQL Server's syntax error, naming the
word where the statement stopped making sense to the endpoint.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, replace

from vexal.endpoint.errors import SqlError, incorrect_syntax, not_supported

_IDENTIFIER = r'(?:\[(?:[^\]]|\]\])+\]|"(?:[^"]|"")+"|[A-Za-z_][\w@$#]*)'
_TABLE = rf"{_IDENTIFIER}(?:\s*\.\s*{_IDENTIFIER}){{0,2}}"
_VALUE = r"(?:[-+]?\d+|@\w+)"
_FLAGS = re.IGNORECASE | re.DOTALL

_SELECT = re.compile(r"\s*SELECT\b\s*", _FLAGS)
_COLUMNS = re.compile(
    rf"(?:(?P<star>\*)"
    rf"|MAX\s*\(\s*(?P<max>{_IDENTIFIER})\s*\)"
    rf"|(?P<count>COUNT)\s*\(\s*\*\s*\)"
    rf"|(?P<list>{_IDENTIFIER}(?:\s*,\s*{_IDENTIFIER})*))\s*",
    _FLAGS,
)
_FROM = re.compile(r"FROM\b\s*", _FLAGS)
_TABLE_NAME = re.compile(rf"(?P<table>{_TABLE})\s*", _FLAGS)
_WHERE = re.compile(r"WHERE\b\s*", _FLAGS)
_CONDITION = re.compile(
    rf"(?:(?P<none>1\s*=\s*0)"
    rf"|(?P<low_column>{_IDENTIFIER})\s*>=\s*(?P<low>{_VALUE})\s+AND\s+"
    rf"(?P<high_column>{_IDENTIFIER})\s*<=\s*(?P<high>{_VALUE})"
    rf"|(?P<between_column>{_IDENTIFIER})\s+BETWEEN\s+(?P<from>{_VALUE})\s+AND\s+"
    rf"(?P<to>{_VALUE}))\s*",
    _FLAGS,
)
_SEMICOLON = re.compile(r";\s*", _FLAGS)
_END = re.compile(r"\Z", _FLAGS)
_PARTS = re.compile(_IDENTIFIER, _FLAGS)
_WORD = re.compile(r"\[[^\]]*\]?|\"[^\"]*\"?|[\w@#$]+|\S", _FLAGS)


@dataclass(frozen=True)
class TableName:
    parts: tuple[str, ...]  # one to three parts, unquoted

    def __str__(self) -> str:
        return ".".join(self.parts)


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


def unquote(identifier: str) -> str:
    if identifier.startswith("["):
        return identifier[1:-1].replace("]]", "]")
    if identifier.startswith('"'):
        return identifier[1:-1].replace('""', '"')
    return identifier


def _bound(text: str) -> Bound:
    return Bound(parameter=text) if text.startswith("@") else Bound(value=int(text))


class _Cursor:
    """Matches the statement's parts in order, remembering where it got to."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.position = 0

    def take(self, pattern: re.Pattern[str], required: bool = True) -> re.Match[str] | None:
        match = pattern.match(self.text, self.position)
        if match is None:
            if required:
                raise self.syntax_error()
            return None
        self.position = match.end()
        return match

    def syntax_error(self) -> SqlError:
        word = _WORD.search(self.text, self.position)
        if word is None:  # at the end: SQL Server names the last word
            words = _WORD.findall(self.text)
            return incorrect_syntax(words[-1] if words else "")
        return incorrect_syntax(word.group())


def parse_statement(text: str) -> Select | None:
    """The statement's shape; None for an empty batch, which is answered with DONE alone.
    Raises SqlError for a statement the endpoint does not answer."""
    if not text.strip():
        return None
    cursor = _Cursor(text)
    cursor.take(_SELECT)
    columns = cursor.take(_COLUMNS)
    cursor.take(_FROM)
    table = cursor.take(_TABLE_NAME)
    condition = cursor.take(_CONDITION) if cursor.take(_WHERE, required=False) else None
    cursor.take(_SEMICOLON, required=False)
    cursor.take(_END)

    select = Select(table=TableName(tuple(unquote(p) for p in _PARTS.findall(table["table"]))))
    if columns["max"]:
        select = replace(select, max_of=unquote(columns["max"]))
    elif columns["count"]:
        select = replace(select, count=True)
    elif columns["list"]:
        select = replace(select, columns=tuple(unquote(p) for p in _PARTS.findall(columns["list"])))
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
