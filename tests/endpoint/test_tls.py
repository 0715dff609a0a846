"""TLS at the endpoint: what it offers against what each client asks (Microsoft's driver
through pyodbc, connectorx through tiberius), the same rows through TLS and in the clear, a
certificate given to it, and clients that garble the handshake or stop in the middle of it,
through raw sockets against an endpoint in this process."""

from __future__ import annotations

import logging
import select
import socket
import ssl
import struct
import time

import connectorx
import pyodbc
import pytest
from support.tds_endpoint import (
    ALL_KINDS,
    USER,
    WIDE,
    as_pyodbc_returns,
    serving,
    write_certificate,
)
from support.tds_wire import (
    WireClient,
    batch_payload,
    client_hello,
    login7_payload,
    prelogin_payload,
)

from vexal.endpoint import Endpoint, Faults, TableRegistry
from vexal.endpoint.protocol import (
    ENCRYPT_NOT_SUPPORTED,
    ENCRYPT_OFF,
    ENCRYPT_ON,
    ENCRYPT_REQUIRED,
    PRELOGIN_ENCRYPTION,
    PRELOGIN_TERMINATOR,
    PacketType,
    TokenType,
)
from vexal.endpoint.tls import ServerCertificate

PRELOGIN = PacketType.PRELOGIN
# Microsoft's driver, encrypting everything with the certificate taken as it comes.
TRUSTED = "Encrypt=yes;TrustServerCertificate=yes"
# A wait that ends a test which would otherwise hang; no figure depends on it.
GIVE_UP_S = 20.0


def connect(served, encrypt: str) -> pyodbc.Connection:
    connection = pyodbc.connect(served.conn_str(encrypt=encrypt), autocommit=True, timeout=10)
    connection.timeout = 60
    return connection


def logged_in(caplog) -> list[str]:
    """What each login's log line says of encryption: "login encrypted (TLSv1.2)" ..."""
    return [
        r.getMessage().split("; ", 1)[1] for r in caplog.records if " logged in, " in r.getMessage()
    ]


def refusals(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if "login refused" in r.getMessage()]


def encryption_answered(message: bytes) -> int:
    """The ENCRYPTION value of the server's PRELOGIN."""
    position = 0
    while message[position] != PRELOGIN_TERMINATOR:
        token, offset, _ = struct.unpack_from(">BHH", message, position)
        if token == PRELOGIN_ENCRYPTION:
            return message[offset]
        position += 5
    raise AssertionError("no ENCRYPTION in the server's PRELOGIN")


def closed_by_the_server(sock: socket.socket, within_s: float = GIVE_UP_S) -> bool:
    """Whether the server closes the connection within ``within_s`` seconds; whatever it sends
    before (a TLS alert) is read and dropped."""
    deadline = time.monotonic() + within_s
    while (left := deadline - time.monotonic()) > 0:
        if select.select([sock], [], [], left)[0]:
            try:
                if not sock.recv(65536):
                    return True
            except ConnectionResetError:
                return True
    return False


@pytest.fixture(scope="module")
def certificate_files(tmp_path_factory):
    return write_certificate(tmp_path_factory.mktemp("certificate"))


# ---------------------------------------------------------------------------------------------
# Microsoft's driver


@pytest.mark.parametrize(
    ("encryption", "encrypt", "logged"),
    [
        ("optional", "Encrypt=no", "login encrypted (TLSv1.2)"),
        ("optional", TRUSTED, "encrypted (TLSv1.2)"),
        ("optional", "Encrypt=strict;ServerCertificate={cert}", "encrypted (TLSv1.3, tds/8.0)"),
        ("required", "Encrypt=no;TrustServerCertificate=yes", "encrypted (TLSv1.2)"),
        ("off", "Encrypt=no", "not encrypted"),
    ],
    ids=[
        "the login alone",
        "everything",
        "TLS first",
        "everything, required of a client that would not",
        "nothing",
    ],
)
def test_the_driver_reads_the_same_rows_however_the_connection_is_encrypted(
    caplog, tmp_path, encryption, encrypt, logged
):
    caplog.set_level(logging.INFO, logger="vexal.endpoint")
    with serving((ALL_KINDS, WIDE), encryption=encryption) as served:
        if "{cert}" in encrypt:
            pem = tmp_path / "endpoint.pem"
            pem.write_text(served.endpoint.certificate.pem)
            encrypt = encrypt.format(cert=pem)
        with connect(served, encrypt) as connection:
            cursor = connection.cursor()
            rows = cursor.execute("SELECT * FROM all_kinds").fetchall()
            assert [tuple(row) for row in rows] == as_pyodbc_returns(ALL_KINDS.generated())
            # A result of many packets and records, in the packet size the driver agreed on.
            wide = cursor.execute("SELECT id, s, u FROM wide").fetchall()
            assert len(wide) == WIDE.rows and wide[-1][0] == WIDE.rows
    assert logged_in(caplog) == [logged]


