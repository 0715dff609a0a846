"""Recognising the statements that change tables, in the shapes ``vexal load`` and drivers
send them:

    CREATE TABLE t ([id] int, [name] nvarchar(40) NOT NULL, ..., PRIMARY KEY ([id]))
    DROP TABLE [IF EXISTS] t
    INSERT INTO t ([id], [name]) VALUES (@P1, @P2)     a row, or a parameter array of rows
                                                       (or literals: 7, 1.5, N'text', NULL)
    INSERT INTO t ([id], [name]) SELECT [id], [name] FROM s
    SELECT TOP 0 [id], [name] INTO s FROM t            an empty copy of t's columns
    EXEC sp_rename @P1, @P2                            'schema.old', 'new' (or literals)

Names are parsed as ``statements`` parses them; a column's type stays text here and is
checked when the statement runs. A primary key names one of the columns; the endpoint, which
serves what a load sent, keeps no index and checks no uniqueness. Anything else gets SQL
Server's syntax error.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from decimal import Decimal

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

# The first words of the statements parsed here (SELECT ... INTO is told apart by
# ``is_select_into``).
FIRST_WORDS = frozenset({"CREATE", "DROP", "INSERT", "EXEC", "EXECUTE"})

_NAME = re.compile(rf"(?P<name>{NAME})\s*", FLAGS)
_OPEN = re.compile(r"\(\s*", FLAGS)
_CLOSE = re.compile(r"\)\s*", FLAGS)
_COMMA = re.compile(r",\s*", FLAGS)
_COLUMN_LIST = re.compile(rf"\(\s*(?P<list>{IDENTIFIER}(?:\s*,\s*{IDENTIFIER})*)\s*\)\s*", FLAGS)
_SELECT_LIST = re.compile(
    rf"(?:(?P<star>\*)|(?P<list>{IDENTIFIER}(?:\s*,\s*{IDENTIFIER})*))\s*", FLAGS
)
_COLUMN_DEFINITION = re.compile(
    rf"(?P<column>{IDENTIFIER})\s+"
    r"(?P<type>[A-Za-z]\w*(?:\s*\(\s*(?:max|\d+)(?:\s*,\s*\d+)?\s*\))?)\s*"
    r"(?:(?P<not>NOT\s+)?NULL\b\s*)?",
    FLAGS,
)
_PRIMARY_KEY = re.compile(rf"PRIMARY\s+KEY\s*\(\s*(?P<column>{IDENTIFIER})\s*\)\s*", FLAGS)
_VALUE = re.compile(
    rf"(?:(?P<parameter>{PARAMETER})|(?P<null>NULL\b)|(?P<number>[-+]?\d+(?:\.\d*)?)"
    rf"|(?P<string>{STRING}))\s*",
    FLAGS,
)
_ARGUMENT = re.compile(rf"(?:(?P<parameter>{PARAMETER})|(?P<literal>{STRING}))\s*", FLAGS)
_SP_RENAME = re.compile(r"(?:(?:\[?sys\]?|\[?dbo\]?)\s*\.\s*)?\[?sp_rename\]?\s+", FLAGS)
_TOP_ZERO = re.compile(r"TOP\s*(?:0|\(\s*0\s*\))\s+", FLAGS)
_SELECT_INTO = re.compile(rf"\s*SELECT\s+TOP\s*(?:0|\(\s*0\s*\))\s+.*\bINTO\s+{NAME}", FLAGS)

_CREATE_TABLE = keyword("CREATE TABLE")
_DROP_TABLE = keyword("DROP TABLE")
_IF_EXISTS = keyword("IF EXISTS")
_INSERT = keyword("INSERT")
_INTO = keyword("INTO")
_VALUES = keyword("VALUES")
_SELECT = keyword("SELECT")
_FROM = keyword("FROM")
_EXEC = re.compile(r"\s*EXEC(?:UTE)?\b\s*", FLAGS)


@dataclass(frozen=True)
class ColumnDefinition:
    name: str
    sql_type: str  # as written, such as "nvarchar(40)"
    nullable: bool = True


@dataclass(frozen=True)
class CreateTable:
    table: TableName
    columns: tuple[ColumnDefinition, ...]
    key: str | None = None  # the PRIMARY KEY column


@dataclass(frozen=True)
class DropTable:
    table: TableName
    if_exists: bool = False


@dataclass(frozen=True)
class Value:
    """One value of VALUES (...): a parameter's name (lower-case), or a literal (an int, a
    Decimal, a str, or None for NULL)."""

    parameter: str | None = None
    literal: object = None


@dataclass(frozen=True)
class InsertValues:
    table: TableName
    columns: tuple[str, ...] | None  # None: every column, in order
    values: tuple[Value, ...]


@dataclass(frozen=True)
class InsertSelect:
    table: TableName
    columns: tuple[str, ...] | None
    source: TableName
    source_columns: tuple[str, ...] | None  # None for *


@dataclass(frozen=True)
class SelectInto:
    """SELECT TOP 0 ... INTO: a new table of the source's columns and types, empty."""

    table: TableName
    source: TableName
    source_columns: tuple[str, ...] | None


