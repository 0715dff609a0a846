"""Speed of ``vexal generate`` and ``vexal load`` beside what a user would otherwise run.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/commands.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/commands.py --quick

Options: ``--generate-rows N`` (default 20,000,000), ``--load-rows N`` (default 1,000,000),
``--repeat R`` (default 3: each generate run is made R times, taking turns, and the best
counts), ``--quick`` (2,000,000 and 100,000 rows, one repeat: a smoke run, its figures mean
little), ``--no-generate``, ``--no-load``, ``--no-postgres``.

The table is the eight columns serial, int32, int64, float64, string, timestamp, bool, uuid.

Generate: the ``vexal`` command as a child process, timed from start to exit (interpreter
start-up and imports included), writing Parquet (zstd) with ``--parts 2`` and ``--parts 1``;
beside it DuckDB's ``COPY (SELECT ... FROM range(N)) TO ... (FORMAT parquet, COMPRESSION
zstd)`` in this process, timing the statement alone, with its default threads (all cores).
Its columns are of the same types and alike in value: (i + 1)::INTEGER, hashes modulo the
ranges of the generator for the integers and the bool, i * 1.23456789, 's_' || lpad(i, 7),
a timestamp stepping 1.000003 s from 2020-01-01, and uuid(). Targets: --parts 2 at least 2x
DuckDB's rows/s and at least 1.6x --parts 1.

Load: ``vexal load`` as a child process, timed from start to exit (with its default --jobs,
the number of cores, and beside it --jobs 1 for PostgreSQL), into a new SQLite file
(through the SQLite3 ODBC driver, with the options ``--sqlite`` sets) and into PostgreSQL
(psqlODBC; the private server of tests/support/realdb.py, which runs with fsync=off and
synchronous_commit=off, on 127.0.0.1). Beside it pyodbc's ``executemany`` with
``fast_executemany`` into a table of the same column types on the same driver, one
transaction, timing the ``executemany`` and the commit alone: its rows are turned into
Python tuples before the clock starts. Target: at least 40,000 rows/s into each.

Prints one line per run and PASS/FAIL per target; exit status 1 when a target is missed.
The machine is shared: the load average is printed at the start and the end, and the CPU
seconds of each run beside its wall time. (Where the kernel shares the CPU between sessions,
sched_autogroup, a busy machine gives the two worker processes of --parts 2 no more CPU
than one process gets: the --parts ratio then says little.)
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa

from vexal import rowsmith
from vexal._odbc_drivers import sqlite_odbc_driver

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support import realdb  # noqa: E402  (test helpers: the private PostgreSQL server)

VEXAL = str(Path(sys.executable).with_name("vexal"))
SCHEMA = {
    "id": "serial",
    "i32": "int32",
    "i64": "int64",
    "f64": "float64",
    "s": "string",
    "ts": "timestamp",
    "b": "bool",
    "u": "uuid",
}
SCHEMA_ARGUMENT = ",".join(f"{name}:{kind}" for name, kind in SCHEMA.items())


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def cpu_seconds(who: int) -> float:
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def timed_vexal(*args: object) -> float:
    """Wall seconds of one vexal run; prints its output and its CPU seconds (its worker
    processes included)."""
    cpu = cpu_seconds(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run([VEXAL, "--quiet", *map(str, args)], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    print(f"    {cpu_seconds(resource.RUSAGE_CHILDREN) - cpu:.2f} CPU seconds")
    if result.returncode != 0:
        raise RuntimeError(f"vexal {' '.join(map(str, args))} failed: {result.stderr}")
    print(f"    {result.stdout.strip()}")
    return seconds


def timed_vexals_at_once(*commands: list[object]) -> float:
    """Wall seconds from starting several vexal runs at once until the last one ends."""
    start = time.perf_counter()
    processes = [
        subprocess.Popen([VEXAL, "--quiet", *map(str, args)], stdout=subprocess.DEVNULL)
        for args in commands
    ]
    if any(process.wait() != 0 for process in processes):
        raise RuntimeError(f"a vexal run of {commands} failed")
    return time.perf_counter() - start


def verdict(ok: bool) -> str:
    return "PASS" if ok else "FAIL"


# ---- generate ------------------------------------------------------------------------------


def duckdb_parquet(rows: int, path: Path) -> float:
    import duckdb

    query = f"""
        COPY (SELECT (i + 1)::INTEGER AS id,
                     (hash(i) % 100001)::INTEGER AS i32,
                     (hash(i + {rows}) % 10000000001)::BIGINT AS i64,
                     i * 1.23456789 AS f64,
                     's_' || lpad(i::VARCHAR, 7, '0') AS s,
                     make_timestamp(1577836800000000 + i * 1000003) AS ts,
                     hash(i + {2 * rows}) % 2 = 1 AS b,
                     uuid() AS u
              FROM range({rows}) AS t(i))
        TO '{path}' (FORMAT parquet, COMPRESSION zstd)"""
    connection = duckdb.connect()
    cpu = cpu_seconds(resource.RUSAGE_SELF)
    start = time.perf_counter()
    connection.execute(query)
    seconds = time.perf_counter() - start
    print(f"    {cpu_seconds(resource.RUSAGE_SELF) - cpu:.2f} CPU seconds")
    return seconds


def bench_generate(rows: int, folder: Path, repeat: int) -> bool:
    print(f"\ngenerate: {rows:,} rows of {SCHEMA_ARGUMENT} to Parquet (zstd), best of {repeat}")
    seconds: dict[object, list[float]] = {2: [], 1: [], "at once": [], "duckdb": []}
    for _ in range(repeat):
        for parts in (2, 1):
            print(f"  vexal generate --parts {parts}")
            output = folder / f"parts{parts}" if parts > 1 else folder / "one.parquet"
            took = timed_vexal(
                "generate", SCHEMA_ARGUMENT, "-n", rows, "-o", output, "--parts", parts
            )
            seconds[parts].append(took)
            print(f"    {took:8.2f} s wall  {rows / took:>12,.0f} rows/s")
            shutil.rmtree(output, ignore_errors=True) if output.is_dir() else output.unlink()
        # What two processes can do on this machine with nothing shared between them: the
        # two part files of --parts 2 made by two separate commands started together.
        print("  vexal generate --part 1 and --part 2 of --parts 2, two commands at once")
        output = folder / "separate"
        took = timed_vexals_at_once(
            *(
                ["generate", SCHEMA_ARGUMENT, "-n", rows, "-o", output, "--parts", 2, "--part", k]
                for k in (1, 2)
            )
        )
        seconds["at once"].append(took)
        print(f"    {took:8.2f} s wall  {rows / took:>12,.0f} rows/s")
        shutil.rmtree(output, ignore_errors=True)
        print("  duckdb COPY ... TO parquet")
        took = duckdb_parquet(rows, folder / "duck.parquet")
        size = (folder / "duck.parquet").stat().st_size
        (folder / "duck.parquet").unlink()
        seconds["duckdb"].append(took)
        print(f"    {took:8.2f} s       {rows / took:>12,.0f} rows/s  ({size / 2**20:,.1f} MiB)")
    rate = {name: rows / min(runs) for name, runs in seconds.items()}
    labels = {2: "--parts 2", 1: "--parts 1", "at once": "two --part at once", "duckdb": "duckdb"}
    for name, label in labels.items():
        print(f"  best {label:18} {rate[name]:>12,.0f} rows/s")
    against_duckdb = rate[2] / rate["duckdb"]
    against_one = rate[2] / rate[1]
    print(
        f"  --parts 2 / duckdb:    {against_duckdb:5.2f}x  (2.0x)  {verdict(against_duckdb >= 2)}"
    )
    print(f"  --parts 2 / --parts 1: {against_one:5.2f}x  (1.6x)  {verdict(against_one >= 1.6)}")
    print(f"  (two --part at once / --parts 1: {rate['at once'] / rate[1]:5.2f}x, no target)")
    return against_duckdb >= 2 and against_one >= 1.6


# ---- load ----------------------------------------------------------------------------------

# The column types vexal load creates, for the pyodbc table.
DDL = {
    "sqlite": 'CREATE TABLE {} ("id" INTEGER, "i32" INTEGER, "i64" BIGINT, "f64" DOUBLE, '
    '"s" VARCHAR({}), "ts" TIMESTAMP, "b" BOOLEAN, "u" VARCHAR(36))',
    "postgres": 'CREATE TABLE {} ("id" integer, "i32" integer, "i64" bigint, '
    '"f64" double precision, "s" varchar({}), "ts" timestamp, "b" boolean, "u" uuid)',
}


def python_rows(rows: int) -> list[tuple]:
    """The generated rows as the tuples a pyodbc user would pass: uuids as text."""
    import uuid

    table = pa.table(rowsmith.generate(SCHEMA, rows))
    columns = table.to_pydict()
    columns["u"] = [str(uuid.UUID(bytes_le=value)) for value in columns["u"]]
    return list(zip(*columns.values()))


def pyodbc_executemany(conn_str: str, engine: str, table: str, rows: int, fast: bool) -> float:
    """Seconds of one pyodbc executemany of the generated rows into a new table."""
    import pyodbc

    rows = python_rows(rows)
    connection = pyodbc.connect(conn_str, autocommit=False)
    connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
    connection.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-8")
    connection.setencoding(encoding="utf-8")
    width = max(len(row[4]) for row in rows)
    cursor = connection.cursor()
    cursor.execute(DDL[engine].format(table, width))
    connection.commit()
    # Timestamps as text: the SQLite3 ODBC driver keeps only milliseconds of a bound
    # timestamp, and psqlODBC refuses pyodbc's timestamp parameters in an array.
    rows = [row[:5] + (row[5].isoformat(" "),) + row[6:] for row in rows]
    timestamp = (pyodbc.SQL_VARCHAR, 26, 0)
    # Without the sizes pyodbc sizes its parameter arrays from what the driver describes,
    # which for these drivers is unbounded text: it runs out of memory.
    cursor.setinputsizes(
        [
            (pyodbc.SQL_INTEGER, 0, 0),
            (pyodbc.SQL_INTEGER, 0, 0),
            (pyodbc.SQL_BIGINT, 0, 0),
            (pyodbc.SQL_DOUBLE, 0, 0),
            (pyodbc.SQL_VARCHAR, width, 0),
            timestamp,
            (pyodbc.SQL_BIT, 0, 0),
            (pyodbc.SQL_VARCHAR, 36, 0),
        ]
    )
    cursor.fast_executemany = fast
    start = time.perf_counter()
    cursor.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
    connection.commit()
    seconds = time.perf_counter() - start
    connection.close()
    return seconds


def pyodbc_in_child(conn_str: str, engine: str, rows: int, fast: bool) -> str:
    """Runs pyodbc_executemany in a child process: a driver that crashes it (the SQLite3 ODBC
    driver does under fast_executemany) takes down only the child."""
    table = f"pyodbc_{'fast' if fast else 'plain'}"
    command = [sys.executable, __file__, "--pyodbc-child", engine, conn_str, table, str(rows)]
    result = subprocess.run([*command, "fast" if fast else "plain"], capture_output=True, text=True)
    if result.returncode != 0:
        last = result.stderr.strip().splitlines()[-1:]
        return f"failed: {last[0] if last else f'exit status {result.returncode}'}"
    seconds = float(result.stdout)
    return f"{seconds:8.2f} s       {rows / seconds:>10,.0f} rows/s"


def bench_load_into(engine: str, target: list[str], conn_str: str, rows: int) -> bool:
    print(f"  {engine}")
    table = "vexal_orders"
    seconds = timed_vexal("load", *target, "--table", table, SCHEMA_ARGUMENT, "-n", rows)
    vexal_rate = rows / seconds
    print(
        f"    vexal load       {seconds:8.2f} s wall  {vexal_rate:>10,.0f} rows/s  "
        f"(target 40,000)  {verdict(vexal_rate >= 40_000)}"
    )
    if engine != "sqlite":  # SQLite takes one writer: its loads go through one connection
        args = ["--table", table, SCHEMA_ARGUMENT, "-n", rows, "--if-exists", "replace"]
        seconds = timed_vexal("load", *target, *args, "--jobs", 1)
        print(f"    vexal load --jobs 1 {seconds:5.2f} s wall  {rows / seconds:>10,.0f} rows/s")
    print(f"    pyodbc fast_executemany {pyodbc_in_child(conn_str, engine, rows, True)}")
    print(f"    pyodbc executemany      {pyodbc_in_child(conn_str, engine, rows, False)}")
    return vexal_rate >= 40_000


def bench_load(rows: int, folder: Path, postgres: bool) -> bool:
    print(f"\nload: {rows:,} rows of {SCHEMA_ARGUMENT}")
    database = folder / "bench.db"
    sqlite_conn_str = (
        f"Driver={sqlite_odbc_driver()};Database={database};JournalMode=WAL;SyncPragma=NORMAL"
    )
    passed = bench_load_into("sqlite", ["--sqlite", database], sqlite_conn_str, rows)
    if not postgres:
        return passed
    server = realdb.PostgresServer(realdb.postgres_bin_dir())
    try:
        server.start()
        server.psql("postgres", "CREATE DATABASE bench")
        server.psql("bench", "CREATE SCHEMA dbo")
        conn_str = server.conn_str("bench")
        passed &= bench_load_into("postgres", ["--conn-str", conn_str], conn_str, rows)
    finally:
        server.stop()
        realdb.remove_psqlodbc_log()
    return passed


def main() -> int:
    if sys.argv[1:2] == ["--pyodbc-child"]:
        engine, conn_str, table, rows, mode = sys.argv[2:]
        print(pyodbc_executemany(conn_str, engine, table, int(rows), mode == "fast"))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--generate-rows", type=int, default=20_000_000)
    parser.add_argument("--load-rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-generate", action="store_true")
    parser.add_argument("--no-load", action="store_true")
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.generate_rows, args.load_rows, args.repeat = 2_000_000, 100_000, 1
    print(f"vexal {VEXAL}\nload average at the start: {load_average()} on {os.cpu_count()} cores")
    passed = True
    with tempfile.TemporaryDirectory(prefix="vexal-bench-") as folder:
        if not args.no_generate:
            passed &= bench_generate(args.generate_rows, Path(folder), args.repeat)
        if not args.no_load:
            passed &= bench_load(args.load_rows, Path(folder), not args.no_postgres)
    print(f"\nload average at the end: {load_average()}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
