"""Staging tables that outlive their load, and the sweep that drops them: a load through
several connections whose server is killed mid-load leaves its staging table behind, and the
next load into the schema drops it, saying so; ``vexal load --sweep`` does only the sweep. A
staging table whose load may still be running is never touched: one of a live process of this
host, or a recent one of another host."""

from __future__ import annotations

import contextlib
import os
import sqlite3
import subprocess
import time
from dataclasses import dataclass

import pyodbc
import pytest
from support.cli_run import EIGHT_COLUMNS, act_when, assert_one_line_error, vexal
from support.realdb import (
    MariaDBServer,
    PostgresServer,
    mariadb_missing,
    postgres_bin_dir,
    postgres_missing,
    servers_left_out,
)

from vexal.databases.staging import STALE_AFTER_S, StagingName, this_host

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child


@dataclass
class Database:
    """A database of a real server, as the tests reach it."""

    engine: str  # "postgres" or "mariadb"
    conn_str: str
    schema: str  # where one-part names go

    def connect(self) -> pyodbc.Connection:
        connection = pyodbc.connect(self.conn_str, autocommit=True)
        # psqlODBC's ANSI driver cannot hand text out as wide characters, pyodbc's default.
        connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
        connection.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-8")
        return connection

    def rows(self, sql: str) -> list[tuple]:
        with contextlib.closing(self.connect()) as connection:
            return [tuple(row) for row in connection.execute(sql).fetchall()]

    def execute(self, sql: str) -> None:
        with contextlib.closing(self.connect()) as connection:
            connection.execute(sql)

    def tables(self) -> list[str]:
        return sorted(
            row[0]
            for row in self.rows(
                "SELECT table_name FROM information_schema.tables "
                f"WHERE table_schema = '{self.schema}' AND table_type = 'BASE TABLE'"
            )
        )

    def staging_tables(self) -> list[str]:
        return [name for name in self.tables() if name.startswith("vexal_")]

    def inserting(self) -> int:
        """How many sessions insert a load's rows (by INSERT, or by COPY in PostgreSQL's
        bulk load)."""
        if self.engine == "postgres":
            query = (
                "SELECT pid FROM pg_stat_activity WHERE query LIKE 'INSERT INTO public.%' "
                "OR query LIKE 'COPY \"public\"%FROM STDIN%'"
            )
        else:
            query = "SELECT id FROM information_schema.processlist WHERE info LIKE 'INSERT INTO %'"
        return len(self.rows(query))

    def load(self, *args: object, cwd) -> subprocess.CompletedProcess:
        return vexal("load", "--conn-str", self.conn_str, *args, cwd=cwd)


def _postgres_database(server: PostgresServer) -> Database:
    server.psql("postgres", "CREATE DATABASE sweep")
    return Database("postgres", server.conn_str("sweep"), "public")


def _mariadb_database(server: MariaDBServer) -> Database:
    user = f"'{MariaDBServer.USER}'@'127.0.0.1'"
    server.sql(
        f"CREATE DATABASE IF NOT EXISTS sweep CHARACTER SET utf8mb4; "
        f"CREATE USER IF NOT EXISTS {user} IDENTIFIED BY '{server.password}'; "
        f"GRANT ALL ON sweep.* TO {user}"
    )
    return Database("mariadb", server.conn_str("sweep"), "sweep")


@contextlib.contextmanager
def private_server(engine: str):
    """A server of this test's own, which it may kill: (server, database)."""
    missing = postgres_missing if engine == "postgres" else mariadb_missing
    reason = servers_left_out() or missing()
    if reason:
        pytest.skip(reason)
    server = PostgresServer(postgres_bin_dir()) if engine == "postgres" else MariaDBServer()
    server.start()
    try:
        make = _postgres_database if engine == "postgres" else _mariadb_database
        yield server, make(server)
    finally:
        server.stop()


@pytest.fixture(scope="module")
def postgres_sweep_db(postgres_server) -> Database:
    return _postgres_database(postgres_server)


@pytest.fixture(scope="module")
def mariadb_sweep_db(mariadb_server, mariadb_db) -> Database:
    return _mariadb_database(mariadb_server)


@pytest.fixture(params=["postgres", "mariadb"])
def database(request) -> Database:
    """A database of the suite's servers that only these tests load into; it starts each test
    with no table."""
    found = request.getfixturevalue(f"{request.param}_sweep_db")
    for table in found.tables():
        found.execute(f"DROP TABLE {found.schema}.{table}")
    return found


