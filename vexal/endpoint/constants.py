"""The values a query computes without reading a table: literals, parameters, the system
functions tools ask for as they connect (``@@VERSION``, ``@@SPID``, ``DB_NAME()``,
``SERVERPROPERTY('ProductVersion')``, ...), each typed as SQL Server types it.

The endpoint says what it is: ``@@VERSION`` and ``SERVERPROPERTY('Edition')`` name vexal's
TDS endpoint and its version, while ``ProductVersion`` stays the SQL Server version number
that the login reports (``tokens.PROGRAM_VERSION``), which drivers parse.

SQL Server types ``SERVERPROPERTY`` as sql_variant, whose every value carries its own type,
while the endpoint's encoder sends one type a column; and few clients read a sql_variant as
its value (pyodbc through Microsoft's driver fails on one holding an int, through FreeTDS on
any; pymssql hands out its bytes). So each property is sent as the type its sql_variant holds
in SQL Server: nvarchar(128) for text, int for numbers, which every client reads.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from decimal import Decimal
from importlib.metadata import PackageNotFoundError, version
from typing import Protocol

import pyarrow as pa

from vexal.databases.endpoint_identity import ENDPOINT_PRODUCT
from vexal.endpoint import select_syntax as syntax
from vexal.endpoint.errors import SqlError, invalid_column, not_supported, undeclared_variable
from vexal.endpoint.sql_text import TableName, parse_object_name
from vexal.endpoint.tables import DEFAULT_SCHEMA
from vexal.endpoint.tokens import PROGRAM_VERSION, SERVER_NAME

COLLATION_NAME = "SQL_Latin1_General_CP1_CI_AS"  # the collation the login announces
LANGUAGE = "us_english"
# DB_ID() of the one database: SQL Server's first user database's id.
DATABASE_ID = 5


def _vexal_version() -> str:
    try:
        return version("vexal")
    except PackageNotFoundError:  # run from a source tree that was never installed
        return "unknown"


VEXAL_VERSION = _vexal_version()
PRODUCT_VERSION = "{}.{}.{}.0".format(*PROGRAM_VERSION)
EDITION = f"{ENDPOINT_PRODUCT} {VEXAL_VERSION} (64-bit)"
# Begins with the product's name, as SQL Server's begins "Microsoft SQL Server": what a
# client reads to tell the endpoint from SQL Server (``vexal.databases.endpoint_identity``).
VERSION_TEXT = (
    f"{ENDPOINT_PRODUCT} {VEXAL_VERSION}, answering as Microsoft SQL Server 2022 - "
    f"{PRODUCT_VERSION} (X64)\n\tnot SQL Server: generated tables, served over TDS\n"
)


class SessionFacts(Protocol):
    """What the session's constants are read from."""

    @property
    def spid(self) -> int: ...

    @property
    def transaction_count(self) -> int: ...

    @property
    def database(self) -> str: ...

    @property
    def user(self) -> str: ...


class ObjectLookup(Protocol):
    """Where OBJECT_ID finds a table's id (``catalog.CatalogTables``)."""

    def object_id(self, name: TableName) -> int | None: ...


@dataclass(frozen=True)
class Value:
    value: object
    arrow_type: pa.DataType
    sql_type: str
    nullable: bool = True


def _text(value: str | None, sql_type: str = "nvarchar(128)", nullable: bool = True) -> Value:
    return Value(value, pa.string(), sql_type, nullable)


def _int(value: int | None, nullable: bool = True) -> Value:
    return Value(value, pa.int32(), "int", nullable)


_SERVER_PROPERTIES = {
    "productversion": lambda: _text(PRODUCT_VERSION),
    "productmajorversion": lambda: _text(str(PROGRAM_VERSION[0])),
    "productminorversion": lambda: _text(str(PROGRAM_VERSION[1])),
    "productbuild": lambda: _text(str(PROGRAM_VERSION[2])),
    "productlevel": lambda: _text("RTM"),
    "productupdatelevel": lambda: _text(None),
    "edition": lambda: _text(EDITION),
    "engineedition": lambda: _int(3),  # SQL Server's number of an edition of every feature
    "servername": lambda: _text(SERVER_NAME),
    "machinename": lambda: _text(SERVER_NAME),
    "instancename": lambda: _text(None),
    "collation": lambda: _text(COLLATION_NAME),
    "isclustered": lambda: _int(0),
    "isfulltextinstalled": lambda: _int(0),
    "isintegratedsecurityonly": lambda: _int(0),
    "issingleuser": lambda: _int(0),
    "ishadrenabled": lambda: _int(0),
    "isxtpsupported": lambda: _int(0),
}

# System functions named without parentheses.
_NILADIC = frozenset({"CURRENT_USER", "SESSION_USER", "SYSTEM_USER", "USER"})


def is_niladic(name: str) -> bool:
    return name.upper() in _NILADIC


