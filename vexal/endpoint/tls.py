"""TLS at the endpoint, done by OpenSSL through Python's ``ssl``: the server's certificate
(given, or made for the run), what PRELOGIN answers a client's ENCRYPTION option with, and the
TLS session a connection's packets travel in.

TDS 7.x agrees on encryption in PRELOGIN, as SQL Server does:

- a client that asks for it (``ENCRYPT_ON``, Microsoft's driver with ``Encrypt=yes``) gets the
  whole connection encrypted;
- one that has it but leaves it off (``ENCRYPT_OFF``: ``Encrypt=no``) gets its login alone
  encrypted, so that the password never travels in the clear, and the rest in the clear,
  unless the endpoint requires encryption, when it gets everything encrypted;
- one that cannot encrypt (``ENCRYPT_NOT_SUP``) is served in the clear, unless the endpoint
  requires encryption, when it is refused.

The TLS handshake then travels inside PRELOGIN packets until it is complete; after it the
client's TDS packets arrive as TLS records straight on the socket (for a login alone, only the
first packet of LOGIN7, and everything after it in the clear). OpenSSL works on memory buffers
here (``ssl.MemoryBIO``), so that its records can go either way.

TDS 8.0 (``Encrypt=strict``) starts with TLS before any TDS packet, with the ALPN protocol
``tds/8.0``, and everything travels inside it.
"""

from __future__ import annotations

import base64
import datetime
import enum
import hashlib
import ipaddress
import os
import re
import ssl
import struct
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

from vexal.endpoint.packets import LARGEST_LOGIN_MESSAGE, ConnectionClosed, ProtocolError
from vexal.endpoint.protocol import (
    ENCRYPT_NOT_SUPPORTED,
    ENCRYPT_OFF,
    ENCRYPT_ON,
    ENCRYPT_REQUIRED,
    PACKET_HEADER,
)

# TDS 8.0's ALPN protocol name, which Microsoft's driver offers with Encrypt=strict.
TDS_8_ALPN = "tds/8.0"
# A TLS record's header: content type, protocol version, length of what follows.
_RECORD_HEADER = struct.Struct(">BHH")
_HANDSHAKE_RECORD = 22
_RECORD_TYPES = frozenset({20, 21, 22, 23})  # TLS content types: cipher change to data
# The longest record TLS allows: 2^14 bytes of data, and what encryption adds (RFC 8446).
_LONGEST_RECORD = 2**14 + 256
# After the login, records are read in chunks of this many bytes, not one by one.
_RECEIVE_CHUNK = 1 << 16
# What is encrypted at once: large enough that a record is full, small enough that a long
# result is not copied whole into OpenSSL's buffer before its first bytes are sent.
_SEND_CHUNK = 1 << 18


class Encryption(enum.Enum):
    """What the endpoint offers: ``off`` never encrypts (a client asking for encryption is
    refused by itself); ``optional`` gives each client what it asks for, as SQL Server does by
    default; ``required`` encrypts every connection, as SQL Server with Force Encryption."""

    OFF = "off"
    OPTIONAL = "optional"
    REQUIRED = "required"


class Protection(enum.Enum):
    """What a connection's PRELOGIN agreed on."""

    NONE = "none"
    LOGIN = "login"  # the first packet of LOGIN7 alone is encrypted
    FULL = "full"  # everything after PRELOGIN


# The server's ENCRYPTION answer and what is agreed, for each of the client's values; None
# refuses the connection once the answer is sent (a client that cannot encrypt, when the
# endpoint requires it). A client that asks for encryption from an endpoint that never
# encrypts ends the connection itself.
_NEGOTIATION = {
    Encryption.OFF: {
        ENCRYPT_OFF: (ENCRYPT_NOT_SUPPORTED, Protection.NONE),
        ENCRYPT_ON: (ENCRYPT_NOT_SUPPORTED, Protection.NONE),
        ENCRYPT_NOT_SUPPORTED: (ENCRYPT_NOT_SUPPORTED, Protection.NONE),
        ENCRYPT_REQUIRED: (ENCRYPT_NOT_SUPPORTED, Protection.NONE),
    },
    Encryption.OPTIONAL: {
        ENCRYPT_OFF: (ENCRYPT_OFF, Protection.LOGIN),
        ENCRYPT_ON: (ENCRYPT_ON, Protection.FULL),
        ENCRYPT_NOT_SUPPORTED: (ENCRYPT_NOT_SUPPORTED, Protection.NONE),
        ENCRYPT_REQUIRED: (ENCRYPT_ON, Protection.FULL),
    },
    Encryption.REQUIRED: {
        ENCRYPT_OFF: (ENCRYPT_REQUIRED, Protection.FULL),
        ENCRYPT_ON: (ENCRYPT_ON, Protection.FULL),
        ENCRYPT_NOT_SUPPORTED: (ENCRYPT_REQUIRED, None),
        ENCRYPT_REQUIRED: (ENCRYPT_ON, Protection.FULL),
    },
}


