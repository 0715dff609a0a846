"""Running the ``vexal`` command as a user does: a separate process, judged by its exit code,
its standard output and error, and the files it leaves behind."""

from __future__ import annotations

import re
import struct
import subprocess
import sys
from pathlib import Path

from realdb import PSQLODBC, Database


def run_vexal(*args: object, cwd: Path, timeout: float = 600) -> subprocess.CompletedProcess:
    """``python -m vexal ARGS`` in ``cwd``, with no terminal (so no progress bars)."""
    return subprocess.run(
        [sys.executable, "-m", "vexal", *map(str, args)],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def assert_one_line_error(result: subprocess.CompletedProcess, exit_code: int) -> str:
    """The command failed with ``exit_code`` and said so in one line; returns that line."""
    assert result.returncode == exit_code, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("vexal: error: ")
    return lines[0]


def files_in(folder: Path) -> set[str]:
    """Every file and folder below ``folder``, hidden temporary ones included."""
    return {path.relative_to(folder).as_posix() for path in folder.rglob("*")}


def png_size(path: Path) -> tuple[int, int]:
    """Width and height from a PNG file's header (signature, then the IHDR chunk)."""
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", header
    return struct.unpack(">II", header[16:24])


def target_options(database: Database, table_name: str) -> list[str]:
    """``--sqlite FILE --table NAME`` for the SQLite database (a one-part name is in main
    there), ``--conn-str CS --table NAME`` for PostgreSQL (a one-part name is in dbo)."""
    if database.engine == "sqlite":
        return ["--sqlite", sqlite_file(database), "--table", table_name]
    return ["--conn-str", unicode_psqlodbc(database.conn_str), "--table", table_name]


def unicode_psqlodbc(conn_str: str) -> str:
    """The connection string with psqlODBC's Unicode build, the one users pick: pyodbc cannot
    read text through the ANSI build that realdb.py names."""
    return conn_str.replace(PSQLODBC.name, "psqlodbcw.so")


def sqlite_file(database: Database) -> str:
    return re.search(r"Database=([^;]*)", database.conn_str)[1]
