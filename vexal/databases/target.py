"""The database table that ``load``, ``probe`` and ``compare`` work on.

A connection string names any ODBC data source; a SQLite file gets the connection string of
the SQLite3 ODBC driver, so that no server is needed. The table name passes the same gate
as the fetch probe's: a plain identifier (ASCII letters, digits and ``_``, not starting with a
digit) or two of them joined by one dot. A one-part name means the table in the connection's
default schema, asked of the database (``resolve_schema``): SQL Server's ``SCHEMA_NAME()``,
PostgreSQL's ``current_schema()``, MariaDB's and MySQL's ``DATABASE()``, SQLite's ``main``,
and the user's own schema (``SQL_USER_NAME``) on a database vexal has not met. The commands
then pass the qualified name on, so that the three of them meet the same table. The gated name
and the schema the database names (gated alike) are the only text that reaches SQL unquoted.

A connection string that names Microsoft's SQL Server driver by its usual registered name
(``Driver={ODBC Driver 18 for SQL Server}``, or 17) where unixODBC has no driver of that name
gets the library of the ``mssql-python-odbc`` wheel (vexal's ``mssql`` extra) instead
(``usable_driver``), so that the driver works without Microsoft's package repository. The
target keeps that connection string, so the measuring process and every reader use it too.
"""

from __future__ import annotations

import contextlib
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path

from vexal import _odbc_drivers, _tds
from vexal.databases.connection_strings import find_attribute, with_attribute
from vexal.databases.redact import redact
from vexal.errors import RunError, UsageError

SQLITE_SCHEMA = "main"

# How long a statement waits for a lock that another connection holds on a SQLite file before
# it fails with "database is locked": the driver's own default, stated so that a command that
# waits can say how long it may.
SQLITE_LOCK_TIMEOUT_MS = 100_000

# Options of the SQLite3 ODBC driver. WAL journaling with synchronous=NORMAL keeps the file
# consistent through a crash or power loss (the last commits may be lost, never the file),
# and it saves the sync of every commit that the default rollback journal with FULL makes.
_SQLITE_OPTIONS = f"JournalMode=WAL;SyncPragma=NORMAL;Timeout={SQLITE_LOCK_TIMEOUT_MS}"


def split_table_name(name: str, default_schema: str | None) -> tuple[str | None, str]:
    """``(schema, table)`` of a name that passes the gate; ``UsageError`` for any other. The
    gate is the probe's own, which ``vexal._tds`` exports: that module needs no ODBC."""
    parts = _tds.split_plain_name(name)
    if parts is not None:
        schema, table = parts
        return (default_schema if schema is None else schema), table
    raise UsageError(
        f"invalid table name {name!r}: use NAME or SCHEMA.NAME, each part made of ASCII "
        "letters, digits and _ and not starting with a digit"
    )


def sqlite_conn_str(path: Path) -> str:
    """The connection string of the SQLite3 ODBC driver for a database file."""
    text = str(path)
    # A connection string has no quoting that every driver understands; a path holding its
    # separators could smuggle in options of its own.
    if any(character in text for character in ";{}\0"):
        raise UsageError(f"the SQLite file name {text!r} must not contain ';', '{{', '}}'")
    try:
        driver = _odbc_drivers.sqlite_odbc_driver()
    except RuntimeError as error:
        raise RunError(str(error)) from None
    return f"Driver={driver};Database={text};{_SQLITE_OPTIONS}"


