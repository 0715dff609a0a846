"""The catalog: what the served tables look like to a client that asks SQL Server's catalog
views and catalog procedures about them.

Views, read by SELECT as any table is (their rows made when a query reads them, from the
tables the connection sees):

    sys.tables, sys.objects, sys.schemas, sys.columns, sys.types
    INFORMATION_SCHEMA.TABLES, INFORMATION_SCHEMA.COLUMNS, INFORMATION_SCHEMA.SCHEMATA

Procedures, which ODBC's catalog functions call (SQLTables, SQLColumns, SQLPrimaryKeys,
SQLStatistics, SQLSpecialColumns), with SQL Server's result columns:

    sp_tables, sp_columns, sp_columns_100, sp_pkeys, sp_statistics, sp_statistics_100,
    sp_special_columns, sp_special_columns_100

The served tables have no keys and no indexes: sp_pkeys and sp_special_columns return no
rows, sp_statistics only the table's row count. A table's object_id is a number made from its
name, the same in every connection and in OBJECT_ID().
"""

from __future__ import annotations

import zlib
from collections.abc import Mapping, Sequence

import pyarrow as pa

from vexal.endpoint.constants import COLLATION_NAME
from vexal.endpoint.errors import invalid_object
from vexal.endpoint.loaded_tables import FixedTable
from vexal.endpoint.queries import Result
from vexal.endpoint.sql_text import TableName, like_regex
from vexal.endpoint.tables import Column, ServedTable
from vexal.endpoint.type_info import type_facts
from vexal.endpoint.workspace import Workspace

# The schemas every database has, with SQL Server's ids; a served table's own come after.
_SYSTEM_SCHEMAS = {"dbo": 1, "guest": 2, "INFORMATION_SCHEMA": 3, "sys": 4}

_SYSNAME = "nvarchar(128)"


def object_id(schema: str, table: str) -> int:
    """A table's object_id: positive, and the same for the same name in any case."""
    return zlib.crc32(f"{schema}.{table}".lower().encode()) & 0x7FFFFFFF or 1


class CatalogTables:
    """A connection's tables with the catalog views beside them: what queries read."""

    def __init__(self, workspace: Workspace) -> None:
        self.workspace = workspace

    def find(self, name: TableName) -> ServedTable:
        *qualifiers, view = name.parts
        if qualifiers and qualifiers[-1].lower() in ("sys", "information_schema"):
            if (
                len(qualifiers) == 2
                and qualifiers[0].lower() != self.workspace.registry.database.lower()
            ):
                raise invalid_object(str(name))
            make = _VIEWS.get((qualifiers[-1].lower(), view.lower()))
            if make is None:
                raise invalid_object(str(name))
            return make(self)
        return self.workspace.find(name)

    @property
    def database(self) -> str:
        return self.workspace.registry.database

    def qualify(self, name: TableName) -> tuple[str, str]:
        *qualifiers, view = name.parts
        if qualifiers and qualifiers[-1].lower() in ("sys", "information_schema"):
            return qualifiers[-1].lower(), view.lower()
        return self.workspace.registry.key(name)

    def exists(self, name: TableName) -> bool:
        return self.workspace.exists(name)

    def object_id(self, name: TableName) -> int | None:
        if not self.workspace.exists(name):
            return None
        schema, table = self.workspace.registry.key(name)
        return object_id(schema, table)

    def tables(self) -> list[tuple[str, str, ServedTable]]:
        """(schema, name, table) of every table the connection sees, in order of name."""
        return self.workspace.tables()

    def schemas(self) -> dict[str, int]:
        """Every schema's name and id."""
        ids = dict(_SYSTEM_SCHEMAS)
        for schema in sorted(self.workspace.registry.schemas()):
            if schema.lower() not in (s.lower() for s in ids):
                ids[schema] = len(ids) + 1
        return ids


# ---- The views ------------------------------------------------------------------------------