def evaluate(
    expression: syntax.Expression,
    session: SessionFacts,
    parameters: Mapping[str, object],
    objects: ObjectLookup,
) -> Value:
    """The value and type of a constant expression; SqlError for a name SQL Server would not
    know, or one the endpoint does not compute."""
    if isinstance(expression, syntax.Literal):
        return _literal(expression)
    if isinstance(expression, syntax.Parameter):
        try:
            value = parameters[expression.name.lower()]
        except KeyError:
            raise undeclared_variable(expression.name) from None
        return _parameter(value)
    if isinstance(expression, syntax.SystemValue):
        return _system_value(expression.name, session)
    if isinstance(expression, syntax.Column):  # CURRENT_USER and its kin; no other column
        if expression.qualifier or not is_niladic(expression.name):
            raise invalid_column(expression.name)
        if expression.name.upper() == "SYSTEM_USER":
            return _text(session.user, nullable=False)
        return _text(DEFAULT_SCHEMA, nullable=False)
    if isinstance(expression, syntax.Call):
        arguments = [evaluate(a, session, parameters, objects).value for a in expression.arguments]
        return _function(expression.function, arguments, session, objects)
    raise not_supported("an aggregate here")


def _literal(literal: syntax.Literal) -> Value:
    value = literal.value
    if isinstance(value, str):
        base = "nvarchar" if literal.wide else "varchar"
        return Value(value, pa.string(), f"{base}({max(1, len(value))})", nullable=False)
    return _number(value, nullable=value is None)


def _number(value: int | Decimal | None, nullable: bool) -> Value:
    """A number as SQL Server types it: int, or bigint when it needs one, or decimal."""
    if value is None:
        return Value(None, pa.int32(), "int")
    if isinstance(value, int) and -(2**31) <= value < 2**31:
        return Value(value, pa.int32(), "int", nullable)
    if isinstance(value, int) and -(2**63) <= value < 2**63:
        return Value(value, pa.int64(), "bigint", nullable)
    digits = Decimal(value).as_tuple()
    scale = max(0, -digits.exponent)
    precision = max(len(digits.digits), scale, 1)
    if precision > 38:
        raise SqlError(
            8115, "Arithmetic overflow error converting expression to data type numeric."
        )
    return Value(
        Decimal(value), pa.decimal128(precision, scale), f"decimal({precision},{scale})", nullable
    )


def _parameter(value: object) -> Value:
    if isinstance(value, bool):
        return Value(value, pa.bool_(), "bit")
    if value is None or isinstance(value, int | Decimal):
        return _number(value, nullable=True)
    if isinstance(value, float):
        return Value(value, pa.float64(), "float")
    if isinstance(value, str):
        return _text(value, "nvarchar(max)" if len(value) > 4000 else "nvarchar(4000)")
    raise not_supported("a parameter of this type in a select list")


def _system_value(name: str, session: SessionFacts) -> Value:
    if name == "@@VERSION":
        return _text(VERSION_TEXT, "nvarchar(300)", nullable=False)
    if name == "@@SPID":
        return Value(session.spid, pa.int16(), "smallint", nullable=False)
    if name == "@@SERVERNAME":
        return _text(SERVER_NAME)
    if name == "@@SERVICENAME":
        return _text("MSSQLSERVER")
    if name == "@@TRANCOUNT":
        return _int(session.transaction_count, nullable=False)
    if name == "@@LANGUAGE":
        return _text(LANGUAGE, nullable=False)
    if name == "@@MAX_PRECISION":
        return Value(38, pa.uint8(), "tinyint", nullable=False)
    if name == "@@ERROR":
        return _int(0, nullable=False)
    if name == "@@MICROSOFTVERSION":
        major, minor, build = PROGRAM_VERSION
        return _int((major << 24) | (minor << 16) | build, nullable=False)
    raise SqlError(137, f'Must declare the scalar variable "{name}".', state=2, severity=15)


def _function(
    name: str, arguments: list[object], session: SessionFacts, objects: ObjectLookup
) -> Value:
    if name == "SERVERPROPERTY" and len(arguments) == 1:
        prop = arguments[0]
        make = _SERVER_PROPERTIES.get(prop.lower()) if isinstance(prop, str) else None
        return make() if make else _text(None)  # SQL Server's NULL for a property it lacks
    if name == "DB_NAME" and len(arguments) <= 1:
        known = not arguments or arguments[0] == DATABASE_ID
        return _text(session.database if known else None)
    if name == "DB_ID" and len(arguments) <= 1:
        named = arguments[0] if arguments else session.database
        known = isinstance(named, str) and named.lower() == session.database.lower()
        return Value(DATABASE_ID if known else None, pa.int16(), "smallint")
    if name == "SCHEMA_NAME" and not arguments:
        return _text(DEFAULT_SCHEMA)
    if name in ("USER_NAME", "CURRENT_USER") and not arguments:
        return _text(DEFAULT_SCHEMA)
    if name in ("SUSER_SNAME", "SUSER_NAME", "ORIGINAL_LOGIN") and not arguments:
        return _text(session.user)
    if name == "OBJECT_ID" and len(arguments) in (1, 2):
        text = arguments[0]
        table = parse_object_name(text) if isinstance(text, str) else None
        return _int(objects.object_id(table) if table is not None else None)
    raise SqlError(
        195, f"'{name}' is not a recognized built-in function name.", state=10, severity=15
    )
