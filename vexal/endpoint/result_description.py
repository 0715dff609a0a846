"""``sp_describe_first_result_set @tsql``: the columns a query would return, one row each, as
SQL Server describes them. Microsoft's ODBC driver asks it of ``select * from t`` when a bulk
copy starts (``bcp_init``), and builds the bulk load's COLMETADATA from the answer: each
column's TDS type, its length in bytes, precision, scale and collation.

The answer has SQL Server's 39 columns in its order; those about CLR types, XML schemas,
sources and keys are NULL or false, as they are for a plain table of the types the endpoint
stores.
"""

from __future__ import annotations

from collections.abc import Sequence

import pyarrow as pa

from vexal import _tds
from vexal.endpoint.loaded_tables import FixedTable
from vexal.endpoint.queries import Result
from vexal.endpoint.tables import Column
from vexal.endpoint.type_info import type_facts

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

# The TDS type each type travels as; its system type, length, precision and scale are the
# catalog's (``type_info.type_facts``).
_TDS_TYPES = {
    "tinyint": 0x26,
    "smallint": 0x26,
    "int": 0x26,
    "bigint": 0x26,
    "bit": 0x68,
    "real": 0x6D,
    "float": 0x6D,
    "decimal": 0x6A,
    "uniqueidentifier": 0x24,
    "date": 0x28,
    "time": 0x29,
    "datetime2": 0x2A,
    "datetimeoffset": 0x2B,
    "datetime": 0x6F,
    "nvarchar": 0xE7,
    "varchar": 0xA7,
    "nchar": 0xEF,
    "char": 0xAF,
    "varbinary": 0xA5,
}
_TEXT = ("nvarchar", "varchar", "nchar", "char")
# The bytes that follow the time of day in a value of each time type: none, the date, the
# date and the offset.
_DATE_AFTER_TIME = {"time": 0, "datetime2": 3, "datetimeoffset": 5}


def _described(ordinal: int, column: Column) -> tuple:
    facts = type_facts(column.sql_type)
    precision = 0 if facts.characters is not None else facts.precision or 0
    text = facts.name in _TEXT
    collation = (_COLLATION_NAME, _COLLATION_ID, _SORT_ID) if text else (None, None, None)
    tds_length = 0xFFFF if facts.max_length == -1 else facts.max_length
    if facts.name in _DATE_AFTER_TIME:  # as long as its fraction digits need
        tds_length = _tds.time_value_bytes(facts.scale) + _DATE_AFTER_TIME[facts.name]
    return (
        (False, ordinal, column.name, column.nullable, facts.system_type_id, column.sql_type)
        + (facts.max_length, precision, facts.scale or 0, collation[0], facts.system_type_id)
        + (None,) * 4
        + (None,) * 4
        + (False, False, False)
        + (None,) * 5
        + (False, False, True, False, False)
        + (None,) * 3
        + (_TDS_TYPES[facts.name], tds_length, collation[1], collation[2])
    )


def table_collations(columns: Sequence[Column]) -> Result:
    """``sp_tablecollations_100``'s answer: each column's id, name, collation as TDS sends it
    and collation's name (NULL for a column without text)."""
    described = (
        ("colid", "int", pa.int32()),
        ("name", _SYSNAME, pa.string()),
        ("tds_collation_100", "varbinary(5)", pa.binary()),
        ("collation_name", _SYSNAME, pa.string()),
    )
    rows = []
    for ordinal, column in enumerate(columns, start=1):
        text = type_facts(column.sql_type).name in _TEXT
        collation = (_COLLATION, _COLLATION_NAME) if text else (None, None)
        rows.append((ordinal, column.name, *collation))
    return _result(described, rows)


def _result(columns: Sequence[tuple[str, str, pa.DataType]], rows: Sequence[tuple]) -> Result:
    schema = pa.schema([pa.field(name, kind) for name, _, kind in columns])
    arrays = [pa.array([row[i] for row in rows], kind) for i, (_, _, kind) in enumerate(columns)]
    batch = pa.record_batch(arrays, schema=schema)
    described = tuple(Column(name, sql_type) for name, sql_type, _ in columns)
    table = FixedTable(schema, described, (batch,))
    return Result(schema, described, lambda: table.batches(0, table.rows), catalogue=True)


def first_result_set(columns: Sequence[Column]) -> Result:
    """The procedure's answer for a query of these columns."""
    rows = [_described(ordinal, column) for ordinal, column in enumerate(columns, start=1)]
    return _result(_COLUMNS, rows)