def negotiate(offered: Encryption, client: int) -> tuple[int, Protection | None]:
    """The ENCRYPTION value PRELOGIN answers ``client``'s with, and what it agrees on (None:
    the connection is refused after the answer); ``ProtocolError`` for a value TDS lacks."""
    try:
        return _NEGOTIATION[offered][client]
    except KeyError:
        raise ProtocolError(
            f"PRELOGIN asks for encryption 0x{client:02x}, which the endpoint does not know"
        ) from None


# ---- the certificate -----------------------------------------------------------------------


@dataclass(frozen=True)
class ServerCertificate:
    """The endpoint's certificate with its private key, loaded into the two TLS contexts it
    serves with: TLS inside PRELOGIN (TDS 7.x, TLS 1.2, as SQL Server offers it there) and TLS
    first (TDS 8.0, TLS 1.2 or 1.3). ``pem`` is the certificate alone, for clients to trust;
    the key is never kept outside OpenSSL."""

    pem: str
    sha256: str  # the certificate's fingerprint, AB:CD:...
    made: bool  # made for this run, rather than given
    in_prelogin: ssl.SSLContext
    first: ssl.SSLContext

    @classmethod
    def load(cls, cert_path: str | os.PathLike, key_path: str | os.PathLike) -> ServerCertificate:
        """From PEM files, the certificate's file maybe followed by its chain (the server's
        own certificate first, as OpenSSL takes it); ``ValueError`` naming both files for
        anything that does not load."""
        where = f"the TLS certificate {str(cert_path)!r} with the key {str(key_path)!r}"
        try:
            with open(cert_path, encoding="ascii") as file:
                der = _first_certificate(file.read())
            contexts = _contexts(cert_path, key_path)
        except (OSError, ValueError, UnicodeDecodeError) as error:
            raise ValueError(f"cannot use {where}: {_reason(error)}") from None
        return cls(ssl.DER_cert_to_PEM_cert(der), _fingerprint(der), False, *contexts)

    @classmethod
    def make(cls, host: str) -> ServerCertificate:
        """A self-signed certificate for ``host``, localhost and 127.0.0.1, with an EC P-256
        key made here; the key goes to OpenSSL through a file only this process reads, removed
        as soon as it is loaded."""
        # Imported here: only an endpoint that encrypts without a given certificate needs it.
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vexal serve")])
        names = {x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))}
        try:
            names.add(x509.IPAddress(ipaddress.ip_address(host)))
        except ValueError:
            names.add(x509.DNSName(host))
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            # An hour back, for a client whose clock is a little behind.
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.SubjectAlternativeName(sorted(names, key=str)), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(key, hashes.SHA256())
        )
        pem = certificate.public_bytes(serialization.Encoding.PEM)
        key_pem = key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
        with _private_file(pem) as cert_path, _private_file(key_pem) as key_path:
            contexts = _contexts(cert_path, key_path)
        der = certificate.public_bytes(serialization.Encoding.DER)
        return cls(pem.decode("ascii"), _fingerprint(der), True, *contexts)


def _contexts(cert_path, key_path) -> tuple[ssl.SSLContext, ssl.SSLContext]:
    in_prelogin = _server_context(cert_path, key_path, ssl.TLSVersion.TLSv1_2)
    first = _server_context(cert_path, key_path, ssl.TLSVersion.MAXIMUM_SUPPORTED)
    first.set_alpn_protocols([TDS_8_ALPN])
    return in_prelogin, first


