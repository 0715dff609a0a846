"""A table's logical payload: the bytes its values occupy in their Arrow form, so that the rates
of tables of different widths compare (bytes per second beside rows per second).

A fixed-width column takes its Arrow width a row (int32 4 bytes, int64 and double 8, date32 4,
timestamp and time64 8, decimal128 and a uuid as fixed_size_binary(16) 16, a boolean one bit).
Text and binary take the bytes of their values (text as UTF-8) and Arrow's 4-byte offset a row.
A nullable column adds its validity bitmap, a bit a row. The bytes of text and binary values
are asked of the database once, untimed, as the SUM of each such column's byte length; a
column of a type not named here is counted as its text. A database that cannot answer (the
vexal endpoint knows no SUM) leaves the payload unmeasured, with the reason.
"""

from __future__ import annotations

from collections.abc import Sequence

from vexal.databases.target import Target
from vexal.errors import RunError

# The Arrow bytes a row of a fixed-width column takes, by its ODBC SQL type.
FIXED_ARROW_BYTES = {
    -7: 1 / 8,  # SQL_BIT: boolean
    -6: 1,  # SQL_TINYINT
    5: 2,  # SQL_SMALLINT
    4: 4,  # SQL_INTEGER
    -5: 8,  # SQL_BIGINT
    7: 4,  # SQL_REAL
    6: 8,  # SQL_FLOAT
    8: 8,  # SQL_DOUBLE
    91: 4,  # SQL_TYPE_DATE: date32
    92: 8,  # SQL_TYPE_TIME: time64
    93: 8,  # SQL_TYPE_TIMESTAMP
    -154: 8,  # SQL Server's time
    -155: 8,  # SQL Server's datetimeoffset, as a timestamp
    2: 16,  # SQL_NUMERIC: decimal128
    3: 16,  # SQL_DECIMAL
    -11: 16,  # SQL_GUID: fixed_size_binary(16)
}
BINARY_TYPES = frozenset({-2, -3, -4})
OFFSET_BYTES = 4

# Each dialect's byte length of a value: of its text in UTF-8, and of a binary value.
TEXT_BYTES = {
    "PostgreSQL": "octet_length(CAST({} AS text))",
    "MariaDB": "octet_length({})",
    "SQLite": "length(CAST({} AS BLOB))",
    "Microsoft SQL Server": (
        "DATALENGTH(CAST({} COLLATE Latin1_General_100_CI_AS_SC_UTF8 AS varchar(max)))"
    ),
}
BINARY_BYTES = {
    "PostgreSQL": "octet_length({})",
    "MariaDB": "octet_length({})",
    "SQLite": "length({})",
    "Microsoft SQL Server": "DATALENGTH({})",
}


def fixed_bytes(columns: Sequence[dict], rows: int) -> float:
    """The fixed part: widths, offsets and validity bitmaps."""
    total = 0.0
    for column in columns:
        width = FIXED_ARROW_BYTES.get(column["sql_type"])
        total += rows * (OFFSET_BYTES if width is None else width)
        if column.get("nullable", True):
            total += rows / 8
    return total


def varying_columns(columns: Sequence[dict]) -> list[dict]:
    return [column for column in columns if column["sql_type"] not in FIXED_ARROW_BYTES]


def payload_bytes(target: Target, columns: Sequence[dict], rows: int) -> tuple[int | None, str]:
    """The table's payload in bytes and "", or None and why it was not measured."""
    from vexal.databases.dialects import known_dialect

    total = fixed_bytes(columns, rows)
    varying = varying_columns(columns)
    if not varying:
        return round(total), ""
    dialect = known_dialect(target.dbms_name())
    if dialect is None or dialect.name not in TEXT_BYTES:
        return None, f"vexal cannot ask {target.dbms_name()} for the bytes of its values"
    sums = []
    for column in varying:
        form = BINARY_BYTES if column["sql_type"] in BINARY_TYPES else TEXT_BYTES
        sums.append(f"SUM({form[dialect.name].format(dialect.quote(column['name']))})")
    statement = f"SELECT {', '.join(sums)} FROM {target.qualified_name}"
    try:
        with target.catalogue_connection() as connection:
            row = connection.cursor().execute(statement).fetchone()
    except RunError as error:
        return None, f"the bytes of its text and binary values could not be asked: {error}"
    return round(total + sum(int(value or 0) for value in row)), ""
