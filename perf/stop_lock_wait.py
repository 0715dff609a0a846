"""How soon ``vexal load`` ends on a signal while it waits for another session's lock, beside
each database's own client stopped by Ctrl-C in the same wait.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/stop_lock_wait.py

Options: ``--runs R`` (default 5), ``--cores LIST`` (default ``0,1``), ``--no-mariadb``.

Private PostgreSQL and MariaDB servers of tests/support/realdb.py on 127.0.0.1. A table of 10
rows; another session holds a lock on it in an open transaction (PostgreSQL's ``LOCK TABLE ...
IN ACCESS EXCLUSIVE MODE``, MariaDB's ``LOCK TABLES ... WRITE``) for the whole run. Each run
starts ``vexal load --if-exists append`` of 100 rows (``--jobs 1``: the insert waits) as the
leader of a process group of its own, waits until the server shows its session waiting for a
lock, and sends the signal (Ctrl-C and a hang-up to the group, SIGTERM to the process, as
they come in real life). Wall: from the signal to the command's exit; cpu: the CPU seconds
of the command's process over its whole life, its start-up included. Beside it, taking turns
with it: the database's client (``psql -c``, ``mariadb -e``) running an INSERT into the same
table, stopped by Ctrl-C, which both clients turn into a cancel of their statement on the
server. Every figure is the median of ``--runs`` runs with the lowest and the highest; each
command is pinned to ``--cores`` (taskset). After the runs the table must still hold its 10
rows, and no staging table may be left. Target: ``vexal load`` ends within 2 s of each
signal, with the signal's exit status. The machine is shared: the load average is printed at
the start and the end.
"""

from __future__ import annotations

import argparse
import os
import resource
import signal
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pyodbc

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support import realdb  # noqa: E402  (test helpers: the private database servers)

VEXAL = str(Path(sys.executable).with_name("vexal"))
TARGET_S = 2.0
# A command that has not ended this long after its signal has failed the run.
GIVE_UP_S = 60.0


@dataclass(frozen=True)
class Signal:
    name: str
    signum: int
    to_group: bool
    exit_code: int  # vexal's


SIGNALS = [
    Signal("Ctrl-C", signal.SIGINT, True, 130),
    Signal("SIGTERM", signal.SIGTERM, False, 143),
    Signal("SIGHUP", signal.SIGHUP, True, 129),
]


@dataclass
class Database:
    name: str
    conn_str: str
    table: str  # schema.table
    lock: str
    waiting: str  # a query of the sessions waiting for a lock
    staging: str  # a query of staging tables left
    client: list[str]  # the database's client, ready for one statement's text


def connect(conn_str: str) -> pyodbc.Connection:
    connection = pyodbc.connect(conn_str, autocommit=True)
    connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
    return connection


