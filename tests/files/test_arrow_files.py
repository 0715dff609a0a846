"""Reading the files ``vexal generate`` writes: Parquet pages carry checksums, and a page that
fails its checksum stops the read with an error naming the file instead of giving other
values; a file written without checksums reads as it always did."""

from __future__ import annotations

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from support.damaged_files import flip_bytes_in_a_data_page

from vexal import rowsmith
from vexal.errors import RunError
from vexal.files import part_files, sources

SCHEMA = {"id": "int64", "x": "float64", "s": "string"}
ROWS = 300_000


def write_as_generate_does(path, rows: int = ROWS, codec: str = "zstd") -> pa.Table:
    table = part_files.Table(SCHEMA, rows, 42, 0.0)
    layout = part_files.PartLayout(1, "parquet", codec, 65536)
    part_files.write_file(table, layout.job(table, 0, path), lambda rows: None)
    return pa.table(rowsmith.generate(SCHEMA, rows))


def read(path) -> pa.Table:
    reader, _ = sources.open_source(path, 65536)
    return reader.read_all()


@pytest.mark.parametrize("codec", ["zstd", "snappy", "none"])
def test_a_damaged_page_of_a_generated_file_is_refused_naming_the_file(tmp_path, codec):
    path = tmp_path / "t.parquet"
    write_as_generate_does(path, codec=codec)
    flip_bytes_in_a_data_page(path)
    with pytest.raises(RunError, match=r"^cannot read '.*t\.parquet': .*CRC checksum") as raised:
        read(path)
    assert "\n" not in str(raised.value)


def test_a_generated_file_reads_back_whole(tmp_path):
    path = tmp_path / "t.parquet"
    expected = write_as_generate_does(path)
    assert read(path).equals(expected)


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda data: data[: len(data) // 2], id="cut-short"),
        pytest.param(lambda data: data[:-8] + b"\0" * 8, id="footer"),
    ],
)
def test_a_file_that_cannot_be_read_is_refused_naming_it(tmp_path, damage):
    path = tmp_path / "t.parquet"
    write_as_generate_does(path, rows=1000)
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(RunError, match=r"^cannot read '.*t\.parquet': "):
        read(path)


def test_a_file_written_without_checksums_reads_as_before(tmp_path):
    path = tmp_path / "plain.parquet"
    expected = pa.table(rowsmith.generate(SCHEMA, 10_000))
    pq.write_table(expected, path)  # pyarrow writes no page checksums by default
    assert read(path).equals(expected)
