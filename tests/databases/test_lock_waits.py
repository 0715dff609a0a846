"""What cancels a load's wait for another session's lock (``Dialect.cancel_lock_wait``), against
the suite's PostgreSQL and MariaDB: a statement that waits for a lock is cancelled, and one
that waits for anything else (a sleep, here) runs to its end however often it is asked, as the
rollback and cleanup of a stopped load must. ``vexal load`` ended by each signal while it
waits is tested in tests/cli/test_load.py."""

from __future__ import annotations

import itertools
import threading
import time
from dataclasses import dataclass

import pyodbc
import pytest

from vexal.databases import dialects

_table_numbers = itertools.count(1)


@dataclass(frozen=True)
class Server:
    dialect: dialects.Dialect
    conn_str: str
    schema: str
    lock: str  # holds a lock on {table} until the session rolls back or unlocks
    sleep: str  # waits a second and a half for nothing but time; 0 when not cut short
    waiting: str  # whether the session {id} is in a statement, waiting or not

    def connect(self) -> pyodbc.Connection:
        connection = pyodbc.connect(self.conn_str, autocommit=True)
        connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
        return connection


@pytest.fixture(params=["postgres", "mariadb"])
def server(request) -> Server:
    if request.param == "postgres":
        database = request.getfixturevalue("postgres_db")
        return Server(
            dialects.POSTGRESQL,
            database.conn_str,
            "dbo",
            lock="LOCK TABLE dbo.{table} IN ACCESS EXCLUSIVE MODE",
            sleep="SELECT 0 FROM pg_sleep(1.5)",  # a cancel is an error here
            waiting="SELECT COUNT(*) FROM pg_stat_activity WHERE pid = {id} AND state = 'active'",
        )
    database = request.getfixturevalue("mariadb_db")
    return Server(
        dialects.MARIADB,
        database.conn_str,
        "vexal",
        lock="LOCK TABLES vexal.{table} WRITE",
        sleep="SELECT SLEEP(1.5)",  # 1 when cut short
        waiting="SELECT COUNT(*) FROM information_schema.processlist "
        "WHERE id = {id} AND command <> 'Sleep'",
    )


def _run_in_thread(connection: pyodbc.Connection, sql: str) -> tuple[threading.Thread, list]:
    """Runs ``sql`` on ``connection`` in a thread; the list gets its first value or error."""
    outcome: list = []

    def run() -> None:
        try:
            outcome.append(connection.execute(sql).fetchone()[0])
        except pyodbc.Error as error:
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize(
    "waits_for_a_lock",
    [
        pytest.param(True, id="a statement waiting for a lock is cancelled"),
        pytest.param(False, id="a statement waiting for anything else runs to its end"),
    ],
)
def test_only_a_wait_for_a_lock_is_cancelled(server, waits_for_a_lock):
    table = f"lock_waits_{next(_table_numbers)}"
    with server.connect() as setup:
        setup.execute(f"CREATE TABLE {server.schema}.{table} (id INT)")
    holder, load, canceller = server.connect(), server.connect(), server.connect()
    try:
        holder.autocommit = False
        holder.execute(server.lock.format(table=table))
        session = load.execute(server.dialect.session_id).fetchone()[0]
        statement = f"SELECT COUNT(*) FROM {server.schema}.{table}"
        thread, outcome = _run_in_thread(load, statement if waits_for_a_lock else server.sleep)
        waiting = server.waiting.format(id=int(session))
        while not canceller.execute(waiting).fetchone()[0]:
            time.sleep(0.02)
        # As the watcher does after a signal: look again and again while the statement runs
        # (the lock is held for longer than the test waits).
        deadline = time.monotonic() + 10
        while thread.is_alive() and time.monotonic() < deadline:
            server.dialect.cancel_lock_wait(canceller.cursor(), int(session), lambda: True)
            thread.join(0.1)
    finally:
        holder.rollback()
        holder.close()
        thread.join()
        load.close()
        canceller.close()

    if waits_for_a_lock:
        assert isinstance(outcome[0], pyodbc.Error), outcome
    else:
        assert outcome == [0]
