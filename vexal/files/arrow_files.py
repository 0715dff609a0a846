"""Reading and writing the file formats (``formats``) with pyarrow.

Writers take record batches one at a time, so memory stays bounded by what one of them
buffers (a Parquet row group at most). Parquet is written with a CRC-32 checksum on every
page, and read with the checksums verified (a file written without them reads as it is), so
that a damaged page fails its read rather than giving wrong values. Readers give a
``pyarrow.RecordBatchReader`` over a file, or over the part files of a folder in file-name
order (``sources``).
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterable, Iterator
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.ipc as ipc
import pyarrow.parquet as pq

from vexal.errors import RunError, UsageError, one_line
from vexal.files.formats import format_of_path

# Rows per Parquet row group: large enough for good compression and few footers' worth of
# metadata, small enough that the batches buffered for it stay a few dozen MiB.
PARQUET_ROW_GROUP_ROWS = 1 << 20


# ---- writing -------------------------------------------------------------------------------


def _csv_column(array: pa.Array) -> pa.Array:
    """CSV holds text: uuids as GUID text, other bytes as hex."""
    # Imported here: it brings pyarrow.compute, which only CSV needs, and every worker
    # process of `vexal generate --parts` imports this module.
    from vexal.files.text_forms import guid_text, hex_text

    if pa.types.is_fixed_size_binary(array.type) and array.type.byte_width == 16:
        return guid_text(array)
    if pa.types.is_binary(array.type) or pa.types.is_fixed_size_binary(array.type):
        return hex_text(array)
    return array


def _small_domain(kind: pa.DataType) -> bool:
    """Types of at most 65,536 distinct values, whose dictionary always stays small."""
    return pa.types.is_integer(kind) and kind.bit_width <= 16


class _ParquetWriter:
    def __init__(self, path: Path, schema: pa.Schema, codec: str) -> None:
        # Dictionary encoding pays only where values repeat. Elsewhere it hashes every value
        # and falls back to plain encoding once the dictionary outgrows its page, which
        # costs a third of the writing time of a typical table and saves nothing.
        dictionary = [field.name for field in schema if _small_domain(field.type)]
        self._writer = pq.ParquetWriter(
            path, schema, compression=codec, use_dictionary=dictionary, write_page_checksum=True
        )
        self._pending: list[pa.RecordBatch] = []
        self._pending_rows = 0

    def write(self, batch: pa.RecordBatch) -> None:
        # pyarrow makes a row group of every write, so batches are gathered into full ones.
        self._pending.append(batch)
        self._pending_rows += batch.num_rows
        if self._pending_rows >= PARQUET_ROW_GROUP_ROWS:
            self._flush()

    def _flush(self) -> None:
        if self._pending_rows:
            table = pa.Table.from_batches(self._pending)
            self._writer.write_table(table, row_group_size=self._pending_rows)
        self._pending, self._pending_rows = [], 0

    def close(self) -> None:
        self._flush()
        self._writer.close()


class _IpcWriter:
    def __init__(self, path: Path, schema: pa.Schema, codec: str, stream: bool) -> None:
        options = ipc.IpcWriteOptions(compression=None if codec == "none" else codec)
        self._sink = pa.OSFile(str(path), "wb")
        open_writer = ipc.new_stream if stream else ipc.new_file
        self._writer = open_writer(self._sink, schema, options=options)

    def write(self, batch: pa.RecordBatch) -> None:
        self._writer.write_batch(batch)

    def close(self) -> None:
        self._writer.close()
        self._sink.close()


class _CsvWriter:
    def __init__(self, path: Path, schema: pa.Schema) -> None:
        text_schema = pa.schema(
            [field.with_type(_csv_column(pa.nulls(0, field.type)).type) for field in schema]
        )
        self._schema = text_schema
        self._writer = pacsv.CSVWriter(str(path), text_schema)

    def write(self, batch: pa.RecordBatch) -> None:
        columns = [_csv_column(column) for column in batch.columns]
        self._writer.write_batch(pa.record_batch(columns, schema=self._schema))

    def close(self) -> None:
        self._writer.close()


def open_writer(path: Path, file_format: str, schema: pa.Schema, codec: str):
    """A writer with ``write(batch)`` and ``close()`` for a new file at ``path``."""
    if file_format == "parquet":
        return _ParquetWriter(path, schema, codec)
    if file_format in ("arrow", "feather", "arrows"):
        return _IpcWriter(path, schema, codec, stream=file_format == "arrows")
    return _CsvWriter(path, schema)


# ---- reading -------------------------------------------------------------------------------


def _is_ipc_file(path: Path) -> bool:
    with open(path, "rb") as file:
        return file.read(6) == b"ARROW1"  # the IPC file format's magic; a stream has none


def _cannot_read(path: Path, error: Exception) -> RunError:
    return RunError(f"cannot read {str(path)!r}: {one_line(error)}")


def _checked(path: Path, batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """The batches of a file, an error in reading them (a page that fails its checksum, a
    damaged footer) a ``RunError`` naming the file."""
    try:
        yield from batches
    except (OSError, pa.ArrowException) as error:
        raise _cannot_read(path, error) from error


def _is_pipe(path: Path) -> bool:
    """Whether the path is a FIFO or another file that can only be read once, front to back
    (``/dev/stdin`` of a pipe), which the stream formats are read from as a stream."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _open_csv(source) -> pacsv.CSVStreamingReader:
    return pacsv.open_csv(source, read_options=pacsv.ReadOptions(block_size=16 << 20))