def ended_pid() -> int:
    """The id of a process of this host that has ended (and was reaped)."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def other_host() -> str:
    """A <host> part that is not this host's."""
    return format(int(this_host(), 16) ^ 1, "08x")


@pytest.mark.parametrize("engine", ["postgres", "mariadb"])
def test_a_staging_table_left_by_a_killed_server_is_dropped_by_the_next_load(engine, tmp_path):
    with private_server(engine) as (server, database):
        loader: list[int] = []

        def crash(process: subprocess.Popen) -> None:
            loader.append(process.pid)
            # The test servers make commits durable a moment later, not at COMMIT (PostgreSQL
            # within 3 x wal_writer_delay, 600 ms; InnoDB within a second): a load that has
            # run as long has its staging table on disk, as any server would have at once.
            time.sleep(2)
            server.crash()

        args = ["load", "--conn-str", database.conn_str, "--table", "t", EIGHT_COLUMNS]
        args += ["-n", 20_000_000, "--jobs", 2]
        killed = act_when(args, tmp_path, lambda: database.inserting() >= 2, crash)
        assert_one_line_error(killed, 1)
        server.restart()
        [left] = database.staging_tables()
        assert StagingName.parse(left).pid == loader[0]

        result = database.load("--table", "t2", "id:serial", "-n", 10, "--jobs", 2, cwd=tmp_path)

        assert result.returncode == 0, result.stderr
        assert result.stderr.splitlines() == [
            f"vexal: note: dropped the staging table {database.schema}.{left}, left by process "
            f"{loader[0]} on this host, which has ended"
        ]
        assert database.tables() == ["t2"]


@dataclass(frozen=True)
class Case:
    # The staging table's name and what the line naming it says after the name (for a kept
    # table, part of it; "" for no line; by database where they differ), in which {here} and
    # {other} stand for hosts, {live} and {ended} for process ids, {now} and {old} for times.
    name: str
    dropped: bool
    why: str | dict[str, str]


CASES = [
    pytest.param(
        Case(
            "vexal_stage_{here}_{live}_{now}_00aa11",
            False,
            "made by process {live} on this host, which is still running",
        ),
        id="a live process of this host keeps its table",
    ),
    pytest.param(
        Case(
            "vexal_stage_{here}_{ended}_{now}_00aa11",
            True,
            "left by process {ended} on this host, which has ended",
        ),
        id="an ended process of this host leaves its table to the sweep",
    ),
    pytest.param(
        Case(
            "vexal_stage_{here}_{ended}_{now}_00aa11_old",
            True,
            "left by process {ended} on this host, which has ended",
        ),
        id="the replaced table that an ended swap left is swept too",
    ),
    pytest.param(
        Case(
            "vexal_stage_{here}_{live}_{old}_00aa11",
            True,
            "made by process {live} on this host 25 h ago, longer than any load runs",
        ),
        id="a table older than any load is swept though its process id runs",
    ),
    pytest.param(
        Case(
            "vexal_stage_{other}_{ended}_{now}_00aa11",
            False,
            "by process {ended} on another host, whose processes cannot be seen from here",
        ),
        id="a recent table of another host is kept",
    ),
    pytest.param(
        Case(
            "vexal_stage_{other}_{ended}_{old}_00aa11",
            True,
            "made by process {ended} on another host 25 h ago, longer than any load runs",
        ),
        id="an old table of another host is swept",
    ),
    pytest.param(
        Case("vexal_stage_notes", False, ""),
        id="a table whose name is only like a staging table's is no business of the sweep",
    ),
    pytest.param(
        Case(
            "vexal_load_0123456789ab",
            False,
            {
                "postgres": "made by an earlier vexal, whose names say nothing of their maker, "
                "in a database that keeps no creation time",
                "mariadb": "made by an earlier vexal ",  # and how long ago, from create_time
            },
        ),
        id="a recent table of an earlier version is kept",
    ),
]


