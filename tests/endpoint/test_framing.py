"""The endpoint's answers framed as the protocol says, read token by token by a client that
follows it to the letter (support/tds_wire.py's ``check_framing``): DONE_MORE on every
DONE-family token but the answer's last, a count on each result's DONE, DONE_ERROR after an
error, RETURNSTATUS and DONEPROC closing each procedure call. Microsoft's driver reads a
misframed answer right all the same; FreeTDS and python-tds take what follows a DONE without
DONE_MORE for the answer to their next request."""

from __future__ import annotations

import struct
from collections.abc import Callable
from dataclasses import dataclass

import pytest
from support.tds_endpoint import ALL_KINDS, DECLARED, USER, WIDE, TableSpec, serving
from support.tds_wire import (
    ColumnType,
    FramingError,
    Token,
    WireClient,
    batch_payload,
    check_framing,
    int_parameter,
    procedure_call,
    read_tokens,
    rpc_payload,
    shape,
    text_parameter,
    transaction_payload,
)

from vexal.endpoint import tokens
from vexal.endpoint.errors import SqlError
from vexal.endpoint.protocol import (
    DONE_COUNT,
    DONE_MORE,
    RPC_NO_METADATA,
    TRANSACTION_BEGIN,
    TRANSACTION_COMMIT,
    TRANSACTION_ROLLBACK,
    TRANSACTION_SAVE,
    DataType,
    PacketType,
    TokenType,
)

SMALL = TableSpec("small", "id:serial,i32:int32,s:string", 10)
RANGE = "SELECT * FROM small WHERE id >= @P1 AND id <= @P2"
RANGE_PARAMETERS = "@P1 int, @P2 int"


@pytest.fixture(scope="module")
def served():
    with serving((SMALL, ALL_KINDS, DECLARED, WIDE)) as endpoint:
        yield endpoint


# ---- The requests ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Step:
    """One request and the answer expected, as ``shape`` writes it. An RPC's calls may be
    made of the handle the last sp_prepare or sp_prepexec handed back."""

    packet_type: int
    expected: tuple[str, ...]
    payload: bytes = b""
    calls: Callable[[int | None], list[bytes]] | None = None
    batch_calls: int = 0  # the procedures a batch calls with EXEC
    counted: bool = True  # false under SET NOCOUNT ON


def batch(sql: str, *expected: str, calls: int = 0, counted: bool = True) -> Step:
    return Step(
        PacketType.SQL_BATCH, expected, batch_payload(sql), batch_calls=calls, counted=counted
    )


def rpc(calls: list[bytes] | Callable[[int | None], list[bytes]], *expected: str) -> Step:
    return Step(PacketType.RPC, expected, calls=calls if callable(calls) else lambda _: calls)


def transaction(request: int, *expected: str, begin_next: bool = False) -> Step:
    return Step(PacketType.TRANSACTION_MANAGER, expected, transaction_payload(request, begin_next))


def executesql(statement: str, declarations: str = "", *values: bytes) -> bytes:
    return procedure_call(
        "sp_executesql", text_parameter(statement), text_parameter(declarations), *values
    )


def prepare(procedure: str, statement: str, declarations: str, *values: bytes) -> bytes:
    """sp_prepare or sp_prepexec: the handle as an output parameter first."""
    handle = int_parameter(None, "@handle", output=True)
    return procedure_call(
        procedure, handle, text_parameter(declarations), text_parameter(statement), *values
    )


def execute(handle: int | None, *values: int, options: int = 0) -> bytes:
    parameters = [int_parameter(value) for value in values]
    return procedure_call("sp_execute", int_parameter(handle), *parameters, options=options)


def insert_row(table: str, row: tuple[int | None, str]) -> bytes:
    return executesql(
        f"INSERT INTO {table} ([id], [name]) VALUES (@P1, @P2)",
        "@P1 int, @P2 nvarchar(20)",
        int_parameter(row[0]),
        text_parameter(row[1]),
    )


