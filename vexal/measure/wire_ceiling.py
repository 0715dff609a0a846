"""The wire ceiling of a table: the fastest a client receives its result over the database's
own protocol, with nothing converted (``vexal._wireprobe``).

Every reader reads through some path: ODBC (the raw ODBC ceiling, ``ceiling``), or a
database's own protocol (connectorx, ADBC and DuckDB's scanner speak PostgreSQL's, pymssql
TDS). A reader is compared with the ceiling of its own path and with the fastest path's, so a
table says both how close a reader comes to what its path allows and how much its path
allows. The paths and the drains of each:

- ``postgresql``: ``COPY (SELECT ...) TO STDOUT (FORMAT binary)`` through libpq, one CopyData
  message a row; and the extended-query protocol's result in binary, which libpq reads whole
  before it hands any of it over. Both are measured and reported; the faster is the ceiling.
- ``tds``: a minimal client of vexal's own: PRELOGIN without encryption, LOGIN7, the SQL
  batch, packets read and tokens walked only to count ROW and NBCROW tokens up to the final
  DONE. A server that requires TLS refuses it (the vexal endpoint does not, unless told to).
- ``mysql``: MariaDB's client library (for MariaDB and MySQL servers alike): the text
  protocol's result read with ``mysql_use_result``, and a prepared statement's rows in the
  binary protocol, fetched with no buffer bound. The server formats every value as text for
  the first (MariaDB Connector/ODBC reads 1 M rows of eight columns faster than that, through
  the binary protocol), so both are measured and the faster is the ceiling.
- ``sqlite``: ``sqlite3_step`` over every row, no column read.

The connection's host, port, user, password and database come from the ODBC connection string
the target is named by, key by key (``drain_parameters``): nothing is put together into
another connection string. Each run is timed as an ODBC ceiling run is, connect to disconnect
(``wall_s``, with CPU time), and the drain times its parts apart: ``connect_s``, ``execute_s``
(sending the statement until the first row has arrived) and ``fetch_s`` (the rest of the
rows).

This file imports only the standard library and ``vexal.databases.connection_strings`` at
the top, as the measuring child (``probe_child``) imports it.
"""

from __future__ import annotations

from dataclasses import dataclass

from vexal.databases.connection_strings import find_attribute

ODBC_PATH = "odbc"
PATHS = (ODBC_PATH, "postgresql", "tds", "mysql", "sqlite")

# The path of a database's own protocol, by the dialect's name (``vexal.databases.dialects``,
# which the data source's SQL_DBMS_NAME is matched to).
PATH_OF_DIALECT = {
    "PostgreSQL": "postgresql",
    "Microsoft SQL Server": "tds",
    "MariaDB": "mysql",
    "SQLite": "sqlite",
}


@dataclass(frozen=True)
class WireWay:
    """One drain of a path. It stands where an ODBC ceiling's ``Strategy`` stands in a
    ``ceiling.Point``: it has a label and a JSON form."""

    path: str
    name: str  # the ``_wireprobe`` function
    description: str

    def label(self) -> str:
        return self.description

    def as_json(self) -> dict:
        return {"path": self.path, "drain": self.name}


WAYS = {
    "postgresql": (
        WireWay("postgresql", "postgres_copy", "COPY binary through libpq"),
        WireWay("postgresql", "postgres_extended", "extended query, binary, through libpq"),
    ),
    "tds": (WireWay("tds", "tds", "SQL batch over TDS, tokens walked"),),
    "mysql": (
        WireWay("mysql", "mysql", "mysql_use_result through libmariadb"),
        WireWay("mysql", "mysql_binary", "prepared, binary rows, through libmariadb"),
    ),
    "sqlite": (WireWay("sqlite", "sqlite", "sqlite3_step over every row"),),
}


def wire_path(dbms_name: str) -> str | None:
    """The path of the data source's own protocol, or None for a database without a drain."""
    from vexal.databases.dialects import known_dialect

    dialect = known_dialect(dbms_name)
    return PATH_OF_DIALECT.get(dialect.name) if dialect else None


def reader_path(reader_result: dict) -> str:
    """The path a reader's result records; a result written before readers named one read
    through ODBC."""
    return reader_result.get("path") or ODBC_PATH


# ---- the connection --------------------------------------------------------------------------


def _value(conn_str: str, *keys: str, default: str = "") -> str:
    for key in keys:
        attribute = find_attribute(conn_str, key)
        if attribute is not None:
            return attribute.value.strip()
    return default


def _host_and_port(server: str, default_port: str) -> tuple[str, str]:
    """``tcp:host,port``, ``host,port``, ``host:port`` or ``host`` as a host and a port."""
    server = server.removeprefix("tcp:")
    for separator in (",", ":"):
        if separator in server:
            host, _, port = server.rpartition(separator)
            return host, port.strip()
    return server, default_port


def drain_parameters(path: str, conn_str: str) -> dict:
    """The arguments of the path's drains, taken from the ODBC connection string's keys as
    psqlODBC, SQL Server's drivers, MariaDB Connector/ODBC and the SQLite3 ODBC driver read
    them."""
    if path == "postgresql":
        parameters = {
            "host": _value(conn_str, "Servername", "Server", "Host"),
            "port": _value(conn_str, "Port"),
            "dbname": _value(conn_str, "Database"),
            "user": _value(conn_str, "Username", "UID", "User"),
            "password": _value(conn_str, "Password", "PWD"),
        }
        return {"parameters": {key: value for key, value in parameters.items() if value}}
    if path == "mysql":
        host, port = _host_and_port(_value(conn_str, "Server", "Host"), _value(conn_str, "Port"))
        return {
            "host": host,
            "port": int(port or 0),
            "user": _value(conn_str, "UID", "User"),
            "password": _value(conn_str, "PWD", "Password"),
            "database": _value(conn_str, "Database", "DB"),
            "unix_socket": _value(conn_str, "Socket"),
        }
    if path == "tds":
        host, port = _host_and_port(_value(conn_str, "Server", "Address", "Addr"), "1433")
        return {
            "host": host,
            "port": port,
            "user": _value(conn_str, "UID", "User ID"),
            "password": _value(conn_str, "PWD", "Password"),
            "database": _value(conn_str, "Database"),
        }
    if path == "sqlite":
        return {"path": _value(conn_str, "Database")}
    raise ValueError(f"no wire drain for the path {path!r}")


def drain(way_name: str, conn_str: str, table: str) -> dict:
    """One run of a drain: its figures, the rows as ``total_rows`` beside ``rows``, as the ODBC
    ceiling's runs have them."""
    from vexal import _wireprobe

    way = next((way for ways in WAYS.values() for way in ways if way.name == way_name), None)
    if way is None:
        raise ValueError(f"no wire drain named {way_name!r}")
    figures = getattr(_wireprobe, way.name)(**drain_parameters(way.path, conn_str), table=table)
    return {**figures, "total_rows": figures["rows"]}
