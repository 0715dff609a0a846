"""The system procedures a driver calls over RPC, and the prepared statements of one
connection.

    sp_executesql @stmt, @params, values...       run a statement with parameters
    sp_prepexec @handle OUTPUT, @params, @stmt, values...
                                                  prepare and run it, handing back a handle
    sp_prepare @handle OUTPUT, @params, @stmt     prepare it only
    sp_execute @handle, values...                 run a prepared statement again
    sp_unprepare @handle                          forget it
    sp_datatype_info_100 @data_type, @ODBCVer     the types (ODBC's SQLGetTypeInfo)
    sp_describe_first_result_set @tsql            a query's columns (``result_description``),
                                                  which a bulk copy asks for first
    sp_tables, sp_columns[_100], sp_pkeys, sp_statistics[_100], sp_special_columns[_100]
                                                  the catalog (``catalog``), for ODBC's
                                                  SQLTables, SQLColumns, SQLPrimaryKeys, ...

A batch calls them too (``EXEC sp_tables @table_name = N'orders'``, or FreeTDS's
``sp_datatype_info_100 12,3``), with literal arguments, and gets the same answer.

Each answer ends as SQL Server ends it: the statement's result and DONEINPROC, the return
status, the handle as an output parameter where there is one, and DONEPROC; a call that fails,
with the ERROR and a DONEPROC saying so. The channel marks every DONE-family token but the
message's last as followed by more.

A parameter array (ODBC's SQL_ATTR_PARAMSET_SIZE, what arrow-odbc's bulk insert binds)
arrives as one RPC message of many calls, each running the same INSERT for one row. Such a
run of calls is executed as one INSERT of all its rows, each parameter's values read into
one Arrow array, and each call is then answered as if it had run alone. Should the INSERT
fail, the calls run one by one, so that each row fails or not by itself; but when what failed
is the room for the rows (the transaction log full), every call is answered as failed at
once, the error said once, for the first.

Such a message is read by ``vexal._tds.read_parameter_array`` (C++) when it has the shape
drivers send: every call the same procedure, the same statement parameters, and values of
one TYPE_INFO per parameter, of the types an INSERT takes. Any other message (a single call,
mixed calls, text/ntext/image or untyped NULL values, anything malformed) is read by
``rpc.parse_rpc``, call by call, and answered as above.
"""

from __future__ import annotations

import functools
import re
import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import pyarrow as pa

from vexal import _tds
from vexal.endpoint import catalog, protocol, tokens
from vexal.endpoint.change_statements import InsertValues
from vexal.endpoint.channel import Channel
from vexal.endpoint.errors import (
    SqlError,
    undeclared_variable,
    unknown_prepared_handle,
    unknown_procedure,
)
from vexal.endpoint.execution import Executor, Outcome
from vexal.endpoint.protocol import DataType
from vexal.endpoint.result_description import first_result_set
from vexal.endpoint.rpc import Parameter, ParameterType, ProcedureCall, parse_rpc
from vexal.endpoint.select_syntax import Literal
from vexal.endpoint.statements import Execute, Select, Statement, parse_statement
from vexal.endpoint.transaction_log import LOG_FULL
from vexal.endpoint.type_info import type_info_result

_DECLARED_NAME = re.compile(r"@[\w@#$]+")

# The answer to one call of a parameter array, with more to follow: its INSERT's count, the
# return status, the DONEPROC.
_INSERTED = (
    tokens.done(
        protocol.DONE_COUNT | protocol.DONE_MORE,
        protocol.COMMAND_INSERT,
        1,
        protocol.TokenType.DONEINPROC,
    )
    + tokens.return_status()
    + tokens.done(protocol.DONE_MORE, token=protocol.TokenType.DONEPROC)
)

# Writes a statement's answer: the outcome, whether to send metadata, the DONE token's type.
SendOutcome = Callable[[Outcome, bool, int], None]


@dataclass(frozen=True)
class Prepared:
    statement: Statement | None  # None for an empty statement
    parameter_names: tuple[str, ...]  # declared in @params, lower-case, in order


