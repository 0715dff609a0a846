"""Running a recognised statement for one connection, against its workspace: what it returns
(rows to send, or a count of rows affected) and what it changes.

A statement runs with its parameters' values over one or more rows: a driver sends a
parameter array for an INSERT as one ``sp_executesql`` per row, and those run here together,
each parameter's values read into one Arrow array. Every other statement runs for one row.

Outside a transaction (autocommit) each statement's changes are committed as it ends. A
statement that fails changes nothing: every check is made before the workspace is changed.
"""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from itertools import groupby
from operator import attrgetter

import pyarrow as pa

from vexal import _tds
from vexal.endpoint import change_statements as changes
from vexal.endpoint import protocol, tokens
from vexal.endpoint.bulk_load import BulkTarget, InsertBulk, receive_rows
from vexal.endpoint.catalog import CatalogTables
from vexal.endpoint.channel import SERVER_SPID
from vexal.endpoint.conversions import to_column
from vexal.endpoint.errors import SqlError, undeclared_variable
from vexal.endpoint.loaded_tables import LoadedTable
from vexal.endpoint.parameter_arrays import parameter_array
from vexal.endpoint.protocol import (
    COMMAND_CREATE_TABLE,
    COMMAND_DROP_TABLE,
    COMMAND_EXECUTE,
    COMMAND_INSERT,
    COMMAND_SELECT,
)
from vexal.endpoint.queries import Context, Result, plan
from vexal.endpoint.rpc import Parameter
from vexal.endpoint.session_options import SessionOptions, SetOptions
from vexal.endpoint.sql_text import TableName, like_regex, parse_object_name
from vexal.endpoint.statements import (
    InTransaction,
    Select,
    Statement,
    TableList,
    TransactionStatement,
    UseDatabase,
)
from vexal.endpoint.tables import Column, ServedTable, column_index
from vexal.endpoint.transactions import TransactionState
from vexal.endpoint.workspace import Workspace

# A parameter's values by its name (lower-case): one Parameter per row, or (a parameter
# array read by vexal._tds) an Arrow array of the values of all rows.
Arguments = Mapping[str, Sequence[Parameter] | pa.Array]

_TYPE = attrgetter("type")
_DATA = attrgetter("data")

_UNSIZED_TEXT = re.compile(r"\s*(?:n?varchar|varbinary)\s*", re.IGNORECASE)

# What SQL Server says after renaming anything.
_RENAME_CAUTION = tokens.info(
    15477, "Caution: Changing any part of an object name could break scripts and stored procedures."
)


@dataclass(frozen=True)
class Outcome:
    result: Result | None = None  # rows to send
    rows: int | None = None  # rows affected, reported in DONE
    command: int = 0  # DONE's CurCmd
    notices: bytes = b""  # INFO tokens, sent before DONE


