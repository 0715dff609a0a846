"""A bare TDS client for the endpoint's protocol tests and its benchmark: it sends PRELOGIN,
LOGIN7, SQL batches, RPC calls and transaction-manager requests as a driver would, and reads
the answers as raw packets, so that what the endpoint put on the wire can be looked at byte by
byte (or only counted, as fast as the socket delivers it).

``read_tokens`` splits an answer into its tokens and ``check_framing`` holds them to the
protocol's framing as a client that follows it to the letter reads them (FreeTDS,
python-tds): such a client stops reading at the first DONE-family token without DONE_MORE,
and whatever follows it is taken for the answer to the next request.
"""

from __future__ import annotations

import socket
import ssl
import struct
from dataclasses import dataclass, field

from vexal.endpoint.protocol import (
    BEGIN_NEXT_TRANSACTION,
    BYTE_LENGTH_TYPES,
    COLLATION,
    DECIMAL_TYPES,
    DONE_ATTENTION,
    DONE_COUNT,
    DONE_ERROR,
    DONE_MORE,
    ENCRYPT_NOT_SUPPORTED,
    FIXED_SIZES,
    LOGIN_OPTION_FLAGS_1,
    LOGIN_OPTION_FLAGS_2,
    LOGIN_PACKET_SIZE,
    NO_METADATA_COLUMNS,
    PACKET_HEADER,
    PARAMETER_BY_REFERENCE,
    PASSWORD_MASK,
    PLP_LENGTH,
    PLP_NULL,
    PRELOGIN_ENCRYPTION,
    PRELOGIN_TERMINATOR,
    PRELOGIN_VERSION,
    PROCEDURE_BY_NUMBER,
    PROCEDURE_NAMES,
    RPC_SEPARATORS,
    SCALED_TIME_TYPES,
    SHORT_LENGTH_BYTE_TYPES,
    SHORT_LENGTH_NULL,
    SHORT_LENGTH_TEXT_TYPES,
    STATUS_END_OF_MESSAGE,
    TDS_VERSION_7_4,
    TRANSACTION_BEGIN,
    TRANSACTION_COMMIT,
    TRANSACTION_DESCRIPTOR_HEADER,
    TRANSACTION_ROLLBACK,
    DataType,
    PacketType,
    TokenType,
)

# The language a client asks for: US English.
_LANGUAGE_ID = 0x0409


@dataclass(frozen=True)
class Packet:
    type: int
    status: int
    number: int
    payload: bytes

    @property
    def length(self) -> int:
        return len(self.payload) + PACKET_HEADER.size


def prelogin_payload(encryption: int = ENCRYPT_NOT_SUPPORTED) -> bytes:
    """VERSION and ENCRYPTION options: by default those of a client that cannot encrypt, as
    this one cannot."""
    version, encryption = bytes([18, 6, 0, 0, 0, 0]), bytes([encryption])
    table = struct.pack(">BHH", PRELOGIN_VERSION, 11, len(version))
    table += struct.pack(">BHH", PRELOGIN_ENCRYPTION, 17, len(encryption))
    return table + bytes([PRELOGIN_TERMINATOR]) + version + encryption


def client_hello(alpn: str | None = None) -> bytes:
    """The first records of a TLS client's handshake (its ClientHello), made by OpenSSL, for
    a client that goes no further."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols([alpn])
    outgoing = ssl.MemoryBIO()
    tls = context.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:  # waiting for the server's answer, which it never reads
        pass
    return outgoing.read()


class TlsOverSocket:
    """The client's side of a TLS session over ``sock``, once its handshake is done: what is
    sent is encrypted, what is received decrypted. Has the socket's methods WireClient uses."""

    def __init__(self, tls: ssl.SSLObject, incoming: ssl.MemoryBIO, outgoing: ssl.MemoryBIO,
                 sock: socket.socket) -> None:  # fmt: skip
        self._tls, self._incoming, self._outgoing, self.raw = tls, incoming, outgoing, sock

    def sendall(self, data: bytes) -> None:
        self._tls.write(data)
        self.raw.sendall(self._outgoing.read())

    def recv(self, count: int) -> bytes:
        while True:
            try:
                return self._tls.read(count)
            except ssl.SSLWantReadError:
                received = self.raw.recv(65536)
                if not received:
                    return b""
                self._incoming.write(received)

    def recv_into(self, view: memoryview) -> int:
        data = self.recv(len(view))
        view[: len(data)] = data
        return len(data)

    def close(self) -> None:
        self.raw.close()


