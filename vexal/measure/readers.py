"""The readers that ``vexal compare`` measures.

Each reader reads every row of one table the way a user of its library would: connect,
execute, and hold all rows in Python objects or Arrow memory. Readers are native code that can
take their process down (arrow-odbc aborts the interpreter on some driver answers), so every
reader runs in a fresh interpreter of its own (``reader_process`` starts it, ``reader_child``
runs in it).

A reader is known by its name (``READER_NAMES``). A library that reads several databases, each
through its own client of that database's protocol (connectorx, ADBC, DuckDB), has one
definition per database (``DEFINITIONS``), each with the road it takes (``path``): ``odbc``
for the ODBC readers, ``postgresql`` for PostgreSQL's protocol (libpq or a client of its own),
``mysql`` for MariaDB's and MySQL's, ``tds`` for SQL Server's, ``sqlite`` for SQLite's library.
Every non-ODBC reader is handed the server, port, database and login of the ODBC connection
string (``login_of``), or for SQLite its file.

Each reader has settings (``Setting``), given as ``NAME.KEY=VALUE`` or ``NAME:KEY=VALUE``
(``choose``). A setting that mends a known failure of a library on a database is taken by
default there (``Setting.mends``), and the results say so.

This file imports only the standard library and ``vexal.databases.connection_strings`` at
the top, so the child loads no more than the reader it measures needs: each reader imports
its library when it reads.
"""

from __future__ import annotations

import contextlib
import re
import urllib.parse
import warnings
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from vexal.databases.connection_strings import attributes, without_attributes

PATHS = ("odbc", "postgresql", "mysql", "tds", "sqlite")

POSTGRESQL = ("PostgreSQL",)
MARIADB = ("MariaDB", "MySQL")
SQLITE = ("SQLite",)
SQL_SERVER = ("Microsoft SQL Server",)


class BadSetting(ValueError):
    """A reader's setting that is unknown or has a value it cannot take."""


@dataclass(frozen=True)
class Setting:
    key: str
    help: str
    parse: Callable[[str], Any] = str  # raises ValueError for a value it cannot take
    default: str | None = None  # None: the library's own default
    # Values that mend a known failure of the library on a database (SQL_DBMS_NAME -> value),
    # and what they mend, said wherever the value is taken by default.
    mends: Mapping[str, str] = field(default_factory=dict)
    why: str = ""


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError("must be a whole number of at least 1")
    return value


def _plain_name(text: str) -> str:
    # A column name put into connectorx's partition queries: a plain identifier only.
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", text):
        raise ValueError("must be a plain column name (letters, digits and _)")
    return text


def _encoding(text: str) -> str:
    import codecs

    codecs.lookup(text)  # LookupError is a ValueError
    return text


@dataclass(frozen=True)
class Source:
    """What a reader is given: the ODBC connection string, the data source's DBMS, and the
    table (its schema and name, and the query that reads it all)."""

    conn_str: str
    dbms_name: str
    schema: str
    table: str

    @property
    def query(self) -> str:
        return f"SELECT * FROM {self.schema}.{self.table}"


@dataclass(frozen=True)
class Reader:
    name: str
    path: str  # the road it takes to the database: one of PATHS
    modules: tuple[str, ...]  # every module it imports; one missing means "not installed"
    # (source, settings) -> every row, held in memory
    read: Callable[[Source, Mapping[str, Any]], Any]
    call: str  # how it reads, as a results file records it
    core: bool = False  # measured by default even when not installed (then reported as skipped)
    # The distributions whose versions a results file records, the reader's own first.
    packages: tuple[str, ...] = ()
    # The only data sources (their SQL_DBMS_NAME) it can read; empty for any ODBC source.
    dbms_names: tuple[str, ...] = ()
    settings: tuple[Setting, ...] = ()
    # What the reader's own settings say besides ``call`` (fixed, not settable).
    notes: Mapping[str, str] = field(default_factory=dict)
    # The setting whose value is the number of connections it reads on, if any.
    connections_key: str | None = None

    def reads(self, dbms_name: str) -> bool:
        """Whether it can read a data source of this DBMS."""
        return not self.dbms_names or dbms_name in self.dbms_names

    def connections(self, values: Mapping[str, Any]) -> int:
        """How many connections it reads on with these settings."""
        if self.connections_key is None:
            return 1
        return int(values.get(self.connections_key) or 1)