class Executor:
    """Runs one connection's statements: against its workspace, in its transaction (without
    one, changes are committed as each statement ends), with its session options."""

    def __init__(self, workspace: Workspace, transactions: TransactionState) -> None:
        self.workspace = workspace
        self.catalog = CatalogTables(workspace)
        self.transactions = transactions
        self.options = SessionOptions()
        self.user = ""  # the login's, once logged in
        self.bulk_target: BulkTarget | None = None  # an INSERT BULK's, for the BULK LOAD after it

    # What the session's constants (@@SPID, @@TRANCOUNT, DB_NAME(), ...) read.
    @property
    def spid(self) -> int:
        return SERVER_SPID

    @property
    def transaction_count(self) -> int:
        return self.transactions.depth

    @property
    def database(self) -> str:
        return self.workspace.registry.database

    def _in_transaction(self) -> bool:
        return self.transactions.descriptor is not None

    def run(self, statement: Statement, arguments: Arguments, rows: int = 1) -> Outcome:
        """Runs ``statement`` for ``rows`` rows of arguments (more than one only for an
        INSERT ... VALUES); SqlError for anything SQL Server would refuse."""
        if rows != 1 and not isinstance(statement, changes.InsertValues):
            raise ValueError("only an INSERT runs for several rows of parameters at once")
        outcome = self._run(statement, arguments, rows)
        if not self._in_transaction():
            self.workspace.commit()
        return outcome

    def _run(self, statement: Statement, arguments: Arguments, rows: int) -> Outcome:
        if isinstance(statement, Select):
            values = {name: _scalar(arguments, name) for name in arguments}
            result = plan(statement.query, Context(self.catalog, values, self))
            if self.options.fmtonly:
                result = dataclasses.replace(result, batches=lambda: iter(()))
            return Outcome(result=result)
        if isinstance(statement, TableList):
            return Outcome(result=self._table_list(statement, arguments))
        if isinstance(statement, SetOptions):
            self.options.apply(statement.options)
            return Outcome()
        if isinstance(statement, UseDatabase):
            return Outcome(notices=self._use(statement.database))
        if isinstance(statement, InTransaction):
            if self.transactions.depth == 0:
                return Outcome()
            statement = statement.statement
        if isinstance(statement, TransactionStatement):
            if statement.action == "BEGIN":
                return Outcome(notices=self.transactions.begin())
            if statement.action == "COMMIT":
                return Outcome(notices=self.transactions.commit())
            return Outcome(notices=self.transactions.rollback())
        if isinstance(statement, changes.CreateTable):
            self._create(statement)
            return Outcome(command=COMMAND_CREATE_TABLE)
        if isinstance(statement, changes.DropTable):
            if not statement.if_exists or self.workspace.exists(statement.table):
                self.workspace.drop(statement.table)
            return Outcome(command=COMMAND_DROP_TABLE)
        if isinstance(statement, changes.InsertValues):
            return self._insert_values(statement, arguments, rows)
        if isinstance(statement, changes.InsertSelect):
            return self._insert_select(statement)
        if isinstance(statement, changes.SelectInto):
            source = self.workspace.find(statement.source)
            indices = _columns_of(source, statement.source_columns)
            table = LoadedTable([source.columns[i] for i in indices])
            self.workspace.create(statement.table, table)
            return Outcome(rows=0, command=COMMAND_SELECT)
        if isinstance(statement, InsertBulk):
            self.bulk_target = self._bulk_target(statement)
            return Outcome()
        if isinstance(statement, changes.Rename):
            old = _text_argument(statement.old, arguments)
            new = _text_argument(statement.new, arguments)
            self.workspace.rename(parse_object_name(old) if old else None, new)
            return Outcome(command=COMMAND_EXECUTE, notices=_RENAME_CAUTION)
        raise TypeError(f"not a statement: {statement!r}")

    def _bulk_target(self, statement: InsertBulk) -> BulkTarget:
        table = self._insertable(statement.table)
        for name in statement.columns or ():
            column_index(table, name)
        qualified = self.workspace.registry.qualified_name(statement.table)
        return BulkTarget(table, qualified, statement.options)

    def bulk_load(self, packets: Iterator[memoryview]) -> Outcome:
        """Runs the BULK LOAD message that an INSERT BULK announced: its rows are inserted
        all or none, and committed at once outside a transaction."""
        target, self.bulk_target = self.bulk_target, None
        if target is None:
            for _ in packets:
                pass
            raise SqlError(
                4804,
                "A bulk load arrived without the INSERT BULK statement that names its table.",
            )
        batches = receive_rows(target, packets, self.workspace.log)
        self.workspace.insert(target.table, batches)
        if not self._in_transaction():
            self.workspace.commit()
        return Outcome(rows=sum(batch.num_rows for batch in batches), command=COMMAND_INSERT)

    def _table_list(self, statement: TableList, arguments: Arguments) -> Result:
        """The schema, name and age of each table of the schema whose name is LIKE the
        pattern. The endpoint keeps no time a table was made: the age is NULL."""
        schema = _text_argument(statement.schema, arguments)
        pattern = _text_argument(statement.pattern, arguments)
        names = []
        if isinstance(schema, str) and isinstance(pattern, str):  # NULL matches nothing
            like = like_regex(pattern)
            names = [name for name in self.workspace.names_in(schema) if like.fullmatch(name)]
        batch = pa.record_batch(
            [
                pa.array(
                    [self.workspace.registry.shown_schema(str(schema))] * len(names), pa.string()
                ),
                pa.array(names, pa.string()),
                pa.nulls(len(names), pa.int32()),
            ],
            names=["", "name", ""],
        )
        columns = (Column("", "nvarchar(128)"), Column("name", "nvarchar(128)"), Column("", "int"))
        return Result(batch.schema, columns, lambda: iter((batch,)))

    def _use(self, database: str) -> bytes:
        """USE of the one database: the ENVCHANGE and message SQL Server sends for it."""
        current = self.database
        if database.lower() != current.lower():
            raise SqlError(
                911,
                f"Database '{database}' does not exist. Make sure that the name is entered "
                "correctly.",
            )
        return tokens.env_change_text(protocol.ENV_DATABASE, current, current) + tokens.info(
            5701, f"Changed database context to '{current}'."
        )

    def _create(self, statement: changes.CreateTable) -> None:
        columns = []
        seen = set()
        for ordinal, definition in enumerate(statement.columns, start=1):
            if definition.name.lower() in seen:
                raise SqlError(
                    2705,
                    "Column names in each table must be unique. Column name "
                    f"'{definition.name}' in table '{statement.table.parts[-1]}' is specified "
                    "more than once.",
                )
            seen.add(definition.name.lower())
            sql_type = _declared_type(definition, ordinal)
            columns.append(Column(definition.name, sql_type, definition.nullable))
        self.workspace.create(statement.table, LoadedTable(columns))

    def _insert_values(
        self, statement: changes.InsertValues, arguments: Arguments, rows: int
    ) -> Outcome:
        table = self._insertable(statement.table)
        targets = _insert_columns(table, statement.columns)
        if len(targets) != len(statement.values):
            more = len(targets) > len(statement.values)
            raise SqlError(
                109 if more else 110,
                f"There are {'more' if more else 'fewer'} columns in the INSERT statement than "
                "values specified in the VALUES clause. The number of values in the VALUES "
                "clause must match the number of columns specified in the INSERT statement.",
            )
        qualified = self.workspace.registry.qualified_name(statement.table)
        given = {}
        for index, value in zip(targets, statement.values):
            column = table.columns[index]
            if value.parameter is None:
                given[index] = to_column(_literal(value.literal, rows), column, qualified)
            elif value.parameter not in arguments:
                raise undeclared_variable(value.parameter)
            else:
                given[index] = _column_values(arguments[value.parameter], column, qualified)
        batch = self._row_batch(table, given, rows, qualified)
        self.workspace.insert(table, [batch])
        return Outcome(rows=rows, command=COMMAND_INSERT)

    def _insert_select(self, statement: changes.InsertSelect) -> Outcome:
        table = self._insertable(statement.table)
        targets = _insert_columns(table, statement.columns)
        source = self.workspace.find(statement.source)
        chosen = _columns_of(source, statement.source_columns)
        if len(chosen) != len(targets):
            fewer = len(chosen) < len(targets)
            raise SqlError(
                120 if fewer else 121,
                f"The select list for the INSERT statement contains {'fewer' if fewer else 'more'}"
                " items than the insert list. The number of SELECT values must match the number "
                "of INSERT columns.",
            )
        qualified = self.workspace.registry.qualified_name(statement.table)
        batches = []
        nbytes = 0
        for batch in source.batches(0, source.rows):
            given = {
                index: to_column(batch.column(source_index), table.columns[index], qualified)
                for index, source_index in zip(targets, chosen)
            }
            batches.append(self._row_batch(table, given, batch.num_rows, qualified))
            nbytes += batches[-1].nbytes
            self.workspace.log.check(nbytes)  # before the rows made outgrow memory
        self.workspace.insert(table, batches)
        return Outcome(rows=sum(batch.num_rows for batch in batches), command=COMMAND_INSERT)

    def _insertable(self, name: TableName) -> LoadedTable:
        table = self.workspace.table(name)
        if not isinstance(table, LoadedTable):
            # A generated table's rows are made, not stored: to a client it is a view.
            raise SqlError(
                4406,
                f"Update or insert of view or function '{name}' failed because it contains a "
                "derived or constant field.",
            )
        return table

    @staticmethod
    def _row_batch(
        table: LoadedTable, given: dict[int, pa.Array], rows: int, qualified: str
    ) -> pa.RecordBatch:
        """The rows of every column: those given, and NULL in the others."""
        arrays = [
            given[index] if index in given else to_column(pa.nulls(rows), column, qualified)
            for index, column in enumerate(table.columns)
        ]
        return pa.RecordBatch.from_arrays(arrays, schema=table.schema)