@dataclass
class Target:
    """One table of one ODBC data source."""

    conn_str: str = field(repr=False)  # may hold a password: kept out of reprs and messages
    schema: str | None  # None for a one-part name until resolve_schema asks the database
    table: str
    is_sqlite: bool = False
    sqlite_path: Path | None = None
    # The --conn-str as typed, where usable_driver changed it: a command line that records it
    # is kept free of it as a whole, not only of its password.
    given_conn_str: str | None = field(default=None, repr=False, compare=False)
    _dbms_name: str | None = field(default=None, repr=False, compare=False)
    _version_text: str = field(default="", repr=False, compare=False)
    _default_schema: str | None = field(default=None, repr=False, compare=False)

    @property
    def qualified_name(self) -> str:
        """``schema.table``, the name the probe and every statement use."""
        if self.schema is None:
            raise RuntimeError("the table's schema is not resolved yet: call resolve_schema()")
        return f"{self.schema}.{self.table}"

    def dbms_name(self) -> str:
        """The data source's SQL_DBMS_NAME, such as "Microsoft SQL Server", "PostgreSQL" or
        "SQLite"; asked once, with the default schema, on a connection of its own."""
        if self._dbms_name is None:
            self._ask_data_source()
        return self._dbms_name

    def version_text(self) -> str:
        """SQL Server's ``@@VERSION`` ("Microsoft SQL Server 2022 ..."; vexal's endpoint names
        itself there), asked with the DBMS name; "" for another DBMS, or one that cannot
        answer it."""
        if self._dbms_name is None:
            self._ask_data_source()
        return self._version_text

    def resolve_schema(self) -> None:
        """Puts a one-part name into the connection's default schema."""
        if self.schema is None:
            self._ask_data_source()
            self.schema = self._default_schema

    def _ask_data_source(self) -> None:
        import pyodbc

        with self.catalogue_connection() as connection:
            self._dbms_name = str(connection.getinfo(pyodbc.SQL_DBMS_NAME))
            if self._dbms_name == "Microsoft SQL Server":
                # @@VERSION, not SERVERPROPERTY('Edition'): SQL Server types that sql_variant,
                # which pyodbc cannot read.
                with contextlib.closing(connection.cursor()) as cursor:
                    try:
                        self._version_text = str(cursor.execute("SELECT @@VERSION").fetchval())
                    except pyodbc.Error:  # not SQL Server after all, nor vexal's endpoint
                        self._version_text = ""
            if self.schema is None:
                self._default_schema = _default_schema(connection, self._dbms_name)

    @contextlib.contextmanager
    def catalogue_connection(self):
        """A pyodbc connection in autocommit mode, for asking the data source about itself;
        a driver's error in the block becomes a ``RunError``, its message redacted."""
        import pyodbc

        try:
            # closing(): pyodbc's own context manager commits but leaves the connection open,
            # and SQLite keeps its -wal and -shm files while one is open.
            connection = pyodbc.connect(self.conn_str, autocommit=True)
        except pyodbc.Error as error:
            message = redact(odbc_error_text(error), self.conn_str)
            raise RunError(f"cannot connect: {message}") from error
        # Narrow text as it is (pyodbc asks for it as wide text, which ANSI drivers such as
        # psqlODBC's cannot give).
        connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
        with contextlib.closing(connection):
            try:
                yield connection
            except pyodbc.Error as error:
                raise RunError(redact(odbc_error_text(error), self.conn_str)) from error

    def listed_in_catalogue(self) -> bool:
        """Whether the driver's catalogue (SQLTables) lists the table. An unquoted name folds
        to upper case in some databases and to lower case in others: each is tried."""
        import pyodbc

        with self.catalogue_connection() as connection:
            with contextlib.closing(connection.cursor()) as cursor:
                for schema, table in {
                    (self.schema, self.table),
                    (self.schema.upper(), self.table.upper()),
                    (self.schema.lower(), self.table.lower()),
                }:
                    try:
                        found = cursor.tables(table=table, schema=schema).fetchone()
                    except pyodbc.Error:
                        # A database whose schemas are catalogues (MariaDB, MySQL) says so.
                        found = cursor.tables(table=table, catalog=schema).fetchone()
                    if found is not None:
                        return True
        return False


