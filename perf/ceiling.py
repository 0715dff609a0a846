"""Does the ceiling hold? ``vexal compare`` and ``vexal probe`` on three databases, the TDS
endpoint and three tables, with the ceiling as it was measured before bindings were searched
beside it, and the wire ceiling of each database's own protocol beside the ODBC one.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/ceiling.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/ceiling.py --rows 100000

Options: ``--rows N`` (default 1,000,000), ``--repeat R`` (default 3: the runs of the ceiling
and of each reader in ``vexal compare``), ``--probe-repeat R`` (default 5), ``--engines``
(default ``sqlite,postgres,mariadb,endpoint``), ``--tables`` (default ``uuid,eight,wide``),
``--no-probe``, ``--peers R`` (default 5; 0 leaves them out) and ``--cores`` (default
``2,3``).

Databases: a SQLite file through the SQLite3 ODBC driver, and the private PostgreSQL
(psqlODBC's Unicode build) and MariaDB (MariaDB Connector/ODBC) servers of
tests/support/realdb.py on 127.0.0.1. Tables, ``--rows`` rows each of ``vexal.rowsmith`` data
(seed 7, 5 % nulls), made with ``vexal load``:

- ``uuid``: ``(id, token uuid)``: the table where typed binding costs psqlODBC most;
- ``eight``: the eight columns of commands.py (serial, int32, int64, float64, string,
  timestamp, bool, uuid);
- ``wide``: twenty columns: integers, doubles, four NUMERIC(14,4), text of two lengths,
  dates, timestamps and times.

For each: the old ceiling (every column typed, block sizes 64 to 4,096, the best run's rows
over ``total_s``, the connection left out, as ``vexal compare`` measured it before), the new
ceiling (median with min and max, and the way that reached it), every reader's median rows/s,
CPU seconds and peak MiB, and the largest ratio of an ODBC reader to the ceiling; then ``vexal probe
--repeat 5`` at the block size of that ceiling, and its ceiling's spread (min and max against
the median). Targets: every reader's
median at most the ceiling's max (a ratio at most 1.0 within the spread), and the probe's
five runs within ±10 % of their median on a quiet machine. Whether the machine was quiet is
measured beside each probe: a fixed CPU-bound loop run as many times; when its own CPU time
strays more than ±10 %, the probe's spread is printed but not judged.

Each block also gives every path's ceiling (``odbc`` and the database's own: ``postgresql``,
``mysql``, ``sqlite`` or ``tds``), each way of the wire drain, and for every ceiling the
median seconds of connect, execute (until the first row) and fetch, rows/s and payload MB/s;
every reader as a share of its own path's ceiling and of the fastest path's. The ``endpoint``
engine is ``vexal serve``'s endpoint in a process of its own, serving the tables as
generated (the wide table's NUMERIC columns stay doubles), read through Microsoft's ODBC
Driver 18 and by the TDS drain.

On PostgreSQL, the wire ceiling's target: at least the best of the peers that read the same
table over the same protocol on one connection and convert it to Arrow, ADBC's PostgreSQL
driver (``fetch_arrow_table``), connectorx (``read_sql(..., return_type="arrow")``) and
DuckDB's scanner (its postgres extension from the ``duckdb-extension-postgres-scanner``
package, ``ATTACH`` and ``SELECT * ... fetch_arrow_table()``, on one thread: on more it reads
ranges of the table on a connection each). Each of the wire drains and the peers runs
``--peers`` times, each run a fresh interpreter pinned to ``--cores`` (taskset), in turns;
median (min–max) rows/s connect to close, and CPU seconds beside it.

Prints one block per table and database and PASS/FAIL per target; exit status 1 when one is
missed. The machine is shared: the load average is printed at the start and the end.
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support import realdb  # noqa: E402  (test helpers: the private database servers)

from vexal._odbc_drivers import registered_driver  # noqa: E402

VEXAL = str(Path(sys.executable).with_name("vexal"))
OLD_BLOCK_SIZES = {64, 256, 1024, 4096}

# name -> (vexal schema of the source rows, the table's columns as each engine declares them,
# as SELECT expressions over the source)
TABLES = {
    "uuid": "id:serial,token:uuid",
    "eight": "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid",
    "wide": ",".join(
        [
            "id:serial",
            "i1:int32",
            "i2:int64",
            "i3:int16",
            "d1:float64",
            "d2:float64",
            "n1:float64",
            "n2:float64",
            "n3:float64",
            "n4:float64",
            "s1:string",
            "s2:string",
            "s3:string",
            "day1:date",
            "day2:date",
            "at1:timestamp",
            "at2:timestamp",
            "t1:time",
            "t2:time",
            "flag:bool",
        ]
    ),
}
# Columns of the wide table that become NUMERIC(14,4): rowsmith makes doubles, the database
# casts them.
NUMERIC_COLUMNS = ("n1", "n2", "n3", "n4")


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def run_vexal(*args: object) -> subprocess.CompletedProcess:
    return subprocess.run(
        [VEXAL, "--quiet", *map(str, args)], capture_output=True, text=True, check=False
    )


@dataclass
class Engine:
    name: str
    target: list[str]  # --sqlite FILE or --conn-str CS
    table_prefix: str  # what makes a one-part name the table's qualified name
    execute: Callable[[str], None]  # runs one SQL statement
    load: Callable[[str, str, int], None]  # (table, vexal schema, rows)
    numeric_type: str = "NUMERIC(14,4)"
    server: object = None  # the PostgreSQL server, for the peers that read it directly


def vexal_load(target: list[str]) -> Callable[[str, str, int], None]:
    def load(table: str, schema: str, rows: int) -> None:
        result = run_vexal(
            "load",
            *target,
            "--table",
            table,
            schema,
            "-n",
            rows,
            "--seed",
            7,
            "--null-fraction",
            "0.05",
            "--if-exists",
            "replace",
        )
        if result.returncode != 0:
            raise RuntimeError(f"vexal load {table}: {result.stderr.strip()}")

    return load


def make_table(engine: Engine, table: str, rows: int) -> None:
    """The table ``table`` of ``rows`` rows in ``engine``."""
    schema = TABLES[table]
    if table != "wide" or engine.name == "endpoint":
        engine.load(table, schema, rows)
        return
    engine.load("wide_source", schema, rows)
    columns = [part.split(":")[0] for part in schema.split(",")]
    select = ", ".join(
        f"CAST({c} AS {engine.numeric_type}) AS {c}" if c in NUMERIC_COLUMNS else c for c in columns
    )
    prefix = engine.table_prefix
    engine.execute(f"DROP TABLE IF EXISTS {prefix}wide")
    engine.execute(f"CREATE TABLE {prefix}wide AS SELECT {select} FROM {prefix}wide_source")
    engine.execute(f"DROP TABLE {prefix}wide_source")


def compare(engine: Engine, table: str, repeat: int, folder: Path) -> dict:
    path = folder / f"compare-{engine.name}-{table}.json"
    result = run_vexal(
        "compare",
        *engine.target,
        "--table",
        engine.table_prefix + table,
        "--repeat",
        repeat,
        "--json",
        path,
    )
    if not path.exists():
        raise RuntimeError(f"vexal compare failed: {result.stderr.strip()}")
    return json.loads(path.read_text())


def probe_spread(engine: Engine, table: str, repeat: int, block_size: int, folder: Path) -> dict:
    """``vexal probe --repeat`` at the block size compare's ceiling found: how far the runs
    of the ceiling stray from their median."""
    path = folder / f"probe-{engine.name}-{table}.json"
    result = run_vexal(
        "probe",
        *engine.target,
        "--table",
        engine.table_prefix + table,
        "--repeat",
        repeat,
        "--block-sizes",
        block_size,
        "--workers",
        "1",
        "--json",
        path,
    )
    if not path.exists():
        raise RuntimeError(f"vexal probe failed: {result.stderr.strip()}")
    return json.loads(path.read_text())["ceiling"]


# A fixed piece of work whose CPU time says how steady the machine itself is: on a shared host
# the same loop can take twice as long from one second to the next (other guests take the
# core), and no measurement can be steadier than that.
STEADINESS_LOOP = (
    "import time; t = time.process_time(); sum(range(20_000_000)); print(time.process_time() - t)"
)


def machine_spread(repeat: int) -> tuple[float, float]:
    """The fixed loop's CPU seconds over ``repeat`` runs, as (min, max) against the median."""
    times = sorted(
        float(
            subprocess.run(
                [sys.executable, "-c", STEADINESS_LOOP], capture_output=True, text=True, check=True
            ).stdout
        )
        for _ in range(repeat)
    )
    median = times[len(times) // 2]
    return times[0] / median - 1, times[-1] / median - 1


def old_ceiling(document: dict) -> float:
    """The best typed run at block sizes 64 to 4,096 by rows over total_s: the ceiling as
    compare measured it before bindings were searched (each block size then got one run)."""
    rates = [
        run["total_rows"] / run["total_s"]
        for point in document["search"]
        if point.get("runs")
        and point["strategy"]["block_size"] in OLD_BLOCK_SIZES
        and set(point["strategy"]["bindings"].values()) == {"typed"}
        for run in point["runs"]
    ]
    return max(rates, default=0.0)


def report(
    engine: Engine,
    table: str,
    document: dict,
    spread: dict | None,
    machine: tuple[float, float] | None,
) -> bool:
    ceiling = document["ceiling"]
    rate = ceiling["end_to_end_rows_per_s"]
    print(f"\n{engine.name}, {table} ({document['table']['rows']:,} rows)")
    print(
        f"  old ceiling (typed, blocks to 4,096, login left out): {old_ceiling(document):>12,.0f}"
        " rows/s"
    )
    cpu = ceiling["cpu_user_s"]["median"] + ceiling["cpu_system_s"]["median"]
    print(
        f"  new ceiling (connect to close): {rate['median']:>12,.0f} rows/s"
        f" ({rate['min']:,.0f}–{rate['max']:,.0f}), CPU {cpu:.2f} s, {ceiling['label']}"
    )
    print_ceilings(document)
    passed = True
    largest = 0.0
    for name, reader in document["readers"].items():
        if "skipped" in reader:
            print(f"  {name:<11} skipped: {reader['skipped']}")
            continue
        median = reader["end_to_end_rows_per_s"]["median"]
        cpu = reader["cpu_user_s"]["median"] + reader["cpu_system_s"]["median"]
        peak = reader["peak_rss_bytes"]["median"] / 2**20 if reader["peak_rss_bytes"] else 0.0
        # A reader is bound by the ceiling of its own path: its share of that one.
        ratio = (reader["percent_of_ceiling"] or 0.0) / 100
        largest = max(largest, ratio)
        flag = "  ABOVE THE CEILING" if reader["above_ceiling"] else ""
        fastest = reader.get("percent_of_fastest_ceiling")
        print(
            f"  {name:<11} {median:>12,.0f} rows/s  {ratio:5.2f} of its path's ({reader['path']})"
            f"  {(fastest or 0) / 100:5.2f} of the fastest  CPU {cpu:6.2f} s"
            f"  peak {peak:7.1f} MiB{flag}"
        )
        passed &= not reader["above_ceiling"]
    print(
        f"  largest ODBC reader/ceiling ratio: {largest:.2f} (ceiling's max/median "
        f"{rate['max'] / rate['median']:.2f})  {'PASS' if passed else 'FAIL'}"
    )
    if spread is not None:
        probe_rate = spread["end_to_end_rows_per_s"]
        low = probe_rate["min"] / probe_rate["median"] - 1
        high = probe_rate["max"] / probe_rate["median"] - 1
        steady = max(-low, high) <= 0.10
        machine_low, machine_high = machine
        quiet = max(-machine_low, machine_high) <= 0.10
        verdict = "PASS" if steady else "FAIL" if quiet else "NOT JUDGED: the machine was not quiet"
        print(
            f"  probe --repeat {len(spread['runs'])}: {probe_rate['median']:,.0f} rows/s, runs "
            f"{low:+.1%} to {high:+.1%} of the median  {verdict}"
        )
        print(
            f"  the machine: a fixed loop's CPU time {machine_low:+.1%} to {machine_high:+.1%}"
            " of its median over as many runs"
        )
        passed &= steady or not quiet
    return passed


def print_ceilings(document: dict) -> None:
    """Every path's ceiling, and each way of the wire drain: rows/s, payload MB/s, where the
    time goes, CPU and peak memory."""
    payload = document.get("payload_bytes")
    rows = document["table"]["rows"]
    wire = document.get("wire_ceiling") or {}
    lines = [("odbc", document["ceiling"])] + [
        (f"{wire['path']}", way) for way in wire.get("ways", [])
    ]
    print(
        f"  {'path':<11} {'rows/s':>12} {'MB/s':>8} {'connect s':>10} {'execute s':>10}"
        f" {'fetch s':>9} {'CPU s':>7} {'peak MiB':>9}  how"
    )
    for path, point in lines:
        rate = point["end_to_end_rows_per_s"]["median"]
        parts = point.get("time_parts_s") or {}
        part = {
            name: parts[name]["median"] if name in parts else float("nan")
            for name in ("connect_s", "execute_s", "fetch_s")
        }
        megabytes = rate * payload / rows / 1e6 if payload and rows else float("nan")
        peak = point["peak_rss_bytes"]["median"] / 2**20 if point.get("peak_rss_bytes") else 0.0
        print(
            f"  {path:<11} {rate:>12,.0f} {megabytes:>8,.1f} {part['connect_s']:>10.4f}"
            f" {part['execute_s']:>10.4f} {part['fetch_s']:>9.4f}"
            f" {point['cpu_s']['median']:>7.3f} {peak:>9.1f}  {point['label']}"
        )
    for way, why in (wire.get("refused") or {}).items():
        print(f"  {wire['path']:<11} {way} refused: {why}")
    print(f"  fastest path: {document.get('fastest_path')}")


# ---- the peers on PostgreSQL ----------------------------------------------------------------

# One run of one way of reading, in a fresh interpreter: connect, read every row, close; it
# prints the rows, the wall seconds and the CPU seconds of the read.
PEER_RUN = """
import json, sys, time
way, uri, parameters, table = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
query = f"SELECT * FROM {table}"
if way == "adbc":
    import adbc_driver_postgresql.dbapi as adbc
elif way == "connectorx":
    import connectorx
elif way == "duckdb":
    import duckdb
    from vexal.measure.readers import duckdb_extension_file
else:
    from vexal import _wireprobe
started, cpu = time.perf_counter(), time.process_time()
if way == "adbc":
    with adbc.connect(uri) as connection, connection.cursor() as cursor:
        cursor.execute(query)
        rows = cursor.fetch_arrow_table().num_rows
elif way == "connectorx":
    rows = connectorx.read_sql(uri, query, return_type="arrow").num_rows
elif way == "duckdb":
    connection = duckdb.connect()
    # One thread: DuckDB's scanner otherwise reads ranges of the table on a connection per
    # thread, and the ceiling here is one connection's.
    connection.execute("SET threads = 1")
    connection.execute(f"LOAD '{duckdb_extension_file('postgresql')}'")
    connection.execute(f"ATTACH '{uri}' AS pg (TYPE postgres, READ_ONLY)")
    rows = connection.execute(f"SELECT * FROM pg.{table}").fetch_arrow_table().num_rows
    connection.close()
else:
    rows = getattr(_wireprobe, way)(parameters, table)["rows"]
print(json.dumps({"rows": rows, "wall_s": time.perf_counter() - started,
                  "cpu_s": time.process_time() - cpu}))
"""
PEER_WAYS = ("postgres_copy", "postgres_extended", "adbc", "connectorx", "duckdb")


def spread_text(values: list[float], form: str = "{:,.0f}") -> str:
    return (
        f"{form.format(statistics.median(values))} "
        f"({form.format(min(values))}–{form.format(max(values))})"
    )


def peers_on_postgres(server, table: str, runs: int, cores: str) -> bool:
    """The wire drains and the peers, in turns, each run pinned to the same cores."""
    uri = f"postgresql://{server.SUPERUSER}@127.0.0.1:{server.port}/bench"
    parameters = json.dumps(
        {"host": "127.0.0.1", "port": str(server.port), "user": server.SUPERUSER, "dbname": "bench"}
    )
    measured: dict[str, list[dict]] = {way: [] for way in PEER_WAYS}
    skipped: dict[str, str] = {}
    for _ in range(runs):
        for way in PEER_WAYS:
            if way in skipped:
                continue
            command = ["taskset", "-c", cores, sys.executable, "-c", PEER_RUN]
            result = subprocess.run(
                [*command, way, uri, parameters, f"public.{table}"],
                capture_output=True,
                text=True,
                check=False,
                cwd="/tmp",
            )
            if result.returncode != 0:
                lines = result.stderr.strip().splitlines() or ["failed"]
                errors = [line for line in lines if "Error" in line]
                skipped[way] = (errors or lines)[-1][:200]
                continue
            measured[way].append(json.loads(result.stdout))
    print(
        f"\n  PostgreSQL, {table}: one connection, connect to close, {runs} runs each in turns,"
        f" pinned to cores {cores}"
    )
    rates = {}
    for way, found in measured.items():
        if way in skipped:
            print(f"  {way:<18} skipped: {skipped[way]}")
            continue
        rate = [run["rows"] / run["wall_s"] for run in found]
        rates[way] = statistics.median(rate)
        cpu = [run["cpu_s"] for run in found]
        print(
            f"  {way:<18} {spread_text(rate):>36} rows/s  CPU {spread_text(cpu, '{:.3f}')} s"
            f"  ({found[0]['rows']:,} rows)"
        )
    wire = max(rates.get("postgres_copy", 0.0), rates.get("postgres_extended", 0.0))
    peers = [rates[way] for way in ("adbc", "connectorx", "duckdb") if way in rates]
    passed = bool(peers) and wire >= max(peers)
    if peers:
        print(
            f"  wire ceiling {wire:,.0f} rows/s against the best peer {max(peers):,.0f}"
            f" ({wire / max(peers):.2f}x): {'PASS' if passed else 'FAIL'}"
        )
    return passed


# ---- the databases --------------------------------------------------------------------------


def sqlite_engine(folder: Path) -> tuple[Engine, Callable[[], None]]:
    import sqlite3

    path = folder / "bench.db"

    def execute(sql: str) -> None:
        with sqlite3.connect(path) as connection:
            connection.execute(sql)

    target = ["--sqlite", str(path)]
    return Engine("sqlite", target, "main.", execute, vexal_load(target)), lambda: None


def postgres_engine(folder: Path) -> tuple[Engine, Callable[[], None]]:
    server = realdb.PostgresServer(realdb.postgres_bin_dir())
    server.start()

    def stop() -> None:
        server.stop()
        realdb.remove_psqlodbc_log()

    try:
        server.psql("postgres", "CREATE DATABASE bench")
        unicode_driver = registered_driver("psqlODBC Unicode", ("psqlodbcw",), "odbc-postgresql")
        ansi = server.conn_str("bench")
        conn_str = ansi.replace(ansi.split(";")[0], f"Driver={unicode_driver}")
        target = ["--conn-str", conn_str]
        # vexal load puts a one-part name into the connection's default schema: public.
        engine = Engine(
            "postgres", target, "public.", lambda sql: server.psql("bench", sql), vexal_load(target)
        )
        engine.server = server
        return engine, stop
    except BaseException:
        stop()
        raise


def mariadb_engine(folder: Path) -> tuple[Engine, Callable[[], None]]:
    server = realdb.MariaDBServer()
    server.start()
    try:
        user = f"'{server.USER}'@'127.0.0.1'"
        server.sql(
            f"CREATE DATABASE bench CHARACTER SET utf8mb4; "
            f"CREATE USER {user} IDENTIFIED BY '{server.password}'; "
            f"GRANT ALL ON bench.* TO {user}"
        )

        target = ["--conn-str", server.conn_str("bench")]
        engine = Engine(
            "mariadb", target, "bench.", server.sql, vexal_load(target), "DECIMAL(14,4)"
        )
        return engine, server.stop
    except BaseException:
        server.stop()
        raise


# The endpoint's process: serves the tables it is told of (JSON lines on standard input, each
# answered with a line) until standard input closes.
ENDPOINT_SERVER = """
import json, sys
from vexal.endpoint import Endpoint, GeneratedTable, TableRegistry
settings = json.loads(sys.stdin.readline())
registry = TableRegistry()
with Endpoint(registry, user=settings["user"], password=settings["password"]) as endpoint:
    print(endpoint.port, flush=True)
    for line in sys.stdin:
        table = json.loads(line)
        registry.add(table["name"], GeneratedTable(table["schema"], table["rows"], seed=7,
                                                   null_fraction=0.05))
        print("ok", flush=True)
"""


def endpoint_engine(folder: Path) -> tuple[Engine, Callable[[], None]]:
    from vexal._odbc_drivers import mssql_driver_library

    password = secrets.token_urlsafe(12)
    server = subprocess.Popen(
        [sys.executable, "-c", ENDPOINT_SERVER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        cwd="/tmp",
    )
    server.stdin.write(json.dumps({"user": "bench", "password": password}) + "\n")
    server.stdin.flush()
    port = int(server.stdout.readline())

    def load(table: str, schema: str, rows: int) -> None:
        server.stdin.write(json.dumps({"name": table, "schema": schema, "rows": rows}) + "\n")
        server.stdin.flush()
        if server.stdout.readline().strip() != "ok":
            raise RuntimeError(f"the endpoint could not serve {table}")

    def stop() -> None:
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()

    conn_str = (
        f"Driver={mssql_driver_library()};Server=127.0.0.1,{port};Encrypt=no;"
        f"UID=bench;PWD={password}"
    )
    engine = Engine("endpoint", ["--conn-str", conn_str], "dbo.", lambda sql: None, load)
    return engine, stop


ENGINES = {
    "sqlite": sqlite_engine,
    "postgres": postgres_engine,
    "mariadb": mariadb_engine,
    "endpoint": endpoint_engine,
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--probe-repeat", type=int, default=5)
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--tables", default=",".join(TABLES))
    parser.add_argument("--no-probe", action="store_true")
    parser.add_argument("--peers", type=int, default=5)
    parser.add_argument("--cores", default="2,3")
    args = parser.parse_args()
    print(f"vexal {VEXAL}\nload average at the start: {load_average()} on {os.cpu_count()} cores")
    passed = True
    with tempfile.TemporaryDirectory(prefix="vexal-bench-") as name:
        folder = Path(name)
        for engine_name in args.engines.split(","):
            engine, stop = ENGINES[engine_name](folder)
            try:
                for table in args.tables.split(","):
                    make_table(engine, table, args.rows)
                    document = compare(engine, table, args.repeat, folder)
                    block_size = document["ceiling"]["strategy"]["block_size"]
                    spread = machine = None
                    if not args.no_probe:
                        spread = probe_spread(engine, table, args.probe_repeat, block_size, folder)
                        machine = machine_spread(args.probe_repeat)
                    passed &= report(engine, table, document, spread, machine)
                    if engine.name == "postgres" and args.peers > 0:
                        passed &= peers_on_postgres(engine.server, table, args.peers, args.cores)
            finally:
                stop()
    print(f"\nload average at the end: {load_average()}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
