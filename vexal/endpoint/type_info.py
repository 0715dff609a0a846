"""The answer to ``sp_datatype_info_100``, which a driver calls for ODBC's SQLGetTypeInfo
(pyodbc does so for a few types as it connects): a row per SQL Server type the endpoint
serves, with the columns and ODBC type codes SQL Server returns for them."""

from __future__ import annotations

from dataclasses import dataclass

import pyarrow as pa

from vexal.endpoint.queries import Result
from vexal.endpoint.tables import Column

_COLUMNS = (
    ("TYPE_NAME", pa.string(), "nvarchar(128)"),
    ("DATA_TYPE", pa.int16(), "smallint"),
    ("PRECISION", pa.int32(), "int"),
    ("LITERAL_PREFIX", pa.string(), "varchar(32)"),
    ("LITERAL_SUFFIX", pa.string(), "varchar(32)"),
    ("CREATE_PARAMS", pa.string(), "varchar(32)"),
    ("NULLABLE", pa.int16(), "smallint"),
    ("CASE_SENSITIVE", pa.int16(), "smallint"),
    ("SEARCHABLE", pa.int16(), "smallint"),
    ("UNSIGNED_ATTRIBUTE", pa.int16(), "smallint"),
    ("MONEY", pa.int16(), "smallint"),
    ("AUTO_INCREMENT", pa.int16(), "smallint"),
    ("LOCAL_TYPE_NAME", pa.string(), "nvarchar(128)"),
    ("MINIMUM_SCALE", pa.int16(), "smallint"),
    ("MAXIMUM_SCALE", pa.int16(), "smallint"),
    ("SQL_DATA_TYPE", pa.int16(), "smallint"),
    ("SQL_DATETIME_SUB", pa.int16(), "smallint"),
    ("NUM_PREC_RADIX", pa.int32(), "int"),
    ("INTERVAL_PRECISION", pa.int16(), "smallint"),
    ("USERTYPE", pa.int16(), "smallint"),
)

_TEXT = ("'", "'", "max length")
_NUMBER = (None, None, None)
# name, ODBC type, precision, (prefix, suffix, create params), case sensitive, unsigned,
# minimum and maximum scale, SQL_DATA_TYPE and SQL_DATETIME_SUB, radix.
_TYPES = (
    ("bit", -7, 1, _NUMBER, 0, None, 0, 0, -7, None, None),
    ("tinyint", -6, 3, _NUMBER, 0, 1, 0, 0, -6, None, 10),
    ("bigint", -5, 19, _NUMBER, 0, 0, 0, 0, -5, None, 10),
    ("varbinary", -3, 8000, ("0x", None, "max length"), 0, None, None, None, -3, None, None),
    ("uniqueidentifier", -11, 36, ("'", "'", None), 0, None, None, None, -11, None, None),
    ("nvarchar", -9, 4000, ("N'", "'", "max length"), 0, None, None, None, -9, None, None),
    ("varchar", 12, 8000, _TEXT, 0, None, None, None, 12, None, None),
    ("decimal", 3, 38, (None, None, "precision,scale"), 0, 0, 0, 38, 3, None, 10),
    ("int", 4, 10, _NUMBER, 0, 0, 0, 0, 4, None, 10),
    ("smallint", 5, 5, _NUMBER, 0, 0, 0, 0, 5, None, 10),
    ("float", 6, 53, _NUMBER, 0, 0, None, None, 6, None, 2),
    ("real", 7, 24, _NUMBER, 0, 0, None, None, 7, None, 2),
    ("date", 91, 10, ("'", "'", None), 0, None, None, None, 9, 1, None),
    ("time", -154, 16, ("'", "'", "scale"), 0, None, 0, 7, -154, 0, None),
    ("datetime2", 93, 27, ("'", "'", "scale"), 0, None, 0, 7, 9, 3, None),
    ("datetimeoffset", -155, 34, ("'", "'", "scale"), 0, None, 0, 7, -155, 0, None),
    ("datetime", 93, 23, ("'", "'", None), 0, None, 3, 3, 9, 3, None),
    ("nchar", -8, 4000, ("N'", "'", "length"), 0, None, None, None, -8, None, None),
    ("char", 1, 8000, ("'", "'", "length"), 0, None, None, None, 1, None, None),
)