def _default_schema(connection, dbms_name: str) -> str:
    """The schema a one-part name means on this connection, gated as a table name is."""
    import pyodbc

    from vexal.databases.dialects import known_dialect

    dialect = known_dialect(dbms_name)
    if dialect is not None:
        with contextlib.closing(connection.cursor()) as cursor:
            row = cursor.execute(dialect.default_schema).fetchone()
        schema = row[0] if row else None
        asked = dialect.default_schema
    else:
        # Where the default schema has no name of its own (Oracle, Db2), it is the user's.
        schema = connection.getinfo(pyodbc.SQL_USER_NAME) or None
        asked = "the driver's SQL_USER_NAME"
    if schema is None:
        raise RunError(
            f"the connection has no default schema ({asked} gives none): name the table "
            "as SCHEMA.NAME"
        )
    if not _tds.is_plain_identifier(str(schema)):
        raise RunError(
            f"the connection's default schema {schema!r} is not a plain identifier: name the "
            "table as SCHEMA.NAME"
        )
    return str(schema)


def odbc_error_text(error: Exception) -> str:
    """The driver's message of a pyodbc error, without pyodbc's tuple dressing."""
    args = getattr(error, "args", ())
    if len(args) >= 2 and isinstance(args[1], str):
        return args[1]
    return str(error)


# The names Microsoft's driver packages register in odbcinst.ini, which users write in their
# connection strings; the wheel's driver 18 serves both.
SQL_SERVER_DRIVER_NAMES = ("ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server")


def usable_driver(conn_str: str) -> str:
    """The connection string, or, when it names a SQL Server driver that unixODBC has not
    registered, the same string naming the driver library of the ``mssql-python-odbc`` wheel
    by its path; says so once on standard error. ``RunError`` when neither is there."""
    driver = find_attribute(conn_str, "Driver")
    if driver is None or driver.value.strip().lower() not in {
        name.lower() for name in SQL_SERVER_DRIVER_NAMES
    }:
        return conn_str
    wanted = driver.value.strip()
    try:
        registry = _odbc_drivers.registry_file()
        registered = _odbc_drivers.registered_drivers(registry)
    except (RuntimeError, OSError) as error:
        raise RunError(str(error)) from None
    # unixODBC finds a driver's section without regard to case.
    if wanted.lower() in {name.lower() for name in registered}:
        return conn_str
    try:
        library = _odbc_drivers.mssql_driver_library()
    except RuntimeError:
        raise RunError(
            f"no driver named {wanted!r} is registered in {registry}, and Microsoft's ODBC "
            "Driver 18 for SQL Server is not installed as a Python package either: install "
            "vexal's mssql extra (pip install 'vexal[mssql]')"
        ) from None
    print(
        f"vexal: note: no driver named {wanted!r} is registered in {registry}; using "
        f"Microsoft's ODBC Driver 18 for SQL Server from the mssql-python-odbc package "
        f"({library})",
        file=sys.stderr,
        flush=True,
    )
    return with_attribute(conn_str, "Driver", str(library))


def target_of(*, conn_str: str | None, sqlite: str | os.PathLike | None, table: str) -> Target:
    """The target that a connection string or a SQLite file (exactly one) and a table name
    name, its driver made usable (``usable_driver``); ``UsageError`` for a bad table name, an
    empty connection string, or both or neither of them. A one-part name's schema is left to
    ``Target.resolve_schema``, which connects."""
    if (conn_str is None) == (sqlite is None):
        raise UsageError("give either a connection string or a SQLite file, not both or neither")
    if sqlite is not None:
        schema, table_name = split_table_name(table, SQLITE_SCHEMA)
        path = Path(sqlite).expanduser().absolute()
        return Target(sqlite_conn_str(path), schema, table_name, is_sqlite=True, sqlite_path=path)
    if not conn_str.strip():
        raise UsageError("--conn-str must not be empty")
    schema, table_name = split_table_name(table, None)
    return Target(usable_driver(conn_str), schema, table_name, given_conn_str=conn_str)
