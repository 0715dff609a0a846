"""vexal._tds: Arrow values as the bytes of TDS row values, and the packets they travel in.

Each case encodes one value in a one-column result and compares the value's bytes with what
SQL Server sends for it; the driver tests (test_sql_server_driver.py) read whole tables back.
"""

from __future__ import annotations

import datetime as dt
import struct
from decimal import Decimal

import pyarrow as pa
import pytest

from vexal import _tds
from vexal.endpoint.protocol import (
    DAYS_FROM_YEAR_ONE_TO_1970,
    STATUS_END_OF_MESSAGE,
    PacketType,
    TokenType,
)

NBCROW, ROW = TokenType.NBCROW, TokenType.ROW


def encoded_rows(values: pa.Array, sql_type: str, nullable: bool = True) -> bytes:
    """The row tokens of a one-column result holding ``values``."""
    batch = pa.record_batch([values], names=["c"])
    encoder = _tds.ResultEncoder(batch.schema, [("c", sql_type, nullable)])
    framer = _tds.PacketFramer(32767, 51)
    encoder.write_rows(framer, batch)
    return framer.finish()[8:]  # one packet: its header, then the tokens


def plp(data: bytes) -> bytes:
    """A (max) value in one chunk: total length, chunk length, data, terminator."""
    return struct.pack("<QI", len(data), len(data)) + data + b"\x00\x00\x00\x00"


GUID = bytes(range(16))
# Days since 0001-01-01, where date, datetime2 and datetimeoffset count from.
DAY_OF_2020_01_02 = (dt.date(2020, 1, 2).toordinal() - 1).to_bytes(3, "little")


@pytest.mark.parametrize(
    ("array", "sql_type", "value_bytes"),
    [
        (pa.array([-2], pa.int8()), "smallint", b"\x02\xfe\xff"),
        (pa.array([200], pa.uint8()), "tinyint", b"\x01\xc8"),
        (pa.array([-(2**63)], pa.int64()), "bigint", b"\x08" + (2**63).to_bytes(8, "little")),
        (
            pa.array([2**64 - 1], pa.uint64()),
            "decimal(20,0)",
            b"\x0d\x01" + b"\xff" * 8 + b"\x00" * 4,
        ),
        (
            pa.array([Decimal("-123.45")], pa.decimal128(9, 2)),
            "decimal(9,2)",
            b"\x05\x00" + (12345).to_bytes(4, "little"),
        ),
        (pa.array([True], pa.bool_()), "bit", b"\x01\x01"),
        (pa.array([1.5], pa.float32()), "real", b"\x04" + struct.pack("<f", 1.5)),
        (pa.array([1.5], pa.float32()), "float", b"\x08" + struct.pack("<d", 1.5)),
        (pa.array([250], pa.duration("us")), "bigint", b"\x08" + (250).to_bytes(8, "little")),
        # UTF-16LE, counted in bytes; beyond the BMP as a surrogate pair.
        (pa.array(["é€"]), "nvarchar(2)", b"\x04\x00\xe9\x00\xac\x20"),
        (pa.array(["\U0001d11e"]), "nvarchar(2)", b"\x04\x00\x34\xd8\x1e\xdd"),
        (pa.array(["ab"]), "nvarchar(max)", plp("ab".encode("utf-16-le"))),
        (pa.array([""]), "nvarchar(max)", b"\x00" * 8 + b"\x00" * 4),  # no chunk at all
        # Windows-1252; a character it lacks becomes '?'.
        (pa.array(["é€中"]), "varchar(3)", b"\x03\x00\xe9\x80\x3f"),
        (pa.array(["abc"]), "varchar(max)", plp(b"abc")),
        (pa.array([b"\x00\xff"], pa.binary()), "varbinary(max)", plp(b"\x00\xff")),
        (pa.array([b"\x00\xff"], pa.binary(2)), "varbinary(2)", b"\x02\x00\x00\xff"),
        (pa.array([GUID], pa.binary(16)), "uniqueidentifier", b"\x10" + GUID),  # bytes as stored
        # Days since 0001-01-01.
        (
            pa.array([dt.date(1970, 1, 1)]),
            "date",
            b"\x03" + DAYS_FROM_YEAR_ONE_TO_1970.to_bytes(3, "little"),
        ),
        (pa.array([dt.date(1, 1, 1)]), "date", b"\x03\x00\x00\x00"),
        # 100-ns steps since midnight, in the bytes the fraction digits need.
        (
            pa.array([1_000_000_123], pa.time64("ns")),
            "time(7)",
            b"\x05" + (10_000_001).to_bytes(5, "little"),
        ),
        (
            pa.array([1_000_000_123], pa.time64("ns")),
            "time(0)",
            b"\x03" + (1).to_bytes(3, "little"),
        ),
        (
            pa.array([dt.datetime(2020, 1, 2, 0, 0, 1, 3)], pa.timestamp("us")),
            "datetime2(7)",
            b"\x08" + (10_000_030).to_bytes(5, "little") + DAY_OF_2020_01_02,
        ),
        (
            pa.array([dt.datetime(2020, 1, 2, 0, 0, 1, 3)], pa.timestamp("us", tz="UTC")),
            "datetimeoffset(7)",
            b"\x0a" + (10_000_030).to_bytes(5, "little") + DAY_OF_2020_01_02 + b"\x00\x00",
        ),
        # datetime: days since 1900-01-01 and 1/300 s, rounded to the nearest; the last
        # half-step of a day rounds into the next.
        (
            pa.array([dt.datetime(1900, 1, 1, 0, 0, 1, 5000)], pa.timestamp("us")),
            "datetime",
            b"\x08" + struct.pack("<iI", 0, 302),
        ),
        (
            pa.array([dt.datetime(1899, 12, 31, 23, 59, 59, 999000)], pa.timestamp("us")),
            "datetime",
            b"\x08" + struct.pack("<iI", 0, 0),
        ),
    ],
)
def test_values_are_encoded_as_sql_server_sends_them(array, sql_type, value_bytes):
    # NBCROW: the token, a null bitmap of one byte (no null), the value.
    assert encoded_rows(array, sql_type) == bytes([NBCROW, 0]) + value_bytes


