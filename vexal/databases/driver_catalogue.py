"""Column types for a database vexal has not met, taken from its driver's own catalogue.

``SQLGetTypeInfo`` lists, for each ODBC SQL type, the data source's types that hold it, the
closest first, with the parameters their declaration takes (``CREATE_PARAMS``: "max length",
"precision,scale"). For each Arrow type of the rows, ``catalogue_dialect`` takes the first
type listed for the first ODBC type of a list of preferences (a 32-bit integer as
``SQL_INTEGER``, else ``SQL_BIGINT``), leaving out auto-increment types (PostgreSQL's serial,
SQL Server's "int identity") and unsigned ones. So a Db2, Oracle or Snowflake driver gets
sensible DDL without a dialect written for it.

A column whose type the catalogue has nothing for is refused when the table is to be created,
naming the column, before anything is created; an ``append`` into an existing table needs no
type names and goes ahead. Identifiers are quoted with the driver's
``SQL_IDENTIFIER_QUOTE_CHAR``; whether ``CREATE TABLE`` takes part in transactions comes from
``SQL_TXN_CAPABLE``. Values go as they do for PostgreSQL: uuids as GUID text, times as text
with six fractional digits, timestamps without a time zone.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from dataclasses import dataclass, replace

import pyarrow as pa

from vexal.databases.dialects import POSTGRESQL, ColumnPlan, Dialect, _cast, _time_text
from vexal.errors import RunError
from vexal.files.text_forms import GUID_TEXT_LENGTH, guid_text

# ODBC's SQL type codes (sql.h, sqlext.h).
SQL_CHAR, SQL_NUMERIC, SQL_DECIMAL, SQL_INTEGER, SQL_SMALLINT = 1, 2, 3, 4, 5
SQL_FLOAT, SQL_REAL, SQL_DOUBLE, SQL_VARCHAR = 6, 7, 8, 12
SQL_TYPE_DATE, SQL_TYPE_TIME, SQL_TYPE_TIMESTAMP = 91, 92, 93
SQL_LONGVARCHAR, SQL_VARBINARY, SQL_LONGVARBINARY, SQL_BIGINT = -1, -3, -4, -5
SQL_TINYINT, SQL_BIT, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR, SQL_GUID = -6, -7, -8, -9, -10, -11

# SQL_TXN_CAPABLE: transactions hold DDL and DML alike.
SQL_TC_ALL = 2

CATALOGUED_TYPES = (
    SQL_SMALLINT, SQL_INTEGER, SQL_BIGINT, SQL_BIT, SQL_REAL, SQL_DOUBLE, SQL_FLOAT,
    SQL_DECIMAL, SQL_NUMERIC, SQL_WVARCHAR, SQL_VARCHAR, SQL_WLONGVARCHAR, SQL_LONGVARCHAR,
    SQL_VARBINARY, SQL_LONGVARBINARY, SQL_GUID, SQL_TYPE_DATE, SQL_TYPE_TIME, SQL_TYPE_TIMESTAMP,
)  # fmt: skip


@dataclass(frozen=True)
class CatalogueType:
    """One row of SQLGetTypeInfo: a type of the data source and how it is declared."""

    name: str
    size: int | None  # COLUMN_SIZE: the most characters, bytes or digits it holds
    create_params: str  # such as "max length" or "precision,scale"; "" when it takes none

    def declared(self, *values: int) -> str:
        """The type as a column declares it, with as many of ``values`` as it takes."""
        wanted = len([part for part in self.create_params.split(",") if part.strip()])
        if not wanted or not values:
            return self.name
        return f"{self.name}({','.join(str(value) for value in values[:wanted])})"


Catalogue = dict[int, CatalogueType]


def read_catalogue(connection) -> Catalogue:
    """The first signed type the driver lists for each ODBC type vexal may need, a plain one
    before an auto-increment one; ``connection`` is a pyodbc connection."""
    import pyodbc

    catalogue: Catalogue = {}
    with contextlib.closing(connection.cursor()) as cursor:
        for sql_type in CATALOGUED_TYPES:
            try:
                rows = cursor.getTypeInfo(sql_type).fetchall()
            except pyodbc.Error:
                # Some drivers (MariaDB Connector/ODBC 3.1 for SQL_GUID) refuse to be asked
                # about a type they do not know instead of listing none.
                continue
            signed = [row for row in rows if row.unsigned_attribute != 1]
            # A type that is auto-increment by nature (PostgreSQL's serial, SQL Server's "int
            # identity") only where no other is listed: MariaDB marks every integer as one
            # that can be.
            plain = [row for row in signed if row.auto_unique_value != 1] or signed
            if plain:
                row = plain[0]
                size = row.column_size if row.column_size and row.column_size > 0 else None
                catalogue[sql_type] = CatalogueType(row.type_name, size, row.create_params or "")
    return catalogue


class _Missing(Exception):
    """The catalogue holds no type for a column."""


@dataclass(frozen=True)
class _Choices:
    """Picks types out of one catalogue."""

    catalogue: Catalogue

    def first(self, *sql_types: int, fits=lambda kind: True) -> CatalogueType:
        for sql_type in sql_types:
            kind = self.catalogue.get(sql_type)
            if kind is not None and fits(kind):
                return kind
        raise _Missing

    def text(self, length: int | None) -> str:
        if length is not None:
            with contextlib.suppress(_Missing):
                bounded = self.first(
                    SQL_WVARCHAR,
                    SQL_VARCHAR,
                    fits=lambda kind: kind.size is None or length <= kind.size,
                )
                return bounded.declared(max(length, 1))
        with contextlib.suppress(_Missing):
            return self.first(SQL_WLONGVARCHAR, SQL_LONGVARCHAR).name
        widest = self.first(
            SQL_WVARCHAR,
            SQL_VARCHAR,
            fits=lambda kind: length is None or kind.size is None or length <= kind.size,
        )
        return widest.declared(widest.size) if widest.size else widest.name

    def decimal(self, precision: int, scale: int) -> str:
        fits = lambda kind: kind.size is None or precision <= kind.size  # noqa: E731
        return self.first(SQL_DECIMAL, SQL_NUMERIC, fits=fits).declared(precision, scale)


def _plan_for(choices: _Choices, field: pa.Field, text_length: int | None) -> ColumnPlan:
    """The column type and conversion of one Arrow field, from the catalogue."""
    kind = field.type
    if pa.types.is_dictionary(kind):
        inner = _plan_for(choices, field.with_type(kind.value_type), text_length)
        return ColumnPlan(inner.sql_type, lambda a: inner.convert(a.dictionary_decode()))
    first = choices.first
    if kind in (pa.int8(), pa.int16(), pa.uint8()):
        return ColumnPlan(first(SQL_SMALLINT, SQL_INTEGER, SQL_BIGINT).name, _cast(pa.int16()))
    if kind in (pa.int32(), pa.uint16()):
        return ColumnPlan(first(SQL_INTEGER, SQL_BIGINT).name, _cast(pa.int32()))
    if kind in (pa.int64(), pa.uint32()) or pa.types.is_duration(kind):
        convert = (
            POSTGRESQL.plan(field).convert if pa.types.is_duration(kind) else _cast(pa.int64())
        )
        with contextlib.suppress(_Missing):
            return ColumnPlan(first(SQL_BIGINT).name, convert)
        return ColumnPlan(choices.decimal(19, 0), convert)
    if kind == pa.uint64():
        with contextlib.suppress(_Missing):
            return ColumnPlan(choices.decimal(20, 0), _cast(pa.decimal128(20, 0)))
        # A value above 2**63 - 1 then stops the load rather than being rounded.
        return ColumnPlan(first(SQL_BIGINT).name, _cast(pa.int64()))
    if pa.types.is_boolean(kind):
        with contextlib.suppress(_Missing):
            return ColumnPlan(first(SQL_BIT).name)
        return ColumnPlan(first(SQL_SMALLINT, SQL_INTEGER).name, _cast(pa.int16()))
    if pa.types.is_floating(kind):
        preferred = (
            (SQL_REAL, SQL_DOUBLE, SQL_FLOAT) if kind.bit_width <= 32 else (SQL_DOUBLE, SQL_FLOAT)
        )
        convert = _cast(pa.float32()) if kind.bit_width < 32 else (lambda array: array)
        return ColumnPlan(first(*preferred).name, convert)
    if pa.types.is_decimal(kind) and kind.precision <= 38:
        return ColumnPlan(choices.decimal(kind.precision, kind.scale))
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return ColumnPlan(choices.text(text_length))
    if pa.types.is_fixed_size_binary(kind) and kind.byte_width == 16:
        with contextlib.suppress(_Missing):
            return ColumnPlan(first(SQL_GUID).name, guid_text)
        return ColumnPlan(choices.text(GUID_TEXT_LENGTH), guid_text)
    if (
        pa.types.is_binary(kind)
        or pa.types.is_large_binary(kind)
        or pa.types.is_fixed_size_binary(kind)
    ):
        binary = first(SQL_LONGVARBINARY, SQL_VARBINARY)
        to_binary = (
            (lambda array: array.cast(pa.binary()))
            if pa.types.is_fixed_size_binary(kind)
            else (lambda array: array)
        )
        return ColumnPlan(binary.declared(binary.size) if binary.size else binary.name, to_binary)
    if pa.types.is_date(kind):
        return ColumnPlan(first(SQL_TYPE_DATE).name)
    if pa.types.is_time(kind):
        return ColumnPlan(first(SQL_TYPE_TIME).name, _time_text(6))
    if pa.types.is_timestamp(kind):
        return ColumnPlan(first(SQL_TYPE_TIMESTAMP).name, POSTGRESQL.timestamp(kind).convert)
    raise _Missing


def catalogue_planner(connection) -> Callable[[pa.Field, int | None], ColumnPlan]:
    """A dialect's ``planner`` that takes the column types from the catalogue of the driver of
    ``connection`` (a pyodbc connection)."""
    choices = _Choices(read_catalogue(connection))

    def plan(field: pa.Field, text_length: int | None) -> ColumnPlan:
        try:
            return _plan_for(choices, field, text_length)
        except _Missing:
            raise RunError(
                f"column {field.name!r} has the type {field.type}, for which the driver lists "
                "no column type (SQLGetTypeInfo)"
            ) from None

    return plan


def catalogue_dialect(connection, dbms_name: str) -> Dialect:
    """The dialect of a data source vexal has not met, from its driver (a pyodbc connection):
    PostgreSQL's statements, the driver's quoting and its catalogue's types."""
    import pyodbc

    quote = (connection.getinfo(pyodbc.SQL_IDENTIFIER_QUOTE_CHAR) or "").strip() or '"'
    transactional = connection.getinfo(pyodbc.SQL_TXN_CAPABLE) == SQL_TC_ALL
    return replace(
        POSTGRESQL,
        name=f"{dbms_name} (column types from its driver)",
        open_quote=quote,
        close_quote=quote,
        planner=catalogue_planner(connection),
        count_named=None,
        default_schema="",
        transactional_ddl=transactional,
        swap_names=None,
    )
