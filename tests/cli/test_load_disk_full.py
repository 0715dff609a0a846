"""``vexal load`` into PostgreSQL when the disk its tables are on runs full halfway through: by
binary COPY and through psqlODBC, through one connection and through two (a staging table),
replacing a table or appending to it, the load ends with one error line that says the disk is
full and exit 1, the table keeps exactly the rows it had, no staging table is left behind, and
once there is room again the same load goes through. The disk fills while the rows go in, and
also after they are all in: as the staged rows are copied into the table, and as a replacing
table's primary key is built.

The database's tables live on a small file system of their own (a tmpfs, made its default
tablespace). A SQLite file on a full disk is in test_load_sqlite_file.py."""

from __future__ import annotations

import contextlib
import itertools
import shutil
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pyodbc
import pytest
from support.cli_run import EIGHT_COLUMNS, assert_one_line_error, vexal
from support.realdb import driver_missing
from support.small_disks import resize, small_file_system

from vexal._odbc_drivers import postgresql_odbc_driver

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

# The tables' disk: about 83,000 rows of EIGHT_COLUMNS, which either method fills in a second
# or two; and the room it is given afterwards.
DISK_SIZE = "8m"
ROOMY_SIZE = "64m"
# Far more rows than the disk holds.
MORE_THAN_FITS = 20_000_000

_numbers = itertools.count(1)


@dataclass(frozen=True)
class SmallDiskDatabase:
    """A database of the suite's PostgreSQL server whose tables are on the small ``disk``."""

    conn_str: str
    disk: Path

    def rows(self, sql: str) -> list[tuple]:
        with contextlib.closing(pyodbc.connect(self.conn_str, autocommit=True)) as connection:
            # psqlODBC's ANSI driver cannot hand text out as wide characters, pyodbc's default.
            connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
            connection.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-8")
            return [tuple(row) for row in connection.execute(sql).fetchall()]

    def staging_tables(self) -> list[str]:
        """Staging tables of loads through several connections, which none may leave."""
        query = "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'vexal%'"
        return [row[0] for row in self.rows(query)]

    def make_room(self) -> None:
        resize(self.disk, ROOMY_SIZE)


@pytest.fixture
def small_disk_postgres(postgres_server) -> Iterator[SmallDiskDatabase]:
    """A database of its own whose default tablespace is a small tmpfs: every table made in
    it, the loads' staging tables too, is made there. Afterwards the database and the
    tablespace are dropped and the tmpfs unmounted, whatever happened."""
    if reason := driver_missing(postgresql_odbc_driver):
        pytest.skip(reason)
    name = f"vexal_small_disk_{next(_numbers)}"
    # In the server's own folder, which the server's user may enter (pytest's folders are
    # root's alone).
    folder = postgres_server.base / name
    folder.mkdir()
    try:
        with small_file_system(folder, DISK_SIZE):
            if postgres_server.run_as:  # under root the server runs as the system user
                shutil.chown(folder, postgres_server.SUPERUSER, postgres_server.SUPERUSER)
            try:
                postgres_server.psql("postgres", f"CREATE TABLESPACE {name} LOCATION '{folder}'")
                postgres_server.psql("postgres", f"CREATE DATABASE {name}")
                postgres_server.psql(
                    "postgres", f"ALTER DATABASE {name} SET default_tablespace = {name}"
                )
                yield SmallDiskDatabase(postgres_server.conn_str(name), folder)
            finally:
                with contextlib.suppress(RuntimeError):
                    postgres_server.psql("postgres", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
                with contextlib.suppress(RuntimeError):
                    postgres_server.psql("postgres", f"DROP TABLESPACE IF EXISTS {name}")
    finally:
        folder.rmdir()


def assert_says_the_disk_is_full(result) -> None:
    line = assert_one_line_error(result, 1)
    assert "could not extend file" in line, line
    assert "No space left on device" in line, line


@pytest.mark.parametrize("if_exists", ["replace", "append"])
@pytest.mark.parametrize("jobs", [1, 2], ids=["in-one-transaction", "through-a-staging-table"])
@pytest.mark.parametrize("method", ["bulk", "odbc"], ids=["by-copy", "through-psqlodbc"])
def test_a_load_that_fills_the_disk_leaves_the_table_as_it_was(
    small_disk_postgres, tmp_path, method, jobs, if_exists
):
    database = small_disk_postgres
    target = ["--conn-str", database.conn_str, "--table", "t", "--method", method]
    # No key: the appended rows' ids are the same again.
    kept = vexal("load", *target, EIGHT_COLUMNS, "-n", 10, "--no-key", cwd=tmp_path)
    assert kept.returncode == 0, kept.stderr
    before = database.rows("SELECT * FROM public.t ORDER BY id")
    args = ["--no-key", "--jobs", jobs, "--if-exists", if_exists]

    result = vexal("load", *target, EIGHT_COLUMNS, "-n", MORE_THAN_FITS, *args, cwd=tmp_path)

    assert_says_the_disk_is_full(result)
    assert database.rows("SELECT * FROM public.t ORDER BY id") == before
    assert database.staging_tables() == []
    # An appended table keeps the room its rolled-back rows took until it is vacuumed.
    database.make_room()
    again = vexal("load", *target, EIGHT_COLUMNS, "-n", 1000, *args, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    kept_rows = 10 if if_exists == "append" else 0
    assert database.rows("SELECT COUNT(*) FROM public.t") == [(kept_rows + 1000,)]
    assert database.staging_tables() == []


# Rows that the disk holds once, but not with what a later statement writes: the staged rows
# (50,000 of about 100 bytes) copied into the table, or a replacing table's primary key, which
# is built after its rows (75,000 of them, and about 22 bytes a row more). Through two
# connections there must be more than one batch, or the load takes one.
@pytest.mark.parametrize(
    ("rows", "args", "refused"),
    [
        pytest.param(
            50_000,
            ["--no-key", "--jobs", 2, "--batch-rows", 10_000, "--if-exists", "append"],
            "INSERT INTO public.t (",
            id="as-the-staged-rows-are-copied-into-the-table",
        ),
        pytest.param(
            75_000,
            ["--jobs", 1, "--if-exists", "replace"],
            "ALTER TABLE public.t ADD PRIMARY KEY",
            id="as-the-new-tables-primary-key-is-built",
        ),
    ],
)
@pytest.mark.parametrize("method", ["bulk", "odbc"], ids=["by-copy", "through-psqlodbc"])
def test_a_disk_that_fills_after_the_rows_are_in_leaves_the_table_as_it_was(
    small_disk_postgres, postgres_server, tmp_path, method, rows, args, refused
):
    database = small_disk_postgres
    target = ["--conn-str", database.conn_str, "--table", "t", "--method", method]
    kept = vexal("load", *target, EIGHT_COLUMNS, "-n", 10, "--no-key", cwd=tmp_path)
    assert kept.returncode == 0, kept.stderr
    before = database.rows("SELECT * FROM public.t ORDER BY id")
    logged = postgres_server.log.stat().st_size

    result = vexal("load", *target, EIGHT_COLUMNS, "-n", rows, *args, cwd=tmp_path)

    assert_says_the_disk_is_full(result)
    # The server logs the statement of each error: the one after the rows, not their COPY or
    # INSERT.
    with open(postgres_server.log, "rb") as log:
        log.seek(logged)
        assert refused in log.read().decode(errors="replace")
    assert database.rows("SELECT * FROM public.t ORDER BY id") == before
    assert database.staging_tables() == []
