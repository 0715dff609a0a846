"""Reading and writing the file formats (``formats``) with pyarrow.

Writers take record batches one at a time, so memory stays bounded by what one of them
buffers (a Parquet row group at most). Parquet is written with a CRC-32 checksum on every
page, and read with the checksums verified (a file written without them reads as it is), so
that a damaged page fails its read rather than giving wrong values. Readers give a
``pyarrow.RecordBatchReader`` over a file, or over the part files of a folder in file-name
order, proven whole first when the folder has a manifest (``manifest``).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.ipc as ipc
import pyarrow.parquet as pq

from vexal.errors import RunError, UsageError, one_line
from vexal.files import manifest
from vexal.files.formats import format_of_path, known_extensions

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


def _parquet_file(path: Path) -> pq.ParquetFile:
    try:
        return pq.ParquetFile(path, page_checksum_verification=True)
    except (OSError, pa.ArrowException) as error:
        raise _cannot_read(path, error) from error


def _file_batches(
    path: Path, batch_rows: int
) -> tuple[pa.Schema, Iterator[pa.RecordBatch], int | None]:
    """Schema, batches and row count (None when unknown before reading) of one file."""
    file_format = format_of_path(path)
    try:
        if file_format == "parquet":
            parquet = _parquet_file(path)
            rows = parquet.metadata.num_rows
            batches = parquet.iter_batches(batch_size=batch_rows)
            return parquet.schema_arrow, _checked(path, batches), rows
        if file_format in ("arrow", "feather", "arrows"):
            if _is_ipc_file(path):
                reader = ipc.open_file(path)
                batches = (reader.get_batch(i) for i in range(reader.num_record_batches))
                return reader.schema, _checked(path, batches), None
            reader = ipc.open_stream(path)
            return reader.schema, _checked(path, reader), None
        if file_format == "csv":
            reader = pacsv.open_csv(path, read_options=pacsv.ReadOptions(block_size=16 << 20))
            return reader.schema, _checked(path, reader), None
    except (OSError, pa.ArrowException) as error:
        raise _cannot_read(path, error) from error
    raise AssertionError(f"no reader for {path}")  # open_source checked the extension


def _data_files(folder: Path) -> list[Path]:
    """The files of a folder that it is loaded from, in file-name order."""
    return sorted(
        path
        for path in folder.iterdir()
        if path.is_file() and format_of_path(path) and not path.name.startswith(".")
    )


def _folder_files(folder: Path, notice: Callable[[str], None]) -> list[Path]:
    """The data files of a folder, proven whole by its manifest when it has one (see
    ``manifest``); ``notice`` hears that a folder without one cannot be checked."""
    files = _data_files(folder)
    checked = manifest.check_folder(folder, files)
    if checked is not None:
        return checked
    if not files:
        raise UsageError(f"the folder {str(folder)!r} holds no Parquet, Arrow or CSV file")
    notice(
        f"the folder {str(folder)!r} has no manifest ({manifest.MANIFEST_NAME}): "
        "whether a part file is missing or damaged cannot be checked"
    )
    return files


def open_source(
    path: str | os.PathLike, batch_rows: int, notice: Callable[[str], None] = lambda line: None
) -> tuple[pa.RecordBatchReader, int | None]:
    """A reader over a file, or over the data files of a folder in file-name order (the part
    files ``generate --parts`` writes), and the number of rows when known in advance.

    ``UsageError`` for a path that does not exist or names no known format. A folder with a
    manifest is proven whole against it first, and ``RunError`` names a part that is
    missing, extra or not as it was written; ``notice`` hears that a folder without one cannot
    be checked. The files are opened one after the other as the reader reaches them; one
    whose columns differ from the first file's, or that cannot be read (a Parquet page that
    fails its checksum), raises ``RunError`` naming it there."""
    source = Path(path)
    if not source.exists():
        raise UsageError(f"{str(source)!r} does not exist")
    if source.is_dir():
        files = _folder_files(source, notice)
    elif format_of_path(source) is None:
        raise UsageError(
            f"cannot tell the format of {str(source)!r}: its name must end in {known_extensions()}"
        )
    else:
        files = [source]
    schema, first_batches, rows = _file_batches(files[0], batch_rows)
    if all(format_of_path(file) == "parquet" for file in files):
        rows = sum(_parquet_file(file).metadata.num_rows for file in files)
    elif len(files) > 1:
        rows = None

    def batches() -> Iterator[pa.RecordBatch]:
        yield from first_batches
        for file in files[1:]:
            file_schema, file_batches, _ = _file_batches(file, batch_rows)
            if not file_schema.equals(schema):
                raise RunError(f"{str(file)!r} has other columns than {str(files[0])!r}")
            yield from file_batches

    return pa.RecordBatchReader.from_batches(schema, batches()), rows