# ---- logins of other clients ---------------------------------------------------------------

# The keys that name the server, port, database and login in the connection strings of the
# ODBC drivers vexal meets (psqlODBC, MariaDB Connector/ODBC, Microsoft's, SQLite3 ODBC),
# compared without case, the first of each kept.
_LOGIN_KEYS = {
    "server": "host",
    "servername": "host",
    "host": "host",
    "port": "port",
    "database": "database",
    "uid": "user",
    "user": "user",
    "username": "user",
    "pwd": "password",
    "password": "password",
}
_DEFAULT_PORTS = {"PostgreSQL": 5432, "MariaDB": 3306, "MySQL": 3306, "Microsoft SQL Server": 1433}


@dataclass(frozen=True)
class Login:
    host: str
    port: int
    database: str
    user: str
    password: str

    def url(self, scheme: str, query: str = "") -> str:
        """``scheme://user:password@host:port/database``, each part quoted for a URL."""

        def quoted(text: str) -> str:
            return urllib.parse.quote(text, safe="")

        credentials = quoted(self.user) + (f":{quoted(self.password)}" if self.password else "")
        at = f"{credentials}@" if credentials else ""
        return f"{scheme}://{at}{self.host}:{self.port}/{quoted(self.database)}{query}"


def login_of(source: Source) -> Login:
    """The server, port, database and login the ODBC connection string names; ``ValueError``
    where it names no server (a DSN, whose options are in odbc.ini)."""
    found: dict[str, str] = {}
    for attribute in attributes(source.conn_str):
        key = _LOGIN_KEYS.get(attribute.key.strip().lower())
        if key is not None and key not in found:
            found[key] = attribute.value.strip()
    host = found.get("host", "")
    port = found.get("port", "")
    # SQL Server's form: [tcp:]host[,port]
    host = host.removeprefix("tcp:")
    if "," in host:
        host, port = (part.strip() for part in host.rsplit(",", 1))
    if not host:
        raise ValueError("the connection string names no Server for this reader to connect to")
    return Login(
        host,
        int(port) if port else _DEFAULT_PORTS.get(source.dbms_name, 0),
        found.get("database", ""),
        found.get("user", ""),
        found.get("password", ""),
    )


def sqlite_file(source: Source) -> str:
    """The SQLite database file of the connection string (its Database value)."""
    for attribute in attributes(source.conn_str):
        if attribute.key.strip().lower() == "database" and attribute.value:
            return attribute.value
    raise ValueError("the connection string names no Database file")


# ---- the ODBC readers ----------------------------------------------------------------------

# Measured: MariaDB Connector/ODBC hands pyodbc wide text that its default UTF-16 decoding
# refuses for characters beyond the Basic Multilingual Plane (emoji: "'utf-16-le' codec can't
# decode bytes"); decoding SQL_WCHAR as UTF-8 reads them.
_DECODING = Setting(
    "decoding",
    "the encoding pyodbc decodes wide text (SQL_WCHAR) with: connection.setdecoding(SQL_WCHAR, "
    "encoding=...)",
    _encoding,
    mends={name: "utf-8" for name in MARIADB},
    why="pyodbc's default UTF-16 decoding fails on MariaDB's emoji ('utf-16-le' codec can't "
    "decode bytes)",
)


def _pyodbc_connection(source: Source, settings: Mapping[str, Any]):
    import pyodbc

    connection = pyodbc.connect(source.conn_str, autocommit=True)
    if settings.get("decoding"):
        connection.setdecoding(pyodbc.SQL_WCHAR, encoding=settings["decoding"])
    return connection


def _read_pyodbc(source: Source, settings: Mapping[str, Any]) -> Any:
    with contextlib.closing(_pyodbc_connection(source, settings)) as connection:
        return connection.cursor().execute(source.query).fetchall()


def _read_pandas(source: Source, settings: Mapping[str, Any]) -> Any:
    import pandas

    with contextlib.closing(_pyodbc_connection(source, settings)) as connection:
        # pandas warns that it has only tested SQLAlchemy connections; a plain DB-API
        # connection is what users of pyodbc hand it.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            return pandas.read_sql(source.query, connection)


