"""Bulk copies into the TDS endpoint (INSERT BULK and its BULK LOAD message) from the clients
that send them: Microsoft's ODBC Driver 18 through its bulk-copy API (``vexal._bulkcopy``),
mssql-python's ``bulkcopy_arrow`` (Microsoft's own TDS client, after SqlClient), python-tds's
``copy_to`` and FreeTDS's ``freebcp``. Each one's rows read back equal, text of
every plane included; a batch the endpoint refuses halfway adds none of its rows."""

from __future__ import annotations

import itertools
import os
import shutil
import struct
import subprocess
from decimal import Decimal

import pyarrow as pa
import pyodbc
import pytest
from support.tds_endpoint import USER, serving

from vexal import _bulkcopy
from vexal._odbc_drivers import mssql_driver_library

# Accented Latin, Greek, Cyrillic, CJK, an emoji beyond the Basic Multilingual Plane, a lone
# combining mark, and a value that only Windows-1252 would keep.
TEXTS = ["zürich", "Ωμέγα", "Привет", "日本語", "😀 ok", "\u0301", "€ 5"]

_tables = itertools.count()


@pytest.fixture(scope="module")
def served():
    with serving(()) as endpoint:
        yield endpoint


def rows_of(served, table: str) -> list[tuple]:
    with pyodbc.connect(served.conn_str(), autocommit=True) as connection:
        return sorted(tuple(row) for row in connection.execute(f"SELECT * FROM {table}"))


def create(served, table: str, columns: str) -> None:
    with pyodbc.connect(served.conn_str(), autocommit=True) as connection:
        connection.execute(f"CREATE TABLE {table} ({columns})")


def bcp_connection(served) -> _bulkcopy.BcpConnection:
    return _bulkcopy.BcpConnection(served.conn_str(), str(mssql_driver_library()))


def copy_by_driver(served, table: str, rows: list[tuple]) -> None:
    ids, texts = zip(*rows)
    batch = pa.table({"id": pa.array(ids, pa.int32()), "name": pa.array(texts, pa.string())})
    connection = bcp_connection(served)
    connection.copy(f"dbo.{table}", batch, copied=lambda count: None)
    connection.commit()


def copy_by_mssql_python(served, table: str, rows: list[tuple]) -> None:
    import mssql_python

    conn_str = (
        f"Server=127.0.0.1,{served.endpoint.port};Database=vexal;UID={USER};"
        f"PWD={served.password};Encrypt=no"
    )
    ids, texts = zip(*rows)
    batch = pa.table({"id": pa.array(ids, pa.int32()), "name": pa.array(texts, pa.string())})
    # Its own connection for the copy; this one, as it closes, rolls back any transaction
    # (IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION).
    with mssql_python.connect(conn_str, autocommit=True) as connection:
        assert connection.cursor().bulkcopy_arrow(table, batch)["rows_copied"] == len(rows)


def copy_by_python_tds(served, table: str, rows: list[tuple]) -> None:
    import pytds

    with pytds.connect(
        dsn="127.0.0.1",
        port=served.endpoint.port,
        user=USER,
        password=served.password,
        database="vexal",
        autocommit=True,
    ) as connection:
        # Without the table's types python-tds sends every value as nvarchar, which the
        # endpoint converts as SQL Server does.
        data = [(str(key), text) for key, text in rows]
        connection.cursor().copy_to(table_or_view=table, data=data, columns=["id", "name"])


def copy_by_freebcp(served, table: str, rows: list[tuple], tmp_path) -> None:
    source = tmp_path / "rows.txt"
    source.write_text(
        "".join(f"{key}\t{'' if text is None else text}\n" for key, text in rows), "utf-8"
    )
    server = f"127.0.0.1:{served.endpoint.port}"
    finished = subprocess.run(
        ["freebcp", table, "in", str(source), "-c", "-S", server, "-U", USER, "-P",
         served.password, "-D", "vexal"],
        capture_output=True, text=True, timeout=60, env={**os.environ, "TDSVER": "7.4"},
    )  # fmt: skip
    assert finished.returncode == 0, finished.stdout + finished.stderr


@pytest.mark.parametrize(
    "client",
    [
        "Microsoft's driver",
        "mssql-python",
        "python-tds",
        pytest.param(
            "freebcp",
            marks=pytest.mark.skipif(
                shutil.which("freebcp") is None, reason="Debian's freetds-bin is not installed"
            ),
        ),
    ],
)
def test_each_clients_bulk_copy_reads_back_equal(served, tmp_path, client):
    table = f"copied_{next(_tables)}"
    create(served, table, "id int NOT NULL, name nvarchar(20) NULL")
    rows = [(key, text) for key, text in enumerate(TEXTS, start=1)]
    if client == "freebcp":
        copy_by_freebcp(served, table, rows, tmp_path)  # an empty field is NULL
    else:
        rows.append((len(rows) + 1, None))
        copy = {
            "Microsoft's driver": copy_by_driver,
            "mssql-python": copy_by_mssql_python,
            "python-tds": copy_by_python_tds,
        }[client]
        copy(served, table, rows)
    assert rows_of(served, table) == rows


