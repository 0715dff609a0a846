"""What ``load`` needs to know about each database it can create tables in: the column type
for each Arrow type, the conversion of a column into a form that arrow-odbc can bind and the
database accepts, identifier quoting, and the statements around the insert.

The database is recognised by the driver's SQL_DBMS_NAME. Conversions run on whole Arrow
arrays (pyarrow compute, numpy over buffers), never per value in Python.

Type choices, where the database lacks the Arrow type:

- SQL Server has no signed 1-byte integer (its tinyint is 0..255): int8 goes to smallint.
- Unsigned integers go to the next wider signed type; uint64 to decimal(20,0), except in
  SQLite, whose widest integer is a signed 64-bit one: there a value above 2**63 - 1 stops
  the load with an error rather than being rounded to a float.
- durations are stored as bigint microseconds.
- uuids (fixed_size_binary(16)) are sent as GUID text: SQL Server's uniqueidentifier and
  PostgreSQL's uuid convert it; SQLite keeps it as VARCHAR(36) text.
- SQLite keeps dates and times as text; timestamps and times are sent as text with all six
  fractional digits, since its ODBC driver cuts bound timestamps to milliseconds.
- SQLite keeps other bytes as lowercase hex text: its ODBC driver stores every value of a
  bound array of binary parameters with the length of the first one, padding or cutting
  the rest.
- MariaDB and MySQL have unsigned integers of every width, which hold Arrow's as they are;
  float32 goes to DOUBLE (MariaDB Connector/ODBC 3.1 writes eight bytes into a four-byte
  SQL_C_FLOAT buffer, which crashes readers of a FLOAT column); uuids are CHAR(36) text in
  ASCII, which every reader gets back as the uuid's usual form; text is utf8mb4.

Text is declared from what bounds its values (``vexal.schema.text_bounds``). A plain string or a
category takes the database's usual text type sized to its longest value. A column whose type
string declares it (varchar(n), nvarchar(n), char(n), nchar(n), their (max) forms) is
declared as that type where the database has it:

    type string   SQL Server      PostgreSQL   SQLite  MariaDB, MySQL (utf8mb4)
    varchar(n)    varchar(n)      varchar(n)   TEXT    VARCHAR(n)
    nvarchar(n)   nvarchar(n)     varchar(n)   TEXT    VARCHAR(n)
    char(n)       char(n)         char(n)      TEXT    VARCHAR(n)
    nchar(n)      nchar(n)        varchar(n)   TEXT    VARCHAR(n)
    (max)         varchar(max),   text         TEXT    LONGTEXT
                  nvarchar(max)

nvarchar's and nchar's n counts UTF-16 code units, so n characters always hold their values
elsewhere; an nchar value with a character beyond U+FFFF has fewer than n characters, which
PostgreSQL's char(n) would pad: it goes to varchar(n) there.
MariaDB's CHAR drops a value's trailing spaces when it is read, and generated text may end in
one: fixed text goes to VARCHAR there. MariaDB's longer text goes to LONGTEXT, as bounded text
does (a row's VARCHARs share 65,535 bytes, four per character).

Creating a table commits at once in MariaDB and MySQL, outside any transaction: a load there
creates its table under a staging name and renames it into place at the end (see
parallel_insert), so that a failure still leaves nothing behind.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from vexal.errors import RunError, UsageError
from vexal.files.text_forms import GUID_TEXT_LENGTH, guid_text, hex_text
from vexal.schema.declared_text import DeclaredText

Convert = Callable[[pa.Array], pa.Array]


def _unchanged(array: pa.Array) -> pa.Array:
    return array


def _cast(target: pa.DataType) -> Convert:
    return lambda array: array.cast(target)  # a checked cast: out-of-range values raise


def duration_microseconds(array: pa.Array) -> pa.Array:
    return array.cast(pa.duration("us"), safe=False).cast(pa.int64())


def _naive_timestamp(array: pa.Array) -> pa.Array:
    """A timestamp with a time zone as the UTC wall time, which every target can hold."""
    return array.cast(pa.timestamp(array.type.unit)) if array.type.tz else array


def _timestamp_text_us(array: pa.Array) -> pa.Array:
    """ "YYYY-MM-DD HH:MM:SS.ffffff"."""
    return _naive_timestamp(array).cast(pa.timestamp("us"), safe=False).cast(pa.string())


def _time_text(fraction_digits: int) -> Convert:
    """ "HH:MM:SS" and the first ``fraction_digits`` of the nanoseconds."""

    def convert(array: pa.Array) -> pa.Array:
        text = array.cast(pa.time64("ns")).cast(pa.string())  # HH:MM:SS.fffffffff
        return pc.utf8_slice_codeunits(text, 0, 9 + fraction_digits)

    return convert


# arrow-odbc binds dates and timestamps as ODBC's date and timestamp structures, whose year
# is a 16-bit integer, and aborts the whole process on a value outside it. Such values are
# refused with an error instead, found from the smallest and largest stored value.
ODBC_YEARS = (-32768, 32767)


def _numpy_unit(kind: pa.DataType) -> str:
    return "D" if kind == pa.date32() else "ms" if kind == pa.date64() else kind.unit


def _odbc_bounds(kind: pa.DataType) -> tuple[int, int]:
    """The stored values (days, or the timestamp's unit) of the first and the last instant
    of ODBC's years. numpy counts them: its calendar is Arrow's (proleptic Gregorian), and it
    takes years beyond 9999, where Arrow's own year function wraps around."""
    unit = _numpy_unit(kind)
    first = np.datetime64(f"{ODBC_YEARS[0]}-01-01", unit).astype(np.int64)
    end = np.datetime64(f"{ODBC_YEARS[1] + 1}-01-01", unit).astype(np.int64)
    return int(first), int(end) - 1


def _year(value: int, kind: pa.DataType) -> int:
    text = str(np.datetime64(value, _numpy_unit(kind)))  # such as "-40000-01-01"
    return int(text[: text.index("-", 1)])


def _within_odbc_years(convert: Convert, name: str, sent: pa.DataType) -> Convert:
    """``convert``, refusing values of type ``sent`` (what it gives) beyond ODBC's years."""
    # Nanoseconds in 64 bits reach only the years 1677 to 2262 (and numpy would wrap the
    # bounds around in that unit).
    if getattr(sent, "unit", None) == "ns":
        return convert
    first, last = _odbc_bounds(sent)
    storage = pa.int32() if sent == pa.date32() else pa.int64()

    def checked(array: pa.Array) -> pa.Array:
        converted = convert(array)
        if len(converted) == converted.null_count:
            return converted
        extremes = pc.min_max(converted.view(storage))
        for value in (extremes["min"].as_py(), extremes["max"].as_py()):
            if not first <= value <= last:
                raise RunError(
                    f"column {name!r} holds a value in the year {_year(value, sent)}: "
                    f"ODBC's dates and timestamps hold the years {ODBC_YEARS[0]} to "
                    f"{ODBC_YEARS[1]}"
                )
        return converted

    return checked


class UnholdableValue(RunError):
    """A value the database cannot hold, found converting a column: ``index`` is its place in
    the converted array, which the caller turns into the row of the source (``in_source``)."""

    def __init__(self, column: str, what: str, index: int) -> None:
        super().__init__(f"a value of column {column!r} {what}")
        self.column = column
        self.what = what
        self.index = index

    def in_source(self, first_row: int) -> RunError:
        """The error naming the 1-based row of the source, for an array whose first value is
        the source's row ``first_row`` (0-based)."""
        row = first_row + self.index + 1
        return RunError(f"row {row:,} of column {self.column!r} {self.what}")


def without_nul(convert: Convert, name: str, database: str) -> Convert:
    """``convert``, refusing text that holds a NUL character, which ``database`` cuts there."""

    def checked(array: pa.Array) -> pa.Array:
        converted = convert(array)
        holds_nul = pc.match_substring(converted, "\0")
        if pc.any(holds_nul).as_py():
            index = pc.index(holds_nul, True).as_py()
            what = f"holds a NUL character, which {database} text cannot hold"
            raise UnholdableValue(name, what, index)
        return converted

    return checked


@dataclass(frozen=True)
class NameLimit:
    """The longest identifier a database keeps, in what it counts: UTF-8 bytes, characters, or
    UTF-16 code units (what SQL Server's nvarchar names count)."""

    length: int
    unit: str  # "bytes of UTF-8", "characters" or "UTF-16 code units"

    def measure(self, name: str) -> int:
        if self.unit == "bytes of UTF-8":
            return len(name.encode("utf-8", "surrogatepass"))
        if self.unit == "UTF-16 code units":
            return len(name.encode("utf-16-le", "surrogatepass")) // 2
        return len(name)


def refuse_nul_in_names(names: list[str]) -> None:
    """``UsageError`` for a column name holding a NUL character, which no database keeps (C
    strings end there, and the name would be cut)."""
    for name in names:
        if "\0" in name:
            raise UsageError(f"column name {name!r} holds a NUL character, which no name can")


@dataclass(frozen=True)
class ColumnPlan:
    """How one column goes into the database."""

    sql_type: str
    convert: Convert = _unchanged


@dataclass(frozen=True)
class Dialect:
    name: str
    # Quoting: identifiers are wrapped in these and the closing one is doubled inside.
    open_quote: str
    close_quote: str
    integer_types: dict[pa.DataType, ColumnPlan]
    boolean: str
    float32: str
    float64: str
    unbounded_text: str
    bounded_text: Callable[[int], str]
    # The type of a text column its type string declares (varchar(40), nchar(10), ...).
    declared_text: Callable[[DeclaredText], str]
    binary: ColumnPlan
    guid: ColumnPlan
    date: ColumnPlan
    time: ColumnPlan
    timestamp: Callable[[pa.TimestampType], ColumnPlan]
    decimal: Callable[[int, int], str]
    # A query counting the objects named schema.table, with its string parameters; None to
    # ask the driver's catalogue (SQLTables).
    count_named: Callable[[str, str], tuple[str, list[str]]] | None
    # The statement renaming schema.old to new in the same schema, with its parameters.
    rename_table: Callable[[str, str, str], tuple[str, list[str]]]
    # The statement creating an empty table (the first name) with the columns (the quoted
    # list) of another table (the second name), of the same types.
    empty_copy: Callable[[str, str, str], str]
    # A query of the connection's default schema: where a one-part name's table lives.
    default_schema: str = "SELECT NULL"
    # A query listing the tables of a schema (the first argument) whose names are LIKE the
    # second, with its parameters: each row the schema and the name as the catalogue keeps
    # them, and the table's age in seconds by the database's clock (NULL where it keeps no
    # creation time). None to ask the driver's catalogue (SQLTables). See ``staging``.
    staging_tables: Callable[[str, str], tuple[str, list[str]]] | None = None
    # Where DDL is not transactional: the one statement that renames schema.table to
    # schema.old and schema.staging to schema.table at once (the arguments in that order).
    swap_names: Callable[[str, str, str, str], str] | None = None
    # Whether the database lets only one connection write at a time (a SQLite file).
    single_writer: bool = False
    # Whether CREATE and DROP TABLE take part in transactions. Where they do not (MariaDB,
    # MySQL), a load creates its table under a staging name even through one connection.
    transactional_ddl: bool = True
    # Other names the driver's SQL_DBMS_NAME may give for this dialect's databases.
    aliases: tuple[str, ...] = ()
    # Where set, what ``plan`` asks for each column instead of the tables above (the types of
    # a driver's catalogue, for a database vexal has not met).
    planner: Callable[[pa.Field, int | None], ColumnPlan] | None = None
    # The longest name the database keeps for a table or a column; None where any length is.
    name_limit: NameLimit | None = None
    # Whether its text can hold a NUL character (PostgreSQL's cannot: the driver cuts it there).
    text_holds_nul: bool = True
    # Where set, the statement that begins the load's transaction holding the write lock at
    # once, before the load reads anything it acts on; the load then runs its connection in
    # autocommit mode and ends the transaction with COMMIT or ROLLBACK of its own.
    begin_writing: str | None = None
    # Where set, how a load's wait for another session's lock ends on Ctrl-C, SIGTERM or
    # SIGHUP (``cancel_lock_wait``): the query of the connection's session id; the query of
    # what names that session's statement while it waits for a lock (a row, or none; its
    # parameter the session id); and the statement that cancels the statement so named.
    session_id: str | None = None
    lock_waiter: str | None = None
    cancel_waiter: str | None = None
    # Where the primary key of a created table's serial column is best built once the rows
    # are in (PostgreSQL: one sort beats keeping the index up to date row by row) rather than
    # declared with the table (SQLite, where an INTEGER PRIMARY KEY is the rowid itself;
    # MariaDB and SQL Server, whose tables are stored in their key's order).
    key_after_rows: bool = False
    # Where set, the query of the largest message in bytes the server takes, which no round
    # trip of a load may pass (MariaDB's and MySQL's max_allowed_packet).
    packet_limit: str | None = None
    # Connections a load inserts through unless told otherwise where its table gets no
    # primary key; None: one per core, as with a key.
    keyless_jobs: int | None = None
    # Where set, the query of what schema.table's columns hold, with its parameters (see
    # ``column_limits``); None where widths bind nothing (SQLite) or are unknown.
    column_limits: Callable[[str, str], tuple[str, list[str]]] | None = None

    def check_names(self, table: str, columns: list[str]) -> None:
        """``UsageError`` for a name the database cannot keep as it is: a column name holding a
        NUL character, or a table or column name longer than its ``name_limit``."""
        refuse_nul_in_names(columns)
        limit = self.name_limit
        if limit is None:
            return
        for what, name in [("table name", table), *(("column name", c) for c in columns)]:
            if (length := limit.measure(name)) > limit.length:
                raise UsageError(
                    f"{what} {name!r} is {length} {limit.unit} long: {self.name} keeps names "
                    f"of at most {limit.length}"
                )

    def cancel_lock_wait(self, cursor: Any, session: int, held: Callable[[], bool]) -> None:
        """Through ``cursor`` (DB-API, on another connection of the same user), cancels the
        statement of ``session`` that waits for another session's lock, if one does and
        ``held()`` still says, once it is found, that the load is held in that statement."""
        found = cursor.execute(self.lock_waiter, session).fetchone()
        if found is not None and held():
            cursor.execute(self.cancel_waiter, found[0])

    def quote(self, identifier: str) -> str:
        if "\0" in identifier:
            raise RunError(f"column name {identifier!r} holds a NUL character")
        inner = identifier.replace(self.close_quote, self.close_quote * 2)
        return f"{self.open_quote}{inner}{self.close_quote}"

    def plan(self, field: pa.Field, text: int | DeclaredText | None = None) -> ColumnPlan:
        """The column type and conversion for ``field``; ``text`` bounds a text column when
        known: the UTF-8 bytes of its longest value, or its type string's declaration."""
        plan = self._plan(field, text)
        sent = plan.convert(pa.nulls(0, field.type)).type
        if pa.types.is_date(sent) or pa.types.is_timestamp(sent):
            return ColumnPlan(plan.sql_type, _within_odbc_years(plan.convert, field.name, sent))
        text = pa.types.is_string(sent) or pa.types.is_large_string(sent)
        if text and not self.text_holds_nul:
            return ColumnPlan(plan.sql_type, without_nul(plan.convert, field.name, self.name))
        return plan

    def _plan(self, field: pa.Field, text: int | DeclaredText | None) -> ColumnPlan:
        if self.planner is not None:
            # A driver's catalogue knows nothing of fixed or national text: only the bound.
            bound = text.length if isinstance(text, DeclaredText) else text
            return self.planner(field, bound)
        kind = field.type
        if pa.types.is_dictionary(kind):
            inner = self._plan(field.with_type(kind.value_type), text)
            return ColumnPlan(inner.sql_type, lambda a: inner.convert(a.dictionary_decode()))
        if kind in self.integer_types:
            return self.integer_types[kind]
        if pa.types.is_boolean(kind):
            return ColumnPlan(self.boolean)
        if pa.types.is_float16(kind):
            return ColumnPlan(self.float32, _cast(pa.float32()))
        if pa.types.is_float32(kind):
            return ColumnPlan(self.float32)
        if pa.types.is_float64(kind):
            return ColumnPlan(self.float64)
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            if isinstance(text, DeclaredText):
                return ColumnPlan(self.declared_text(text))
            bounded = text is not None
            return ColumnPlan(self.bounded_text(max(text, 1)) if bounded else self.unbounded_text)
        if pa.types.is_fixed_size_binary(kind) and kind.byte_width == 16:
            return self.guid
        if pa.types.is_binary(kind) or pa.types.is_large_binary(kind):
            return self.binary
        if pa.types.is_fixed_size_binary(kind):
            binary = self.binary
            return ColumnPlan(
                binary.sql_type, lambda array: binary.convert(array.cast(pa.binary()))
            )
        if pa.types.is_date(kind):
            return self.date
        if pa.types.is_time(kind):
            return self.time
        if pa.types.is_timestamp(kind):
            return self.timestamp(kind)
        if pa.types.is_duration(kind):
            return ColumnPlan(self.integer_types[pa.int64()].sql_type, duration_microseconds)
        if pa.types.is_decimal(kind) and kind.precision <= 38:
            return ColumnPlan(self.decimal(kind.precision, kind.scale))
        raise RunError(f"column {field.name!r} has the type {kind}, which load cannot store")

    def swap_in(
        self, schema: str, staging: str, table: str, replace: bool
    ) -> list[tuple[str, list[str]]]:
        """The statements, with their parameters, that put the filled table schema.staging in
        the place of schema.table; ``replace`` when a table of that name is there to go."""
        rename = self.rename_table(schema, staging, table)
        if not replace:
            return [rename]
        if self.transactional_ddl or self.swap_names is None:
            # In one transaction the old table goes and the new one takes its name at once
            # (where DDL commits by itself and no one statement swaps names, one after the
            # other: the new rows are all in place before the old table goes).
            return [(f"DROP TABLE {schema}.{table}", []), rename]
        # Each statement commits by itself: both names change in one statement, so that no
        # moment sees the table missing, and the old table is dropped after.
        old = f"{staging}_old"
        return [
            (self.swap_names(schema, table, old, staging), []),
            (f"DROP TABLE {schema}.{old}", []),
        ]

    def create_table(
        self, qualified_name: str, columns: list[tuple[str, str]], key: str | None = None
    ) -> str:
        """CREATE TABLE for (name, SQL type) pairs, with the column ``key`` as the primary key
        unless the dialect builds it after the rows (``add_key``); names are quoted here."""
        definitions = [f"{self.quote(name)} {sql_type}" for name, sql_type in columns]
        if key is not None and not self.key_after_rows:
            definitions.append(f"PRIMARY KEY ({self.quote(key)})")
        return f"CREATE TABLE {qualified_name} ({', '.join(definitions)})"

    def add_key(self, qualified_name: str, key: str | None) -> list[str]:
        """The statements that give a filled table its primary key ``key``, where the dialect
        builds it after the rows; none otherwise, or without a key."""
        if key is None or not self.key_after_rows:
            return []
        return [f"ALTER TABLE {qualified_name} ADD PRIMARY KEY ({self.quote(key)})"]


# The columns of a table with what bounds them: name, type, width in characters and in
# bytes, character set (see ``column_limits``).
_COLUMN_LIMITS = (
    "SELECT column_name, data_type, character_maximum_length, character_octet_length, "
    "character_set_name FROM information_schema.columns WHERE table_schema = ? AND table_name = ?"
)


def _integers(
    int16: str, int32: str, int64: str, uint64: ColumnPlan
) -> dict[pa.DataType, ColumnPlan]:
    return {
        # SQL Server's tinyint is unsigned, and readers such as pyodbc take the ODBC type
        # TINYINT as unsigned everywhere: int8 goes into a smallint.
        pa.int8(): ColumnPlan(int16, _cast(pa.int16())),
        pa.int16(): ColumnPlan(int16),
        pa.int32(): ColumnPlan(int32),
        pa.int64(): ColumnPlan(int64),
        # arrow-odbc binds uint8 but no wider unsigned type.
        pa.uint8(): ColumnPlan(int16, _cast(pa.int16())),
        pa.uint16(): ColumnPlan(int32, _cast(pa.int32())),
        pa.uint32(): ColumnPlan(int64, _cast(pa.int64())),
        pa.uint64(): uint64,
    }


def _sql_server_text(text: DeclaredText) -> str:
    name = ("n" if text.national else "") + ("char" if text.fixed else "varchar")
    return f"{name}({'max' if text.length is None else text.length})"


def _postgresql_text(text: DeclaredText) -> str:
    if text.length is None:
        return "text"
    # char(n) pads a value of fewer than n characters, and nchar's n counts UTF-16 code
    # units: a value with a character beyond U+FFFF has fewer characters than that.
    fixed = text.fixed and not text.national
    return f"{'char' if fixed else 'varchar'}({text.length})"


SQL_SERVER = Dialect(
    name="Microsoft SQL Server",
    open_quote="[",
    close_quote="]",
    integer_types={
        **_integers(
            "smallint", "int", "bigint", ColumnPlan("decimal(20,0)", _cast(pa.decimal128(20, 0)))
        ),
        pa.uint8(): ColumnPlan("tinyint", _cast(pa.int16())),  # 0 to 255, as uint8
    },
    boolean="bit",
    float32="real",
    float64="float",
    unbounded_text="nvarchar(max)",
    bounded_text=lambda length: f"nvarchar({length})" if length <= 4000 else "nvarchar(max)",
    declared_text=_sql_server_text,
    binary=ColumnPlan("varbinary(max)"),
    guid=ColumnPlan("uniqueidentifier", guid_text),
    date=ColumnPlan("date"),
    # time(7) holds 100 ns steps; the text form passes them without a binding's rounding.
    time=ColumnPlan("time(7)", _time_text(7)),
    timestamp=lambda kind: ColumnPlan(
        "datetime2",
        _naive_timestamp if kind.unit != "ns" else _timestamp_text_us,
    ),
    decimal=lambda precision, scale: f"decimal({precision},{scale})",
    count_named=lambda schema, table: (
        "SELECT COUNT(*) FROM sys.objects WHERE object_id = OBJECT_ID(?)",
        [f"{schema}.{table}"],
    ),
    rename_table=lambda schema, old, new: ("EXEC sp_rename ?, ?", [f"{schema}.{old}", new]),
    empty_copy=lambda new, columns, old: f"SELECT TOP 0 {columns} INTO {new} FROM {old}",
    default_schema="SELECT SCHEMA_NAME()",
    staging_tables=lambda schema, pattern: (
        "SELECT SCHEMA_NAME(schema_id), name, DATEDIFF(SECOND, create_date, GETDATE()) "
        "FROM sys.tables WHERE schema_id = SCHEMA_ID(?) AND name LIKE ?",
        [schema, pattern],
    ),
    name_limit=NameLimit(128, "UTF-16 code units"),
    column_limits=lambda schema, table: (_COLUMN_LIMITS, [schema, table]),
)

POSTGRESQL = Dialect(
    name="PostgreSQL",
    open_quote='"',
    close_quote='"',
    integer_types=_integers(
        "smallint",
        "integer",
        "bigint",
        ColumnPlan("numeric(20,0)", _cast(pa.decimal128(20, 0))),
    ),
    boolean="boolean",
    float32="real",
    float64="double precision",
    unbounded_text="text",
    bounded_text=lambda length: f"varchar({length})",
    declared_text=_postgresql_text,
    binary=ColumnPlan("bytea"),
    guid=ColumnPlan("uuid", guid_text),
    date=ColumnPlan("date"),
    time=ColumnPlan("time", _time_text(6)),
    timestamp=lambda kind: ColumnPlan("timestamp", _naive_timestamp),
    decimal=lambda precision, scale: f"numeric({precision},{scale})",
    # Unquoted names fold to lower case, and the gate lets only ASCII through.
    count_named=lambda schema, table: (
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
        [schema.lower(), table.lower()],
    ),
    rename_table=lambda schema, old, new: (f"ALTER TABLE {schema}.{old} RENAME TO {new}", []),
    empty_copy=lambda new, columns, old: (
        f"CREATE TABLE {new} AS SELECT {columns} FROM {old} WITH NO DATA"
    ),
    default_schema="SELECT current_schema()",
    # PostgreSQL keeps no time a table was made.
    staging_tables=lambda schema, pattern: (
        "SELECT table_schema, table_name, CAST(NULL AS integer) FROM information_schema.tables "
        "WHERE table_schema = ? AND table_type = 'BASE TABLE' AND table_name LIKE ?",
        [schema.lower(), pattern],
    ),
    # NAMEDATALEN - 1; a longer name is cut with a mere notice.
    name_limit=NameLimit(63, "bytes of UTF-8"),
    text_holds_nul=False,
    session_id="SELECT pg_backend_pid()",
    # A heavyweight lock: a table's or a row's. The cancel reaches whatever the session runs
    # by then, which is why the look comes first, and ``held`` between the two.
    lock_waiter="SELECT pid FROM pg_stat_activity WHERE pid = ? AND wait_event_type = 'Lock'",
    cancel_waiter="SELECT pg_cancel_backend(CAST(? AS integer))",
    key_after_rows=True,
    column_limits=lambda schema, table: (_COLUMN_LIMITS, [schema.lower(), table.lower()]),
)

SQLITE = Dialect(
    name="SQLite",
    open_quote='"',
    close_quote='"',
    integer_types=_integers(
        "SMALLINT", "INTEGER", "BIGINT", ColumnPlan("BIGINT", _cast(pa.int64()))
    ),
    boolean="BOOLEAN",
    float32="REAL",
    float64="DOUBLE",
    unbounded_text="TEXT",
    bounded_text=lambda length: f"VARCHAR({length})",
    declared_text=lambda text: "TEXT",
    binary=ColumnPlan("TEXT", hex_text),
    guid=ColumnPlan(f"VARCHAR({GUID_TEXT_LENGTH})", guid_text),
    date=ColumnPlan("DATE"),
    time=ColumnPlan("TIME", _time_text(6)),
    timestamp=lambda kind: ColumnPlan("TIMESTAMP", _timestamp_text_us),
    decimal=lambda precision, scale: f"NUMERIC({precision},{scale})",
    # Tables, views and indexes share one namespace per schema, compared without case. The
    # schema is a gated identifier.
    count_named=lambda schema, table: (
        f"SELECT COUNT(*) FROM {schema}.sqlite_master WHERE lower(name) = lower(?)",
        [table],
    ),
    rename_table=lambda schema, old, new: (f"ALTER TABLE {schema}.{old} RENAME TO {new}", []),
    empty_copy=lambda new, columns, old: (
        f"CREATE TABLE {new} AS SELECT {columns} FROM {old} WHERE 0"
    ),
    default_schema="SELECT 'main'",
    single_writer=True,
    # The SQLite3 ODBC driver begins its transactions deferred, and has no option otherwise: a
    # read there takes a snapshot, which another connection's COMMIT leaves stale, and the
    # write that follows waits for a lock it can never take.
    begin_writing="BEGIN IMMEDIATE",
)

# Text in utf8mb4, MariaDB's and MySQL's UTF-8 that holds every character; a VARCHAR's
# length counts characters, so one of the longest value's UTF-8 bytes always holds it. Longer
# bounded text goes to LONGTEXT: a row's VARCHARs share 65,535 bytes, four per character.
_UTF8MB4 = "CHARACTER SET utf8mb4"
_MARIADB_VARCHAR_LIMIT = 1024


def _mariadb_bounded_text(length: int) -> str:
    if length <= _MARIADB_VARCHAR_LIMIT:
        return f"VARCHAR({length}) {_UTF8MB4}"
    return f"LONGTEXT {_UTF8MB4}"


MARIADB = Dialect(
    name="MariaDB",
    aliases=("MySQL",),
    open_quote="`",
    close_quote="`",
    integer_types={
        pa.int8(): ColumnPlan("TINYINT"),
        pa.int16(): ColumnPlan("SMALLINT"),
        pa.int32(): ColumnPlan("INT"),
        pa.int64(): ColumnPlan("BIGINT"),
        pa.uint8(): ColumnPlan("TINYINT UNSIGNED"),
        # arrow-odbc binds uint8 but no wider unsigned type: the values go as the next wider
        # signed type (uint64 as a decimal), and the column holds them unsigned.
        pa.uint16(): ColumnPlan("SMALLINT UNSIGNED", _cast(pa.int32())),
        pa.uint32(): ColumnPlan("INT UNSIGNED", _cast(pa.int64())),
        pa.uint64(): ColumnPlan("BIGINT UNSIGNED", _cast(pa.decimal128(20, 0))),
    },
    boolean="BOOLEAN",
    float32="DOUBLE",
    float64="DOUBLE",
    unbounded_text=f"LONGTEXT {_UTF8MB4}",
    bounded_text=_mariadb_bounded_text,
    declared_text=lambda text: (
        f"LONGTEXT {_UTF8MB4}" if text.length is None else _mariadb_bounded_text(text.length)
    ),
    binary=ColumnPlan("LONGBLOB"),
    guid=ColumnPlan(f"CHAR({GUID_TEXT_LENGTH}) CHARACTER SET ascii", guid_text),
    date=ColumnPlan("DATE"),
    time=ColumnPlan("TIME(6)", _time_text(6)),
    timestamp=lambda kind: ColumnPlan(
        "DATETIME(6)", _naive_timestamp if kind.unit != "ns" else _timestamp_text_us
    ),
    decimal=lambda precision, scale: f"DECIMAL({precision},{scale})",
    # A schema is a database here; names are compared as the server's
    # lower_case_table_names says, which information_schema follows.
    count_named=lambda schema, table: (
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
        [schema, table],
    ),
    rename_table=lambda schema, old, new: (f"RENAME TABLE {schema}.{old} TO {schema}.{new}", []),
    empty_copy=lambda new, columns, old: (
        f"CREATE TABLE {new} AS SELECT {columns} FROM {old} WHERE 1 = 0"
    ),
    default_schema="SELECT DATABASE()",
    # CREATE_TIME and NOW() are both in the session's time zone.
    staging_tables=lambda schema, pattern: (
        "SELECT table_schema, table_name, TIMESTAMPDIFF(SECOND, create_time, NOW()) "
        "FROM information_schema.tables "
        "WHERE table_schema = ? AND table_type = 'BASE TABLE' AND table_name LIKE ?",
        [schema, pattern],
    ),
    swap_names=lambda schema, table, old, staging: (
        f"RENAME TABLE {schema}.{table} TO {schema}.{old}, {schema}.{staging} TO {schema}.{table}"
    ),
    transactional_ddl=False,
    name_limit=NameLimit(64, "characters"),
    session_id="SELECT CONNECTION_ID()",
    # Such as "Waiting for table metadata lock" (another session's LOCK TABLES) or "Waiting
    # for table level lock". KILL QUERY ID ends that one statement: one that has taken its
    # lock and ended in the meantime is named no more. (MySQL has neither the column nor
    # KILL QUERY ID: the look fails there, and nothing is cancelled.)
    lock_waiter=(
        "SELECT query_id FROM information_schema.processlist "
        "WHERE id = ? AND state LIKE 'Waiting for%lock'"
    ),
    cancel_waiter="KILL QUERY ID ?",
    packet_limit="SELECT @@max_allowed_packet",
    # Measured on 2 cores, 1,000,000 rows: without a primary key InnoDB appends every row to
    # its hidden row id's index, which several connections contend for (one 4.9 s, two 5.5 s);
    # with one, their ranges of ids go to pages of their own (one 5.1 s, two 4.2 s).
    keyless_jobs=1,
    column_limits=lambda schema, table: (_COLUMN_LIMITS, [schema, table]),
)

DIALECTS = (SQL_SERVER, POSTGRESQL, SQLITE, MARIADB)


def known_dialect(dbms_name: str) -> Dialect | None:
    """The dialect of a driver's SQL_DBMS_NAME, or None for a database vexal has not met."""
    name = dbms_name.strip().lower()
    for dialect in DIALECTS:
        if name in (known.lower() for known in (dialect.name, *dialect.aliases)):
            return dialect
    return None