def _piped(path: Path, open_reader) -> tuple[pa.Schema, Iterator[pa.RecordBatch], None]:
    """A stream format read from a pipe: through a Python file, since Arrow's own file
    reader asks a pipe for its size (``lseek failed``); the file is closed at the end of the
    batches."""
    file = open(path, "rb", buffering=0)  # noqa: SIM115 (closed by the batches' end)
    try:
        reader = open_reader(file)
    except BaseException:
        file.close()
        raise

    def batches() -> Iterator[pa.RecordBatch]:
        with file:
            yield from reader

    return reader.schema, _checked(path, batches()), None


def parquet_file(path: Path) -> pq.ParquetFile:
    if _is_pipe(path):
        # Parquet's metadata is in the file's footer: it cannot be read from a stream.
        raise UsageError(
            f"cannot read {str(path)!r} as it comes: it is not a regular file, and Parquet is "
            "read from its end; give a file, or pipe CSV or an Arrow IPC stream"
        )
    try:
        return pq.ParquetFile(path, page_checksum_verification=True)
    except (OSError, pa.ArrowException) as error:
        raise _cannot_read(path, error) from error


def file_batches(
    path: Path, batch_rows: int
) -> tuple[pa.Schema, Iterator[pa.RecordBatch], int | None]:
    """Schema, batches and row count (None when unknown before reading) of one file; a
    failed read raises ``RunError`` naming it, there or as its batches are reached."""
    file_format = format_of_path(path)
    try:
        if file_format == "parquet":
            parquet = parquet_file(path)
            rows = parquet.metadata.num_rows
            batches = parquet.iter_batches(batch_size=batch_rows)
            return parquet.schema_arrow, _checked(path, batches), rows
        if file_format in ("arrow", "feather", "arrows"):
            if _is_pipe(path):
                return _piped(path, ipc.open_stream)
            if _is_ipc_file(path):
                reader = ipc.open_file(path)
                batches = (reader.get_batch(i) for i in range(reader.num_record_batches))
                return reader.schema, _checked(path, batches), None
            reader = ipc.open_stream(path)
            return reader.schema, _checked(path, reader), None
        if file_format == "csv":
            if _is_pipe(path):
                return _piped(path, _open_csv)
            reader = _open_csv(path)
            return reader.schema, _checked(path, reader), None
    except (OSError, pa.ArrowException) as error:
        raise _cannot_read(path, error) from error
    raise AssertionError(f"no reader for {path}")  # open_source checked the extension