@pytest.mark.parametrize(
    ("array", "sql_type", "null_form"),
    [
        (pa.array([None], pa.int32()), "int", b"\x00"),
        (pa.array([None], pa.string()), "nvarchar(10)", b"\xff\xff"),
        (pa.array([None], pa.string()), "nvarchar(max)", b"\xff" * 8),
        (pa.array([None], pa.binary()), "varbinary(max)", b"\xff" * 8),
    ],
)
def test_nulls_take_the_types_null_form_in_a_row_and_a_bit_in_a_null_bitmap_row(
    array, sql_type, null_form
):
    assert encoded_rows(array, sql_type, nullable=False) == bytes([ROW]) + null_form
    assert encoded_rows(array, sql_type, nullable=True) == bytes([NBCROW, 0x01])


def test_the_null_bitmap_has_a_bit_per_column_in_order():
    columns = [pa.array([None if i in (0, 8) else i], pa.int16()) for i in range(9)]
    batch = pa.record_batch(columns, names=[f"c{i}" for i in range(9)])
    encoder = _tds.ResultEncoder(batch.schema, [(f"c{i}", "smallint", True) for i in range(9)])
    framer = _tds.PacketFramer(4096, 51)
    encoder.write_rows(framer, batch)
    row = framer.finish()[8:]
    values = b"".join(b"\x02" + i.to_bytes(2, "little") for i in range(1, 8))
    assert row == bytes([NBCROW, 0b0000_0001, 0b0000_0001]) + values


def dictionary_column(indices: list[int | None], index_type: pa.DataType) -> pa.Array:
    """Indices into values with a null among them, sliced so that the array has an offset."""
    values = pa.array(["REG AIR", None, "日本語", "", "x" * 70_000])
    whole = pa.DictionaryArray.from_arrays(pa.array([0, *indices], index_type), values)
    return whole.slice(1)


@pytest.mark.parametrize("index_type", [pa.int8(), pa.uint16(), pa.int32(), pa.int64()], ids=str)
@pytest.mark.parametrize(
    "sql_type", ["nvarchar(max)", "varchar(max)", "nvarchar(4000)", "varchar(8000)"]
)
def test_a_dictionary_column_is_sent_as_its_values_are(index_type, sql_type):
    # Row 1 is null by its index, row 2 by the value it points at; 4 is beyond (n) types.
    indices = [2, None, 1, 0, 3, 0, 4] if sql_type.endswith("(max)") else [2, None, 1, 0, 3, 0]
    column = dictionary_column(indices, index_type)
    assert encoded_rows(column, sql_type) == encoded_rows(column.dictionary_decode(), sql_type)


def test_a_dictionary_of_decimals_is_sent_as_decimals():
    values = pa.array([Decimal("-1.50"), Decimal("99999.99")], pa.decimal128(7, 2))
    column = pa.DictionaryArray.from_arrays(pa.array([1, None, 0, 1], pa.int32()), values)
    assert encoded_rows(column, "decimal(7,2)") == encoded_rows(
        values.take([1, None, 0, 1]), "decimal(7,2)"
    )


def test_a_dictionary_index_outside_the_dictionary_is_refused():
    column = pa.DictionaryArray.from_arrays(
        pa.array([0, 5], pa.int32()), pa.array(["a", "b"]), safe=False
    )
    with pytest.raises(ValueError, match="outside the dictionary"):
        encoded_rows(column, "nvarchar(10)")


@pytest.mark.parametrize(
    ("arrow_type", "sql_type"),
    [
        (pa.int64(), "int"),
        (pa.int8(), "tinyint"),  # tinyint is unsigned
        (pa.uint32(), "int"),
        (pa.float64(), "real"),
        (pa.string(), "varbinary(max)"),
        (pa.binary(), "nvarchar(max)"),
        (pa.binary(15), "uniqueidentifier"),
        (pa.timestamp("us"), "date"),
        (pa.decimal128(10, 2), "decimal(10,3)"),
        (pa.dictionary(pa.int32(), pa.string()), "int"),
        (pa.dictionary(pa.int32(), pa.int64()), "nvarchar(max)"),
    ],
)
def test_a_declared_type_that_cannot_hold_the_values_is_refused(arrow_type, sql_type):
    with pytest.raises(ValueError, match=r"column 'c' of type .* cannot be served as"):
        _tds.ResultEncoder(pa.schema([("c", arrow_type)]), [("c", sql_type, True)])