def login7_payload(user: str, password: str, packet_size: int, database: str = "") -> bytes:
    scrambled = bytes(
        (((b << 4) | (b >> 4)) & 0xFF) ^ PASSWORD_MASK for b in password.encode("utf-16-le")
    )
    texts = [
        ("host", "bench".encode("utf-16-le")),
        ("user", user.encode("utf-16-le")),
        ("password", scrambled),
        ("application", "tds_wire".encode("utf-16-le")),
        ("server", b""),
        ("extension", b""),
        ("library", "tds_wire".encode("utf-16-le")),
        ("language", b""),
        ("database", database.encode("utf-16-le")),
    ]
    fixed_size = 36 + 4 * len(texts) + 6 + 4 * 3 + 4  # offsets, client id, SSPI, attach, change
    offsets, data = b"", b""
    for _, raw in texts:
        offsets += struct.pack("<HH", fixed_size + len(data), len(raw) // 2)
        data += raw
    tail = b"\x00" * 6 + struct.pack(
        "<HHHHHHI",
        fixed_size + len(data),
        0,
        fixed_size + len(data),
        0,
        fixed_size + len(data),
        0,
        0,
    )
    body = offsets + tail + data
    head = struct.pack(
        "<IIIIIIBBBBiI",
        36 + len(body),
        TDS_VERSION_7_4,
        packet_size,
        0,
        0,
        0,
        LOGIN_OPTION_FLAGS_1,
        LOGIN_OPTION_FLAGS_2,
        0,
        0,
        0,
        _LANGUAGE_ID,
    )
    return head + body


def _all_headers() -> bytes:
    # ALL_HEADERS with the transaction descriptor header: no transaction, one request.
    header = struct.pack("<IHQI", 18, TRANSACTION_DESCRIPTOR_HEADER, 0, 1)
    return struct.pack("<I", 4 + len(header)) + header


def batch_payload(sql: str) -> bytes:
    return _all_headers() + sql.encode("utf-16-le")


def rpc_payload(*calls: bytes) -> bytes:
    """An RPC message of the calls (``procedure_call``), the batch flag between two."""
    return _all_headers() + bytes([RPC_SEPARATORS[0]]).join(calls)


_PROCEDURE_NUMBERS = {name: number for number, name in PROCEDURE_NAMES.items()}


def procedure_call(procedure: str, *parameters: bytes, options: int = 0) -> bytes:
    """One call: a system procedure by its number, as drivers call them, any other by name."""
    if procedure in _PROCEDURE_NUMBERS:
        head = struct.pack("<HH", PROCEDURE_BY_NUMBER, _PROCEDURE_NUMBERS[procedure])
    else:
        head = struct.pack("<H", len(procedure)) + procedure.encode("utf-16-le")
    return head + struct.pack("<H", options) + b"".join(parameters)


def _name(name: str) -> bytes:
    return bytes([len(name)]) + name.encode("utf-16-le")


def text_parameter(value: str, name: str = "") -> bytes:
    """An nvarchar(4000) parameter."""
    data = value.encode("utf-16-le")
    return (
        _name(name)
        + bytes([0, DataType.NVARCHAR])
        + struct.pack("<H", 8000)
        + COLLATION
        + struct.pack("<H", len(data))
        + data
    )


def int_parameter(value: int | None, name: str = "", output: bool = False) -> bytes:
    """An int parameter (INTN of 4 bytes); ``output`` passes it by reference."""
    status = PARAMETER_BY_REFERENCE if output else 0
    data = b"\x00" if value is None else b"\x04" + struct.pack("<i", value)
    return _name(name) + bytes([status, DataType.INTN, 4]) + data


def transaction_payload(request: int, begin_next: bool = False) -> bytes:
    """A transaction-manager request without a transaction name: BEGIN (at the isolation
    level as it is), COMMIT or ROLLBACK (beginning the next transaction when told), SAVE."""
    body = struct.pack("<H", request)
    if request == TRANSACTION_BEGIN:
        body += b"\x00" + _name("")
    elif request in (TRANSACTION_COMMIT, TRANSACTION_ROLLBACK):
        body += _name("") + bytes([BEGIN_NEXT_TRANSACTION if begin_next else 0])
        if begin_next:
            body += b"\x00" + _name("")
    else:
        body += _name("")
    return _all_headers() + body


class WireClient:
    def __init__(self, port: int, timeout_s: float = 60.0) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout_s)
        self._buffer = bytearray(1 << 20)
        # The columns of the last result read, for a result sent without its metadata.
        self._columns: tuple[ColumnType, ...] = ()

    def close(self) -> None:
        self.sock.close()

    def start_tls(self) -> None:
        """The TLS handshake inside PRELOGIN packets, as a TDS 7.x client makes it once
        PRELOGIN has agreed on encryption; after it ``sock`` sends and receives through TLS
        (``sock.raw`` in the clear). The server's certificate is taken as it comes."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.send(PacketType.PRELOGIN, outgoing.read())
                incoming.write(self.message())
        self.sock = TlsOverSocket(tls, incoming, outgoing, self.sock)

    def __enter__(self) -> WireClient:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def send(self, packet_type: int, payload: bytes, packet_size: int = LOGIN_PACKET_SIZE) -> None:
        step = packet_size - PACKET_HEADER.size
        chunks = [payload[i : i + step] for i in range(0, len(payload), step)] or [b""]
        for number, chunk in enumerate(chunks, start=1):
            status = STATUS_END_OF_MESSAGE if number == len(chunks) else 0
            header = PACKET_HEADER.pack(
                packet_type, status, len(chunk) + PACKET_HEADER.size, 0, number % 256, 0
            )
            self.sock.sendall(header + chunk)

    def packet(self) -> Packet:
        """The next packet."""
        kind, status, length, _, number, _ = PACKET_HEADER.unpack(self._exactly(PACKET_HEADER.size))
        return Packet(kind, status, number, self._exactly(length - PACKET_HEADER.size))

    def packets(self) -> list[Packet]:
        """The packets of the next message (or of the rest of it), as they came."""
        packets = [self.packet()]
        while not packets[-1].status & STATUS_END_OF_MESSAGE:
            packets.append(self.packet())
        return packets

    def message(self) -> bytes:
        return b"".join(packet.payload for packet in self.packets())

    def response(self, calls: int = 0, counted: bool = True) -> list[Token]:
        """The tokens of the next message, held to the protocol's framing (``check_framing``)
        for the answer to ``calls`` procedure calls (an RPC message, or a batch of EXECs), or
        to any other request when 0."""
        tokens = read_tokens(self.message(), self._columns)
        for token in tokens:
            if token.type == TokenType.COLMETADATA:
                self._columns = token.columns
        check_framing(tokens, calls, counted)
        return tokens

    def log_in(
        self, user: str, password: str, packet_size: int = LOGIN_PACKET_SIZE, database: str = ""
    ) -> bytes:
        self.send(PacketType.PRELOGIN, prelogin_payload())
        self.message()
        self.send(PacketType.LOGIN7, login7_payload(user, password, packet_size, database))
        return self.message()

    def drain(self) -> int:
        """Reads the next message without keeping it; its bytes, headers included."""
        view = memoryview(self._buffer)
        total = 0
        left_in_packet = 0  # payload bytes of the current packet not yet read
        header = b""
        last = False
        while True:
            received = self.sock.recv_into(view)
            if received == 0:
                raise ConnectionError("the server closed the connection")
            total += received
            position = 0
            while position < received:
                if left_in_packet > 0:
                    step = min(left_in_packet, received - position)
                    left_in_packet -= step
                    position += step
                    continue
                take = min(PACKET_HEADER.size - len(header), received - position)
                header += bytes(view[position : position + take])
                position += take
                if len(header) == PACKET_HEADER.size:
                    _, status, length, _, _, _ = PACKET_HEADER.unpack(header)
                    header = b""
                    left_in_packet = length - PACKET_HEADER.size
                    last = bool(status & STATUS_END_OF_MESSAGE)
            if last and left_in_packet == 0 and not header:
                return total

    def _exactly(self, count: int) -> bytes:
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            data += chunk
        return data


# ---------------------------------------------------------------------------------------------
# The tokens of an answer, and the framing rules they follow


class FramingError(Exception):
    """An answer that a client following the protocol to the letter would misread."""


@dataclass(frozen=True)
class ColumnType:
    """What a value's reading needs of a column's TYPE_INFO: its type byte and its length
    (PLP_LENGTH for a (max) type)."""

    type_byte: int
    length: int = 0


DONE_TOKENS = frozenset({TokenType.DONE, TokenType.DONEPROC, TokenType.DONEINPROC})
ROW_TOKENS = frozenset({TokenType.ROW, TokenType.NBCROW})
_PROCEDURE_TOKENS = frozenset(
    {TokenType.DONEPROC, TokenType.DONEINPROC, TokenType.RETURNSTATUS, TokenType.RETURNVALUE}
)
# Tokens of a 2-byte length and a body that the checks need no more of than its first bytes.
_LENGTH_PREFIXED = frozenset(
    {TokenType.ERROR, TokenType.INFO, TokenType.ENVCHANGE, TokenType.LOGINACK}
)
_STATUS_NAMES = (
    (DONE_MORE, "MORE"),
    (DONE_ERROR, "ERROR"),
    (DONE_COUNT, "COUNT"),
    (DONE_ATTENTION, "ATTENTION"),
)
# The tokens written with their number: the message's, the ENVCHANGE's type, the status.
_NUMBERED = frozenset(
    {TokenType.ERROR, TokenType.INFO, TokenType.ENVCHANGE, TokenType.RETURNSTATUS}
)


@dataclass(frozen=True)
class Token:
    type: int
    status: int = 0  # the DONE family: the status bits
    command: int = 0
    rows: int = 0
    # ERROR and INFO: the message number; ENVCHANGE: its type; RETURNSTATUS: the value.
    number: int = 0
    values: tuple[bytes | None, ...] = ()  # ROW and NBCROW: each column's bytes; RETURNVALUE
    columns: tuple[ColumnType, ...] = field(default=(), repr=False)  # COLMETADATA

    @property
    def is_done(self) -> bool:
        return self.type in DONE_TOKENS

    def __str__(self) -> str:
        """As the tests write an answer: the token's name, and what tells it apart."""
        name = TokenType(self.type).name
        if self.is_done:
            words = [name] + [label for bit, label in _STATUS_NAMES if self.status & bit]
            unknown = self.status & ~sum(bit for bit, _ in _STATUS_NAMES)
            words += [f"0x{unknown:04x}"] if unknown else []
            words += [str(self.rows)] if self.status & DONE_COUNT else []
            return " ".join(words)
        if self.type in _NUMBERED:
            return f"{name} {self.number}"
        return name


