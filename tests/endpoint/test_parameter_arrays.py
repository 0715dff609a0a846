"""A parameter array (one sp_executesql or sp_execute per row, as ODBC drivers send an INSERT
bound with SQL_ATTR_PARAMSET_SIZE) read by vexal._tds.read_parameter_array: each value
parameter's values over the calls read as the endpoint's Python reader (rpc.parse_rpc and
parameter_arrays) reads them, and every shape it leaves to that reader left to it. The
answers to such messages, through a running endpoint, are in test_framing.py."""

from __future__ import annotations

import struct

import pyarrow as pa
import pytest
from support.tds_wire import int_parameter, procedure_call, rpc_payload, text_parameter

from vexal import _tds
from vexal.endpoint.parameter_arrays import parameter_array
from vexal.endpoint.protocol import DataType
from vexal.endpoint.rpc import parse_rpc

COLLATION = bytes.fromhex("0904d00034")
INSERT = "INSERT INTO t ([a]) VALUES (@P1)"


def typed(type_info: bytes, value: bytes) -> bytes:
    """An unnamed parameter: its TYPE_INFO (the type byte first) and its value as framed."""
    return b"\x00\x00" + type_info + value


def fixed(data: bytes) -> bytes:
    """A value of a fixed-length type (int8, ...): its bytes alone, never NULL."""
    return data


def byte_length(data: bytes | None) -> bytes:
    return b"\x00" if data is None else bytes([len(data)]) + data


def short_length(data: bytes | None) -> bytes:
    return b"\xff\xff" if data is None else struct.pack("<H", len(data)) + data


def plp(data: bytes | None) -> bytes:
    if data is None:
        return b"\xff" * 8
    chunks = b"".join(struct.pack("<I", len(part)) + part for part in (data[:3], data[3:]) if part)
    return struct.pack("<Q", len(data)) + chunks + b"\x00" * 4


# (TYPE_INFO, how a value is framed, values): a NULL is sent after them where the type has one
TYPES = {
    "int": (bytes([DataType.INTN, 4]), byte_length, [struct.pack("<i", -7), b"\x01\0\0\0"]),
    "bigint, fixed": (bytes([DataType.INT8]), fixed, [struct.pack("<q", 2**40)] * 3),
    "bit": (bytes([DataType.BITN, 1]), byte_length, [b"\x01", b"\x00"]),
    "float": (bytes([DataType.FLTN, 8]), byte_length, [struct.pack("<d", 1.5)] * 2),
    "decimal(20,4)": (
        bytes([DataType.DECIMALN, 13, 20, 4]),
        byte_length,
        [b"\x01" + (15000).to_bytes(12, "little"), b"\x00" + (32500).to_bytes(12, "little")],
    ),
    "uniqueidentifier": (bytes([DataType.GUID, 16]), byte_length, [bytes(range(16))] * 2),
    "date": (bytes([DataType.DATEN]), byte_length, [(738000).to_bytes(3, "little")] * 2),
    "time(7)": (bytes([DataType.TIMEN, 7]), byte_length, [(10**11 + 3).to_bytes(5, "little")] * 2),
    "datetime2(3)": (
        bytes([DataType.DATETIME2N, 3]),
        byte_length,
        [(45_000_123).to_bytes(4, "little") + (738000).to_bytes(3, "little")] * 2,
    ),
    "nvarchar(20)": (
        bytes([DataType.NVARCHAR]) + struct.pack("<H", 40) + COLLATION,
        short_length,
        ["plain".encode("utf-16-le"), "Ωé😀".encode("utf-16-le")],
    ),
    "varchar(20), Windows-1252": (
        bytes([DataType.BIGVARCHAR]) + struct.pack("<H", 20) + COLLATION,
        short_length,
        [b"", "héllo €".encode("cp1252")],
    ),
    "varbinary(max), in chunks": (
        bytes([DataType.BIGVARBINARY, 0xFF, 0xFF]),
        plp,
        [bytes(range(10)), b""],
    ),
}


def executesql(*values: bytes, statement: str = INSERT) -> bytes:
    return procedure_call(
        "sp_executesql", text_parameter(statement), text_parameter("@P1 int"), *values
    )


def python_reads(payload: bytes) -> list[pa.Array]:
    """Each value parameter's values as the endpoint's Python reader reads them."""
    calls = parse_rpc(payload)
    columns = zip(*(call.parameters[2:] for call in calls))
    return [parameter_array(column[0].type, [p.data for p in column]) for column in columns]


@pytest.mark.parametrize(("type_info", "framed", "values"), TYPES.values(), ids=TYPES.keys())
def test_values_read_as_the_python_reader_reads_them(type_info, framed, values):
    rows = values if framed is fixed else [*values, None]
    payload = rpc_payload(
        *(
            executesql(typed(type_info, framed(value)), int_parameter(n))
            for n, value in enumerate(rows)
        )
    )
    read = _tds.read_parameter_array(payload)
    assert read is not None
    number, _, leading, calls, capsules = read
    assert (number, calls) == (10, len(rows))
    assert [parameter[4].decode("utf-16-le") for parameter in leading] == [INSERT, "@P1 int"]
    batch = pa.RecordBatch._import_from_c_capsule(*capsules)
    assert batch.columns == python_reads(payload)


def test_the_handle_of_sp_execute_is_handed_back():
    payload = rpc_payload(
        *(procedure_call("sp_execute", int_parameter(5), int_parameter(n)) for n in range(3))
    )
    number, _, leading, calls, capsules = _tds.read_parameter_array(payload)
    assert (number, calls, leading) == (12, 3, [("", False, DataType.INTN, 4, b"\x05\0\0\0")])
    assert pa.RecordBatch._import_from_c_capsule(*capsules).column(0).to_pylist() == [0, 1, 2]


ROW = executesql(int_parameter(1))
TEXT = bytes([DataType.TEXT]) + struct.pack("<I", 100) + COLLATION
LEFT_TO_PYTHON = {
    "a single call": [ROW],
    "another statement in one call": [ROW, executesql(int_parameter(2), statement="SELECT 1")],
    "sp_execute after sp_executesql": [ROW, procedure_call("sp_execute", int_parameter(5))],
    "another type in one call": [ROW, executesql(text_parameter("2"))],
    "another number of parameters": [ROW, executesql(int_parameter(2), int_parameter(3))],
    "a procedure called by name": [procedure_call("sp_who", int_parameter(1))] * 2,
    "text, laid out apart": [executesql(typed(TEXT, struct.pack("<I", 1) + b"x"))] * 2,
    "an untyped NULL": [executesql(bytes([0, 0, DataType.NULL]))] * 2,
    "a time of the wrong width": [
        executesql(typed(bytes([DataType.TIMEN, 7]), byte_length(b"\0\0\0")))
    ]
    * 2,
    "an int of the wrong width": [executesql(typed(bytes([DataType.INTN, 4]), b"\x02\0\0"))] * 2,
}


@pytest.mark.parametrize("calls", LEFT_TO_PYTHON.values(), ids=LEFT_TO_PYTHON.keys())
def test_other_shapes_are_left_to_the_python_reader(calls):
    assert _tds.read_parameter_array(rpc_payload(*calls)) is None


@pytest.mark.parametrize("cut", [1, 5, 30])
def test_a_message_cut_short_is_left_to_the_python_reader(cut):
    payload = rpc_payload(ROW, executesql(int_parameter(2)))
    assert _tds.read_parameter_array(payload[:-cut]) is None