# arrow-odbc binds a buffer as large as the longest value a column's type allows, and refuses
# a column with no such bound (varchar(max), text, JSON) unless it is given one, as its own
# documentation tells users to do. Values of vexal's (max) columns reach 49,152 bytes of UTF-8
# (16,384 UTF-16 units of up to three bytes); a longer one is arrow-odbc's error, reported.
ARROW_ODBC_LONGEST_VALUE = 65_536  # bytes, for text and binary alike


def _longest_value(kind: str, default: str | None, mends: Mapping[str, str] | None = None):
    return Setting(
        f"max_{kind}_size",
        f"the longest {kind} value, in bytes, arrow-odbc binds a buffer for",
        _positive_int,
        default=default,
        mends=mends or {},
        why="polars (through arrow-odbc) refuses MariaDB's LONGTEXT and LONGBLOB, which have "
        "no bound, without it"
        if mends
        else "",
    )


_BATCH_SIZE = Setting("batch_size", "rows per Arrow batch", _positive_int)


def _arrow_odbc_options(settings: Mapping[str, Any]) -> dict:
    keys = ("max_text_size", "max_binary_size", "batch_size")
    return {key: settings[key] for key in keys if settings.get(key) is not None}


def _read_arrow_odbc(source: Source, settings: Mapping[str, Any]) -> Any:
    from arrow_odbc import read_arrow_batches_from_odbc

    reader = read_arrow_batches_from_odbc(
        source.query, source.conn_str, **_arrow_odbc_options(settings)
    )
    return reader.into_pyarrow_record_batch_reader().read_all()


# polars takes a string for an ODBC connection string only when its Driver value is in
# braces ("Driver={...}"); ODBC accepts the value with or without them.
_UNBRACED_DRIVER = re.compile(r"(^|;)(\s*driver\s*=\s*)([^{;][^;]*)", re.IGNORECASE)


def braced_driver(conn_str: str) -> str:
    """The connection string with its Driver value in braces, as polars recognises it."""
    return _UNBRACED_DRIVER.sub(lambda m: f"{m[1]}{m[2]}{{{m[3].strip()}}}", conn_str, count=1)


def _read_polars(source: Source, settings: Mapping[str, Any]) -> Any:
    import polars

    options = _arrow_odbc_options(settings)
    return polars.read_database(
        source.query, connection=braced_driver(source.conn_str), execute_options=options or None
    )


def _read_turbodbc(source: Source, settings: Mapping[str, Any]) -> Any:
    import turbodbc

    with contextlib.closing(turbodbc.connect(connection_string=source.conn_str)) as connection:
        cursor = connection.cursor()
        cursor.execute(source.query)
        return cursor.fetchallarrow()


# mssql-python brings its own copy of Microsoft's driver and names it itself: a connection
# string that sets Driver (or APP) is refused.
_KEYS_MSSQL_PYTHON_SETS = ("Driver", "APP")


def mssql_python_conn_str(conn_str: str) -> str:
    """The ODBC connection string in the form mssql-python takes: without a Driver."""
    return without_attributes(conn_str, _KEYS_MSSQL_PYTHON_SETS)


def _mssql_python_connection(source: Source):
    import mssql_python

    # Its pool would keep a closed connection logged in for the next run; every reader's run
    # logs in, as a user's first read does.
    mssql_python.pooling(enabled=False)
    return mssql_python.connect(mssql_python_conn_str(source.conn_str), autocommit=True)


def _read_mssql_python(source: Source, settings: Mapping[str, Any]) -> Any:
    with contextlib.closing(_mssql_python_connection(source)) as connection:
        return connection.cursor().execute(source.query).fetchall()


def _read_mssql_python_arrow(source: Source, settings: Mapping[str, Any]) -> Any:
    with contextlib.closing(_mssql_python_connection(source)) as connection:
        cursor = connection.cursor().execute(source.query)
        if settings.get("batch_size") is not None:
            return cursor.arrow(batch_size=settings["batch_size"])
        return cursor.arrow()


# ---- connectorx ----------------------------------------------------------------------------

_CONNECTORX_SCHEMES = {"postgresql": "postgresql", "mysql": "mysql", "tds": "mssql"}