def shape(tokens: list[Token]) -> list[str]:
    """The tokens as text, a run of rows (ROW or NBCROW) as ``ROW*n``."""
    words: list[str] = []
    for token in tokens:
        if token.type not in ROW_TOKENS:
            words.append(str(token))
        elif words and words[-1].startswith("ROW*"):
            words[-1] = f"ROW*{int(words[-1][4:]) + 1}"
        else:
            words.append("ROW*1")
    return words


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.position = 0

    @property
    def at_end(self) -> bool:
        return self.position == len(self.data)

    def take(self, count: int) -> bytes:
        if self.position + count > len(self.data):
            raise FramingError(f"the answer ends inside a token, at byte {len(self.data)}")
        part = self.data[self.position : self.position + count]
        self.position += count
        return part

    def unpack(self, layout: str) -> tuple:
        return struct.unpack("<" + layout, self.take(struct.calcsize("<" + layout)))

    def byte(self) -> int:
        return self.take(1)[0]


def read_tokens(message: bytes, columns: tuple[ColumnType, ...] = ()) -> list[Token]:
    """The tokens of one message, to its last byte; ``columns`` are those of the result
    before, for a COLMETADATA that says "as before". FramingError for bytes that are no
    token."""
    reader = _Reader(message)
    tokens = []
    while not reader.at_end:
        kind = reader.byte()
        if kind in DONE_TOKENS:
            status, command, rows = reader.unpack("HHQ")
            tokens.append(Token(kind, status, command, rows))
        elif kind in _LENGTH_PREFIXED:
            (length,) = reader.unpack("H")
            body = reader.take(length)
            number = body[0] if kind == TokenType.ENVCHANGE else 0
            if kind in (TokenType.ERROR, TokenType.INFO):
                (number,) = struct.unpack_from("<i", body)
            tokens.append(Token(kind, number=number))
        elif kind == TokenType.RETURNSTATUS:
            tokens.append(Token(kind, number=reader.unpack("i")[0]))
        elif kind == TokenType.COLMETADATA:
            columns = _column_metadata(reader, columns)
            tokens.append(Token(kind, columns=columns))
        elif kind == TokenType.ROW:
            values = tuple(_value(reader, column) for column in columns)
            tokens.append(Token(kind, values=values))
        elif kind == TokenType.NBCROW:
            bitmap = reader.take((len(columns) + 7) // 8)
            values = tuple(
                None if bitmap[i // 8] >> (i % 8) & 1 else _value(reader, column)
                for i, column in enumerate(columns)
            )
            tokens.append(Token(kind, values=values))
        elif kind == TokenType.RETURNVALUE:
            reader.unpack("H")  # the parameter's ordinal
            reader.take(2 * reader.byte())  # its name
            reader.unpack("BIH")  # its status, user type and flags
            tokens.append(Token(kind, values=(_value(reader, _type_info(reader)),)))
        else:
            raise FramingError(f"byte {reader.position - 1} is 0x{kind:02x}, which is no token")
    return tokens


def _column_metadata(reader: _Reader, before: tuple[ColumnType, ...]) -> tuple[ColumnType, ...]:
    (count,) = reader.unpack("H")
    if count == NO_METADATA_COLUMNS:
        return before
    columns = []
    for _ in range(count):
        reader.unpack("IH")  # user type and flags
        columns.append(_type_info(reader))
        reader.take(2 * reader.byte())  # the column's name
    return tuple(columns)


def _type_info(reader: _Reader) -> ColumnType:
    kind = reader.byte()
    if kind in FIXED_SIZES:
        return ColumnType(kind, FIXED_SIZES[kind])
    if kind in BYTE_LENGTH_TYPES:
        return ColumnType(kind, reader.byte())
    if kind in DECIMAL_TYPES:
        length, _precision, _scale = reader.unpack("BBB")
        return ColumnType(kind, length)
    if kind in SCALED_TIME_TYPES:
        reader.byte()  # the scale
        return ColumnType(kind)
    if kind == DataType.DATEN:
        return ColumnType(kind)
    if kind in SHORT_LENGTH_TEXT_TYPES or kind in SHORT_LENGTH_BYTE_TYPES:
        (length,) = reader.unpack("H")
        if kind in SHORT_LENGTH_TEXT_TYPES:
            reader.take(len(COLLATION))
        return ColumnType(kind, length)
    raise FramingError(f"a column of type 0x{kind:02x}, which the endpoint does not send")


def _value(reader: _Reader, column: ColumnType) -> bytes | None:
    kind = column.type_byte
    if kind in FIXED_SIZES:
        return reader.take(column.length)
    if kind in SHORT_LENGTH_TEXT_TYPES or kind in SHORT_LENGTH_BYTE_TYPES:
        if column.length == PLP_LENGTH:
            (total,) = reader.unpack("Q")
            if total == PLP_NULL:
                return None
            chunks = []
            while (length := reader.unpack("I")[0]) != 0:
                chunks.append(reader.take(length))
            return b"".join(chunks)
        (length,) = reader.unpack("H")
        return None if length == SHORT_LENGTH_NULL else reader.take(length)
    length = reader.byte()  # a length byte, 0 for NULL
    return reader.take(length) if length else None


def check_framing(tokens: list[Token], calls: int = 0, counted: bool = True) -> None:
    """FramingError where an answer (``read_tokens`` has read it to its last byte) breaks
    the protocol's framing, for the answer to ``calls`` procedure calls, or to any other
    request when 0 (``counted`` false: under SET NOCOUNT ON, whose DONE tokens count no
    rows):

    - it ends at a DONE-family token without DONE_MORE, and every DONE-family token before
      that one has DONE_MORE;
    - a result (COLMETADATA and its rows) ends in a DONE-family token with DONE_COUNT and
      the number of its rows, unless an ERROR stops it;
    - the first DONE-family token after an ERROR has DONE_ERROR;
    - the answer to procedure calls has a DONEPROC for each, the last token among them; one
      that succeeded follows the call's RETURNSTATUS and RETURNVALUEs; a statement inside a
      call ends in DONEINPROC, never DONE. Other answers have none of these;
    - an attention's acknowledgement (DONE_ATTENTION) comes last, and may cut the answer
      short anywhere: in the middle of a result, or of a call.
    """
    if not tokens:
        raise FramingError("an empty answer")
    last = len(tokens) - 1

    def fail(index: int, problem: str) -> None:
        raise FramingError(
            f"token {index} ({tokens[index]}): {problem}; the answer: {shape(tokens)}"
        )

    for index, token in enumerate(tokens[:-1]):
        if token.is_done and not token.status & DONE_MORE:
            fail(index, "no DONE_MORE before the end, where a strict client stops reading")
        if token.is_done and token.status & DONE_ATTENTION:
            fail(index, "an attention's acknowledgement before the end")
    if not tokens[last].is_done:
        fail(last, "the answer does not end in a DONE-family token")
    if tokens[last].status & DONE_MORE:
        fail(last, "the last token says that more follows")
    cut_short = bool(tokens[last].status & DONE_ATTENTION)

    for index, token in enumerate(tokens):
        if token.type == TokenType.ERROR:
            following = next(i for i in range(index + 1, last + 1) if tokens[i].is_done)
            if not tokens[following].status & DONE_ERROR:
                fail(following, "the DONE after an ERROR lacks DONE_ERROR")
        elif token.type in ROW_TOKENS:
            if tokens[index - 1].type not in ROW_TOKENS | {TokenType.COLMETADATA}:
                fail(index, "a row outside a result")
        elif token.type == TokenType.COLMETADATA:
            end = index + 1
            while tokens[end].type in ROW_TOKENS:
                end += 1
            closing, rows = tokens[end], end - index - 1
            if closing.type == TokenType.ERROR or (cut_short and end == last):
                continue
            if not closing.is_done:
                fail(end, "a result's rows are not followed by their DONE")
            if counted and (not closing.status & DONE_COUNT or closing.rows != rows):
                fail(end, f"the DONE of a result of {rows} rows does not count them")
            if not counted and closing.status & DONE_COUNT:
                fail(end, "a DONE counts rows under NOCOUNT")

    if calls:
        _check_calls(tokens, calls, cut_short, fail)
    else:
        for index, token in enumerate(tokens):
            if token.type in _PROCEDURE_TOKENS:
                fail(index, "a procedure call's token in the answer to a request that made none")


def _check_calls(tokens: list[Token], calls: int, cut_short: bool, fail) -> None:
    last = len(tokens) - 1
    for index, token in enumerate(tokens):
        if token.type == TokenType.DONE and not (cut_short and index == last):
            fail(index, "a DONE in the answer to procedure calls")
    call_ends = [index for index, token in enumerate(tokens) if token.type == TokenType.DONEPROC]
    if len(call_ends) > calls or (not cut_short and len(call_ends) < calls):
        fail(last, f"{len(call_ends)} DONEPROC for {calls} calls")
    if not cut_short and tokens[last].type != TokenType.DONEPROC:
        fail(last, "the answer to procedure calls does not end in DONEPROC")
    start = 0
    for end in call_ends:
        if not tokens[end].status & DONE_ERROR:
            before = end - 1
            while before >= start and tokens[before].type == TokenType.RETURNVALUE:
                before -= 1
            if before < start or tokens[before].type != TokenType.RETURNSTATUS:
                fail(end, "a call's DONEPROC does not follow its RETURNSTATUS")
        start = end + 1