def _view(columns: Sequence[tuple[str, str, pa.DataType]], rows: Sequence[tuple]) -> FixedTable:
    """A view of these (name, SQL Server type, Arrow type) columns and rows."""
    schema = pa.schema([pa.field(name, kind) for name, _, kind in columns])
    arrays = [pa.array([row[i] for row in rows], kind) for i, (_, _, kind) in enumerate(columns)]
    batch = pa.record_batch(arrays, schema=schema)
    described = tuple(Column(name, sql_type) for name, sql_type, _ in columns)
    return FixedTable(schema, described, (batch,))


def _schema_id(catalog: CatalogTables, schema: str) -> int:
    ids = {name.lower(): number for name, number in catalog.schemas().items()}
    return ids[schema.lower()]


def _sys_tables(catalog: CatalogTables, kind: str = "U", description: str = "USER_TABLE"):
    columns = [
        ("name", _SYSNAME, pa.string()),
        ("object_id", "int", pa.int32()),
        ("principal_id", "int", pa.int32()),
        ("schema_id", "int", pa.int32()),
        ("parent_object_id", "int", pa.int32()),
        ("type", "char(2)", pa.string()),
        ("type_desc", "nvarchar(60)", pa.string()),
        ("is_ms_shipped", "bit", pa.bool_()),
    ]
    rows = [
        (
            name,
            object_id(schema, name),
            None,
            _schema_id(catalog, schema),
            0,
            f"{kind} ",
            description,
            False,
        )
        for schema, name, _ in catalog.tables()
    ]
    return _view(columns, rows)


def _sys_schemas(catalog: CatalogTables) -> FixedTable:
    columns = [
        ("name", _SYSNAME, pa.string()),
        ("schema_id", "int", pa.int32()),
        ("principal_id", "int", pa.int32()),
    ]
    return _view(columns, [(name, number, 1) for name, number in catalog.schemas().items()])


def _sys_columns(catalog: CatalogTables) -> FixedTable:
    columns = [
        ("object_id", "int", pa.int32()),
        ("name", _SYSNAME, pa.string()),
        ("column_id", "int", pa.int32()),
        ("system_type_id", "tinyint", pa.uint8()),
        ("user_type_id", "int", pa.int32()),
        ("max_length", "smallint", pa.int16()),
        ("precision", "tinyint", pa.uint8()),
        ("scale", "tinyint", pa.uint8()),
        ("collation_name", _SYSNAME, pa.string()),
        ("is_nullable", "bit", pa.bool_()),
        ("is_identity", "bit", pa.bool_()),
        ("is_computed", "bit", pa.bool_()),
    ]
    rows = []
    for schema, name, table in catalog.tables():
        for ordinal, column in enumerate(table.columns, start=1):
            facts = type_facts(column.sql_type)
            text = facts.name in ("nvarchar", "nchar", "varchar", "char")
            rows.append(
                (
                    object_id(schema, name),
                    column.name,
                    ordinal,
                    facts.system_type_id,
                    facts.system_type_id,
                    facts.max_length,
                    0 if facts.characters is not None else facts.precision,
                    facts.scale or 0,
                    COLLATION_NAME if text else None,
                    column.nullable,
                    False,
                    False,
                )
            )
    return _view(columns, rows)


def _sys_types(catalog: CatalogTables) -> FixedTable:
    columns = [
        ("name", _SYSNAME, pa.string()),
        ("system_type_id", "tinyint", pa.uint8()),
        ("user_type_id", "int", pa.int32()),
        ("schema_id", "int", pa.int32()),
        ("max_length", "smallint", pa.int16()),
        ("precision", "tinyint", pa.uint8()),
        ("scale", "tinyint", pa.uint8()),
        ("is_nullable", "bit", pa.bool_()),
        ("is_user_defined", "bit", pa.bool_()),
    ]
    rows = []
    for name in _TYPE_EXAMPLES:
        facts = type_facts(_TYPE_EXAMPLES[name])
        length = 8000 if facts.characters is not None else facts.max_length
        precision = 0 if facts.characters is not None else facts.precision
        rows.append(
            (
                name,
                facts.system_type_id,
                facts.system_type_id,
                4,
                length,
                precision,
                facts.scale or 0,
                True,
                False,
            )
        )
    return _view(columns, rows)