@pytest.mark.parametrize(
    ("encryption", "encrypt", "refusal"),
    [
        ("optional", "Encrypt=yes", "certificate verify failed:self-signed certificate"),
        (
            "optional",
            "Encrypt=strict;TrustServerCertificate=yes",  # which TLS first disregards
            "certificate verify failed:self-signed certificate",
        ),
        ("required", "Encrypt=no", "certificate verify failed:self-signed certificate"),
        ("off", TRUSTED, "Encryption not supported on SQL Server"),
        ("off", "Encrypt=strict", "TCP Provider"),
    ],
    ids=[
        "a certificate not trusted",
        "TLS first with a certificate not trusted",
        "required: the driver checks the certificate",
        "off, to a client that wants encryption",
        "off, to a client that starts with TLS",
    ],
)
def test_the_driver_refuses_or_is_refused_and_the_endpoint_goes_on(
    caplog, encryption, encrypt, refusal
):
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    with serving((WIDE,), encryption=encryption) as served:
        with pytest.raises(pyodbc.Error, match="08001") as raised:
            connect(served, encrypt)
        assert refusal in raised.value.args[1]
        working = "Encrypt=no;TrustServerCertificate=yes" if encryption != "off" else "Encrypt=no"
        with connect(served, working) as connection:
            assert connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchval() == WIDE.rows
    if encrypt == "Encrypt=strict":
        assert any(
            r.getMessage().endswith("the client starts with TLS (TDS 8.0), and encryption is off")
            for r in caplog.records
        )


def test_a_certificate_given_is_the_one_served(caplog, certificate_files):
    cert_path, key_path = certificate_files
    certificate = ServerCertificate.load(cert_path, key_path)
    assert not certificate.made
    with serving((WIDE,), certificate=certificate) as served:
        # TLS first accepts a certificate identical to the file's, and no other.
        with connect(served, f"Encrypt=strict;ServerCertificate={cert_path}") as connection:
            assert connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchval() == WIDE.rows
        with connect(served, TRUSTED) as connection:
            assert connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchval() == WIDE.rows
    with serving((WIDE,)) as served, pytest.raises(pyodbc.Error, match="08001"):
        connect(served, f"Encrypt=strict;ServerCertificate={cert_path}")


def test_a_certificate_file_with_its_chain_serves_its_first_certificate(
    tmp_path, certificate_files
):
    # As a certificate authority delivers it: text before, the server's certificate, then
    # the authority's.
    cert_path, key_path = certificate_files
    authority, _ = write_certificate(tmp_path, "authority")
    chain = tmp_path / "fullchain.pem"
    chain.write_text("subject=CN = localhost\n" + cert_path.read_text() + authority.read_text())
    served = ServerCertificate.load(chain, key_path)
    assert served.sha256 == ServerCertificate.load(cert_path, key_path).sha256
    assert served.pem == ssl.DER_cert_to_PEM_cert(ssl.PEM_cert_to_DER_cert(cert_path.read_text()))


