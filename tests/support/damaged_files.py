"""Damage done to files on purpose, as a failing disk, a bad copy or a bad cable does it."""

from __future__ import annotations

from pathlib import Path

import pyarrow.parquet as pq

# Past the header of a data page (a few dozen bytes), in the page's values.
_INTO_THE_PAGE = 100


def flip_bytes_in_a_data_page(path: Path, count: int = 16) -> None:
    """Inverts ``count`` bytes of the values of the first column's first data page: the file
    still opens, and without checksums it may well read as other values."""
    chunk = pq.ParquetFile(path).metadata.row_group(0).column(0)
    start = chunk.data_page_offset + _INTO_THE_PAGE
    assert start + count < chunk.data_page_offset + chunk.total_compressed_size
    data = bytearray(path.read_bytes())
    for offset in range(start, start + count):
        data[offset] ^= 0xFF
    path.write_bytes(bytes(data))


def flip_one_byte(path: Path) -> None:
    """Inverts one byte in the middle of a file: its size stays, its content does not."""
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))