class Procedures:
    """One connection's procedure calls: writes each answer's tokens (the final DONEPROC
    too) into ``channel``, and statements' answers through ``send_outcome``."""

    def __init__(self, executor: Executor, channel: Channel, send_outcome: SendOutcome) -> None:
        self._executor = executor
        self._channel = channel
        self._send_outcome = send_outcome
        self._prepared: dict[int, Prepared] = {}
        self._next_handle = 1

    def answer_message(self, payload: bytes) -> str:
        """Answers an RPC message: a parameter array read whole in C++ where it can be,
        else each call as ``parse_rpc`` reads it. Returns the procedures called, for the
        log."""
        inserted = self._insert_read_array(payload)
        if inserted is not None:
            return inserted
        calls = parse_rpc(payload)
        self.answer(calls)
        return ", ".join(sorted({call.name for call in calls}))

    def answer(self, calls: Sequence[ProcedureCall]) -> None:
        """Answers the calls of one RPC message, in order."""
        index = 0
        while index < len(calls):
            run = self._parameter_array(calls, index)
            if len(run) == 1 or not self._insert_rows(run):
                for call in run:
                    self.call(call)
            index += len(run)

    def execute(self, statement: Execute) -> bool:
        """A procedure called by a batch's EXEC, answered as an RPC call of it; whether it
        succeeded."""
        parameters = []
        for argument in statement.arguments:
            if not isinstance(argument.value, Literal):  # a batch declares no variables
                self._channel.write(tokens.error(undeclared_variable(argument.value.name)))
                self._channel.write_done(protocol.DONE_ERROR, token=protocol.TokenType.DONEPROC)
                return False
            parameters.append(_literal_parameter(argument.name or "", argument.value.value))
        return self.call(ProcedureCall(statement.procedure, 0, tuple(parameters)))

    def call(self, request: ProcedureCall) -> bool:
        """Answers one call, ending in its DONEPROC; whether it succeeded."""
        handlers = {
            "sp_executesql": self._executesql,
            "sp_prepexec": self._prepexec,
            "sp_prepare": self._prepare,
            "sp_execute": self._execute,
            "sp_unprepare": self._unprepare,
            "sp_datatype_info_100": self._datatype_info,
            "sp_datatype_info": self._datatype_info,
            "sp_describe_first_result_set": self._describe_first_result_set,
        }
        name = _unqualified(request.name).lower()
        handler = handlers.get(name)
        if handler is None and name in catalog.PROCEDURE_PARAMETERS:
            handler = self._catalog
        try:
            if handler is None:
                raise unknown_procedure(request.name)
            handler(request)
        except SqlError as failure:
            self._channel.write(tokens.error(failure))
            self._channel.write_done(protocol.DONE_ERROR, token=protocol.TokenType.DONEPROC)
            return False
        self._channel.write_done(token=protocol.TokenType.DONEPROC)
        return True

    # -- the procedures; each writes all but the final DONEPROC --

    def _executesql(self, request: ProcedureCall) -> None:
        _values(request, 2)
        statement, declarations = request.parameters[0].value, request.parameters[1].value
        self._run(_prepare(statement, declarations), request.parameters[2:], metadata=True)
        self._channel.write(tokens.return_status())

    def _prepexec(self, request: ProcedureCall) -> None:
        _, declarations, statement, *_ = _values(request, 3)
        handle = self._store(_prepare(statement, declarations))
        self._run(self._prepared[handle], request.parameters[3:], metadata=True)
        self._channel.write(
            tokens.return_status() + tokens.return_int(0, request.parameters[0].name, handle)
        )

    def _prepare(self, request: ProcedureCall) -> None:
        _, declarations, statement, *_options = _values(request, 3)
        handle = self._store(_prepare(statement, declarations))
        self._channel.write(
            tokens.return_status() + tokens.return_int(0, request.parameters[0].name, handle)
        )

    def _execute(self, request: ProcedureCall) -> None:
        prepared = self._prepared_of(request)
        self._run(prepared, request.parameters[1:], metadata=not request.no_metadata)
        self._channel.write(tokens.return_status())

    def _unprepare(self, request: ProcedureCall) -> None:
        (handle, *_) = _values(request, 1)
        self._prepared.pop(handle, None)
        self._channel.write(tokens.return_status())

    def _datatype_info(self, request: ProcedureCall) -> None:
        values = [parameter.value for parameter in request.parameters]
        data_type = values[0] if values and isinstance(values[0], int) else None
        self._send_outcome(
            Outcome(result=type_info_result(data_type)), True, protocol.TokenType.DONEINPROC
        )
        self._channel.write(tokens.return_status())

    def _describe_first_result_set(self, request: ProcedureCall) -> None:
        arguments = _bound_arguments(request, ("@tsql", "@params", "@browse_information_mode"))
        statement = parse_statement(arguments.get("@tsql") or "")
        columns: tuple = ()
        if isinstance(statement, Select):
            outcome = self._executor.run(statement, {})
            columns = outcome.result.columns
        result = first_result_set(columns)
        self._send_outcome(Outcome(result=result), True, protocol.TokenType.DONEINPROC)
        self._channel.write(tokens.return_status())

    def _catalog(self, request: ProcedureCall) -> None:
        name = _unqualified(request.name).lower()
        arguments = _bound_arguments(request, catalog.PROCEDURE_PARAMETERS[name])
        result = catalog.answer_procedure(name, self._executor.catalog, arguments)
        self._send_outcome(Outcome(result=result), True, protocol.TokenType.DONEINPROC)
        self._channel.write(tokens.return_status())

    # -- parameter arrays --

    def _parameter_array(self, calls: Sequence[ProcedureCall], start: int) -> list[ProcedureCall]:
        """The calls from ``start`` on that run one INSERT ... VALUES with a row of
        parameters each: a parameter array. At least the call at ``start``."""
        first = self._one_row_insert(calls[start])
        run = [calls[start]]
        if first is None:
            return run
        for call in calls[start + 1 :]:
            if self._one_row_insert(call) is not first:
                break
            run.append(call)
        return run

    def _one_row_insert(self, call: ProcedureCall) -> Prepared | None:
        """The prepared INSERT ... VALUES that an sp_executesql or sp_execute runs, or None
        for any other call."""
        name = _unqualified(call.name).lower()
        try:
            if name == "sp_executesql" and len(call.parameters) >= 2:
                prepared = _prepare(call.parameters[0].value, call.parameters[1].value)
            elif name == "sp_execute" and call.parameters:
                prepared = self._prepared_of(call)
            else:
                return None
        except SqlError:
            return None
        return prepared if isinstance(prepared.statement, InsertValues) else None

    def _insert_rows(self, run: Sequence[ProcedureCall]) -> bool:
        """Runs the parameter array ``run`` as one INSERT and answers each call as SQL Server
        would; False, having answered nothing, when the INSERT fails."""
        prepared = self._one_row_insert(run[0])
        skipped = 2 if _unqualified(run[0].name).lower() == "sp_executesql" else 1
        if len({len(call.parameters) for call in run}) != 1:
            return False
        columns = zip(*(call.parameters[skipped:] for call in run))
        arguments = dict(zip(prepared.parameter_names, columns))
        try:
            self._executor.run(prepared.statement, arguments, rows=len(run))
        except SqlError as failure:
            if failure.number != LOG_FULL:
                return False
            self._answer_failed(len(run), failure)
            return True
        self._answer_inserted(len(run))
        return True

    def _insert_read_array(self, payload: bytes) -> str | None:
        """Runs the parameter array of an INSERT that ``payload`` holds, as
        ``_tds.read_parameter_array`` reads it, and answers its calls, returning the
        procedure and the rows; None, having answered nothing, for any other message or an
        INSERT that fails (whose calls are then answered as ``parse_rpc`` reads them)."""
        read = _tds.read_parameter_array(payload)
        if read is None:
            return None
        number, options, leading, calls, capsules = read
        statement_parameters = tuple(
            Parameter(name, output, ParameterType(type_byte, length), data)
            for name, output, type_byte, length, data in leading
        )
        call = ProcedureCall(protocol.PROCEDURE_NAMES[number], options, statement_parameters)
        prepared = self._one_row_insert(call)
        if prepared is None:
            return None
        values = pa.RecordBatch._import_from_c_capsule(*capsules)
        arguments = dict(zip(prepared.parameter_names, values.columns))
        try:
            self._executor.run(prepared.statement, arguments, rows=calls)
        except SqlError as failure:
            if failure.number != LOG_FULL:
                return None
            self._answer_failed(calls, failure)
        else:
            self._answer_inserted(calls)
        return f"{call.name} (a parameter array of {calls} rows)"

    def _answer_failed(self, calls: int, failure: SqlError) -> None:
        """Answers each of ``calls`` calls of a parameter array as failed, the first with
        ``failure``'s ERROR: one message for the whole array, where one per call would have
        the driver gather as many diagnostic records (Driver 18 takes minutes over 65,536)."""
        failed = tokens.done(
            protocol.DONE_ERROR | protocol.DONE_MORE, token=protocol.TokenType.DONEPROC
        )
        self._channel.write(tokens.error(failure) + failed * (calls - 1))
        self._channel.write_done(protocol.DONE_ERROR, token=protocol.TokenType.DONEPROC)

    def _answer_inserted(self, calls: int) -> None:
        """Answers each of ``calls`` calls of a parameter array as having inserted its row;
        the last DONEPROC through the channel, which marks it as the message's end."""
        self._channel.write(_INSERTED * (calls - 1) + _INSERTED[: -len(tokens.done())])
        self._channel.write_done(token=protocol.TokenType.DONEPROC)

    # -- shared steps --

    def _store(self, prepared: Prepared) -> int:
        handle = self._next_handle
        self._next_handle += 1
        self._prepared[handle] = prepared
        return handle

    def _prepared_of(self, request: ProcedureCall) -> Prepared:
        handle, *_ = _values(request, 1)
        prepared = self._prepared.get(handle) if isinstance(handle, int) else None
        if prepared is None:
            raise unknown_prepared_handle(handle)
        return prepared

    def _run(self, prepared: Prepared, parameters: Sequence[Parameter], metadata: bool) -> None:
        if prepared.statement is None:
            return
        arguments = {name: [p] for name, p in zip(prepared.parameter_names, parameters)}
        outcome = self._executor.run(prepared.statement, arguments)
        self._send_outcome(outcome, metadata, protocol.TokenType.DONEINPROC)


