"""The file formats ``generate`` writes and ``load --from`` reads, by name: Parquet, Arrow IPC
file (``.arrow``, ``.feather``), Arrow IPC stream (``.arrows``) and CSV, their file extensions
and their codecs. What reads and writes them is ``arrow_files``; this module imports no
pyarrow, so that a command can check its arguments, and start worker processes, first.
"""

from __future__ import annotations

import os
from pathlib import Path

from vexal.errors import UsageError

# Format name -> extension of the files (and part files) written in it.
EXTENSIONS = {
    "parquet": ".parquet",
    "arrow": ".arrow",
    "feather": ".feather",
    "arrows": ".arrows",
    "csv": ".csv",
}
_FORMAT_OF_EXTENSION = {extension: name for name, extension in EXTENSIONS.items()}
_FORMAT_OF_EXTENSION[".pq"] = "parquet"

# Codecs per format; None is the format's default when --compression is not given.
_CODECS = {
    "parquet": ("zstd", "snappy", "none"),
    "arrow": ("zstd", "none"),
    "feather": ("zstd", "none"),
    "arrows": ("zstd", "none"),
    "csv": ("none",),
}
_DEFAULT_CODEC = {"parquet": "zstd"}


def format_of_path(path: str | os.PathLike) -> str | None:
    """The format a file name's extension names, or None."""
    return _FORMAT_OF_EXTENSION.get(Path(path).suffix.lower())


def check_codec(file_format: str, codec: str | None) -> str:
    """The codec to write with (``codec`` or the format's default); ``UsageError`` when the
    format cannot use it."""
    if codec is None:
        return _DEFAULT_CODEC.get(file_format, "none")
    if codec not in _CODECS[file_format]:
        allowed = " or ".join(_CODECS[file_format])
        raise UsageError(f"--compression {codec} does not apply to {file_format}: use {allowed}")
    return codec


def known_extensions() -> str:
    """The extensions that name a format, for messages."""
    return ", ".join(sorted(_FORMAT_OF_EXTENSION))