def test_the_drivers_bulk_copy_keeps_every_type_it_binds(served):
    """Values the driver sends in each of its bound C forms: decimals at full precision,
    timestamps to the microsecond, GUIDs in the generator's byte order."""
    import datetime
    import uuid

    table = f"typed_{next(_tables)}"
    create(
        served,
        table,
        "id int, small smallint, tiny tinyint, big bigint, flag bit, r real, f float, "
        "d decimal(38,10), day date, t time(7), ts datetime2(7), g uniqueidentifier, "
        "b varbinary(max), s nvarchar(max)",
    )
    guid = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    values = {
        "id": pa.array([1, 2], pa.int32()),
        "small": pa.array([-32768, None], pa.int16()),
        "tiny": pa.array([255, 0], pa.uint8()),
        "big": pa.array([2**63 - 1, -(2**63)], pa.int64()),
        "flag": pa.array([True, False]),
        "r": pa.array([1.5, None], pa.float32()),
        "f": pa.array([-2.25, 1e300]),
        "d": pa.array(
            [Decimal("1234567890123456789012345678.0123456789"), Decimal("-0.0000000001")],
            pa.decimal128(38, 10),
        ),
        "day": pa.array([datetime.date(1, 1, 1), datetime.date(9999, 12, 31)]),
        "t": pa.array([datetime.time(23, 59, 59, 999999), None], pa.time64("ns")),
        "ts": pa.array(
            [datetime.datetime(1969, 7, 20, 20, 17, 40, 123456), datetime.datetime(2038, 1, 19)],
            pa.timestamp("us"),
        ),
        "g": pa.array([guid.bytes, None], pa.binary(16)),
        "b": pa.array([b"\x00\xff", b""]),
        "s": pa.array(["x" * 5000, None]),
    }
    connection = bcp_connection(served)
    connection.copy(f"dbo.{table}", pa.table(values), copied=lambda count: None)
    connection.commit()
    assert rows_of(served, table) == [
        (1, -32768, 255, 2**63 - 1, True, 1.5, -2.25,
         Decimal("1234567890123456789012345678.0123456789"), datetime.date(1, 1, 1),
         datetime.time(23, 59, 59, 999999), datetime.datetime(1969, 7, 20, 20, 17, 40, 123456),
         str(guid).upper(), b"\x00\xff", "x" * 5000),
        (2, None, 0, -(2**63), False, None, 1e300, Decimal("-0.0000000001"),
         datetime.date(9999, 12, 31), None, datetime.datetime(2038, 1, 19), None, b"", None),
    ]  # fmt: skip


def test_a_batch_refused_halfway_adds_none_of_its_rows(served):
    """The third row of the second batch is NULL in a NOT NULL column: the endpoint refuses
    that batch with SQL Server's error, and the first batch stays the transaction's."""
    table = f"refused_{next(_tables)}"
    create(served, table, "id int NOT NULL, name nvarchar(10) NOT NULL")
    first = pa.record_batch({"id": pa.array([1, 2], pa.int32()), "name": ["a", "b"]})
    second = pa.record_batch({"id": pa.array([3, 4, 5], pa.int32()), "name": ["c", "d", None]})
    reader = pa.RecordBatchReader.from_batches(first.schema, [first, second])
    connection = bcp_connection(served)
    with pytest.raises(RuntimeError, match="Cannot insert the value NULL into column 'name'"):
        connection.copy(f"dbo.{table}", reader, copied=lambda count: None)
    connection.commit()  # what the refused batch sent is not the transaction's
    assert rows_of(served, table) == [(1, "a"), (2, "b")]
    # The connection goes on.
    connection.copy(f"dbo.{table}", second.slice(0, 2), copied=lambda count: None)
    connection.commit()
    assert rows_of(served, table) == [(1, "a"), (2, "b"), (3, "c"), (4, "d")]


def test_fmtonly_answers_the_columns_and_no_rows(served):
    table = f"described_{next(_tables)}"
    create(served, table, "id int, name nvarchar(20)")
    with pyodbc.connect(served.conn_str(), autocommit=True) as connection:
        connection.execute(f"INSERT INTO {table} VALUES (1, 'a')")
        cursor = connection.execute(f"SET FMTONLY ON SELECT * FROM {table} SET FMTONLY OFF")
        assert [column[0] for column in cursor.description] == ["id", "name"]
        assert cursor.fetchall() == []
        cursor.close()
        assert connection.execute(f"SELECT COUNT(*) FROM {table}").fetchval() == 1