def _server_context(cert_path, key_path, newest: ssl.TLSVersion) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = newest
    # No session tickets: nothing resumes a session here, and a TLS 1.3 ticket sent after a
    # handshake inside PRELOGIN would reach a client that reads no more of it.
    context.num_tickets = 0
    # An encrypted key would have OpenSSL ask for its passphrase on the terminal.
    context.load_cert_chain(cert_path, key_path, password=_no_passphrase)
    return context


def _no_passphrase() -> bytes:
    raise ValueError("the key is encrypted; give it without a passphrase")


_PEM_CERTIFICATE = re.compile(
    r"-----BEGIN CERTIFICATE-----(.+?)-----END CERTIFICATE-----", re.DOTALL
)


def _first_certificate(text: str) -> bytes:
    """The DER bytes of the first certificate of a PEM file, whatever precedes or follows it."""
    found = _PEM_CERTIFICATE.search(text)
    if found is None:
        raise ValueError("it holds no PEM certificate (-----BEGIN CERTIFICATE-----)")
    return base64.b64decode("".join(found[1].split()), validate=True)


def _fingerprint(der: bytes) -> str:
    return ":".join(f"{byte:02X}" for byte in hashlib.sha256(der).digest())


def _reason(error: Exception) -> str:
    if isinstance(error, ssl.SSLError):
        return error.reason or str(error)  # such as KEY_VALUES_MISMATCH
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


@contextmanager
def _private_file(data: bytes) -> Iterator[str]:
    """A path to ``data`` that only this process can read, gone when the block ends: an
    anonymous file in memory on Linux, else a file of mode 0600 in a private folder."""
    if hasattr(os, "memfd_create"):
        descriptor = os.memfd_create("vexal-endpoint-tls")
        try:
            os.write(descriptor, data)
            yield f"/proc/self/fd/{descriptor}"
        finally:
            os.close(descriptor)
        return
    with tempfile.TemporaryDirectory(prefix="vexal-tls-") as folder:
        path = os.path.join(folder, "pem")
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
        yield path


@dataclass(frozen=True)
class TlsSettings:
    """What the endpoint offers, and the certificate it serves with (None when it is off)."""

    encryption: Encryption
    certificate: ServerCertificate | None

    @classmethod
    def plain(cls) -> TlsSettings:
        return cls(Encryption.OFF, None)


# ---- the TLS session of a connection -------------------------------------------------------


def is_tls_record(first_byte: int) -> bool:
    """Whether a connection's first byte starts a TLS handshake record (TDS 8.0) rather than a
    TDS packet."""
    return first_byte == _HANDSHAKE_RECORD


class HandshakeFailed(ProtocolError):
    """The TLS handshake failed; ``alert`` holds the records that tell the client why, to be
    sent before the connection is closed."""

    def __init__(self, reason: str, alert: bytes) -> None:
        super().__init__(f"the TLS handshake failed: {reason}")
        self.alert = alert