@pytest.mark.parametrize(
    ("files", "reason"),
    [
        (("cert", "other key"), "KEY_VALUES_MISMATCH"),
        (("cert", "encrypted key"), "the key is encrypted"),
        (
            ("key", "key"),
            "it holds no PEM certificate (-----BEGIN CERTIFICATE-----)",
        ),  # a key instead
        (("cert", "missing"), "No such file or directory"),
    ],
    ids=["a key of another certificate", "an encrypted key", "no certificate", "no key file"],
)
def test_a_certificate_that_does_not_load_is_refused_naming_its_files(
    tmp_path, certificate_files, files, reason
):
    from cryptography.hazmat.primitives import serialization

    cert_path, key_path = certificate_files
    _, other_key = write_certificate(tmp_path, "other")
    key = serialization.load_pem_private_key(key_path.read_bytes(), password=None)
    encrypted = tmp_path / "encrypted.key"
    encrypted.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(b"secret"),
        )
    )
    paths = {
        "cert": cert_path,
        "key": key_path,
        "other key": other_key,
        "encrypted key": encrypted,
        "missing": tmp_path / "missing.key",
    }
    chosen = [paths[name] for name in files]
    with pytest.raises(ValueError) as raised:
        ServerCertificate.load(*chosen)
    message = str(raised.value)
    assert message.startswith(
        f"cannot use the TLS certificate '{chosen[0]}' with the key '{chosen[1]}': "
    )
    assert reason in message


# ---------------------------------------------------------------------------------------------
# connectorx (tiberius)


def test_connectorx_reads_the_same_table_with_and_without_tls(caplog):
    caplog.set_level(logging.INFO, logger="vexal.endpoint")
    query = "SELECT id, i32, i64, f64, s, b FROM wide WHERE id >= 1 AND id <= 50000"
    with serving((WIDE,)) as served:
        base = f"mssql://{USER}:{served.password}@127.0.0.1:{served.endpoint.port}/vexal"
        tables = [
            connectorx.read_sql(base + options, query, return_type="arrow")
            for options in (
                "",
                "?encrypt=false&trust_server_certificate=true",
                "?encrypt=true&trust_server_certificate=true",
            )
        ]
    assert tables[0].num_rows == 50_000
    assert tables[1].equals(tables[0]) and tables[2].equals(tables[0])
    # connectorx connects twice for each read: once to ask for the result's shape.
    assert set(logged_in(caplog)) == {
        "not encrypted",
        "login encrypted (TLSv1.2)",
        "encrypted (TLSv1.2)",
    }


# ---------------------------------------------------------------------------------------------
# PRELOGIN and the handshake on the wire


@pytest.mark.parametrize(
    ("encryption", "asked", "answered", "served_in_the_clear"),
    [
        ("optional", ENCRYPT_NOT_SUPPORTED, ENCRYPT_NOT_SUPPORTED, True),
        ("off", ENCRYPT_OFF, ENCRYPT_NOT_SUPPORTED, True),
        ("optional", ENCRYPT_REQUIRED, ENCRYPT_ON, False),
        ("required", ENCRYPT_OFF, ENCRYPT_REQUIRED, False),
        ("required", ENCRYPT_NOT_SUPPORTED, ENCRYPT_REQUIRED, False),
    ],
    ids=[
        "a client that cannot encrypt",
        "off",
        "a client that requires encryption",
        "required of a client that would not",
        "required of a client that cannot",
    ],
)
def test_prelogin_answers_encryption_as_sql_server_does(
    caplog, encryption, asked, answered, served_in_the_clear
):
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    with serving((WIDE,), encryption=encryption) as served:
        with WireClient(served.endpoint.port, GIVE_UP_S) as client:
            client.send(PRELOGIN, prelogin_payload(asked))
            assert encryption_answered(client.message()) == answered
            if served_in_the_clear:
                client.send(PacketType.LOGIN7, login7_payload(USER, served.password, 4096))
                client.message()
                client.send(PacketType.SQL_BATCH, batch_payload("SELECT COUNT(*) FROM wide"))
                assert client.message()
            elif asked == ENCRYPT_NOT_SUPPORTED:  # refused once answered
                assert closed_by_the_server(client.sock, within_s=5)
    if asked == ENCRYPT_NOT_SUPPORTED and encryption == "required":
        [refusal] = refusals(caplog)
        assert refusal.endswith(
            "login refused, closing the connection: the client cannot encrypt, and the endpoint"
            " requires encryption"
        )