def type_info_result(data_type: int | None) -> Result:
    """The rows of one ODBC type code, or of all types for 0 or None."""
    rows = [
        (
            name,
            code,
            precision,
            prefix,
            suffix,
            create,
            1,
            case,
            3,
            unsigned,
            0,
            0 if unsigned is not None else None,
            name,
            low,
            high,
            sql_type,
            sub,
            radix,
            None,
            None,
        )
        for name, code, precision, (
            prefix,
            suffix,
            create,
        ), case, unsigned, low, high, sql_type, sub, radix in _TYPES
        if not data_type or code == data_type
    ]
    arrays = [pa.array([row[i] for row in rows], kind) for i, (_, kind, _) in enumerate(_COLUMNS)]
    schema = pa.schema([pa.field(name, kind) for name, kind, _ in _COLUMNS])
    batch = pa.record_batch(arrays, schema=schema)
    columns = tuple(Column(name, sql_type) for name, _, sql_type in _COLUMNS)
    return Result(schema, columns, lambda: iter((batch,)), catalogue=True)


# ---- One column's type, as the catalog views and procedures describe it --------------------

# SQL Server's type numbers (sys.types.system_type_id), with each type's size in bytes (where
# it has one), ODBC precision (the column size drivers report) and fixed scale.
_SYSTEM_TYPES = {
    "tinyint": (48, 1, 3, 0),
    "smallint": (52, 2, 5, 0),
    "int": (56, 4, 10, 0),
    "bigint": (127, 8, 19, 0),
    "bit": (104, 1, 1, 0),
    "real": (59, 4, 24, 0),
    "float": (62, 8, 53, 0),
    "decimal": (106, 17, 38, 0),
    "uniqueidentifier": (36, 16, 36, 0),
    "date": (40, 3, 10, 0),
    "time": (41, 5, 16, 7),
    "datetime2": (42, 8, 27, 7),
    "datetimeoffset": (43, 10, 34, 7),
    "datetime": (61, 8, 23, 3),
    "nvarchar": (231, None, None, 0),
    "nchar": (239, None, None, 0),
    "varchar": (167, None, None, 0),
    "char": (175, None, None, 0),
    "varbinary": (165, None, None, 0),
}


@dataclass(frozen=True)
class TypeFacts:
    """A canonical SQL Server column type (``nvarchar(40)``, ``decimal(15,2)``) as the
    catalog describes it."""

    name: str  # the base type, such as nvarchar
    system_type_id: int
    max_length: int  # bytes; -1 for (max)
    precision: int  # ODBC's column size: characters of text, digits of numbers; 0 for (max)
    scale: int | None
    odbc_type: int
    sql_data_type: int
    datetime_sub: int | None
    radix: int | None
    characters: int | None  # text and bytes: the length in characters (-1 for (max))

    @property
    def octet_length(self) -> int | None:
        """Bytes of a text or binary value at most (None for others; 0 for (max))."""
        if self.characters is None:
            return None
        return 0 if self.max_length == -1 else self.max_length


def type_facts(sql_type: str) -> TypeFacts:
    base, _, size = sql_type.partition("(")
    arguments = [part.strip() for part in size.rstrip(")").split(",")] if size else []
    system_type_id, length, precision, scale = _SYSTEM_TYPES[base]
    odbc = next(row for row in _TYPES if row[0] == base)
    odbc_type, sql_data_type, datetime_sub, radix = odbc[1], odbc[8], odbc[9], odbc[10]
    characters = None
    if length is None:  # text and bytes: their length is declared
        wide = base in ("nvarchar", "nchar")
        if arguments[0] == "max":
            characters, length, precision = -1, -1, 0
        else:
            characters = int(arguments[0])
            length = characters * (2 if wide else 1)
            precision = characters
        scale = None
    elif base == "decimal":
        precision, scale = int(arguments[0]), int(arguments[1])
        length = 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17
    elif base in ("time", "datetime2", "datetimeoffset"):
        scale = int(arguments[0]) if arguments else 7
        precision -= 7 - scale if scale else 8  # no fraction digits: no decimal point either
    elif base in ("real", "float", "uniqueidentifier", "bit"):
        scale = None
    return TypeFacts(
        base,
        system_type_id,
        length,
        precision,
        scale,
        odbc_type,
        sql_data_type,
        datetime_sub,
        radix,
        characters,
    )