@pytest.mark.parametrize(
    ("text", "canonical"),
    [
        ("DATETIME2", "datetime2(7)"),
        ("nvarchar ( MAX )", "nvarchar(max)"),
        ("decimal", "decimal(18,0)"),
        ("time(3)", "time(3)"),
        ("uniqueidentifier", "uniqueidentifier"),
    ],
)
def test_type_names_are_read_as_sql_server_reads_them(text, canonical):
    assert _tds.canonical_sql_type(text) == canonical


REASON = _tds.TypeRefusalReason


@pytest.mark.parametrize(
    ("text", "reason", "limit"),
    [
        ("nvarchar", REASON.LENGTH, 4000),
        ("nvarchar(4001)", REASON.LENGTH, 4000),
        ("nchar(1,2)", REASON.LENGTH, 4000),
        ("varchar(0)", REASON.LENGTH, 8000),
        ("varbinary(x)", REASON.LENGTH, 8000),
        ("decimal(39,0)", REASON.PRECISION, 38),
        ("decimal(5,6)", REASON.PRECISION, 38),
        ("decimal(5,2,1)", REASON.PRECISION, 38),
        ("time(8)", REASON.FRACTION_DIGITS, 7),
        ("money", REASON.UNKNOWN_TYPE, None),
        ("int(4)", REASON.MALFORMED, None),
        ("int(4", REASON.MALFORMED, None),
        ("", REASON.MALFORMED, None),
    ],
)
def test_type_names_it_does_not_serve_are_refused_with_the_reason(text, reason, limit):
    # The endpoint answers with SQL Server's error for the reason, never by the message's words.
    with pytest.raises(ValueError, match="unsupported SQL Server column type") as raised:
        _tds.canonical_sql_type(text)
    assert isinstance(raised.value, _tds.SqlTypeRefusal)
    assert (raised.value.reason, raised.value.limit) == (reason, limit)


@pytest.mark.parametrize(
    ("array", "sql_type"),
    [
        (pa.array(["ok", "too long"]), "nvarchar(3)"),
        (pa.array(["ok", "ééé"]), "varchar(2)"),
        (
            pa.array([dt.datetime(2000, 1, 1), dt.datetime(1700, 1, 1)], pa.timestamp("us")),
            "datetime",
        ),
        (
            pa.array([0, 2_932_897], pa.date32()),  # 1970-01-01 and 10000-01-01
            "date",
        ),
    ],
)
def test_a_value_the_type_cannot_hold_raises_and_leaves_the_message_as_it_was(array, sql_type):
    batch = pa.record_batch([array], names=["c"])
    encoder = _tds.ResultEncoder(batch.schema, [("c", sql_type, True)])
    framer = _tds.PacketFramer(4096, 51)
    framer.write(bytes([TokenType.DONE]))
    with pytest.raises(OverflowError):
        encoder.write_rows(framer, batch)
    assert framer.buffered == 1


@pytest.mark.parametrize("payload_bytes", [0, 1, 503, 504, 505, 1008, 5000])
def test_messages_are_cut_into_full_packets_and_the_last_ends_the_message(payload_bytes):
    payload = bytes(i % 251 for i in range(payload_bytes))
    framer = _tds.PacketFramer(512, 51)
    framer.write(payload)
    wire = framer.take_packets() + framer.finish()
    packets = []
    while wire:
        length = int.from_bytes(wire[2:4], "big")
        packets.append(
            (wire[0], wire[1], length, int.from_bytes(wire[4:6], "big"), wire[6], wire[8:length])
        )
        wire = wire[length:]
    assert b"".join(p[5] for p in packets) == payload
    assert [p[2] for p in packets[:-1]] == [512] * (len(packets) - 1)
    # End of message last.
    assert [p[1] for p in packets] == [0] * (len(packets) - 1) + [STATUS_END_OF_MESSAGE]
    assert [p[4] for p in packets] == list(range(1, len(packets) + 1))
    assert {(p[0], p[3]) for p in packets} == {(PacketType.TABULAR_RESULT, 51)}  # and the SPID
    assert len(packets) == max(1, -(-payload_bytes // 504))


def test_packets_held_back_are_only_the_last():
    framer = _tds.PacketFramer(512, 51)
    framer.write(b"x" * 1008)  # exactly two packets' worth
    assert len(framer.take_packets()) == 512  # the second may still be the last
    framer.write(b"y")
    assert len(framer.take_packets()) == 512
    header = bytes([PacketType.TABULAR_RESULT, STATUS_END_OF_MESSAGE, 0x00, 0x09, 0x00, 0x33, 0x03])
    assert framer.finish() == header + b"\x00y"