class TlsSession:
    """One connection's TLS, server side: records received from ``source`` (anything with a
    ``recv``: the socket read against the login's deadline, then the socket itself) are
    decrypted by ``recv``, and what ``sendall`` is given is encrypted and sent on ``sock``.
    The handshake is driven by ``handshake_step`` inside PRELOGIN packets, or by
    ``handshake_on_socket`` when TLS comes first."""

    def __init__(self, context: ssl.SSLContext, sock, source) -> None:
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)
        self._sock = sock
        self._source = source
        self._whole_records = True  # until the login: never read past a record's end
        self._handshake_bytes = 0

    @property
    def version(self) -> str | None:
        return self._tls.version()

    @property
    def alpn(self) -> str | None:
        return self._tls.selected_alpn_protocol()

    def handshake_step(self, records: bytes) -> tuple[bytes, bool]:
        """Takes the client's handshake records; returns the records to answer with (maybe
        none) and whether the handshake is complete. ``ProtocolError`` when it fails, or when
        the client's records pass the 64 KiB a login may send."""
        self._handshake_bytes += len(records)
        if self._handshake_bytes > LARGEST_LOGIN_MESSAGE:
            raise ProtocolError(
                f"the TLS handshake is longer than the {LARGEST_LOGIN_MESSAGE:,} bytes the "
                "endpoint accepts"
            )
        self._incoming.write(records)
        try:
            self._tls.do_handshake()
            complete = True
        except ssl.SSLWantReadError:
            complete = False
        except ssl.SSLError as error:
            raise HandshakeFailed(_reason(error), self._outgoing.read()) from None
        return self._outgoing.read(), complete

    def handshake_on_socket(self) -> None:
        """The whole handshake on the socket, TLS before any TDS packet."""
        complete = False
        while not complete:
            try:
                answer, complete = self.handshake_step(self._record())
            except HandshakeFailed as failure:
                self._send_quietly(failure.alert)
                raise
            self._send_raw(answer)

    def recv(self, count: int) -> bytes:
        """Up to ``count`` decrypted bytes, once any have arrived; b"" when the client has
        closed the connection or its TLS."""
        while True:
            try:
                return self._tls.read(count)
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                return b""
            except ssl.SSLError as error:
                raise ProtocolError(f"a TLS record failed: {_reason(error)}") from None
            received = self._record() if self._whole_records else self._source.recv(_RECEIVE_CHUNK)
            if not received:
                return b""
            self._incoming.write(received)

    def sendall(self, data: bytes) -> None:
        view = memoryview(data)
        for start in range(0, len(view), _SEND_CHUNK):
            self._tls.write(view[start : start + _SEND_CHUNK])
            self._send_raw(self._outgoing.read())

    def buffered(self) -> bool:
        """Whether bytes have been received that a ``select`` on the socket would not show:
        decrypted and not yet read, or a record not yet decrypted."""
        return self._tls.pending() > 0 or self._incoming.pending > 0

    def fileno(self) -> int:
        return self._sock.fileno()

    def read_from(self, source) -> None:
        """After the login: records from ``source`` (the socket, in blocking mode), in chunks
        of whatever has arrived."""
        self._source = source
        self._whole_records = False

    def _record(self) -> bytes:
        """One TLS record, exactly: no byte after it is read, which may be a TDS packet in the
        clear (a login alone encrypted)."""
        header = self._exactly(_RECORD_HEADER.size)
        kind, version, length = _RECORD_HEADER.unpack(header)
        if kind not in _RECORD_TYPES or version >> 8 != 3 or length > _LONGEST_RECORD:
            raise ProtocolError(
                f"expected a TLS record, got bytes {header.hex(' ')} (the client may not be "
                "encrypting)"
            )
        return header + self._exactly(length)

    def _exactly(self, count: int) -> bytes:
        chunks = []
        while count > 0:
            try:
                chunk = self._source.recv(count)
            except OSError as error:
                raise ConnectionClosed(str(error)) from None
            if not chunk:
                raise ConnectionClosed("the client closed the connection")
            chunks.append(chunk)
            count -= len(chunk)
        return b"".join(chunks)

    def _send_raw(self, data: bytes) -> None:
        if data:
            try:
                self._sock.sendall(data)
            except OSError as error:
                raise ConnectionClosed(str(error)) from None

    def _send_quietly(self, data: bytes) -> None:
        try:
            self._send_raw(data)
        except ConnectionClosed:
            pass


class LoginPacketThroughTls:
    """The client's bytes when its login alone is encrypted: the first packet of LOGIN7 comes
    in TLS records, every byte after it in the clear, read from ``plain``."""

    def __init__(self, tls: TlsSession, plain) -> None:
        self._tls = tls
        self._plain = plain
        self._first: memoryview | None = None

    def recv(self, count: int) -> bytes:
        if self._first is None:
            self._first = memoryview(self._first_packet())
        if self._first:
            taken, self._first = self._first[:count], self._first[count:]
            return bytes(taken)
        return self._plain.recv(count)

    def _first_packet(self) -> bytes:
        data = b""
        length = PACKET_HEADER.size
        while len(data) < length:
            chunk = self._tls.recv(length - len(data))
            if not chunk:
                raise ConnectionClosed("the client closed the connection")
            data += chunk
            if len(data) >= PACKET_HEADER.size:
                length = max(PACKET_HEADER.unpack_from(data)[2], PACKET_HEADER.size)
        if self._tls.buffered():
            raise ProtocolError("more than the first packet of LOGIN7 came encrypted")
        return data
