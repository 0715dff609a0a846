"""Files that appear whole or not at all, and only where a file or folder may go.

A file or folder is written under a temporary name beside its target and renamed into place
only when the writing ended without an error (``atomic_output``), so a failed or interrupted
run leaves the old file, or none, never half of a new one. Results files are written so too
(``write_json``).

A rename replaces whatever has the target's name, so a target that exists must be what is to
be written there: a regular file where a file goes, a folder where a folder goes. A device, a
FIFO, a socket or a symbolic link is refused (``UsageError``) and left as it is; a symbolic
link is written through only when the caller asks (``follow_symlinks``), and then its target
is replaced, never the link.

The temporary name carries the writer's process id (``.NAME.PID.RANDOM.tmp``), so that a
later run can tell the leftovers of a writer that was killed from those of one still writing:
the first it removes, with a note on standard error, the second it leaves alone.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import secrets
import shutil
import stat
import sys
from collections.abc import Iterator
from pathlib import Path

from vexal.errors import RunError, UsageError

# What is in the way, by the file type of ``os.lstat``, for the message that refuses it.
_NODE_KINDS = (
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
)


def _temporary_name(target: Path) -> Path:
    # Hidden and in the same folder, so the final rename stays on one file system.
    return target.with_name(f".{target.name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")


def _aside_name(target: Path) -> Path:
    # Not ".tmp": should the process die while the old folder is aside, that folder is the
    # only copy of the old data, and no later run may clean it up as a leftover.
    return target.with_name(f".{target.name}.{os.getpid()}.{secrets.token_hex(4)}.old")


def _leftover_pattern(target: Path) -> re.Pattern[str]:
    return re.compile(rf"\.{re.escape(target.name)}\.(\d+)\.[0-9a-f]{{8}}\.tmp")


def _has_ended(pid: int) -> bool:
    """Whether no process of this id runs on this host. Signal 0 only asks; a process that
    may not be signalled (another user's) runs."""
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass
    return False


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def _remove_leftovers(target: Path) -> None:
    """Removes the temporary files or folders of ``target`` that writers which have ended
    left behind, and says so; those of a writer still running are left alone."""
    pattern = _leftover_pattern(target)
    with contextlib.suppress(OSError):
        for entry in target.parent.iterdir():
            match = pattern.fullmatch(entry.name)
            if match is None or not _has_ended(int(match.group(1))):
                continue
            _remove(entry)
            print(
                f"vexal: note: removed {entry}, left by process {match.group(1)}, which has ended",
                file=sys.stderr,
                flush=True,
            )


def _refusal(path: str, mode: int) -> str | None:
    """What is wrong with writing over the node of ``os.lstat`` mode ``mode``, or None."""
    if stat.S_ISLNK(mode):
        return (
            f"cannot write {path}: it is a symbolic link (to {os.path.realpath(path)}); "
            "give the real path, or --follow-symlinks"
        )
    for is_kind, kind in _NODE_KINDS:
        if is_kind(mode):
            return f"cannot write {path}: it is {kind}"
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        return f"cannot write {path}: it is neither a file nor a folder"
    return None


def names_a_folder(path: str | os.PathLike) -> bool:
    """Whether ``path`` ends in a slash, which makes it the name of a folder."""
    return os.fspath(path).endswith("/")


def real_target(path: str | os.PathLike, *, follow_symlinks: bool = False) -> Path:
    """The path that writing ``path`` replaces: ``path`` itself, or with ``follow_symlinks``
    where a symbolic link there leads. ``UsageError`` when that is a device, a FIFO, a
    socket, or a symbolic link not to be followed (or one that loops)."""
    # A trailing slash would make lstat look through a symbolic link to a folder.
    text = os.fspath(path).rstrip("/") or "/"
    try:
        mode = os.lstat(text).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return Path(text)  # nothing in the way; _check_target says whether its folder is fit
    if stat.S_ISLNK(mode) and follow_symlinks:
        resolved = os.path.realpath(text)
        if os.path.islink(resolved):
            raise UsageError(f"cannot write {text}: it is a symbolic link that loops")
        return real_target(resolved)  # a dangling link's target is made
    message = _refusal(text, mode)
    if message:
        raise UsageError(message)
    return Path(text)


def _checked_target(
    path: str | os.PathLike, directory: bool, replace_directory: bool, follow_symlinks: bool
) -> Path:
    if names_a_folder(path) and not directory:
        raise UsageError(f"cannot write {os.fspath(path)}: it names a folder; give a file name")
    target = real_target(path, follow_symlinks=follow_symlinks)
    _check_target(target, directory, replace_directory)
    return target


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
    aside = _aside_name(target)
    os.rename(target, aside)
    try:
        os.rename(temp, target)
    except BaseException:
        os.rename(aside, target)
        raise
    _remove(aside)


def check_output_path(
    path: str | os.PathLike,
    *,
    directory: bool = False,
    replace_directory: bool = False,
    follow_symlinks: bool = False,
) -> None:
    """Raises now what ``atomic_output`` would raise later for this target (``UsageError``
    for a node that is neither a file nor a folder, or a file's path that ends in a slash;
    ``RunError`` for a missing or read-only folder and the like), so that a command can fail
    before its long work rather than after it."""
    _checked_target(path, directory, replace_directory, follow_symlinks)


@contextlib.contextmanager
def atomic_output(
    path: str | os.PathLike,
    *,
    directory: bool = False,
    replace_directory: bool = False,
    follow_symlinks: bool = False,
) -> Iterator[Path]:
    """Write ``path`` under a temporary name and give it its real name only when the block
    ends without an error.

    Yields the temporary path, beside ``path`` in the same folder: write the file there, or
    with ``directory=True`` fill the folder already made there. On success it is renamed to
    ``path``, replacing a file of that name, or with ``replace_directory=True`` a folder; on
    any error or Ctrl-C it is removed and the old ``path``, if any, is left as it was.
    A device, FIFO, socket or symbolic link at ``path`` raises ``UsageError``; with
    ``follow_symlinks=True`` a symbolic link's target is written instead (beside it, renamed
    over it) and the link kept. Other unsuitable targets (a missing or read-only folder, a
    folder where a file is to go, a non-empty folder that may not be replaced) raise
    ``RunError``. Nothing is made before these checks. Temporary files of this target that
    a process which has ended left are removed first, each with a note on standard error.
    """
    target = _checked_target(path, directory, replace_directory, follow_symlinks)
    _remove_leftovers(target)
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


def write_json(path: str | os.PathLike, obj: object, *, follow_symlinks: bool = False) -> None:
    """Writes ``obj`` as indented JSON, atomically (see ``atomic_output``). Integer keys
    become strings, as JSON requires; infinite and NaN floats become null."""
    text = json.dumps(_finite_or_none(obj), indent=2) + "\n"
    with atomic_output(path, follow_symlinks=follow_symlinks) as temp:
        temp.write_text(text, encoding="utf-8")
