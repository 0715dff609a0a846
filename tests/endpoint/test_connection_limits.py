"""What a client may do to the endpoint before it logs in, and how many at once: raw sockets
against an endpoint started here, in this process (so that its resident memory is this
process's), and Microsoft's driver where a user would meet the limit."""

from __future__ import annotations

import logging
import select
import socket
import time

import pyodbc
import pytest
from support.process_status import not_under_sanitizers, resident_kib
from support.tds_endpoint import USER, WIDE, serving
from support.tds_wire import WireClient, batch_payload, prelogin_payload

from vexal.endpoint import Endpoint, TableRegistry
from vexal.endpoint.protocol import PACKET_HEADER, STATUS_END_OF_MESSAGE, PacketType

PRELOGIN, LOGIN7 = PacketType.PRELOGIN, PacketType.LOGIN7
COUNT_WIDE = batch_payload("SELECT COUNT(*) FROM wide")
# A wait that ends a test which would otherwise hang; no figure depends on it.
GIVE_UP_S = 20.0


def closed_by_the_server(sock: socket.socket, within_s: float = GIVE_UP_S) -> bool:
    """Whether the server closes the connection within ``within_s`` seconds; whatever it sends
    before is read and dropped."""
    deadline = time.monotonic() + within_s
    while (left := deadline - time.monotonic()) > 0:
        if select.select([sock], [], [], left)[0]:
            try:
                if not sock.recv(65536):
                    return True
            except ConnectionResetError:
                return True
    return False


def packets_without_end(packet_type: int, payload_size: int, count: int) -> bytes:
    """``count`` packets of ``payload_size`` bytes each, none of them ending the message."""
    header = PACKET_HEADER.pack(packet_type, 0, PACKET_HEADER.size + payload_size, 0, 1, 0)
    return (header + bytes(payload_size)) * count


def log_in_and_count(client: WireClient, password: str) -> bytes:
    client.log_in(USER, password)
    client.send(PacketType.SQL_BATCH, COUNT_WIDE)
    return client.message()


# ---------------------------------------------------------------------------------------------
# Messages before the login


@not_under_sanitizers
@pytest.mark.parametrize(
    ("packet_type", "payload_size"),
    [
        (PRELOGIN, 4088),  # PRELOGIN packets of the login's packet size, no end in sight
        (PRELOGIN, 0),  # headers alone: they count, or a list of empty parts would grow
        (LOGIN7, 4088),  # a LOGIN7 that never ends, after a fair PRELOGIN
    ],
    ids=["prelogin", "empty packets", "login7"],
)
def test_a_long_message_before_the_login_is_refused_and_never_held(
    caplog, packet_type, payload_size
):
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    # Just over 64 KiB of packets, sent again and again.
    chunk = packets_without_end(
        packet_type, payload_size, 64 * 1024 // (PACKET_HEADER.size + payload_size) + 1
    )
    with serving((WIDE,)) as served, WireClient(served.endpoint.port) as client:
        if packet_type == LOGIN7:
            client.send(PRELOGIN, prelogin_payload())
            client.message()
        before_kib = resident_kib()
        sent, refused = 0, False
        # 64 MiB, as far as it goes: the server closes the connection after the first 64 KiB,
        # and the sends fail once the socket buffers between them are full.
        try:
            while sent < 64 * 1024 * 1024:
                client.sock.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            refused = True
        grown_kib = resident_kib() - before_kib  # measured while the client is still there
        assert grown_kib < 16 * 1024, f"the endpoint's process grew by {grown_kib:,} KiB"
        assert refused and sent < 32 * 1024 * 1024
    refusals = [r.getMessage() for r in caplog.records if "login refused" in r.getMessage()]
    assert len(refusals) == 1
    assert refusals[0].endswith(
        "login refused, closing the connection: a message is longer than the 65,536 bytes the "
        "endpoint accepts"
    )


@pytest.mark.parametrize(("wire_bytes", "answered"), [(65_536, True), (65_537, False)])
def test_the_limit_counts_a_messages_packets_headers_included(wire_bytes, answered):
    # A PRELOGIN padded out to the limit, in two packets: the endpoint reads no further into
    # PRELOGIN than its type, so the padding is taken as any client's options would be.
    first = packets_without_end(PRELOGIN, 32_768 - PACKET_HEADER.size, 1)
    last_payload = wire_bytes - len(first) - PACKET_HEADER.size
    last = PACKET_HEADER.pack(PRELOGIN, STATUS_END_OF_MESSAGE, wire_bytes - len(first), 0, 2, 0)
    with serving((WIDE,)) as served, WireClient(served.endpoint.port, GIVE_UP_S) as client:
        client.sock.sendall(first + last + bytes(last_payload))
        if answered:
            assert client.packets()[0].type == PacketType.TABULAR_RESULT
        else:
            assert closed_by_the_server(client.sock)