def _unqualified(name: str) -> str:
    """A procedure's own name: pyodbc calls ``[sys].sp_datatype_info_100``."""
    return name.rsplit(".", 1)[-1].strip("[]")


def _bound_arguments(request: ProcedureCall, names: Sequence[str]) -> dict[str, object]:
    """The call's values by the procedure's parameter names (lower case): those given by
    position in order, those given by name where they say; SQL Server's error 8145 for a name
    the procedure lacks."""
    bound: dict[str, object] = {}
    for position, parameter in enumerate(request.parameters):
        if parameter.name:
            name = parameter.name.lower()
            if name not in names:
                raise SqlError(
                    8145,
                    f"{parameter.name} is not a parameter for procedure "
                    f"{_unqualified(request.name)}.",
                    state=2,
                    severity=11,
                )
        elif position < len(names):
            name = names[position]
        else:
            raise SqlError(
                8144,
                f"Procedure or function {_unqualified(request.name)} has too many arguments "
                "specified.",
                state=2,
            )
        bound[name] = parameter.value
    return bound


def _literal_parameter(name: str, value: object) -> Parameter:
    """A batch's literal argument as an RPC parameter carrying it: text as nvarchar, numbers
    as bigint."""
    if isinstance(value, str):
        data = value.encode("utf-16-le")
        return Parameter(name, False, ParameterType(DataType.NVARCHAR, max(len(data), 2)), data)
    if value is not None and not -(2**63) <= value < 2**63:
        raise SqlError(8115, "Arithmetic overflow error converting expression to data type bigint.")
    kind = ParameterType(DataType.INTN, 8)
    return Parameter(name, False, kind, None if value is None else struct.pack("<q", value))


def _values(request: ProcedureCall, required: int) -> list[object]:
    """The parameters' values in order; SQL Server's error 201 when fewer than ``required``
    were given."""
    parameters: Sequence[Parameter] = request.parameters
    if len(parameters) < required:
        raise SqlError(
            201,
            f"Procedure or function '{request.name}' expects parameter, which was not supplied.",
            state=4,
        )
    return [parameter.value for parameter in parameters[:required]]


@functools.lru_cache(maxsize=256)
def _prepare(statement: object, declarations: object) -> Prepared:
    """The statement and its parameters' names. The same text gives the same object, which
    is how the calls of a parameter array are recognised as one."""
    if not isinstance(statement, str):
        raise SqlError(
            214, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.", state=2
        )
    names = _DECLARED_NAME.findall(declarations) if isinstance(declarations, str) else []
    return Prepared(parse_statement(statement), tuple(name.lower() for name in names))