def handshake_packets(records: bytes) -> bytes:
    """``records`` in one PRELOGIN packet, as a client carries its TLS handshake in TDS 7.x."""
    header = struct.pack(">BBHHBB", PRELOGIN, 1, 8 + len(records), 0, 1, 0)
    return header + records


# Each stalls or garbles a login; the endpoint's answer is "closed", at once or at the login
# timeout (1 s), and what it logs.
BROKEN_LOGINS = {
    "stops after its ClientHello": (
        ENCRYPT_ON,
        lambda: handshake_packets(client_hello()),
        "no login within 1 s",
    ),
    "stops in the middle of a record": (
        ENCRYPT_ON,
        lambda: handshake_packets(client_hello()[:20]),
        "no login within 1 s",
    ),
    "garbles its handshake": (
        ENCRYPT_ON,
        lambda: handshake_packets(bytes.fromhex("1603010005") + b"hello"),
        "the TLS handshake failed: ",
    ),
    "sends LOGIN7 where the handshake is due": (
        ENCRYPT_OFF,
        lambda: struct.pack(">BBHHBB", PacketType.LOGIN7, 1, 108, 0, 1, 0) + bytes(100),
        "expected the TLS handshake in PRELOGIN, got packet type 0x10",
    ),
    "starts with TLS and stops after its ClientHello": (
        None,
        lambda: client_hello("tds/8.0"),
        "no login within 1 s",
    ),
    "starts with a garbled TLS record": (
        None,
        lambda: bytes.fromhex("160301000a") + bytes(10),
        "the TLS handshake failed: ",
    ),
}


@pytest.mark.parametrize("case", BROKEN_LOGINS.values(), ids=BROKEN_LOGINS.keys())
def test_a_broken_handshake_is_closed_within_the_login_timeout_and_others_go_on(caplog, case):
    asked, first_bytes, logged = case
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    with serving((WIDE,), login_timeout_s=1.0) as served:
        with WireClient(served.endpoint.port, GIVE_UP_S) as client:
            started = time.monotonic()
            if asked is not None:
                client.send(PRELOGIN, prelogin_payload(asked))
                client.message()
            client.sock.sendall(first_bytes())
            # Meanwhile the driver logs in, in full TLS, and reads.
            with connect(served, TRUSTED) as connection:
                count = connection.cursor().execute("SELECT COUNT(*) FROM wide").fetchval()
                assert count == WIDE.rows
            assert closed_by_the_server(client.sock)
            assert time.monotonic() - started < 10
    [refusal] = refusals(caplog)
    assert logged in refusal


def test_the_server_answers_a_handshake_in_prelogin_packets():
    with serving((WIDE,)) as served, WireClient(served.endpoint.port, GIVE_UP_S) as client:
        client.send(PRELOGIN, prelogin_payload(ENCRYPT_ON))
        client.message()
        client.sock.sendall(handshake_packets(client_hello()))
        packets = client.packets()
        assert {packet.type for packet in packets} == {PRELOGIN}
        records = b"".join(packet.payload for packet in packets)
        assert records[0] == 22 and records[5] == 2  # a handshake record: ServerHello first


def test_a_handshake_longer_than_a_login_may_be_is_refused(caplog):
    # A ClientHello of 100,000 bytes, as OpenSSL would wait for, in records of 16 KiB, each
    # in a message of its own: every message is below 64 KiB, the handshake is not.
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    record_header = bytes.fromhex("16 0303 4000")
    first = record_header + bytes([1]) + (100_000).to_bytes(3, "big") + bytes(16_380)
    with serving((WIDE,)) as served, WireClient(served.endpoint.port, GIVE_UP_S) as client:
        client.send(PRELOGIN, prelogin_payload(ENCRYPT_ON))
        client.message()
        try:
            client.send(PRELOGIN, first)
            for _ in range(7):
                client.send(PRELOGIN, record_header + bytes(16_384))
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert closed_by_the_server(client.sock)
    [refusal] = refusals(caplog)
    assert refusal.endswith(
        "login refused, closing the connection: the TLS handshake is longer than the 65,536 "
        "bytes the endpoint accepts"
    )