def answers_of_inserts(rows: int) -> tuple[str, ...]:
    """What each call of a parameter array of one-row INSERTs is answered with."""
    answer = ("DONEINPROC MORE COUNT 1", "RETURNSTATUS 0", "DONEPROC MORE")
    return answer * (rows - 1) + answer[:-1] + ("DONEPROC",)


def returned_handle(answer: list[Token]) -> int | None:
    values = [token.values[0] for token in answer if token.type == TokenType.RETURNVALUE]
    return int.from_bytes(values[-1], "little") if values else None


RESULT_OF_THREE_IN_A_CALL = (
    "COLMETADATA",
    "ROW*3",
    "DONEINPROC MORE COUNT 3",
    "RETURNSTATUS 0",
)
CREATE_TABLE = "CREATE TABLE {} ([id] int NOT NULL, [name] nvarchar(20))"

CASES = {
    "a query": [
        batch(
            "SELECT * FROM small WHERE id >= 2 AND id <= 4", "COLMETADATA", "ROW*3", "DONE COUNT 3"
        )
    ],
    "a query of no rows": [batch("SELECT * FROM small WHERE 1 = 0", "COLMETADATA", "DONE COUNT 0")],
    "every type": [
        batch(
            "SELECT * FROM all_kinds WHERE id >= 1 AND id <= 40",
            "COLMETADATA",
            "ROW*40",
            "DONE COUNT 40",
        ),
        batch(
            "SELECT * FROM declared WHERE id >= 1 AND id <= 40",
            "COLMETADATA",
            "ROW*40",
            "DONE COUNT 40",
        ),
    ],
    "an empty batch": [batch("  ", "DONE")],
    "a batch of several statements": [
        batch(
            "SELECT COUNT(*) FROM small; SELECT MAX(id) FROM small",
            "COLMETADATA",
            "ROW*1",
            "DONE MORE COUNT 1",
            "COLMETADATA",
            "ROW*1",
            "DONE COUNT 1",
        )
    ],
    "a batch with a syntax error runs none of it": [
        batch(
            "SELECT COUNT(*) FROM small; SELECT MAX(id) FROM small WHERE", "ERROR 102", "DONE ERROR"
        )
    ],
    "a batch of options, as pymssql sends it": [
        batch("SET ARITHABORT ON;SET TEXTSIZE 2147483647;", "DONE MORE", "DONE")
    ],
    "NOCOUNT leaves the counts out": [
        batch(
            "SET NOCOUNT ON SELECT * FROM small WHERE id <= 2 SET NOCOUNT OFF",
            "DONE MORE",
            "COLMETADATA",
            "ROW*2",
            "DONE MORE",
            "DONE",
            counted=False,
        )
    ],
    "USE and a transaction as statements": [
        batch("USE vexal", "ENVCHANGE 1", "INFO 5701", "DONE"),
        batch(
            "BEGIN TRAN; SELECT @@TRANCOUNT; COMMIT",
            "ENVCHANGE 8",
            "DONE MORE",
            "COLMETADATA",
            "ROW*1",
            "DONE MORE COUNT 1",
            "ENVCHANGE 9",
            "DONE",
        ),
        batch("COMMIT", "ERROR 3902", "DONE ERROR"),
    ],
    "a procedure called by a batch": [
        batch(
            "sp_datatype_info_100 4, 3",
            "COLMETADATA",
            "ROW*1",
            "DONEINPROC MORE COUNT 1",
            "RETURNSTATUS 0",
            "DONEPROC",
            calls=1,
        ),
        batch("EXEC sp_tables 99999999999999999999", "ERROR 8115", "DONE ERROR"),
        batch(
            "EXEC sp_tables @table_name = N'small'",
            "COLMETADATA",
            "ROW*1",
            "DONEINPROC MORE COUNT 1",
            "RETURNSTATUS 0",
            "DONEPROC",
            calls=1,
        ),
    ],
    "a table that is not there": [batch("SELECT * FROM nope", "ERROR 208", "DONE ERROR")],
    "a table made, filled and dropped": [
        batch(CREATE_TABLE.format("framing_batch"), "DONE"),
        batch("INSERT INTO framing_batch ([id], [name]) VALUES (1, N'one')", "DONE COUNT 1"),
        batch("DROP TABLE framing_batch", "DONE"),
    ],
    "sp_executesql": [
        rpc(
            [executesql(RANGE, RANGE_PARAMETERS, int_parameter(2), int_parameter(4))],
            *RESULT_OF_THREE_IN_A_CALL,
            "DONEPROC",
        )
    ],
    "sp_executesql of statements without rows": [
        rpc(
            [executesql(CREATE_TABLE.format("framing_rpc"))],
            "DONEINPROC MORE",
            "RETURNSTATUS 0",
            "DONEPROC",
        ),
        rpc(
            [
                executesql(
                    "EXEC sp_rename @P1, @P2",
                    "@P1 nvarchar(40), @P2 nvarchar(40)",
                    text_parameter("dbo.framing_rpc"),
                    text_parameter("framing_renamed"),
                )
            ],
            "INFO 15477",
            "DONEINPROC MORE",
            "RETURNSTATUS 0",
            "DONEPROC",
        ),
    ],
    "sp_executesql that fails": [
        rpc([executesql("SELECT * FROM nope")], "ERROR 208", "DONEPROC ERROR")
    ],
    "an unknown procedure": [rpc([procedure_call("sp_who_knows")], "ERROR 2812", "DONEPROC ERROR")],
    "sp_prepexec": [
        rpc(
            [prepare("sp_prepexec", RANGE, RANGE_PARAMETERS, int_parameter(2), int_parameter(4))],
            *RESULT_OF_THREE_IN_A_CALL,
            "RETURNVALUE",
            "DONEPROC",
        )
    ],
    "sp_prepare, sp_execute, sp_unprepare": [
        rpc(
            [prepare("sp_prepare", RANGE, RANGE_PARAMETERS)],
            "RETURNSTATUS 0",
            "RETURNVALUE",
            "DONEPROC",
        ),
        rpc(lambda handle: [execute(handle, 2, 4)], *RESULT_OF_THREE_IN_A_CALL, "DONEPROC"),
        # A re-execution as ODBC sends it, asking for no metadata.
        rpc(
            lambda handle: [execute(handle, 5, 6, options=RPC_NO_METADATA)],
            "COLMETADATA",
            "ROW*2",
            "DONEINPROC MORE COUNT 2",
            "RETURNSTATUS 0",
            "DONEPROC",
        ),
        rpc(
            lambda handle: [procedure_call("sp_unprepare", int_parameter(handle))],
            "RETURNSTATUS 0",
            "DONEPROC",
        ),
        rpc(lambda handle: [execute(handle, 2, 4)], "ERROR 8179", "DONEPROC ERROR"),
    ],
    "sp_datatype_info_100": [
        rpc(
            [procedure_call("sp_datatype_info_100", int_parameter(4), int_parameter(3))],
            "COLMETADATA",
            "ROW*1",
            "DONEINPROC MORE COUNT 1",
            "RETURNSTATUS 0",
            "DONEPROC",
        )
    ],
    "several calls in one message": [
        rpc(
            [
                executesql(RANGE, RANGE_PARAMETERS, int_parameter(2), int_parameter(4)),
                procedure_call("sp_who_knows"),
                executesql("SELECT COUNT(*) FROM small"),
            ],
            *RESULT_OF_THREE_IN_A_CALL,
            "DONEPROC MORE",
            "ERROR 2812",
            "DONEPROC MORE ERROR",
            "COLMETADATA",
            "ROW*1",
            "DONEINPROC MORE COUNT 1",
            "RETURNSTATUS 0",
            "DONEPROC",
        )
    ],
    # As vexal load sends its rows: a parameter array of sp_executesql, or of sp_execute.
    "a parameter array of sp_executesql": [
        batch(CREATE_TABLE.format("framing_executesql"), "DONE"),
        rpc(
            [insert_row("framing_executesql", (i, f"row {i}")) for i in range(1, 6)],
            *answers_of_inserts(5),
        ),
    ],
    "a parameter array of sp_execute": [
        batch(CREATE_TABLE.format("framing_execute"), "DONE"),
        rpc(
            [
                prepare(
                    "sp_prepare",
                    "INSERT INTO framing_execute ([id], [name]) VALUES (@P1, @P2)",
                    "@P1 int, @P2 nvarchar(20)",
                )
            ],
            "RETURNSTATUS 0",
            "RETURNVALUE",
            "DONEPROC",
        ),
        rpc(
            lambda handle: [
                procedure_call(
                    "sp_execute", int_parameter(handle), int_parameter(i), text_parameter("x")
                )
                for i in range(1, 4)
            ],
            *answers_of_inserts(3),
        ),
    ],
    # The array's INSERT fails, and each row is run alone: the second fails by itself.
    "a parameter array with a row that fails": [
        batch(CREATE_TABLE.format("framing_failing"), "DONE"),
        rpc(
            [insert_row("framing_failing", row) for row in ((1, "a"), (None, "b"), (3, "c"))],
            "DONEINPROC MORE COUNT 1",
            "RETURNSTATUS 0",
            "DONEPROC MORE",
            "ERROR 515",
            "DONEPROC MORE ERROR",
            "DONEINPROC MORE COUNT 1",
            "RETURNSTATUS 0",
            "DONEPROC",
        ),
        batch("SELECT COUNT(*) FROM framing_failing", "COLMETADATA", "ROW*1", "DONE COUNT 1"),
    ],
    "transaction-manager requests": [
        transaction(TRANSACTION_BEGIN, "ENVCHANGE 8", "DONE"),
        transaction(TRANSACTION_COMMIT, "ENVCHANGE 9", "DONE"),
        transaction(TRANSACTION_COMMIT, "ERROR 3902", "DONE ERROR"),
        transaction(TRANSACTION_BEGIN, "ENVCHANGE 8", "DONE"),
        transaction(TRANSACTION_SAVE, "DONE"),
        transaction(TRANSACTION_ROLLBACK, "ENVCHANGE 10", "ENVCHANGE 8", "DONE", begin_next=True),
        transaction(TRANSACTION_ROLLBACK, "ENVCHANGE 10", "DONE"),
    ],
    "an attention with nothing running": [Step(PacketType.ATTENTION, ("DONE ATTENTION",))],
}


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_every_answer_is_framed_as_the_protocol_says(served, steps):
    with WireClient(served.endpoint.port) as client:
        client.log_in(USER, served.password)
        handle = None
        for step in steps:
            if step.calls is None:
                client.send(step.packet_type, step.payload)
                answer = client.response(step.batch_calls, step.counted)
            else:
                calls = step.calls(handle)
                client.send(PacketType.RPC, rpc_payload(*calls))
                answer = client.response(calls=len(calls))
            assert shape(answer) == list(step.expected)
            handle = returned_handle(answer) or handle
        # The connection goes on, and the next answer is the next request's.
        client.send(PacketType.SQL_BATCH, batch_payload("SELECT COUNT(*) FROM small"))
        answer = client.response()
    assert shape(answer) == ["COLMETADATA", "ROW*1", "DONE COUNT 1"]
    assert answer[1].values == (struct.pack("<i", SMALL.rows),)