# A declaration of each type, to describe the type by.
_TYPE_EXAMPLES = {
    name: declared
    for name, declared in (
        ("bigint", "bigint"),
        ("bit", "bit"),
        ("char", "char(1)"),
        ("date", "date"),
        ("datetime", "datetime"),
        ("datetime2", "datetime2(7)"),
        ("datetimeoffset", "datetimeoffset(7)"),
        ("decimal", "decimal(18,0)"),
        ("float", "float"),
        ("int", "int"),
        ("nchar", "nchar(1)"),
        ("nvarchar", "nvarchar(1)"),
        ("real", "real"),
        ("smallint", "smallint"),
        ("time", "time(7)"),
        ("tinyint", "tinyint"),
        ("uniqueidentifier", "uniqueidentifier"),
        ("varbinary", "varbinary(1)"),
        ("varchar", "varchar(1)"),
    )
}


def _information_tables(catalog: CatalogTables) -> FixedTable:
    columns = [
        ("TABLE_CATALOG", _SYSNAME, pa.string()),
        ("TABLE_SCHEMA", _SYSNAME, pa.string()),
        ("TABLE_NAME", _SYSNAME, pa.string()),
        ("TABLE_TYPE", "varchar(10)", pa.string()),
    ]
    database = catalog.workspace.registry.database
    return _view(columns, [(database, s, n, "BASE TABLE") for s, n, _ in catalog.tables()])


def _information_schemata(catalog: CatalogTables) -> FixedTable:
    columns = [
        ("CATALOG_NAME", _SYSNAME, pa.string()),
        ("SCHEMA_NAME", _SYSNAME, pa.string()),
        ("SCHEMA_OWNER", _SYSNAME, pa.string()),
    ]
    database = catalog.workspace.registry.database
    return _view(columns, [(database, name, "dbo") for name in catalog.schemas()])


def _information_columns(catalog: CatalogTables) -> FixedTable:
    columns = [
        ("TABLE_CATALOG", _SYSNAME, pa.string()),
        ("TABLE_SCHEMA", _SYSNAME, pa.string()),
        ("TABLE_NAME", _SYSNAME, pa.string()),
        ("COLUMN_NAME", _SYSNAME, pa.string()),
        ("ORDINAL_POSITION", "int", pa.int32()),
        ("COLUMN_DEFAULT", "nvarchar(4000)", pa.string()),
        ("IS_NULLABLE", "varchar(3)", pa.string()),
        ("DATA_TYPE", _SYSNAME, pa.string()),
        ("CHARACTER_MAXIMUM_LENGTH", "int", pa.int32()),
        ("CHARACTER_OCTET_LENGTH", "int", pa.int32()),
        ("NUMERIC_PRECISION", "tinyint", pa.uint8()),
        ("NUMERIC_PRECISION_RADIX", "smallint", pa.int16()),
        ("NUMERIC_SCALE", "int", pa.int32()),
        ("DATETIME_PRECISION", "smallint", pa.int16()),
        ("CHARACTER_SET_NAME", _SYSNAME, pa.string()),
        ("COLLATION_NAME", _SYSNAME, pa.string()),
    ]
    database = catalog.workspace.registry.database
    rows = []
    for schema, name, table in catalog.tables():
        for ordinal, column in enumerate(table.columns, start=1):
            facts = type_facts(column.sql_type)
            text = facts.name in ("nvarchar", "nchar", "varchar", "char")
            dated = facts.name in ("date", "time", "datetime2", "datetimeoffset", "datetime")
            numeric = facts.radix is not None
            rows.append(
                (
                    database,
                    schema,
                    name,
                    column.name,
                    ordinal,
                    None,
                    "YES" if column.nullable else "NO",
                    facts.name,
                    facts.characters,
                    facts.max_length if facts.characters is not None else None,
                    facts.precision if numeric else None,
                    facts.radix if numeric else None,
                    facts.scale if numeric else None,
                    (facts.scale if facts.name != "date" else 0) if dated else None,
                    ("UNICODE" if facts.name.startswith("n") else "iso_1") if text else None,
                    COLLATION_NAME if text else None,
                )
            )
    return _view(columns, rows)