@pytest.mark.parametrize("case", CASES)
def test_the_sweep_drops_only_tables_whose_load_cannot_be_running(database, case, tmp_path):
    now = int(time.time())
    values = {
        "here": this_host(),
        "other": other_host(),
        "live": os.getpid(),
        "ended": ended_pid(),
        "now": now,
        "old": now - STALE_AFTER_S - 3600,
    }
    why = case.why if isinstance(case.why, str) else case.why[database.engine]
    name, why = case.name.format(**values), why.format(**values)
    qualified = f"{database.schema}.{name}"
    database.execute(f"CREATE TABLE {qualified} (a int)")

    result = database.load("--table", "anything", "--sweep", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if case.dropped:
        assert result.stderr.splitlines() == [
            f"vexal: note: dropped the staging table {qualified}, {why}"
        ]
        assert lines == [f"Dropped 1 staging table from {database.schema}"]
        assert database.staging_tables() == []
    else:
        assert result.stderr == ""
        assert lines[-1] == f"No staging table to drop in {database.schema}"
        if why:
            [left] = lines[:-1]
            assert left.startswith(f"Left {qualified}, ") and why in left, left
        else:
            assert lines[:-1] == []
        assert database.staging_tables() == [name]


def test_a_load_sweeps_its_schema_and_keeps_a_live_loads_table(database, tmp_path):
    now = int(time.time())
    live = StagingName(this_host(), os.getpid(), now, "00aa11")
    ended = StagingName(this_host(), ended_pid(), now, "00bb22")
    for name in (live, ended):
        database.execute(f"CREATE TABLE {database.schema}.{name} (a int)")

    # Through one connection: the sweep is the load's, whether it stages or not.
    result = database.load("--table", "t", "id:serial", "-n", 10, "--jobs", 1, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        f"vexal: note: dropped the staging table {database.schema}.{ended}, left by process "
        f"{ended.pid} on this host, which has ended"
    ]
    assert database.tables() == ["t", str(live)]


def test_a_staging_table_the_user_may_not_drop_fails_the_sweep_but_not_a_load(
    postgres_sweep_db, tmp_path
):
    owner = postgres_sweep_db
    for table in owner.tables():
        owner.execute(f"DROP TABLE {owner.schema}.{table}")
    # Left by another user's load, in a schema they share: visible, not theirs to drop.
    ended = StagingName(this_host(), ended_pid(), int(time.time()), "00aa11")
    owner.execute(f"CREATE TABLE public.{ended} (a int)")
    owner.execute(
        "DO $$ BEGIN CREATE ROLE sharer LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$"
    )
    owner.execute(
        f"GRANT CREATE ON SCHEMA public TO sharer; GRANT SELECT ON public.{ended} TO sharer"
    )
    sharer = Database(
        "postgres", owner.conn_str.replace("Username=postgres", "Username=sharer"), "public"
    )

    swept = sharer.load("--table", "t", "--sweep", cwd=tmp_path)
    loaded = sharer.load("--table", "t", "id:serial", "-n", 10, "--jobs", 2, cwd=tmp_path)

    refusal = f"could not drop the staging table public.{ended}: "
    message = assert_one_line_error(swept, 1)
    assert message.startswith(f"vexal: error: {refusal}") and "must be owner" in message
    assert loaded.returncode == 0, loaded.stderr
    [note] = loaded.stderr.splitlines()
    assert note.startswith(f"vexal: note: {refusal}") and "must be owner" in note
    assert owner.tables() == ["t", str(ended)]


@pytest.mark.parametrize(
    "args, message",
    [
        (["id:serial", "-n", 5], "--sweep loads nothing: it takes no SCHEMA, -n"),
        (["--if-exists", "replace", "--jobs", 2], "it takes no --if-exists, --jobs"),
        (["--seed", 7], "it takes no --seed"),
    ],
    ids=["rows to load", "how to load", "a generator's seed"],
)
def test_a_sweep_refuses_the_options_of_a_load(tmp_path, args, message):
    sqlite3.connect(tmp_path / "x.db").close()
    result = vexal("load", "--sqlite", "x.db", "--table", "t", "--sweep", *args, cwd=tmp_path)
    assert message in assert_one_line_error(result, 2)


def test_a_sweep_of_a_sqlite_file_that_does_not_exist_makes_none(tmp_path):
    result = vexal("load", "--sqlite", "x.db", "--table", "t", "--sweep", cwd=tmp_path)
    assert "no SQLite database file x.db" in assert_one_line_error(result, 2)
    assert list(tmp_path.iterdir()) == []


def test_a_sweep_that_finds_nothing_says_so(tmp_path):
    sqlite3.connect(tmp_path / "x.db").close()
    result = vexal("load", "--sqlite", "x.db", "--table", "t", "--sweep", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        "No staging table to drop in main\n",
        "",
    )
