"""What a load reads from: one file, or a folder of part files in file-name order, proven
whole against its manifest first when it has one (``manifest``)."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from pathlib import Path

import pyarrow as pa

from vexal.errors import RunError, UsageError
from vexal.files import arrow_files, manifest
from vexal.files.formats import format_of_path, known_extensions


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
    schema, first_batches, rows = arrow_files.file_batches(files[0], batch_rows)
    if all(format_of_path(file) == "parquet" for file in files):
        rows = sum(arrow_files.parquet_file(file).metadata.num_rows for file in files)
    elif len(files) > 1:
        rows = None

    def batches() -> Iterator[pa.RecordBatch]:
        yield from first_batches
        for file in files[1:]:
            file_schema, more_batches, _ = arrow_files.file_batches(file, batch_rows)
            if not file_schema.equals(schema):
                raise RunError(f"{str(file)!r} has other columns than {str(files[0])!r}")
            yield from more_batches

    return pa.RecordBatchReader.from_batches(schema, batches()), rows