_VIEWS = {
    ("sys", "tables"): _sys_tables,
    ("sys", "objects"): _sys_tables,
    ("sys", "schemas"): _sys_schemas,
    ("sys", "columns"): _sys_columns,
    ("sys", "types"): _sys_types,
    ("information_schema", "tables"): _information_tables,
    ("information_schema", "columns"): _information_columns,
    ("information_schema", "schemata"): _information_schemata,
}


# ---- The procedures -------------------------------------------------------------------------

# Each procedure's parameters in order, as a call names them or gives them by position.
PROCEDURE_PARAMETERS = {
    "sp_tables": ("@table_name", "@table_owner", "@table_qualifier", "@table_type", "@fusepattern"),
    "sp_columns": (
        "@table_name",
        "@table_owner",
        "@table_qualifier",
        "@column_name",
        "@odbcver",
        "@fusepattern",
    ),
    "sp_pkeys": ("@table_name", "@table_owner", "@table_qualifier"),
    "sp_statistics": (
        "@table_name",
        "@table_owner",
        "@table_qualifier",
        "@index_name",
        "@is_unique",
        "@accuracy",
    ),
    "sp_special_columns": (
        "@table_name",
        "@table_owner",
        "@table_qualifier",
        "@col_type",
        "@scope",
        "@nullable",
        "@odbcver",
    ),
}
PROCEDURE_PARAMETERS["sp_columns_100"] = PROCEDURE_PARAMETERS["sp_columns"]
PROCEDURE_PARAMETERS["sp_statistics_100"] = PROCEDURE_PARAMETERS["sp_statistics"]
PROCEDURE_PARAMETERS["sp_special_columns_100"] = PROCEDURE_PARAMETERS["sp_special_columns"]


def _result(columns: Sequence[tuple[str, str, pa.DataType]], rows: Sequence[tuple]) -> Result:
    table = _view(columns, rows)
    return Result(table.schema, table.columns, lambda: table.batches(0, table.rows), catalogue=True)


def _matches(pattern: object, value: str, use_pattern: bool = True) -> bool:
    """Whether a name passes a catalog procedure's pattern: NULL or % pass everything."""
    if pattern is None:
        return True
    if not isinstance(pattern, str):
        return False
    if not use_pattern:
        return pattern.lower() == value.lower()
    return like_regex(pattern, escape="\\").fullmatch(value) is not None


def _chosen_tables(
    catalog: CatalogTables, arguments: Mapping[str, object], use_pattern: bool = True
):
    database = catalog.workspace.registry.database
    qualifier = arguments.get("@table_qualifier")
    if qualifier not in (None, "", "%") and str(qualifier).lower() != database.lower():
        return []
    return [
        (schema, name, table)
        for schema, name, table in catalog.tables()
        if _matches(arguments.get("@table_name"), name, use_pattern)
        and _matches(arguments.get("@table_owner"), schema, use_pattern)
    ]


# The table types sp_tables knows; every served table is a TABLE.
_TABLE_TYPES = ("SYSTEM TABLE", "TABLE", "VIEW")


def sp_tables(catalog: CatalogTables, arguments: Mapping[str, object]) -> Result:
    columns = [
        ("TABLE_QUALIFIER", _SYSNAME, pa.string()),
        ("TABLE_OWNER", _SYSNAME, pa.string()),
        ("TABLE_NAME", _SYSNAME, pa.string()),
        ("TABLE_TYPE", "varchar(32)", pa.string()),
        ("REMARKS", "varchar(254)", pa.string()),
    ]
    database = catalog.workspace.registry.database
    kinds = arguments.get("@table_type")
    # ODBC's enumerations, as SQL Server's sp_tables makes them: '%' for the qualifier (or
    # the owner, or the type) and empty text for the names lists the databases (the schemas,
    # the table types) instead of tables.
    qualifier, owner = arguments.get("@table_qualifier"), arguments.get("@table_owner")
    name = arguments.get("@table_name")
    if qualifier == "%" and owner == "" and name == "":
        return _result(columns, [(database, None, None, None, None)])
    if owner == "%" and qualifier == "" and name == "":
        return _result(columns, [(None, schema, None, None, None) for schema in catalog.schemas()])
    if kinds == "%" and qualifier == "" and owner == "" and name == "":
        return _result(columns, [(None, None, None, kind, None) for kind in _TABLE_TYPES])
    wanted = {k.strip(" '\"").upper() for k in kinds.split(",")} if isinstance(kinds, str) else None
    if wanted is not None and "TABLE" not in wanted:
        return _result(columns, [])
    use_pattern = arguments.get("@fusepattern") != 0
    rows = [
        (database, schema, name, "TABLE", None)
        for schema, name, _ in _chosen_tables(catalog, arguments, use_pattern)
    ]
    return _result(columns, rows)


