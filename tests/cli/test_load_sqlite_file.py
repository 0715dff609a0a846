"""``vexal load --sqlite`` when the file's surroundings get in the way: a disk that fills up
halfway through ends the load with one error line and leaves the database as it was, and a
write lock that another connection holds is waited for, with a notice that says so."""

from __future__ import annotations

import contextlib
import os
import select
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
from support.cli_run import EIGHT_COLUMNS, VEXAL, assert_one_line_error, vexal
from support.realdb import driver_missing

from vexal._odbc_drivers import sqlite_odbc_driver

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child


@pytest.fixture(autouse=True)
def _sqlite_driver() -> None:
    if reason := driver_missing(sqlite_odbc_driver):
        pytest.skip(reason)


def count_rows(database: Path, table: str) -> int:
    with sqlite3.connect(database) as connection:
        return connection.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


def file_rows(database: Path, table: str) -> list[tuple]:
    """The table's rows, read from a file that SQLite must find whole."""
    with contextlib.closing(sqlite3.connect(database)) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        return connection.execute(f"SELECT * FROM {table} ORDER BY id").fetchall()


# SQLite rolls the transaction back by itself when the disk is full, and its ODBC driver does
# not notice: without care the driver refuses to disconnect and arrow-odbc aborts the process.
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize(
    "if_exists",
    [None, "append", "replace"],
    ids=["new-file", "append-to-a-file", "replace-in-a-file"],
)
def test_a_full_disk_fails_the_load_with_one_line(small_disk, if_exists, method):
    database = small_disk / "bench.db"
    target = ["--sqlite", database, "--table", "t", "--method", method]
    if if_exists is not None:
        # No key: the appended rows' ids are the same again.
        kept = vexal("load", *target, EIGHT_COLUMNS, "-n", 10, "--no-key", cwd=small_disk)
        assert kept.returncode == 0, kept.stderr
        before = file_rows(database, "t")
    more_than_fits = [EIGHT_COLUMNS, "-n", 200_000, "--if-exists", if_exists or "fail"]

    result = vexal("load", *target, *more_than_fits, cwd=small_disk)

    assert "database or disk is full" in assert_one_line_error(result, 1)
    if if_exists is None:
        assert list(small_disk.iterdir()) == []  # the file the load made is removed
    else:
        assert file_rows(database, "t") == before


def first_line(stream, timeout: float) -> str:
    """The first line written to a pipe, or "" when none came within ``timeout`` seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


# The load takes the write lock before it reads anything: a holder that commits a change,
# which would leave a snapshot read before stale, lets it go on at once, as a rollback does.
@pytest.mark.parametrize("method", ["bulk", "odbc"])
@pytest.mark.parametrize("release", ["ROLLBACK", "COMMIT"])
@pytest.mark.parametrize(
    "options",
    [["--table", "fresh"], ["--table", "t", "--if-exists", "append"]],
    ids=["new-table", "append"],
)
def test_a_load_waits_for_a_write_lock_and_says_so(tmp_path, options, release, method):
    database = tmp_path / "shared.db"
    holder = sqlite3.connect(database, isolation_level=None)
    holder.execute("PRAGMA journal_mode=WAL")
    holder.execute("CREATE TABLE t (id INTEGER)")
    holder.execute("BEGIN IMMEDIATE")  # the write lock, held until the release below
    holder.execute("INSERT INTO t VALUES (-1)")
    process = subprocess.Popen(
        [VEXAL, "load", "--sqlite", str(database), *options, "id:serial", "-n", "1000"]
        + ["--method", method],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        notice = first_line(process.stderr, timeout=30)
        waiting = process.poll() is None
        holder.execute(release)
        released = time.monotonic()
        stdout, stderr = process.communicate(timeout=60)
        waited_after_release = time.monotonic() - released
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        holder.close()

    assert notice == (
        f"vexal: waiting for another connection to release its write lock on {database} "
        "(up to 100 s)\n"
    )
    assert waiting
    assert process.returncode == 0, stderr
    assert stderr == ""  # the notice is said once
    assert stdout.startswith("Loaded 1,000 rows")
    # Not the driver's whole timeout of 100 s (the lock is free; it ends within about 1 s).
    assert waited_after_release < 20
    kept = 1 if release == "COMMIT" else 0
    assert count_rows(database, "t") == kept + (1000 if options[1] == "t" else 0)
    assert count_rows(database, options[1]) == 1000 + (kept if options[1] == "t" else 0)


@pytest.mark.parametrize("extension", ["csv", "arrows"])
def test_a_stream_format_loads_from_a_fifo(tmp_path, extension):
    # A file read once, front to back, with no size: what a pipe from another program gives.
    made = vexal("generate", EIGHT_COLUMNS, "-n", 1000, "-o", f"t.{extension}", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    fifo = tmp_path / f"fifo.{extension}"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f'cat t.{extension} > "{fifo.name}"'], cwd=tmp_path)
    try:
        result = vexal(
            "load", "--sqlite", "t.db", "--table", "t", "--from", fifo.name, cwd=tmp_path
        )
    finally:
        writer.kill()
        writer.wait()
    assert result.returncode == 0, result.stderr
    assert count_rows(tmp_path / "t.db", "t") == 1000


def test_parquet_from_a_fifo_is_refused_in_one_line(tmp_path):
    # Parquet is read from its footer; the FIFO is never opened, so nothing waits on it.
    os.mkfifo(tmp_path / "fifo.parquet")
    result = vexal(
        "load", "--sqlite", "t.db", "--table", "t", "--from", "fifo.parquet", cwd=tmp_path
    )
    assert "it is not a regular file, and Parquet is read from its end" in assert_one_line_error(
        result, 2
    )
    assert not (tmp_path / "t.db").exists()