def _connectorx_url(source: Source, path: str) -> str:
    if path == "sqlite":
        return f"sqlite://{sqlite_file(source)}"
    login = login_of(source)
    query = ""
    if path == "tds":
        # Microsoft's keywords for encryption, in tiberius's terms. With Encrypt=no ODBC
        # Driver 18 encrypts the login alone and checks no certificate; tiberius checks one
        # unless told to trust it.
        encrypt = _attribute(source.conn_str, "encrypt").lower()
        trust = _attribute(source.conn_str, "trustservercertificate").lower()
        options = {}
        login_only = encrypt in ("no", "false", "optional")
        if encrypt:
            options["encrypt"] = "false" if login_only else "true"
        if login_only or trust in ("yes", "true"):
            options["trust_server_certificate"] = "true"
        query = f"?{urllib.parse.urlencode(options)}" if options else ""
    return login.url(_CONNECTORX_SCHEMES[path], query)


def _attribute(conn_str: str, key: str) -> str:
    for attribute in attributes(conn_str):
        if attribute.key.strip().lower() == key:
            return attribute.value.strip()
    return ""


def _connectorx_reader(path: str) -> Callable[[Source, Mapping[str, Any]], Any]:
    def read(source: Source, settings: Mapping[str, Any]) -> Any:
        import connectorx

        options: dict[str, Any] = {"return_type": "arrow"}
        if settings.get("protocol"):
            options["protocol"] = settings["protocol"]
        partitions = settings.get("partitions") or 1
        if partitions > 1:
            options["partition_on"] = settings.get("partition_on") or "id"
            options["partition_num"] = partitions
        return connectorx.read_sql(_connectorx_url(source, path), source.query, **options)

    return read


_CONNECTORX_SETTINGS = (
    Setting(
        "partitions",
        "connections it reads on, each a range of partition_on (partition_num); compared "
        "with the ceiling on as many connections",
        _positive_int,
        default="1",
    ),
    Setting(
        "partition_on", "the whole-number column partitions split into ranges", _plain_name, "id"
    ),
    Setting(
        "protocol", "connectorx's protocol (PostgreSQL: binary, cursor, csv; MySQL: binary, text)"
    ),
)

# ---- ADBC ----------------------------------------------------------------------------------

# The ADBC driver package of each database, whose library the driver manager loads when the
# driver setting names none.
_ADBC_PACKAGES = {"postgresql": "adbc_driver_postgresql", "sqlite": "adbc_driver_sqlite"}


def _adbc_reader(path: str) -> Callable[[Source, Mapping[str, Any]], Any]:
    def read(source: Source, settings: Mapping[str, Any]) -> Any:
        import importlib

        import adbc_driver_manager.dbapi

        driver = (
            settings.get("driver") or importlib.import_module(_ADBC_PACKAGES[path])._driver_path()
        )
        uri = sqlite_file(source) if path == "sqlite" else login_of(source).url("postgresql")
        connection = adbc_driver_manager.dbapi.connect(driver=driver, uri=uri, autocommit=True)
        with contextlib.closing(connection), contextlib.closing(connection.cursor()) as cursor:
            cursor.execute(source.query)
            return cursor.fetch_arrow_table()

    return read


_ADBC_SETTINGS = (
    Setting(
        "driver",
        "the ADBC driver the driver manager loads: its library's path or a name the manager "
        "finds (default: the library of adbc-driver-postgresql or adbc-driver-sqlite)",
    ),
)

# ---- DuckDB --------------------------------------------------------------------------------

# DuckDB's scanner extension of each road, from the package that carries it for the installed
# DuckDB release: loaded from its file, never downloaded.
_DUCKDB_EXTENSIONS = {
    "postgresql": ("duckdb_extension_postgres_scanner", "postgres"),
    "mysql": ("duckdb_extension_mysql_scanner", "mysql"),
    "sqlite": ("duckdb_extension_sqlite_scanner", "sqlite"),
}