def sp_columns(
    catalog: CatalogTables, arguments: Mapping[str, object], version_100: bool
) -> Result:
    columns = [
        ("TABLE_QUALIFIER", _SYSNAME, pa.string()),
        ("TABLE_OWNER", _SYSNAME, pa.string()),
        ("TABLE_NAME", _SYSNAME, pa.string()),
        ("COLUMN_NAME", _SYSNAME, pa.string()),
        ("DATA_TYPE", "smallint", pa.int16()),
        ("TYPE_NAME", _SYSNAME, pa.string()),
        ("PRECISION", "int", pa.int32()),
        ("LENGTH", "int", pa.int32()),
        ("SCALE", "smallint", pa.int16()),
        ("RADIX", "smallint", pa.int16()),
        ("NULLABLE", "smallint", pa.int16()),
        ("REMARKS", "varchar(254)", pa.string()),
        ("COLUMN_DEF", "nvarchar(4000)", pa.string()),
        ("SQL_DATA_TYPE", "smallint", pa.int16()),
        ("SQL_DATETIME_SUB", "smallint", pa.int16()),
        ("CHAR_OCTET_LENGTH", "int", pa.int32()),
        ("ORDINAL_POSITION", "int", pa.int32()),
        ("IS_NULLABLE", "varchar(254)", pa.string()),
        ("SS_DATA_TYPE", "tinyint", pa.uint8()),
    ]
    if version_100:
        columns[-1:-1] = [
            ("SS_IS_SPARSE", "smallint", pa.int16()),
            ("SS_IS_COLUMN_SET", "smallint", pa.int16()),
            ("SS_IS_COMPUTED", "smallint", pa.int16()),
            ("SS_IS_IDENTITY", "smallint", pa.int16()),
            ("SS_UDT_CATALOG_NAME", "nvarchar(128)", pa.string()),
            ("SS_UDT_SCHEMA_NAME", "nvarchar(128)", pa.string()),
            ("SS_UDT_ASSEMBLY_TYPE_NAME", "nvarchar(max)", pa.string()),
            ("SS_XML_SCHEMACOLLECTION_CATALOG_NAME", _SYSNAME, pa.string()),
            ("SS_XML_SCHEMACOLLECTION_SCHEMA_NAME", _SYSNAME, pa.string()),
            ("SS_XML_SCHEMACOLLECTION_NAME", _SYSNAME, pa.string()),
        ]
    database = catalog.workspace.registry.database
    use_pattern = arguments.get("@fusepattern") != 0
    rows = []
    for schema, name, table in _chosen_tables(catalog, arguments, use_pattern):
        for ordinal, column in enumerate(table.columns, start=1):
            if not _matches(arguments.get("@column_name"), column.name, use_pattern):
                continue
            facts = type_facts(column.sql_type)
            length = _transfer_length(facts)
            row = [
                database,
                schema,
                name,
                column.name,
                facts.odbc_type,
                facts.name,
                facts.precision,
                length,
                facts.scale,
                facts.radix,
                int(column.nullable),
                None,
                None,
                facts.sql_data_type,
                facts.datetime_sub,
                facts.octet_length,
                ordinal,
                "YES" if column.nullable else "NO",
            ]
            if version_100:
                row += [0, 0, 0, 0, None, None, None, None, None, None]
            rows.append((*row, 0))
    return _result(columns, rows)


