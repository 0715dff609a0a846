"""One connection's view of the tables: the registry's committed tables with the connection's
own changes on top, which COMMIT hands to every connection and ROLLBACK (or the end of the
connection) forgets.

The changes are names and rows. ``names`` holds every name the connection's transaction
gave a table (CREATE TABLE, SELECT ... INTO, sp_rename) or took from one (DROP TABLE,
sp_rename: None); ``pending`` the rows it inserted, by table. Other connections see none
of it until COMMIT, when the registry takes both at once; that is what lets a load be
undone whole by a ROLLBACK or a dropped connection. Rows are kept apart from names, so that
several connections inserting into one table (a load's staging table) each add theirs to
whatever the table holds when they commit.

Every change is checked before it is made, so a statement that fails leaves the workspace
as it was: a failed statement is rolled back by itself, as in SQL Server. The rows are
counted against the endpoint's transaction log until COMMIT or ROLLBACK gives them back, so
that uncommitted rows never take more memory than it allows (``transaction_log``).
"""

from __future__ import annotations

import pyarrow as pa

from vexal.endpoint.errors import SqlError, invalid_object
from vexal.endpoint.loaded_tables import LoadedTable
from vexal.endpoint.registry import Key, Shown, TableRegistry
from vexal.endpoint.sql_text import TableName
from vexal.endpoint.tables import ServedTable
from vexal.endpoint.transaction_log import TransactionLog


class Workspace:
    def __init__(self, registry: TableRegistry, log: TransactionLog) -> None:
        self.registry = registry
        self.log = log
        self._logged = 0  # the bytes of ``pending``, counted in the log
        self._names: dict[Key, ServedTable | None] = {}
        self._shown: dict[Key, Shown] = {}  # the names it gave, as given
        self._pending: dict[LoadedTable, list[pa.RecordBatch]] = {}

    @property
    def has_changes(self) -> bool:
        return bool(self._names or self._pending)

    def table(self, name: TableName) -> ServedTable:
        """The table ``name`` points to, to change it; SqlError 208 when there is none."""
        table = self._lookup(self.registry.key(name))
        if table is None:
            raise invalid_object(str(name))
        return table

    def find(self, name: TableName) -> ServedTable:
        """The table ``name`` points to, to read it: with the rows this connection inserted."""
        table = self.table(name)
        if isinstance(table, LoadedTable):
            return table.with_pending(self._pending.get(table, ()))
        return table

    def exists(self, name: TableName) -> bool:
        try:
            return self._lookup(self.registry.key(name)) is not None
        except SqlError:  # a name in another database
            return False

    def names_in(self, schema: str) -> list[str]:
        """The names of the tables of ``schema`` that this connection sees, as given, in
        order of name."""
        wanted = schema.lower()
        keys = {key for key in self.registry.keys() if key[0] == wanted}
        for key, table in self._names.items():
            if key[0] == wanted:
                if table is None:
                    keys.discard(key)
                else:
                    keys.add(key)
        return [self._shown_name(key)[1] for key in sorted(keys)]

    def _shown_name(self, key: Key) -> Shown:
        if key in self._names:
            return self._shown.get(key, key)
        return self.registry.shown(key)

    def _give(self, key: Key, table: ServedTable, schema: str, name: str) -> None:
        self._names[key] = table
        self._shown[key] = (self.registry.shown_schema(schema), name)

    def create(self, name: TableName, table: LoadedTable) -> None:
        """Gives ``table`` the name; SQL Server's errors for a name in use, in another
        database or in a schema that does not exist."""
        *qualifiers, table_name = name.parts
        if len(qualifiers) == 2 and qualifiers[0].lower() != self.registry.database.lower():
            raise SqlError(
                2702,
                f"Database '{qualifiers[0]}' does not exist. Make sure that the name is "
                "entered correctly.",
            )
        key = self.registry.key(name)
        if not self.registry.has_schema(key[0]):
            raise SqlError(
                2760,
                f'The specified schema name "{qualifiers[-1]}" either does not exist or you do '
                "not have permission to use it.",
            )
        if self._lookup(key) is not None:
            raise SqlError(
                2714, f"There is already an object named '{table_name}' in the database.", state=6
            )
        self._give(key, table, key[0], table_name)

    def drop(self, name: TableName) -> None:
        key = self.registry.key(name)
        table = self._lookup(key)
        if table is None:
            raise SqlError(
                3701,
                f"Cannot drop the table '{name}', because it does not exist or you do not have "
                "permission.",
                state=5,
                severity=11,
            )
        self._names[key] = None
        dropped = self._pending.pop(table, ())
        if dropped:
            nbytes = sum(batch.nbytes for batch in dropped)
            self.log.give_back(nbytes)
            self._logged -= nbytes

    def rename(self, name: TableName | None, new_name: object) -> None:
        """sp_rename: the table ``name`` takes ``new_name`` in its schema. Its arguments come
        as the client gives them: a name that is none, or no text, is refused as SQL Server
        refuses them."""
        try:
            key = self.registry.key(name) if name is not None else None
        except SqlError:
            key = None
        table = self._lookup(key) if key else None
        if table is None or not isinstance(new_name, str) or not new_name:
            raise SqlError(
                15248,
                "Either the parameter @objname is ambiguous or the claimed @objtype (null) is "
                "wrong.",
                severity=11,
            )
        new_key = (key[0], new_name.lower())
        if new_key != key and self._lookup(new_key) is not None:
            raise SqlError(
                15335,
                f"Error: The new name '{new_name}' is already in use as a object name and would "
                "cause a duplicate that is not permitted.",
                severity=11,
            )
        self._names[key] = None
        self._give(new_key, table, key[0], new_name)

    def tables(self) -> list[tuple[str, str, ServedTable]]:
        """(schema, name, table) of every table this connection sees, in order of name;
        names as given, as SQL Server shows them."""
        seen = {key: self.registry.committed(key) for key in self.registry.keys()}
        seen.update(self._names)
        return [
            (*self._shown_name(key), self.find(TableName(key)))
            for key, table in sorted(seen.items())
            if table is not None
        ]

    def insert(self, table: LoadedTable, batches: list[pa.RecordBatch]) -> None:
        """Rows for ``table``, in its storage types; seen by this connection until COMMIT.
        All or none: error 9002 when the transaction log has no room for them."""
        nbytes = sum(batch.nbytes for batch in batches)
        self.log.take(nbytes)
        self._logged += nbytes
        self._pending.setdefault(table, []).extend(batches)

    def commit(self) -> None:
        if self.has_changes:
            self.registry.publish(self._names, self._pending, self._shown)
        self.rollback()

    def rollback(self) -> None:
        self._names = {}
        self._shown = {}
        self._pending = {}
        self.log.give_back(self._logged)
        self._logged = 0

    def _lookup(self, key: Key) -> ServedTable | None:
        if key in self._names:
            return self._names[key]
        return self.registry.committed(key)
