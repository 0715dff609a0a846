"""``sp_describe_first_result_set @tsql``: the columns a query would return, one row each, as
SQL Server describes them. Microsoft's ODBC driver asks it of ``select * from t`` when a bulk
copy starts (``bcp_init``), and builds the bulk load's COLMETADATA from the answer: each
column's TDS type, its length in bytes, precision, scale and collation.

The answer has SQL Server's 39 columns in its order; those about CLR types, XML schemas,
sources and keys are NULL or false, as they are for a plain table of the types the endpoint
stores.
"""

from __future__ import annotations

import re
from collections.abc import Sequence

import pyarrow as pa

from vexal import _tds
from vexal.endpoint.loaded_tables import FixedTable, declared_length
from vexal.endpoint.queries import Result
from vexal.endpoint.tables import Column

_SYSNAME = "nvarchar(128)"
# The endpoint's one collation as the procedure gives it: its first four bytes as an int, and
# its sort id.
_COLLATION = bytes(_tds.COLLATION)
_COLLATION_ID = int.from_bytes(_COLLATION[:4], "little")
_SORT_ID = _COLLATION[4]
_COLLATION_NAME = "SQL_Latin1_General_CP1_CI_AS"

_COLUMNS: tuple[tuple[str, str, pa.DataType], ...] = (
    ("is_hidden", "bit", pa.bool_()),
    ("column_ordinal", "int", pa.int32()),
    ("name", _SYSNAME, pa.string()),
    ("is_nullable", "bit", pa.bool_()),
    ("system_type_id", "int", pa.int32()),
    ("system_type_name", "nvarchar(256)", pa.string()),
    ("max_length", "smallint", pa.int16()),
    ("precision", "tinyint", pa.uint8()),
    ("scale", "tinyint", pa.uint8()),
    ("collation_name", _SYSNAME, pa.string()),
    ("user_type_id", "int", pa.int32()),
    ("user_type_database", _SYSNAME, pa.string()),
    ("user_type_schema", _SYSNAME, pa.string()),
    ("user_type_name", _SYSNAME, pa.string()),
    ("assembly_qualified_type_name", "nvarchar(4000)", pa.string()),
    ("xml_collection_id", "int", pa.int32()),
    ("xml_collection_database", _SYSNAME, pa.string()),
    ("xml_collection_schema", _SYSNAME, pa.string()),
    ("xml_collection_name", _SYSNAME, pa.string()),
    ("is_xml_document", "bit", pa.bool_()),
    ("is_case_sensitive", "bit", pa.bool_()),
    ("is_fixed_length_clr_type", "bit", pa.bool_()),
    ("source_server", _SYSNAME, pa.string()),
    ("source_database", _SYSNAME, pa.string()),
    ("source_schema", _SYSNAME, pa.string()),
    ("source_table", _SYSNAME, pa.string()),
    ("source_column", _SYSNAME, pa.string()),
    ("is_identity_column", "bit", pa.bool_()),
    ("is_part_of_unique_key", "bit", pa.bool_()),
    ("is_updateable", "bit", pa.bool_()),
    ("is_computed_column", "bit", pa.bool_()),
    ("is_sparse_column_set", "bit", pa.bool_()),
    ("ordinal_in_order_by_list", "smallint", pa.int16()),
    ("order_by_list_length", "smallint", pa.int16()),
    ("order_by_is_descending", "smallint", pa.int16()),
    ("tds_type_id", "int", pa.int32()),
    ("tds_length", "int", pa.int32()),
    ("tds_collation_id", "int", pa.int32()),
    ("tds_collation_sort_id", "tinyint", pa.uint8()),
)

# Of each type: its system_type_id, the TDS type it travels as, its precision (0 where
# the type has none), and its bytes where they are fixed.
_TYPES = {
    "tinyint": (48, 0x26, 3, 1),
    "smallint": (52, 0x26, 5, 2),
    "int": (56, 0x26, 10, 4),
    "bigint": (127, 0x26, 19, 8),
    "bit": (104, 0x68, 1, 1),
    "real": (59, 0x6D, 24, 4),
    "float": (62, 0x6D, 53, 8),
    "uniqueidentifier": (36, 0x24, 0, 16),
    "date": (40, 0x28, 10, 3),
    "datetime": (61, 0x6F, 23, 8),
    "nvarchar": (231, 0xE7, 0, None),
    "varchar": (167, 0xA7, 0, None),
    "nchar": (239, 0xEF, 0, None),
    "char": (175, 0xAF, 0, None),
    "varbinary": (165, 0xA5, 0, None),
}
_TIMES = {"time": (41, 0x29, 8), "datetime2": (42, 0x2A, 19), "datetimeoffset": (43, 0x2B, 26)}
_TEXT = ("nvarchar", "varchar", "nchar", "char")
_PARTS = re.compile(r"(?P<base>[a-z0-9]+)(?:\((?P<first>\w+)(?:,(?P<second>\d+))?\))?")


def _described(ordinal: int, column: Column) -> tuple:
    parts = _PARTS.fullmatch(column.sql_type)
    base = parts["base"]
    precision = scale = 0
    if base == "decimal":
        precision, scale = int(parts["first"]), int(parts["second"])
        system_type, tds_type = 106, 0x6A
        length = 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17
    elif base in _TIMES:
        system_type, tds_type, digits = _TIMES[base]
        scale = int(parts["first"]) if parts["first"] else 7
        precision = digits + (scale + 1 if scale else 0)
        length = _tds.time_value_bytes(scale) + {"time": 0, "datetime2": 3}.get(base, 5)
    else:
        system_type, tds_type, precision, length = _TYPES[base]
        if base == "datetime":
            scale = 3
        if length is None:
            characters = declared_length(column.sql_type)
            wide = base.startswith("n")
            length = -1 if characters is None else characters * (2 if wide else 1)
    text = base in _TEXT
    collation = (_COLLATION_NAME, _COLLATION_ID, _SORT_ID) if text else (None, None, None)
    tds_length = 0xFFFF if length == -1 else length
    return (
        (False, ordinal, column.name, column.nullable, system_type, column.sql_type)
        + (length, precision, scale, collation[0], system_type)
        + (None,) * 4
        + (None,) * 4
        + (False, False, False)
        + (None,) * 5
        + (False, False, True, False, False)
        + (None,) * 3
        + (tds_type, tds_length, collation[1], collation[2])
    )


def first_result_set(columns: Sequence[Column]) -> Result:
    """The procedure's answer for a query of these columns."""
    rows = [_described(ordinal, column) for ordinal, column in enumerate(columns, start=1)]
    schema = pa.schema([pa.field(name, kind) for name, _, kind in _COLUMNS])
    arrays = [pa.array([row[i] for row in rows], kind) for i, (_, _, kind) in enumerate(_COLUMNS)]
    batch = pa.record_batch(arrays, schema=schema)
    described = tuple(Column(name, sql_type) for name, sql_type, _ in _COLUMNS)
    table = FixedTable(schema, described, (batch,))
    return Result(schema, described, lambda: table.batches(0, table.rows), catalogue=True)
