"""Files that appear whole or not at all.

A file or folder is written under a temporary name beside its target and renamed into place
only when the writing ended without an error (``atomic_output``), so a failed or interrupted
run leaves the old file, or none, never half of a new one. Results files are written so too
(``write_json``).
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import secrets
import shutil
from collections.abc import Iterator
from pathlib import Path

from vexal.errors import RunError


def _temporary_name(target: Path) -> Path:
    # Hidden and in the same folder, so the final rename stays on one file system.
    return target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def _check_target(target: Path, directory: bool, replace_directory: bool) -> None:
    folder = target.parent
    if not folder.is_dir():
        raise RunError(f"cannot write {target}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise RunError(f"cannot write {target}: the folder {folder} is not writable")
    if target.is_dir() and not directory:
        raise RunError(f"cannot write {target}: it is a folder")
    if target.exists() and not target.is_dir() and directory:
        raise RunError(f"cannot make the folder {target}: a file of that name exists")
    if target.is_dir() and directory and not replace_directory and any(target.iterdir()):
        raise RunError(f"cannot make the folder {target}: it exists and is not empty")


def _move_into_place(temp: Path, target: Path) -> None:
    if not (temp.is_dir() and target.is_dir()):
        os.replace(temp, target)  # atomic; replaces a file or an empty folder
        return
    # A folder cannot be renamed over a non-empty one: move the old one aside first, and put
    # it back if the new one cannot take its place.
    aside = _temporary_name(target)
    os.rename(target, aside)
    try:
        os.rename(temp, target)
    except BaseException:
        os.rename(aside, target)
        raise
    _remove(aside)


def check_output_path(path: str | os.PathLike, *, directory: bool = False) -> None:
    """Raises ``RunError`` now for a target that ``atomic_output`` would refuse later, so that
    a command can fail before its long work rather than after it."""
    _check_target(Path(path), directory, replace_directory=False)


@contextlib.contextmanager
def atomic_output(
    path: str | os.PathLike, *, directory: bool = False, replace_directory: bool = False
) -> Iterator[Path]:
    """Write ``path`` under a temporary name and give it its real name only when the block
    ends without an error.

    Yields the temporary path, beside ``path`` in the same folder: write the file there, or
    with ``directory=True`` fill the folder already made there. On success it is renamed to
    ``path``, replacing a file of that name, or with ``replace_directory=True`` a folder; on
    any error or Ctrl-C it is removed and the old ``path``, if any, is left as it was.
    Unsuitable targets (a missing or read-only folder, a folder where a file is to go, a
    non-empty folder that may not be replaced) raise ``RunError`` before anything is made.
    """
    target = Path(path)
    _check_target(target, directory, replace_directory)
    temp = _temporary_name(target)
    try:
        if directory:
            temp.mkdir()
        yield temp
        _move_into_place(temp, target)
    except BaseException:
        _remove(temp)
        raise


def _finite_or_none(value: object) -> object:
    """JSON has no infinity or NaN: such figures are written as null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _finite_or_none(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite_or_none(item) for item in value]
    return value


def write_json(path: str | os.PathLike, obj: object) -> None:
    """Writes ``obj`` as indented JSON, atomically (see ``atomic_output``). Integer keys
    become strings, as JSON requires; infinite and NaN floats become null."""
    text = json.dumps(_finite_or_none(obj), indent=2) + "\n"
    with atomic_output(path) as temp:
        temp.write_text(text, encoding="utf-8")