def _literal(value: object, rows: int) -> pa.Array:
    """A literal of VALUES, once per row; an integer is an int as in SQL Server, or a bigint
    when it needs one."""
    if isinstance(value, int) and -(2**31) <= value < 2**31:
        return pa.array([value] * rows, pa.int32())
    return pa.array([value] * rows)


def _scalar(arguments: Arguments, name: str) -> object:
    if name not in arguments:
        raise undeclared_variable(name)
    return arguments[name][0].value


def _text_argument(argument: changes.TextArgument, arguments: Arguments) -> object:
    if argument.parameter is None:
        return argument.value
    return _scalar(arguments, argument.parameter)


def _column_values(
    parameters: Sequence[Parameter] | pa.Array, column: Column, table: str
) -> pa.Array:
    """One parameter's values over the rows, as the column stores them. The rows of a
    parameter array share a type; should they not, each run of one type is read apart."""
    if isinstance(parameters, pa.Array):
        return to_column(parameters, column, table)
    kinds = list(map(_TYPE, parameters))
    if kinds.count(kinds[0]) == len(kinds):
        return to_column(parameter_array(kinds[0], list(map(_DATA, parameters))), column, table)
    pieces = [
        to_column(parameter_array(kind, list(map(_DATA, run))), column, table)
        for kind, run in groupby(parameters, _TYPE)
    ]
    return pa.concat_arrays(pieces)


