"""Wire ceilings: a table's result drained over each database's own protocol."""

from typing import TypedDict

class DrainFigures(TypedDict):
    rows: int
    wire_bytes: int
    connect_s: float
    execute_s: float
    fetch_s: float
    close_s: float

def postgres_copy(parameters: dict[str, str], table: str) -> DrainFigures:
    """COPY (SELECT * FROM table) TO STDOUT (FORMAT binary) through libpq, rows counted."""

def postgres_extended(parameters: dict[str, str], table: str) -> DrainFigures:
    """SELECT * FROM table by the extended-query protocol, binary results held by libpq."""

def mysql(
    host: str,
    port: int,
    user: str,
    password: str,
    database: str,
    table: str,
    unix_socket: str = "",
) -> DrainFigures:
    """SELECT * FROM table through MariaDB's client library, read with mysql_use_result."""

def mysql_binary(
    host: str,
    port: int,
    user: str,
    password: str,
    database: str,
    table: str,
    unix_socket: str = "",
) -> DrainFigures:
    """SELECT * FROM table as a prepared statement: binary rows fetched, no buffer bound."""

def sqlite(path: str, table: str) -> DrainFigures:
    """sqlite3_step over every row of SELECT * FROM table, the file opened read-only."""

def tds(
    host: str,
    port: str,
    user: str,
    password: str,
    table: str,
    database: str = "",
    packet_size: int = 32767,
) -> DrainFigures:
    """SELECT * FROM table over TDS without encryption: rows counted, no value decoded."""