@pytest.mark.parametrize(
    ("password", "expected"),
    [
        (
            None,
            ["ENVCHANGE 1", "INFO 5701", "ENVCHANGE 7", "ENVCHANGE 2", "INFO 5703", "LOGINACK"]
            + ["ENVCHANGE 4", "DONE"],
        ),
        ("not-the-password", ["ERROR 18456", "DONE ERROR"]),
    ],
    ids=["accepted", "refused"],
)
def test_the_login_is_answered_in_one_framed_message(served, password, expected):
    with WireClient(served.endpoint.port) as client:
        answer = read_tokens(client.log_in(USER, password or served.password))
    check_framing(answer)
    assert shape(answer) == expected


@pytest.mark.parametrize(
    ("payload", "calls"),
    [
        (batch_payload("SELECT * FROM wide"), 0),
        (rpc_payload(executesql("SELECT * FROM wide")), 1),
    ],
    ids=["batch", "sp_executesql"],
)
def test_an_attention_cuts_the_answer_short_and_is_acknowledged_last(served, payload, calls):
    with WireClient(served.endpoint.port) as client:
        client.log_in(USER, served.password)
        client.send(PacketType.SQL_BATCH if calls == 0 else PacketType.RPC, payload)
        first = client.packet()  # the rows have begun; the rest wait in the socket's buffers
        client.send(PacketType.ATTENTION, b"")
        message = first.payload + b"".join(packet.payload for packet in client.packets())
        answer = read_tokens(message)
        check_framing(answer, calls)
        client.send(PacketType.SQL_BATCH, batch_payload("SELECT COUNT(*) FROM small"))
        assert shape(client.response()) == ["COLMETADATA", "ROW*1", "DONE COUNT 1"]
    words = shape(answer)
    assert words[0] == "COLMETADATA" and words[-1] == "DONE ATTENTION" and len(words) == 3
    assert 0 < int(words[1].removeprefix("ROW*")) < WIDE.rows


