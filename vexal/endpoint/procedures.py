"""The system procedures a driver calls over RPC, and the prepared statements of one
connection.

    sp_executesql @stmt, @params, values...       run a statement with parameters
    sp_prepexec @handle OUTPUT, @params, @stmt, values...
                                                  prepare and run it, handing back a handle
    sp_prepare @handle OUTPUT, @params, @stmt     prepare it only
    sp_execute @handle, values...                 run a prepared statement again
    sp_unprepare @handle                          forget it
    sp_datatype_info_100 @data_type, @ODBCVer     the types (ODBC's SQLGetTypeInfo)

Each answer ends as SQL Server ends it: the statement's result and DONEINPROC, the return
status, the handle as an output parameter where there is one, and DONEPROC.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from vexal.endpoint import tokens
from vexal.endpoint.errors import SqlError, unknown_prepared_handle, unknown_procedure
from vexal.endpoint.queries import Result, plan
from vexal.endpoint.rpc import Parameter, ProcedureCall
from vexal.endpoint.statements import Select, parse_statement
from vexal.endpoint.tables import TableRegistry
from vexal.endpoint.type_info import type_info_result

_DECLARED_NAME = re.compile(r"@[\w@#$]+")

# Sends a result into the answer and returns its row count; the flag asks for metadata.
SendResult = Callable[[Result, bool], int]


@dataclass(frozen=True)
class Prepared:
    select: Select | None  # None for an empty statement
    parameter_names: tuple[str, ...]  # declared in @params, lower-case, in order


class Procedures:
    """One connection's procedure calls: writes each answer's tokens (the final DONEPROC
    too) through ``write``, and results through ``send_result``."""

    def __init__(
        self, registry: TableRegistry, write: Callable[[bytes], None], send_result: SendResult
    ) -> None:
        self._registry = registry
        self._write = write
        self._send_result = send_result
        self._prepared: dict[int, Prepared] = {}
        self._next_handle = 1

    def call(self, request: ProcedureCall, more_follows: bool) -> None:
        handlers = {
            "sp_executesql": self._executesql,
            "sp_prepexec": self._prepexec,
            "sp_prepare": self._prepare,
            "sp_execute": self._execute,
            "sp_unprepare": self._unprepare,
            "sp_datatype_info_100": self._datatype_info,
            "sp_datatype_info": self._datatype_info,
        }
        final = tokens.DONE_MORE if more_follows else tokens.DONE_FINAL
        handler = handlers.get(_unqualified(request.name).lower())
        try:
            if handler is None:
                raise unknown_procedure(request.name)
            handler(request)
        except SqlError as failure:
            self._write(
                tokens.error(failure)
                + tokens.done(tokens.DONE_ERROR | final, token=tokens.DONEPROC)
            )
            return
        self._write(tokens.done(final, token=tokens.DONEPROC))

    # -- the procedures; each writes all but the final DONEPROC --

    def _executesql(self, request: ProcedureCall) -> None:
        statement, declarations, *values = _values(request, 2)
        prepared = _prepare(statement, declarations)
        self._run(prepared, values, metadata=True)
        self._write(tokens.return_status())

    def _prepexec(self, request: ProcedureCall) -> None:
        _, declarations, statement, *values = _values(request, 3)
        handle = self._store(_prepare(statement, declarations))
        self._run(self._prepared[handle], values, metadata=True)
        self._write(
            tokens.return_status() + tokens.return_int(0, request.parameters[0].name, handle)
        )

    def _prepare(self, request: ProcedureCall) -> None:
        _, declarations, statement, *_options = _values(request, 3)
        handle = self._store(_prepare(statement, declarations))
        self._write(
            tokens.return_status() + tokens.return_int(0, request.parameters[0].name, handle)
        )

    def _execute(self, request: ProcedureCall) -> None:
        handle, *values = _values(request, 1)
        prepared = self._prepared.get(handle) if isinstance(handle, int) else None
        if prepared is None:
            raise unknown_prepared_handle(handle)
        self._run(prepared, values, metadata=not request.no_metadata)
        self._write(tokens.return_status())

    def _unprepare(self, request: ProcedureCall) -> None:
        (handle, *_) = _values(request, 1)
        self._prepared.pop(handle, None)
        self._write(tokens.return_status())

    def _datatype_info(self, request: ProcedureCall) -> None:
        values = _values(request, 0)
        data_type = values[0] if values and isinstance(values[0], int) else None
        rows = self._send_result(type_info_result(data_type), True)
        self._write(
            tokens.done(tokens.DONE_COUNT, tokens.COMMAND_SELECT, rows, token=tokens.DONEINPROC)
        )
        self._write(tokens.return_status())

    # -- shared steps --

    def _store(self, prepared: Prepared) -> int:
        handle = self._next_handle
        self._next_handle += 1
        self._prepared[handle] = prepared
        return handle

    def _run(self, prepared: Prepared, values: Sequence[object], metadata: bool) -> None:
        if prepared.select is None:
            return
        parameters = dict(zip(prepared.parameter_names, values))
        result = plan(prepared.select, self._registry, parameters)
        rows = self._send_result(result, metadata)
        self._write(
            tokens.done(tokens.DONE_COUNT, tokens.COMMAND_SELECT, rows, token=tokens.DONEINPROC)
        )


def _unqualified(name: str) -> str:
    """A procedure's own name: pyodbc calls ``[sys].sp_datatype_info_100``."""
    return name.rsplit(".", 1)[-1].strip("[]")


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
    return [parameter.value for parameter in parameters]


def _prepare(statement: object, declarations: object) -> Prepared:
    if not isinstance(statement, str):
        raise SqlError(
            214, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.", state=2
        )
    names = _DECLARED_NAME.findall(declarations) if isinstance(declarations, str) else []
    return Prepared(parse_statement(statement), tuple(name.lower() for name in names))
