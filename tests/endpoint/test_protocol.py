"""The endpoint's packets as they are on the wire, read by a bare TDS client
(support/tds_wire.py): what a driver would only show indirectly."""

from __future__ import annotations

import logging
import struct

import pytest
from support.tds_endpoint import USER, WIDE, serving
from support.tds_wire import WireClient, batch_payload

from vexal.endpoint.protocol import (
    COMMAND_SELECT,
    DONE_ATTENTION,
    DONE_COUNT,
    DONE_ERROR,
    DONE_FINAL,
    STATUS_END_OF_MESSAGE,
    PacketType,
    TokenType,
)

SQL_BATCH, ATTENTION = PacketType.SQL_BATCH, PacketType.ATTENTION


@pytest.fixture(scope="module")
def served():
    with serving((WIDE,)) as endpoint:
        yield endpoint


def done_tokens(message: bytes) -> list[tuple[int, int, int]]:
    """(status, command, rows) of a message made of DONE tokens only."""
    done = bytes([TokenType.DONE])
    assert len(message) % 13 == 0 and message[::13] == done * (len(message) // 13)
    return [struct.unpack_from("<HHQ", message, i + 1) for i in range(0, len(message), 13)]


@pytest.mark.parametrize(
    ("packet_type", "payload", "expected"),
    [
        (SQL_BATCH, batch_payload("  "), [(DONE_FINAL, 0, 0)]),  # an empty batch: DONE alone
        (ATTENTION, b"", [(DONE_ATTENTION, 0, 0)]),  # nothing running: acknowledged all the same
        (SQL_BATCH, batch_payload("SELECT * FROM wide WHERE"), None),
    ],
    ids=["empty batch", "attention", "syntax error"],
)
def test_requests_without_rows_are_answered_with_done(served, packet_type, payload, expected):
    with WireClient(served.endpoint.port) as client:
        client.log_in(USER, served.password)
        client.send(packet_type, payload)
        answer = client.message()
        if expected is None:  # ERROR 102, then DONE with the error bit
            assert answer[0] == TokenType.ERROR and struct.unpack_from("<i", answer, 3)[0] == 102
            done_error = answer[answer.index(bytes([TokenType.DONE, DONE_ERROR])) :]
            assert done_tokens(done_error) == [(DONE_ERROR, 0, 0)]
        else:
            assert done_tokens(answer) == expected
        # The connection goes on.
        client.send(SQL_BATCH, batch_payload("SELECT COUNT(*) FROM wide"))
        assert done_tokens(client.message()[-13:]) == [(DONE_COUNT, COMMAND_SELECT, 1)]


@pytest.mark.parametrize("packet_size", [512, 32767])
def test_a_result_travels_in_packets_of_the_agreed_size(served, packet_size):
    with WireClient(served.endpoint.port) as client:
        client.log_in(USER, served.password, packet_size)
        client.send(SQL_BATCH, batch_payload("SELECT * FROM wide WHERE id >= 1 AND id <= 5000"))
        packets = client.packets()
    assert len(packets) > 2
    assert [p.length for p in packets[:-1]] == [packet_size] * (len(packets) - 1)
    assert [p.status for p in packets] == [0] * (len(packets) - 1) + [STATUS_END_OF_MESSAGE]
    assert [p.number for p in packets] == [n % 256 for n in range(1, len(packets) + 1)]
    assert done_tokens(packets[-1].payload[-13:]) == [(DONE_COUNT, COMMAND_SELECT, 5000)]


def test_the_password_is_never_logged(served, caplog):
    caplog.set_level(logging.DEBUG, logger="vexal.endpoint")
    for password in (served.password, "not-the-password"):
        with WireClient(served.endpoint.port) as client:
            client.log_in(USER, password)
            client.send(SQL_BATCH, batch_payload("SELECT COUNT(*) FROM wide"))
    logged = "\n".join(record.getMessage() for record in caplog.records)
    assert "logged in" in logged and "login refused" in logged
    assert served.password not in logged and "not-the-password" not in logged