def _sql_text(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _sql_name(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def duckdb_extension_file(path: str):
    """The scanner extension's file in its package."""
    import importlib
    from pathlib import Path

    package = importlib.import_module(_DUCKDB_EXTENSIONS[path][0])
    found = sorted(Path(package.__file__).parent.rglob("*.duckdb_extension"))
    if not found:
        raise RuntimeError(f"{_DUCKDB_EXTENSIONS[path][0]} holds no DuckDB extension")
    return found[0]


# The scanners that read a server on a connection of their own per DuckDB thread: they read
# on one unless told ``threads=N``, and are then measured against the ceiling on N.
_DUCKDB_CONNECTING = ("postgresql", "mysql")


def _duckdb_reader(path: str) -> Callable[[Source, Mapping[str, Any]], Any]:
    def read(source: Source, settings: Mapping[str, Any]) -> Any:
        import duckdb

        config = {"autoinstall_known_extensions": False, "autoload_known_extensions": False}
        if settings.get("threads"):
            config["threads"] = settings["threads"]
        elif path in _DUCKDB_CONNECTING:
            config["threads"] = 1  # one connection, as the ceiling it is measured against
        kind = _DUCKDB_EXTENSIONS[path][1]
        with contextlib.closing(duckdb.connect(config=config)) as connection:
            connection.execute(f"LOAD {_sql_text(str(duckdb_extension_file(path)))}")
            if path == "sqlite":
                attached = sqlite_file(source)
            else:
                # The login goes in a secret, not the attached string, which DuckDB may
                # quote whole in an error message.
                login = login_of(source)
                parts = {
                    "HOST": login.host,
                    "PORT": str(login.port),
                    "DATABASE": login.database,
                    "USER": login.user,
                    "PASSWORD": login.password,
                }
                listed = ", ".join(f"{key} {_sql_text(value)}" for key, value in parts.items())
                connection.execute(f"CREATE TEMPORARY SECRET login (TYPE {kind}, {listed})")
                attached = ""
            # SQLite's file is attached for writing, though nothing is written: a read-only
            # connection, the last to close, leaves the -wal and -shm files of a database in
            # WAL mode behind.
            mode = "" if path == "sqlite" else ", READ_ONLY, SECRET login"
            connection.execute(f"ATTACH {_sql_text(attached)} AS source (TYPE {kind}{mode})")
            name = f"source.{_sql_name(source.schema)}.{_sql_name(source.table)}"
            return connection.execute(f"SELECT * FROM {name}").fetch_arrow_table()

    return read


_DUCKDB_SETTINGS = (Setting("threads", "DuckDB's threads", _positive_int),)

# ---- pymssql -------------------------------------------------------------------------------


def _read_pymssql(source: Source, settings: Mapping[str, Any]) -> Any:
    import pymssql

    login = login_of(source)
    options = {"tds_version": settings["tds_version"]} if settings.get("tds_version") else {}
    connection = pymssql.connect(
        server=login.host,
        port=str(login.port),
        user=login.user,
        password=login.password,
        database=login.database,
        **options,
    )
    with contextlib.closing(connection), contextlib.closing(connection.cursor()) as cursor:
        cursor.execute(source.query)
        return cursor.fetchall()


# ---- the definitions -----------------------------------------------------------------------

_BY_ROAD = {"postgresql": POSTGRESQL, "mysql": MARIADB, "sqlite": SQLITE, "tds": SQL_SERVER}

DEFINITIONS: tuple[Reader, ...] = (
    Reader(
        "pyodbc",
        "odbc",
        ("pyodbc",),
        _read_pyodbc,
        "pyodbc.connect(cs, autocommit=True).cursor().execute(q).fetchall()",
        core=True,
        packages=("pyodbc",),
        settings=(_DECODING,),
    ),
    Reader(
        "arrow-odbc",
        "odbc",
        ("arrow_odbc", "pyarrow"),
        _read_arrow_odbc,
        "read_arrow_batches_from_odbc(q, cs, ...).into_pyarrow_record_batch_reader().read_all()",
        core=True,
        packages=("arrow-odbc", "pyarrow"),
        settings=(
            _longest_value("text", str(ARROW_ODBC_LONGEST_VALUE)),
            _longest_value("binary", str(ARROW_ODBC_LONGEST_VALUE)),
            _BATCH_SIZE,
        ),
    ),
    Reader(
        "polars",
        "odbc",
        ("polars", "arrow_odbc", "pyarrow"),
        _read_polars,
        "polars.read_database(q, connection=cs, execute_options=...)",
        core=True,
        packages=("polars", "arrow-odbc", "pyarrow"),
        settings=(
            _longest_value("text", None, {name: str(ARROW_ODBC_LONGEST_VALUE) for name in MARIADB}),
            _longest_value(
                "binary", None, {name: str(ARROW_ODBC_LONGEST_VALUE) for name in MARIADB}
            ),
            _BATCH_SIZE,
        ),
    ),
    Reader(
        "pandas",
        "odbc",
        ("pandas", "pyodbc"),
        _read_pandas,
        "pandas.read_sql(q, pyodbc.connect(cs, autocommit=True))",
        core=True,
        packages=("pandas", "pyodbc"),
        settings=(_DECODING,),
    ),
    Reader(
        "turbodbc",
        "odbc",
        ("turbodbc", "pyarrow"),
        _read_turbodbc,
        "turbodbc.connect(connection_string=cs).cursor().fetchallarrow()",
        packages=("turbodbc", "pyarrow"),
    ),
    Reader(
        "mssql-python",
        "odbc",
        ("mssql_python",),
        _read_mssql_python,
        "mssql_python.connect(cs, autocommit=True).cursor().execute(q).fetchall()",
        packages=("mssql-python", "mssql-python-odbc"),
        dbms_names=SQL_SERVER,
        notes={
            "conn_str": "without Driver: mssql-python loads its own ODBC Driver 18",
            "pooling": "off: every run logs in",
        },
    ),
    Reader(
        "mssql-python-arrow",
        "odbc",
        ("mssql_python", "pyarrow"),
        _read_mssql_python_arrow,
        "mssql_python.connect(cs, autocommit=True).cursor().execute(q).arrow()",
        packages=("mssql-python", "mssql-python-odbc", "pyarrow"),
        dbms_names=SQL_SERVER,
        settings=(_BATCH_SIZE,),
        notes={
            "conn_str": "without Driver: mssql-python loads its own ODBC Driver 18",
            "pooling": "off: every run logs in",
        },
    ),
    *(
        Reader(
            "connectorx",
            path,
            ("connectorx", "pyarrow"),
            _connectorx_reader(path),
            f"connectorx.read_sql('{_CONNECTORX_SCHEMES.get(path, 'sqlite')}://...', q, "
            "return_type='arrow', ...)",
            packages=("connectorx", "pyarrow"),
            dbms_names=_BY_ROAD[path],
            settings=_CONNECTORX_SETTINGS,
            connections_key="partitions",
        )
        for path in ("postgresql", "mysql", "sqlite", "tds")
    ),
    *(
        Reader(
            "adbc",
            path,
            ("adbc_driver_manager", _ADBC_PACKAGES[path], "pyarrow"),
            _adbc_reader(path),
            "adbc_driver_manager.dbapi.connect(driver=..., uri=...).cursor(), execute(q), "
            "fetch_arrow_table()",
            packages=(
                "adbc-driver-manager",
                _ADBC_PACKAGES[path].replace("_", "-"),
                "pyarrow",
            ),
            dbms_names=_BY_ROAD[path],
            settings=_ADBC_SETTINGS,
        )
        for path in ("postgresql", "sqlite")
    ),
    *(
        Reader(
            "duckdb",
            path,
            ("duckdb", _DUCKDB_EXTENSIONS[path][0], "pyarrow"),
            _duckdb_reader(path),
            f"LOAD {_DUCKDB_EXTENSIONS[path][1]} scanner from its package; ATTACH ... "
            f"(TYPE {_DUCKDB_EXTENSIONS[path][1]}, READ_ONLY); "
            "SELECT * FROM source.schema.table, fetch_arrow_table()",
            packages=("duckdb", _DUCKDB_EXTENSIONS[path][0].replace("_", "-"), "pyarrow"),
            dbms_names=_BY_ROAD[path],
            settings=_DUCKDB_SETTINGS,
            notes={"threads": "1 unless set (a connection a thread)"}
            if path in _DUCKDB_CONNECTING
            else {},
            connections_key="threads" if path in _DUCKDB_CONNECTING else None,
        )
        for path in ("postgresql", "mysql", "sqlite")
    ),
    Reader(
        "pymssql",
        "tds",
        ("pymssql",),
        _read_pymssql,
        "pymssql.connect(server, port, user, password, database).cursor(), execute(q), fetchall()",
        packages=("pymssql",),
        dbms_names=SQL_SERVER,
        settings=(Setting("tds_version", "the TDS version FreeTDS speaks (such as 7.4)"),),
    ),
)

# Every reader's name, in the order the table shows them.
READER_NAMES: tuple[str, ...] = tuple(dict.fromkeys(reader.name for reader in DEFINITIONS))


def definitions(name: str) -> list[Reader]:
    return [reader for reader in DEFINITIONS if reader.name == name]


def definition(name: str, dbms_name: str) -> Reader | None:
    """The definition of the reader ``name`` for this DBMS, or None where it reads none."""
    for reader in definitions(name):
        if reader.reads(dbms_name):
            return reader
    return None


def databases_read(name: str) -> tuple[str, ...]:
    """The DBMS names the reader reads; empty for any ODBC source."""
    found: list[str] = []
    for reader in definitions(name):
        if not reader.dbms_names:
            return ()
        found += [dbms for dbms in reader.dbms_names if dbms not in found]
    return tuple(found)


def settings_of(name: str) -> dict[str, Setting]:
    return {setting.key: setting for reader in definitions(name) for setting in reader.settings}


def install_hint(name: str) -> str:
    """The command that installs a reader's libraries."""
    if name == "turbodbc":
        # No wheels on PyPI, and its source needs simdutf's C++ library, which neither PyPI
        # nor Debian 12 carries.
        return "conda install -c conda-forge turbodbc (it is in no extra: docs/install.md)"
    return "pip install 'vexal[readers]'"


# ---- choosing readers and their settings ---------------------------------------------------


@dataclass(frozen=True)
class Choice:
    """A reader as asked for: its name and its settings (as text), and the label it is shown
    and recorded under (its name, with the settings given with it in --readers)."""

    name: str
    given: tuple[tuple[str, str], ...] = ()  # (key, value) as typed
    label: str = ""

    def __post_init__(self) -> None:
        if not self.label:
            object.__setattr__(self, "label", self.name)

    def with_settings(self, more: Mapping[str, str]) -> Choice:
        """The choice with settings given apart from it (``--reader-option``); its own win."""
        own = dict(self.given)
        merged = {**{k: v for k, v in more.items() if k not in own}, **own}
        return Choice(self.name, tuple(merged.items()), self.label)

    def settings(self, reader: Reader, dbms_name: str) -> tuple[dict[str, Any], dict[str, str]]:
        """The values the reader runs with on this DBMS (parsed; None for the library's own
        default), and for each taken by default to mend a known failure, what it mends."""
        given = dict(self.given)
        values: dict[str, Any] = {}
        mended: dict[str, str] = {}
        for setting in reader.settings:
            text = given.get(setting.key)
            if text is None and dbms_name in setting.mends:
                text = setting.mends[dbms_name]
                mended[setting.key] = (
                    f"{setting.key}={text} by default on {dbms_name}: {setting.why}"
                )
            if text is None:
                text = setting.default
            values[setting.key] = None if text is None else setting.parse(text)
        return values, mended


def _setting_pair(name: str, text: str) -> tuple[str, str]:
    key, equals, value = text.partition("=")
    key = key.strip()
    settings = settings_of(name)
    if not equals or not key:
        raise BadSetting(f"reader setting {text!r} of {name} is not KEY=VALUE")
    if key not in settings:
        known = ", ".join(settings) or "none"
        raise BadSetting(f"{name} has no setting {key!r} (its settings: {known})")
    try:
        settings[key].parse(value)
    except (ValueError, LookupError) as error:
        raise BadSetting(f"{name}.{key}={value!r}: {error}") from None
    return key, value


def _known_name(name: str) -> str:
    if name not in READER_NAMES:
        raise BadSetting(f"unknown reader {name!r}; choose from {', '.join(READER_NAMES)}")
    return name


def choose(item: str) -> Choice:
    """A reader from one item of --readers: ``NAME`` or ``NAME:KEY=VALUE[:KEY=VALUE...]``."""
    name, *pairs = (part.strip() for part in item.split(":"))
    _known_name(name)
    given = tuple(_setting_pair(name, pair) for pair in pairs)
    return Choice(name, given, ":".join([name, *(f"{k}={v}" for k, v in given)]))


def reader_setting(text: str) -> tuple[str, str, str]:
    """One --reader-option, ``NAME.KEY=VALUE``: (name, key, value)."""
    name, dot, pair = text.partition(".")
    if not dot:
        raise BadSetting(f"reader option {text!r} is not NAME.KEY=VALUE")
    key, value = _setting_pair(_known_name(name.strip()), pair)
    return name.strip(), key, value