def first_value(conn_str: str, sql: str) -> object:
    with connect(conn_str) as connection:
        row = connection.execute(sql).fetchone()
        return None if row is None else row[0]


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def stopped(
    command: list[str], database: Database, send: Callable[[subprocess.Popen], None]
) -> tuple[float, float, int]:
    """Starts ``command`` while the lock is held, sends the signal once it waits, and returns
    the wall and CPU seconds from the signal to its exit, and its exit status."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    process = subprocess.Popen(
        command,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
        # A Ctrl-C meets the default handler, as in a terminal.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        deadline = time.monotonic() + GIVE_UP_S
        while first_value(database.conn_str, database.waiting) is None:
            if process.poll() is not None or time.monotonic() > deadline:
                _, stderr = process.communicate(timeout=GIVE_UP_S)
                raise RuntimeError(f"{command[3]} never waited for the lock: {stderr!r}")
            time.sleep(0.02)
        start = time.perf_counter()
        send(process)
        code = process.wait(timeout=GIVE_UP_S)
        wall = time.perf_counter() - start
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return wall, cpu, code


def summary(values: list[float]) -> str:
    return f"{statistics.median(values):6.3f} s ({min(values):.3f}-{max(values):.3f})"


def measure(database: Database, runs: int, cores: str) -> bool:
    pin = ["taskset", "-c", cores]
    load = [*pin, VEXAL, "--quiet", "load", "--conn-str", database.conn_str]
    load += ["--table", database.table, "id:serial", "-n", "100"]
    load += ["--if-exists", "append", "--jobs", "1"]
    client = [*pin, *database.client, f"INSERT INTO {database.table} (id) VALUES (1)"]
    holder = connect(database.conn_str)
    holder.autocommit = False
    holder.execute(database.lock)
    passed = True
    figures: dict[str, list[tuple[float, float, int]]] = {}
    try:
        for _ in range(runs):
            for stop in SIGNALS:

                def send(process: subprocess.Popen, stop: Signal = stop) -> None:
                    if stop.to_group:
                        os.killpg(process.pid, stop.signum)
                    else:
                        process.send_signal(stop.signum)

                figures.setdefault(f"vexal load, {stop.name}", []).append(
                    stopped(load, database, send)
                )
                if stop.signum == signal.SIGINT:
                    figures.setdefault("client, Ctrl-C", []).append(stopped(client, database, send))
    finally:
        holder.rollback()
        holder.close()
    rows = first_value(database.conn_str, f"SELECT COUNT(*) FROM {database.table}")
    left = first_value(database.conn_str, database.staging)
    print(f"{database.name}: table holds {rows} rows (10 before), staging table left: {left}")
    passed &= rows == 10 and left is None
    for label, results in figures.items():
        walls = [wall for wall, _, _ in results]
        cpus = [cpu for _, cpu, _ in results]
        codes = sorted({code for _, _, code in results})
        line = f"  {label:20} wall {summary(walls)}  cpu {summary(cpus)}  exit {codes}"
        if label.startswith("vexal"):
            stop = next(s for s in SIGNALS if label.endswith(s.name))
            ok = max(walls) <= TARGET_S and codes == [stop.exit_code]
            passed &= ok
            line += f"  {'PASS' if ok else 'FAIL'} (within {TARGET_S:g} s, exit {stop.exit_code})"
        print(line, flush=True)
    return passed


def on_postgres(runs: int, cores: str) -> bool:
    server = realdb.PostgresServer(realdb.postgres_bin_dir())
    try:
        server.start()
        server.psql("postgres", "CREATE DATABASE bench")
        server.psql("bench", "CREATE TABLE public.t (id integer)")
        server.psql("bench", "INSERT INTO public.t SELECT generate_series(1, 10)")
        psql = [str(server.bin_dir / "psql"), "-X", "-q", "-h", "127.0.0.1"]
        psql += ["-p", str(server.port), "-U", server.SUPERUSER, "-d", "bench", "-c"]
        database = Database(
            "PostgreSQL (psqlODBC; psql beside it)",
            server.conn_str("bench"),
            "public.t",
            "LOCK TABLE public.t IN ACCESS EXCLUSIVE MODE",
            "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock'",
            "SELECT relname FROM pg_class WHERE relname LIKE 'vexal_load_%'",
            psql,
        )
        return measure(database, runs, cores)
    finally:
        server.stop()
        realdb.remove_psqlodbc_log()


def on_mariadb(runs: int, cores: str) -> bool:
    server = realdb.MariaDBServer()
    try:
        server.start()
        user = f"'{server.USER}'@'127.0.0.1'"
        server.sql(
            f"CREATE DATABASE bench; CREATE USER {user} IDENTIFIED BY '{server.password}'; "
            # PROCESS: the waiting root client shows in this user's process list.
            f"GRANT ALL ON bench.* TO {user}; GRANT PROCESS ON *.* TO {user}; "
            "CREATE TABLE bench.t (id INT); "
            "INSERT INTO bench.t VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10)"
        )
        # root over the unix socket: no password on a command line.
        client = [str(realdb.mariadb_tool("mariadb")), "--no-defaults"]
        client += [f"--socket={server.socket}", "-uroot", "bench", "-e"]
        database = Database(
            "MariaDB (Connector/ODBC; the mariadb client beside it)",
            server.conn_str("bench"),
            "bench.t",
            "LOCK TABLES bench.t WRITE",
            "SELECT id FROM information_schema.processlist WHERE state LIKE 'Waiting for%lock'",
            "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'vexal_load_%'",
            client,
        )
        return measure(database, runs, cores)
    finally:
        server.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--no-mariadb", action="store_true")
    args = parser.parse_args()
    print(f"load average {load_average()}; {args.runs} runs, pinned to cores {args.cores}")
    passed = on_postgres(args.runs, args.cores)
    if not args.no_mariadb:
        passed &= on_mariadb(args.runs, args.cores)
    print(f"load average {load_average()}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
