"""The tables an endpoint serves, by name, as SQL Server looks names up: generated and loaded
tables alike."""

from __future__ import annotations

import threading
from collections.abc import Mapping, Sequence

import pyarrow as pa

from vexal import _tds
from vexal.endpoint.errors import invalid_object
from vexal.endpoint.loaded_tables import LoadedTable
from vexal.endpoint.sql_text import TableName
from vexal.endpoint.tables import DEFAULT_SCHEMA, ServedTable

# A table's place in the registry: its schema and name, in lower case.
Key = tuple[str, str]
# Its schema and name as they were given, which the catalog shows, as SQL Server shows them.
Shown = tuple[str, str]


class TableRegistry:
    """Served tables by name: ``schema.table`` (``dbo`` when only the table is given),
    compared without regard to case, as SQL Server's default collation compares them. A
    three-part name must name the registry's database.

    These are the committed tables, which every connection sees; a connection's changes
    reach them at COMMIT, through ``publish`` (see ``workspace``). Each keeps the case of its
    name as given (``Orders``), which the catalog shows."""

    def __init__(self, database: str = "vexal") -> None:
        self.database = database
        self._tables: dict[Key, ServedTable] = {}
        self._shown: dict[Key, Shown] = {}
        self._schemas = {DEFAULT_SCHEMA}
        self._shown_schemas = {DEFAULT_SCHEMA: DEFAULT_SCHEMA}
        self._lock = threading.Lock()

    def add(self, name: str, table: ServedTable) -> None:
        """Serves ``table`` as ``name`` (``orders`` or ``sales.orders``: ASCII letters,
        digits and ``_``, the fetch probe's gate), in place of any table of that name."""
        parts = _tds.split_plain_name(name)
        if parts is None:
            raise ValueError(
                f"table name {name!r} is not NAME or SCHEMA.NAME of letters, digits and _"
            )
        schema, table_name = parts
        schema = schema or DEFAULT_SCHEMA
        key = _key(schema, table_name)
        with self._lock:
            self._tables[key] = table
            self._shown[key] = (self._shown_schemas.setdefault(key[0], schema), table_name)
            self._schemas.add(key[0])

    def key(self, name: TableName) -> Key:
        """Where ``name`` points; SQL Server's error 208 for a name in another database."""
        *qualifiers, table_name = name.parts
        database = qualifiers[0] if len(qualifiers) == 2 else self.database
        if database.lower() != self.database.lower():
            raise invalid_object(str(name))
        return _key(qualifiers[-1] if qualifiers else DEFAULT_SCHEMA, table_name)

    def qualified_name(self, name: TableName) -> str:
        """``database.schema.table``, as SQL Server's messages name a table."""
        *qualifiers, table_name = name.parts
        schema = qualifiers[-1] if qualifiers else DEFAULT_SCHEMA
        return f"{self.database}.{schema}.{table_name}"

    def committed(self, key: Key) -> ServedTable | None:
        with self._lock:
            return self._tables.get(key)

    def shown(self, key: Key) -> Shown:
        """The committed table's schema and name as given; the key itself for another."""
        with self._lock:
            return self._shown.get(key, key)

    def shown_schema(self, schema: str) -> str:
        """A schema's name as first given (``dbo``, ``Sales``); as asked for one unknown."""
        with self._lock:
            return self._shown_schemas.get(schema.lower(), schema)

    def has_schema(self, schema: str) -> bool:
        with self._lock:
            return schema.lower() in self._schemas

    def find(self, name: TableName) -> ServedTable:
        """The table, or SQL Server's error 208 for a name that serves none."""
        table = self.committed(self.key(name))
        if table is None:
            raise invalid_object(str(name))
        return table

    def publish(
        self,
        names: Mapping[Key, ServedTable | None],
        rows: Mapping[LoadedTable, Sequence[pa.RecordBatch]],
        shown: Mapping[Key, Shown],
    ) -> None:
        """Makes a transaction's changes every connection's, at once: tables that take or
        leave a name (None: the name is dropped), with the names as given (``shown``), and
        rows added to tables."""
        with self._lock:
            for table, batches in rows.items():
                table.commit_rows(batches)
            for key, table in names.items():
                if table is None:
                    self._tables.pop(key, None)
                    self._shown.pop(key, None)
                else:
                    self._tables[key] = table
                    self._shown[key] = shown.get(key, key)

    def keys(self) -> list[Key]:
        with self._lock:
            return list(self._tables)

    def schemas(self) -> list[str]:
        """Every schema's name as first given, in order of name."""
        with self._lock:
            return [self._shown_schemas.get(schema, schema) for schema in sorted(self._schemas)]

    def names(self) -> list[str]:
        """``schema.table`` of every table, as given, in order of name."""
        with self._lock:
            return [".".join(self._shown.get(key, key)) for key in sorted(self._tables)]


def _key(schema: str, table: str) -> Key:
    return schema.lower(), table.lower()