def test_an_endpoint_that_never_encrypts_takes_no_certificate(certificate_files):
    certificate = ServerCertificate.load(*certificate_files)
    with pytest.raises(ValueError, match="of no use to an endpoint that never encrypts"):
        Endpoint(TableRegistry(), user="u", password="p", encryption="off", certificate=certificate)


# ---------------------------------------------------------------------------------------------
# After the handshake: LOGIN7 through TLS, and what follows it


def login7_packets(client_password: str, packet_size: int) -> list[bytes]:
    """The packets of a LOGIN7 cut by ``packet_size``, as ``WireClient.send`` cuts them."""
    payload = login7_payload(USER, client_password, 4096)
    step = packet_size - 8
    chunks = [payload[i : i + step] for i in range(0, len(payload), step)]
    return [
        struct.pack(">BBHHBB", PacketType.LOGIN7, int(n == len(chunks)), 8 + len(c), 0, n, 0) + c
        for n, c in enumerate(chunks, start=1)
    ]


@pytest.mark.parametrize(
    ("encrypted_packets", "refusal"),
    [
        (1, None),
        (3, "unknown packet type 0x17"),  # a TLS record where the clear was due
        (0, "expected a TLS record, got bytes 10 00 00 30 00"),
    ],
    ids=["the first packet alone", "every packet", "none"],
)
def test_a_login_alone_encrypted_is_its_first_packet_and_the_rest_in_the_clear(
    caplog, encrypted_packets, refusal
):
    caplog.set_level(logging.INFO, logger="vexal.endpoint")
    with serving((WIDE,)) as served, WireClient(served.endpoint.port, GIVE_UP_S) as client:
        client.send(PRELOGIN, prelogin_payload(ENCRYPT_OFF))
        assert encryption_answered(client.message()) == ENCRYPT_OFF
        client.start_tls()
        tls, plain = client.sock, client.sock.raw
        packets = login7_packets(served.password, packet_size=48)  # 40 bytes each
        assert len(packets) > 3
        try:
            for number, packet in enumerate(packets):
                (tls if number < encrypted_packets else plain).sendall(packet)
        except (BrokenPipeError, ConnectionResetError):
            # The server refused a packet and closed before the rest were sent.
            assert refusal is not None
        client.sock = plain
        if refusal is None:
            assert client.response()[-1].type == TokenType.DONE  # logged in, answered in the clear
            client.send(PacketType.SQL_BATCH, batch_payload("SELECT COUNT(*) FROM wide"))
            assert client.response()
        else:
            assert closed_by_the_server(plain)
    if refusal is None:
        assert logged_in(caplog) == ["login encrypted (TLSv1.2)"]
    else:
        [refused] = refusals(caplog)
        assert refusal in refused


def test_a_login_through_tls_is_held_to_64_kib(caplog):
    caplog.set_level(logging.WARNING, logger="vexal.endpoint")
    header = struct.pack(">BBHHBB", PacketType.LOGIN7, 0, 4096, 0, 1, 0)
    with serving((WIDE,)) as served, WireClient(served.endpoint.port, GIVE_UP_S) as client:
        client.send(PRELOGIN, prelogin_payload(ENCRYPT_ON))
        client.message()
        client.start_tls()
        try:
            for _ in range(1000):  # 4 MiB of a LOGIN7 that never ends
                client.sock.sendall(header + bytes(4088))
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert closed_by_the_server(client.sock.raw)
    [refused] = refusals(caplog)
    assert refused.endswith("a message is longer than the 65,536 bytes the endpoint accepts")


def test_an_attention_through_tls_stops_a_slow_result_and_the_connection_goes_on():
    with serving((WIDE,), faults=Faults(pause_before_chunks_s=30)) as slow:
        with connect(slow, TRUSTED) as connection:
            connection.timeout = 1
            cursor = connection.cursor()
            started = time.monotonic()
            with pytest.raises(pyodbc.OperationalError) as raised:
                cursor.execute("SELECT * FROM wide")
            assert raised.value.args[0] == "HYT00"
            assert time.monotonic() - started < 10
            assert cursor.execute("SELECT * FROM wide WHERE 1 = 0").fetchall() == []
