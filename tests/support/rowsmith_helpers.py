"""Small helpers for reading what ``vexal.rowsmith.generate`` returns."""

from __future__ import annotations

import numpy as np
import pyarrow as pa

CANONICAL_KINDS = (
    "int8",
    "int16",
    "int32",
    "int64",
    "uint8",
    "uint16",
    "uint32",
    "uint64",
    "bool",
    "float32",
    "float64",
    "string",
    "date",
    "time",
    "timestamp",
    "duration",
    "binary",
    "uuid",
    "serial",
)

ARROW_TYPES = {
    "int8": pa.int8(),
    "int16": pa.int16(),
    "int32": pa.int32(),
    "int64": pa.int64(),
    "uint8": pa.uint8(),
    "uint16": pa.uint16(),
    "uint32": pa.uint32(),
    "uint64": pa.uint64(),
    "bool": pa.bool_(),
    "float32": pa.float32(),
    "float64": pa.float64(),
    "string": pa.utf8(),
    "date": pa.date32(),
    "time": pa.time64("ns"),
    "timestamp": pa.timestamp("us"),
    "duration": pa.duration("us"),
    "binary": pa.binary(),
    "uuid": pa.binary(16),
    "serial": pa.int32(),
}


def read_batch(exporter) -> pa.RecordBatch:
    """The one batch of an exporter's stream; fails if the stream holds any other number."""
    batches = list(pa.RecordBatchReader.from_stream(exporter))
    assert len(batches) == 1
    return batches[0]


def physical_values(array: pa.Array) -> list:
    """Array values as plain Python objects, temporal kinds as their stored integers."""
    if pa.types.is_date32(array.type):
        return array.view(pa.int32()).to_pylist()
    if pa.types.is_temporal(array.type):
        return array.view(pa.int64()).to_pylist()
    return array.to_pylist()


def slot_layout(array: pa.Array) -> tuple[bytes, bytes, bytes]:
    """Validity per row, then the stored value slots: everything a row's bits hold.

    Fixed-width slots are compared as stored, so the zeroed slots of null rows count too.
    Variable-length rows are compared as their lengths and value bytes, independent of where
    the offsets start; dictionary-encoded rows as their indices.
    """
    if pa.types.is_dictionary(array.type):
        return slot_layout(array.indices)
    rows, offset = len(array), array.offset
    buffers = array.buffers()
    if buffers[0] is None:
        valid = np.ones(rows, dtype=np.uint8)
    else:
        bits = np.unpackbits(np.frombuffer(buffers[0], dtype=np.uint8), bitorder="little")
        valid = bits[offset : offset + rows]
    if pa.types.is_boolean(array.type):
        bits = np.unpackbits(np.frombuffer(buffers[1], dtype=np.uint8), bitorder="little")
        return valid.tobytes(), bits[offset : offset + rows].tobytes(), b""
    if pa.types.is_binary(array.type) or pa.types.is_string(array.type):
        offsets = np.frombuffer(buffers[1], dtype=np.int32)[offset : offset + rows + 1]
        values = buffers[2].to_pybytes()[offsets[0] : offsets[-1]] if buffers[2] else b""
        return valid.tobytes(), np.diff(offsets).tobytes(), values
    width = array.type.byte_width
    data = buffers[1].to_pybytes()[offset * width : (offset + rows) * width]
    return valid.tobytes(), data, b""


def concatenated_layout(arrays: list[pa.Array]) -> tuple[bytes, bytes, bytes]:
    parts = [slot_layout(array) for array in arrays]
    return tuple(b"".join(part[k] for part in parts) for k in range(3))


# Every accepted type string and the canonical kind it stands for.
ACCEPTED_TYPE_STRINGS = {
    "int8": "int8",
    "tinyint": "int8",
    "int16": "int16",
    "smallint": "int16",
    "int32": "int32",
    "int": "int32",
    "integer": "int32",
    "int64": "int64",
    "bigint": "int64",
    "long": "int64",
    "uint8": "uint8",
    "uint16": "uint16",
    "uint32": "uint32",
    "uint64": "uint64",
    "bool": "bool",
    "boolean": "bool",
    "bit": "bool",
    "float32": "float32",
    "real": "float32",
    "float64": "float64",
    "double": "float64",
    "float": "float64",
    "string": "string",
    "utf8": "string",
    "varchar": "string",
    "nvarchar": "string",
    "text": "string",
    "nchar": "string",
    "date": "date",
    "date32": "date",
    "time": "time",
    "time64": "time",
    "timestamp": "timestamp",
    "datetime": "timestamp",
    "datetime2": "timestamp",
    "duration": "duration",
    "binary": "binary",
    "varbinary": "binary",
    "bytes": "binary",
    "uuid": "uuid",
    "uniqueidentifier": "uuid",
    "guid": "uuid",
    "serial": "serial",
    "sequence": "serial",
    "identity": "serial",
}