# ---- The checks themselves: each rule catches the answer that breaks it -----------------------

_ONE_INT_COLUMN = struct.pack("<BHIHBB", TokenType.COLMETADATA, 1, 0, 0, DataType.INTN, 4) + b"\x00"
_ROW = bytes([TokenType.ROW, 4]) + struct.pack("<i", 7)
_DONEINPROC = TokenType.DONEINPROC
_DONEPROC = TokenType.DONEPROC


FRAMING_FAULTS = [
    (
        tokens.done(DONE_COUNT, rows=0, token=_DONEINPROC)
        + tokens.return_status()
        + tokens.done(token=_DONEPROC),
        1,
        "no DONE_MORE before the end",
    ),
    (tokens.done() + tokens.done(), 0, "no DONE_MORE before the end"),
    (tokens.done(DONE_MORE), 0, "the last token says that more follows"),
    (tokens.return_status(), 0, "does not end in a DONE-family token"),
    (tokens.error(SqlError(208, "no")) + tokens.done(), 0, "lacks DONE_ERROR"),
    (_ONE_INT_COLUMN + _ROW + tokens.done(), 0, "of 1 rows does not count them"),
    (_ONE_INT_COLUMN + _ROW + tokens.done(DONE_COUNT, rows=2), 0, "does not count them"),
    (
        tokens.done(DONE_MORE | DONE_COUNT, token=_DONEINPROC) + tokens.done(token=_DONEPROC),
        1,
        "does not follow its RETURNSTATUS",
    ),
    (tokens.return_status() + tokens.done(token=_DONEPROC), 2, "1 DONEPROC for 2 calls"),
    (tokens.return_status() + tokens.done(), 1, "a DONE in the answer to procedure calls"),
    (tokens.return_status() + tokens.done(), 0, "in the answer to a request that made none"),
    (_ROW + tokens.done(), 0, "a row outside a result"),
    (tokens.done()[:-1], 0, "ends inside a token"),
    (tokens.done() + b"\x00", 0, "which is no token"),
]


@pytest.mark.parametrize(
    ("stream", "calls", "problem"), FRAMING_FAULTS, ids=[fault[2] for fault in FRAMING_FAULTS]
)
def test_the_framing_checks_refuse_what_a_strict_client_misreads(stream, calls, problem):
    with pytest.raises(FramingError, match=problem):
        # The columns of a result before, for the row sent outside one.
        check_framing(read_tokens(stream, (ColumnType(DataType.INTN, 4),)), calls)