# LENGTH of sp_columns: the bytes of the ODBC structure a value is read into, where that is
# not the value's own size.
_STRUCT_LENGTHS = {"date": 6, "time": 12, "datetime2": 16, "datetime": 16, "datetimeoffset": 20}


def _transfer_length(facts) -> int:
    if facts.name in _STRUCT_LENGTHS:
        return _STRUCT_LENGTHS[facts.name]
    if facts.name == "decimal":
        return facts.precision + 2  # its digits as text, with a sign and a point
    return 0 if facts.max_length == -1 else facts.max_length


def sp_pkeys(catalog: CatalogTables, arguments: Mapping[str, object]) -> Result:
    columns = [
        ("TABLE_QUALIFIER", _SYSNAME, pa.string()),
        ("TABLE_OWNER", _SYSNAME, pa.string()),
        ("TABLE_NAME", _SYSNAME, pa.string()),
        ("COLUMN_NAME", _SYSNAME, pa.string()),
        ("KEY_SEQ", "smallint", pa.int16()),
        ("PK_NAME", _SYSNAME, pa.string()),
    ]
    return _result(columns, [])  # the served tables have no primary keys


def sp_statistics(catalog: CatalogTables, arguments: Mapping[str, object]) -> Result:
    columns = [
        ("TABLE_QUALIFIER", _SYSNAME, pa.string()),
        ("TABLE_OWNER", _SYSNAME, pa.string()),
        ("TABLE_NAME", _SYSNAME, pa.string()),
        ("NON_UNIQUE", "smallint", pa.int16()),
        ("INDEX_QUALIFIER", _SYSNAME, pa.string()),
        ("INDEX_NAME", _SYSNAME, pa.string()),
        ("TYPE", "smallint", pa.int16()),
        ("SEQ_IN_INDEX", "smallint", pa.int16()),
        ("COLUMN_NAME", _SYSNAME, pa.string()),
        ("COLLATION", "char(1)", pa.string()),
        ("CARDINALITY", "int", pa.int32()),
        ("PAGES", "int", pa.int32()),
        ("FILTER_CONDITION", "varchar(128)", pa.string()),
    ]
    database = catalog.workspace.registry.database
    rows = [
        # SQL_TABLE_STAT: the table's own row, its cardinality the row count; no index rows.
        (
            database,
            schema,
            name,
            None,
            None,
            None,
            0,
            None,
            None,
            None,
            min(table.rows, 2**31 - 1),
            None,
            None,
        )
        for schema, name, table in _chosen_tables(catalog, arguments, use_pattern=False)
    ]
    return _result(columns, rows)


def sp_special_columns(catalog: CatalogTables, arguments: Mapping[str, object]) -> Result:
    columns = [
        ("SCOPE", "smallint", pa.int16()),
        ("COLUMN_NAME", _SYSNAME, pa.string()),
        ("DATA_TYPE", "smallint", pa.int16()),
        ("TYPE_NAME", _SYSNAME, pa.string()),
        ("PRECISION", "int", pa.int32()),
        ("LENGTH", "int", pa.int32()),
        ("SCALE", "smallint", pa.int16()),
        ("PSEUDO_COLUMN", "smallint", pa.int16()),
    ]
    return _result(columns, [])  # no unique index identifies a row, no column is versioned


def answer_procedure(name: str, catalog: CatalogTables, arguments: Mapping[str, object]) -> Result:
    """The result of the catalog procedure ``name`` (one of PROCEDURE_PARAMETERS) for
    ``arguments`` by lower-case parameter name."""
    if name == "sp_tables":
        return sp_tables(catalog, arguments)
    if name in ("sp_columns", "sp_columns_100"):
        return sp_columns(catalog, arguments, version_100=name.endswith("_100"))
    if name == "sp_pkeys":
        return sp_pkeys(catalog, arguments)
    if name.startswith("sp_statistics"):
        return sp_statistics(catalog, arguments)
    return sp_special_columns(catalog, arguments)