def _insert_columns(table: LoadedTable, names: tuple[str, ...] | None) -> list[int]:
    if names is None:
        return list(range(len(table.columns)))
    indices = [column_index(table, name) for name in names]
    if len(set(indices)) != len(indices):
        repeated = next(name for i, name in enumerate(names) if indices.index(indices[i]) != i)
        raise SqlError(
            264,
            f"The column name '{repeated}' is specified more than once in the SET clause or "
            "column list of an INSERT. A column cannot be assigned more than one value in the "
            "same clause. Modify the clause to make sure that a column is updated only once.",
        )
    return indices


def _columns_of(table: ServedTable, names: tuple[str, ...] | None) -> list[int]:
    if names is None:
        return list(range(len(table.columns)))
    return [column_index(table, name) for name in names]


def _declared_type(definition: changes.ColumnDefinition, ordinal: int) -> str:
    """The column's type in canonical form; SQL Server's error for one the endpoint cannot
    store, chosen by the reason the type is refused for."""
    text = definition.sql_type
    if _UNSIZED_TEXT.fullmatch(text):
        text += "(1)"  # SQL Server's length when a declaration gives none
    try:
        return _tds.canonical_sql_type(text)
    except _tds.SqlTypeRefusal as refusal:
        reason, limit = refusal.reason, refusal.limit
    base = text.split("(")[0].strip()
    size = text.partition("(")[2].split(",")[0].strip(" )")
    if reason is _tds.TypeRefusalReason.UNKNOWN_TYPE:
        raise SqlError(
            2715,
            f"Column, parameter, or variable #{ordinal}: Cannot find data type {base}.",
            state=6,
        )
    if reason is _tds.TypeRefusalReason.LENGTH:
        raise SqlError(
            131,
            f"The size ({size}) given to the column '{definition.name}' exceeds the maximum "
            f"allowed for any data type ({limit}).",
        )
    if reason is _tds.TypeRefusalReason.PRECISION:
        raise SqlError(
            2750,
            f"Column or parameter #{ordinal}: Specified column precision {size} is greater "
            f"than the maximum precision of {limit}.",
        )
    raise SqlError(1002, f"Line 1: Specified scale {size} is invalid.")