@dataclass(frozen=True)
class TextArgument:
    """A procedure's text argument: a literal, or a parameter's name (lower-case)."""

    value: str | None = None
    parameter: str | None = None


@dataclass(frozen=True)
class Rename:
    """sp_rename @objname, @newname: the table named by the first takes the second name."""

    old: TextArgument
    new: TextArgument


def is_select_into(text: str) -> bool:
    return _SELECT_INTO.match(text) is not None


def parse(text: str) -> CreateTable | DropTable | InsertValues | InsertSelect | Rename:
    cursor = Cursor(text.lstrip())
    if cursor.take(_CREATE_TABLE, required=False):
        return _create_table(cursor)
    if cursor.take(_DROP_TABLE, required=False):
        if_exists = cursor.take(_IF_EXISTS, required=False) is not None
        table = table_name(cursor.take(_NAME)["name"])
        finish(cursor)
        return DropTable(table, if_exists)
    if cursor.take(_INSERT, required=False):
        return _insert(cursor)
    if cursor.take(_EXEC, required=False):
        cursor.take(_SP_RENAME)
        old = _argument(cursor.take(_ARGUMENT))
        cursor.take(_COMMA)
        new = _argument(cursor.take(_ARGUMENT))
        finish(cursor)
        return Rename(old, new)
    raise cursor.syntax_error()


def parse_select_into(text: str) -> SelectInto:
    cursor = Cursor(text.lstrip())
    cursor.take(_SELECT)
    cursor.take(_TOP_ZERO)
    columns = _select_list(cursor)
    cursor.take(_INTO)
    table = table_name(cursor.take(_NAME)["name"])
    cursor.take(_FROM)
    source = table_name(cursor.take(_NAME)["name"])
    finish(cursor)
    return SelectInto(table, source, columns)


def _create_table(cursor: Cursor) -> CreateTable:
    table = table_name(cursor.take(_NAME)["name"])
    cursor.take(_OPEN)
    columns = []
    key = None
    while True:
        if columns and (primary_key := cursor.take(_PRIMARY_KEY, required=False)):
            key = unquote(primary_key["column"])
            break
        definition = cursor.take(_COLUMN_DEFINITION)
        columns.append(
            ColumnDefinition(
                unquote(definition["column"]),
                definition["type"],
                nullable=definition["not"] is None,
            )
        )
        if cursor.take(_COMMA, required=False) is None:
            break
    cursor.take(_CLOSE)
    finish(cursor)
    return CreateTable(table, tuple(columns), key)


def _insert(cursor: Cursor) -> InsertValues | InsertSelect:
    cursor.take(_INTO, required=False)
    table = table_name(cursor.take(_NAME)["name"])
    listed = cursor.take(_COLUMN_LIST, required=False)
    columns = name_parts(listed["list"]) if listed else None
    if cursor.take(_VALUES, required=False):
        cursor.take(_OPEN)
        values = []
        while True:
            values.append(_value(cursor.take(_VALUE)))
            if cursor.take(_COMMA, required=False) is None:
                break
        cursor.take(_CLOSE)
        finish(cursor)
        return InsertValues(table, columns, tuple(values))
    cursor.take(_SELECT)
    source_columns = _select_list(cursor)
    cursor.take(_FROM)
    source = table_name(cursor.take(_NAME)["name"])
    finish(cursor)
    return InsertSelect(table, columns, source, source_columns)


def _select_list(cursor: Cursor) -> tuple[str, ...] | None:
    listed = cursor.take(_SELECT_LIST)
    return None if listed["star"] else name_parts(listed["list"])


def _value(match: re.Match[str]) -> Value:
    if match["parameter"]:
        return Value(parameter=match["parameter"].lower())
    if match["number"]:
        number = match["number"]
        return Value(literal=Decimal(number) if "." in number else int(number))
    if match["string"]:
        return Value(literal=string_value(match["string"]))
    return Value()


def _argument(match: re.Match[str]) -> TextArgument:
    if match["parameter"]:
        return TextArgument(parameter=match["parameter"].lower())
    return TextArgument(value=string_value(match["literal"]))