# A BULK LOAD message as mssql-python sends it: COLMETADATA of int, nvarchar(20) and
# decimal(20,4), three ROW tokens ("Ωé😀" among them, NULLs in two), and DONE with its row
# count in 4 bytes.
MESSAGE = bytes.fromhex(
    "81030000000000080026040269006400000000000900e728000904d00034046e0061006d0065000000000009"
    "006a6a1404016400d10401000000020061000d01983a00000000000000000000d104020000000800a903e900"
    "3dd800de00d10403000000ffff0d00f47e00000000000000000000fd0000000000000000"
)
DECODED = [
    {"id": 1, "name": "a", "d": Decimal("1.5000")},
    {"id": 2, "name": "Ωé😀", "d": None},
    {"id": 3, "name": None, "d": Decimal("-3.2500")},
]


@pytest.mark.parametrize("packet_bytes", [1, 2, 3, 7, 64, len(MESSAGE)])
def test_a_message_decodes_alike_however_its_packets_cut_it(packet_bytes):
    from vexal import _tds

    decoder = _tds.BulkLoadDecoder()
    for start in range(0, len(MESSAGE), packet_bytes):
        decoder.feed(MESSAGE[start : start + packet_bytes])
    assert (decoder.done, decoder.pending_bytes, decoder.total_rows) == (True, 0, 3)
    decoded = pa.RecordBatch._import_from_c_capsule(*decoder.take_rows())
    assert decoded.to_pylist() == DECODED


@pytest.mark.parametrize(
    ("stream", "message"),
    [
        (MESSAGE[:40], None),  # cut inside COLMETADATA: waits for more
        (MESSAGE + b"\x00" * 5, "bytes after the DONE"),
        (MESSAGE[:1] + b"\x00\x00" + MESSAGE[3:], "no columns"),
        (bytes.fromhex("d1"), "a row before COLMETADATA"),
        (MESSAGE[:9] + b"\xf1" + MESSAGE[10:], "TDS type 0xf1"),
        (
            MESSAGE.replace(bytes.fromhex("e72800"), bytes.fromhex("e70200"), 1),
            "a value of 8 bytes, longer than the 2 its TYPE_INFO declares",
        ),
    ],
    ids=[
        "a cut stream",
        "bytes after DONE",
        "no columns",
        "a row first",
        "an xml column",
        "text longer than declared",
    ],
)
def test_a_stream_the_endpoint_does_not_take_is_refused(stream, message):
    from vexal import _tds

    decoder = _tds.BulkLoadDecoder()
    if message is None:
        decoder.feed(stream)
        assert decoder.pending_bytes == len(stream) and not decoder.has_metadata
        return
    with pytest.raises(_tds.BulkLoadRefused, match=message):
        decoder.feed(stream)


def plp_message(values: list[list[bytes] | None]) -> bytes:
    """A BULK LOAD message of one nvarchar(max) column named v, each value given as the
    chunks it is sent in (None: NULL), the total length unknown for a value of no chunks'
    worth of bytes as a streaming client sends it."""
    name = "v".encode("utf-16-le")
    # COLMETADATA of one column: user type, flags, NVARCHAR(max), a collation, the name.
    metadata = b"\x81\x01\x00" + b"\x00" * 4 + b"\x09\x00" + b"\xe7\xff\xff"
    metadata += b"\x09\x04\xd0\x00\x34"
    metadata += bytes([len(name) // 2]) + name
    rows = b""
    for chunks in values:
        if chunks is None:
            rows += b"\xd1" + b"\xff" * 8
            continue
        total = sum(len(chunk) for chunk in chunks)
        rows += b"\xd1" + struct.pack("<Q", total if chunks else 0xFFFFFFFFFFFFFFFE)
        rows += b"".join(struct.pack("<I", len(chunk)) + chunk for chunk in chunks)
        rows += b"\x00" * 4
    done = b"\xfd" + b"\x00" * 4 + struct.pack("<I", len(values))
    return metadata + rows + done


def test_long_text_reads_alike_however_its_chunks_cut_it():
    from vexal import _tds

    wide = "Ωé😀 ok".encode("utf-16-le")
    values = [
        [wide],  # one chunk
        [wide[:3], wide[3:7], wide[7:]],  # cut inside characters, even a code unit
        [b"ascii only".decode().encode("utf-16-le")],
        [],  # no chunks: empty
        None,
    ]
    decoder = _tds.BulkLoadDecoder()
    message = plp_message(values)
    for start in range(0, len(message), 5):  # tokens across packets, too
        decoder.feed(message[start : start + 5])
    decoded = pa.RecordBatch._import_from_c_capsule(*decoder.take_rows())
    assert decoded.column("v").to_pylist() == ["Ωé😀 ok", "Ωé😀 ok", "ascii only", "", None]