# ---------------------------------------------------------------------------------------------
# The login timeout and the idle timeout


@pytest.mark.parametrize(
    ("clients", "prelogin", "trickle"),
    [
        (20, False, False),  # sockets that say nothing
        (1, True, False),  # PRELOGIN answered, then nothing
        (1, False, True),  # a byte of PRELOGIN every 0.2 s: each read waits for what is left
    ],
    ids=["silent", "after prelogin", "trickling"],
)
def test_a_client_that_does_not_log_in_is_closed_at_the_login_timeout(
    caplog, clients, prelogin, trickle
):
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    with serving((WIDE,), login_timeout_s=1.0) as served:
        started = time.monotonic()
        connected = [WireClient(served.endpoint.port, GIVE_UP_S) for _ in range(clients)]
        try:
            if prelogin:
                connected[0].send(PRELOGIN, prelogin_payload())
            trickled = PACKET_HEADER.pack(PRELOGIN, STATUS_END_OF_MESSAGE, 200, 0, 1, 0)
            trickled += bytes(192)
            waiting = list(connected)
            while waiting and time.monotonic() - started < GIVE_UP_S:
                for client in list(waiting):
                    if trickle and trickled:
                        client.sock.sendall(trickled[:1])
                    if closed_by_the_server(client.sock, within_s=0.2 / len(waiting)):
                        waiting.remove(client)
                trickled = trickled[1:]
            closed_after_s = time.monotonic() - started
        finally:
            for client in connected:
                client.close()
        assert not waiting
        assert 0.9 < closed_after_s < 10
        deadline = time.monotonic() + GIVE_UP_S
        while served.endpoint.open_connections and time.monotonic() < deadline:
            time.sleep(0.01)
        assert served.endpoint.open_connections == 0
    timeouts = [r for r in caplog.records if r.getMessage().endswith("no login within 1 s")]
    assert len(timeouts) == clients


@pytest.mark.parametrize(
    ("idle_timeout_s", "closed_when_idle"), [(None, False), (1.0, True)], ids=["off", "1 s"]
)
def test_after_the_login_only_the_idle_timeout_applies(idle_timeout_s, closed_when_idle):
    with (
        serving((WIDE,), login_timeout_s=0.5, idle_timeout_s=idle_timeout_s) as served,
        WireClient(served.endpoint.port, timeout_s=GIVE_UP_S) as client,
    ):
        log_in_and_count(client, served.password)
        # Requests 0.3 s apart, past the login timeout: each one is answered.
        for _ in range(5):
            time.sleep(0.3)
            client.send(PacketType.SQL_BATCH, COUNT_WIDE)
            assert client.message()
        if closed_when_idle:
            started = time.monotonic()
            assert closed_by_the_server(client.sock)
            assert 0.9 < time.monotonic() - started < 10
        else:
            assert not closed_by_the_server(client.sock, within_s=1.5)
            client.send(PacketType.SQL_BATCH, COUNT_WIDE)
            assert client.message()


# ---------------------------------------------------------------------------------------------
# The connection cap


def test_a_connection_beyond_the_cap_is_closed_while_the_others_work(caplog):
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    with serving((WIDE,), max_connections=2) as served:
        first, second = WireClient(served.endpoint.port), WireClient(served.endpoint.port)
        try:
            for client in (first, second):
                log_in_and_count(client, served.password)
            # Closed at once, before it sends anything: no session waits for its PRELOGIN.
            for _ in range(10):
                with socket.create_connection(("127.0.0.1", served.endpoint.port)) as extra:
                    assert closed_by_the_server(extra, within_s=5)
            # Through the driver, the connection fails at once with its message for it.
            with pytest.raises(pyodbc.Error, match="maximum allowed connections"):
                pyodbc.connect(served.conn_str(), autocommit=True, timeout=10)
            assert served.endpoint.open_connections == 2
            for client in (first, second):
                client.send(PacketType.SQL_BATCH, COUNT_WIDE)
                assert client.message()
        finally:
            first.close()
        deadline = time.monotonic() + GIVE_UP_S
        while served.endpoint.open_connections > 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        # The slot let go is taken again.
        with pyodbc.connect(served.conn_str(), autocommit=True, timeout=10) as connection:
            assert connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchval() == 200_000
        second.close()
    refused = [r.getMessage() for r in caplog.records if "connection refused" in r.getMessage()]
    assert len(refused) == 11
    message = "connection refused: the maximum number of 2 connections has already been reached"
    assert refused[0].endswith(message)


@pytest.mark.parametrize(
    "options",
    [{"login_timeout_s": 0}, {"idle_timeout_s": 0.0}, {"max_connections": 0}],
    ids=["login timeout", "idle timeout", "max connections"],
)
def test_limits_that_allow_nothing_are_refused(options):
    with pytest.raises(ValueError):
        Endpoint(TableRegistry(), user="u", password="p", **options)
