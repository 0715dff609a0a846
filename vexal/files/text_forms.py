"""Text forms of byte columns, for targets that have no bytes of their own (CSV files, a
uuid column that the database reads as text), and the RFC's byte order of the generator's
uuids, for a target that takes a uuid's bytes (PostgreSQL's binary COPY). Vectorised with
numpy over the Arrow buffers: no Python per value.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

_HEX_DIGITS = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)

# The generator's uuid bytes are a GUID as SQL Server and Windows store it: the first three
# fields little-endian. Its text form reads them as numbers, so their bytes are reversed;
# the last eight bytes stand as they are (uuid.UUID(bytes_le=...) gives the same text).
_GUID_TEXT_BYTE_ORDER = [3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15]
# Where each of those 16 bytes' two hex digits go in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
_GUID_TEXT_POSITIONS = [0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34]
GUID_TEXT_LENGTH = 36


def _hex_pairs(values: np.ndarray) -> np.ndarray:
    """Each byte as two ASCII hex digits: shape (..., 2) of uint8."""
    return np.stack([_HEX_DIGITS[values >> 4], _HEX_DIGITS[values & 0x0F]], axis=-1)


def guid_text(array: pa.Array) -> pa.Array:
    """A fixed_size_binary(16) array as the 36-character text of each GUID, nulls kept."""
    count = len(array)
    if count == 0:
        # pa.nulls, not pa.array([]): pa.array looks for pandas, and importing it is a third
        # of a second of every load's start.
        return pa.nulls(0, pa.string())
    start = array.offset * 16
    raw = np.frombuffer(array.buffers()[1], dtype=np.uint8)[start : start + count * 16]
    digits = _hex_pairs(raw.reshape(count, 16)[:, _GUID_TEXT_BYTE_ORDER])
    text = np.full((count, GUID_TEXT_LENGTH), ord("-"), dtype=np.uint8)
    for byte, position in enumerate(_GUID_TEXT_POSITIONS):
        text[:, position : position + 2] = digits[:, byte]
    offsets = np.arange(0, GUID_TEXT_LENGTH * (count + 1), GUID_TEXT_LENGTH, dtype=np.int32)
    return pa.StringArray.from_buffers(
        count, pa.py_buffer(offsets), pa.py_buffer(text), _validity(array), array.null_count
    )


def rfc_uuid_bytes(array: pa.Array) -> pa.Array:
    """A fixed_size_binary(16) array of GUIDs as the RFC's bytes of each uuid (the order of
    its text form, which PostgreSQL's binary uuid is), nulls kept."""
    count = len(array)
    start = array.offset * 16
    raw = np.frombuffer(array.buffers()[1], dtype=np.uint8)[start : start + count * 16]
    reordered = np.ascontiguousarray(raw.reshape(count, 16)[:, _GUID_TEXT_BYTE_ORDER])
    return pa.FixedSizeBinaryArray.from_buffers(
        pa.binary(16), count, [_validity(array), pa.py_buffer(reordered)], array.null_count
    )


def hex_text(array: pa.Array) -> pa.Array:
    """A binary or fixed-size binary array as lowercase hex text, nulls kept."""
    if pa.types.is_fixed_size_binary(array.type):
        array = array.cast(pa.binary())
    array = array.cast(pa.large_binary()) if pa.types.is_binary(array.type) else array
    count = len(array)
    if count == 0:
        return pa.nulls(0, pa.large_string())  # as in guid_text
    offsets = np.frombuffer(array.buffers()[1], dtype=np.int64)[
        array.offset : array.offset + count + 1
    ]
    data = np.frombuffer(array.buffers()[2] or b"", dtype=np.uint8)[offsets[0] : offsets[-1]]
    text = _hex_pairs(data).reshape(-1)
    return pa.LargeStringArray.from_buffers(
        count,
        pa.py_buffer((offsets - offsets[0]) * 2),
        pa.py_buffer(text),
        _validity(array),
        array.null_count,
    )


def _validity(array: pa.Array) -> pa.Buffer | None:
    """The array's validity bitmap from its first element on (offset 0)."""
    if array.null_count == 0:
        return None
    if array.offset == 0:
        return array.buffers()[0]
    return pc.is_valid(array).buffers()[1]
