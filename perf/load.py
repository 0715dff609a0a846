"""How fast ``vexal load`` fills a table by each method, beside each database's own bulk
tools: PostgreSQL (ADBC's ``adbc_ingest``, binary COPY; ``psql``'s ``\\copy`` of CSV), SQLite
(ADBC's ``adbc_ingest``), MariaDB (the ``mariadb`` client's ``LOAD DATA LOCAL INFILE``) and
SQL Server, as the TDS endpoint ``vexal serve`` stands in for it (mssql-python's
``bulkcopy_arrow`` of the same rows generated in its process, and FreeTDS's ``freebcp`` of a
tab-separated file, the ``bcp`` path of a native client).

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/load.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/load.py --cores 2,3 --quick

Options: ``--rows N`` (default 1,000,000), ``--runs R`` (runs per side, default 5), ``--cores
LIST`` (default ``0,1``), ``--jobs J`` (the connections of the parallel runs, default 2),
``--engines LIST`` (default ``postgres,sqlite,mariadb,sqlserver``), ``--quick`` (100,000 rows,
3 runs: a smoke run, its figures mean little).

Everything runs on the cores of ``--cores``: this process pins itself there before it starts
the servers of tests/support/realdb.py (PostgreSQL and MariaDB on 127.0.0.1), so they, every
side's process and the database work share the same cores. The table is the 8-column one of
docs/development.md (seed 7, 5 % nulls). Each side is one whole process: ``vexal load
SCHEMA -n N --if-exists replace`` (generating the rows), and the peers in a fresh interpreter
that generates the same rows with ``vexal.rowsmith`` and hands them to ``adbc_ingest`` (mode
replace); ``\\copy`` and ``LOAD DATA`` read a CSV file of the rows written beforehand, not
timed. The sides take turns, run after run, so that a busier spell of the shared machine falls
on all. Printed per side: the median rows/s with the slowest and the fastest run, the median
wall seconds, and the median CPU seconds of the side's process (the server's work is not in
it). Targets: PostgreSQL bulk through one connection at least 0.8 of ADBC, through ``--jobs``
faster than ADBC; SQLite bulk at least 0.8 of ADBC; into the endpoint, bulk copy through
``--jobs`` connections at least 1,000,000 rows/s, with the endpoint's CPU per row at most a
fifth of the client's (the endpoint is a process of its own, ``vexal serve``, whose CPU time
is read from /proc around each run). Exits 1 when one is missed.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "perf"))
from load_mariadb import csv_of as mariadb_csv  # noqa: E402  (the CSV LOAD DATA reads)
from support import realdb  # noqa: E402  (test helpers: the private database servers)

from vexal import rowsmith  # noqa: E402
from vexal.files.text_forms import guid_text  # noqa: E402

VEXAL = str(Path(sys.executable).with_name("vexal"))
SCHEMA = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"
SEED, NULL_FRACTION = 7, 0.05

# A peer: the same rows generated, then one adbc_ingest into a new table (argv: the driver's
# module, its connection string, the table, the rows).
ADBC_INGEST = r"""
import importlib, sys
import pyarrow as pa
from vexal import rowsmith

module, uri, table, rows = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
schema = dict(part.split(":") for part in sys.argv[5].split(","))
data = pa.table(rowsmith.generate(schema, rows, 7, 0.05))
driver = importlib.import_module(module + ".dbapi")
with driver.connect(uri) as connection, connection.cursor() as cursor:
    cursor.adbc_ingest(table, data, mode="replace")
    connection.commit()
"""


# The CPU seconds of each side's runs, by side, as ``measure`` last measured them.
CLIENT_CPU: dict[str, list[float]] = {}


# A peer: the same rows generated, then one mssql-python bulkcopy_arrow (its own TDS client,
# after SqlClient) into a table made beforehand (argv: the connection string, the table, the
# rows, the schema).
MSSQL_PYTHON_BULKCOPY = r"""
import sys
import pyarrow as pa
import mssql_python
from vexal import rowsmith

conn_str, table, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
schema = dict(part.split(":") for part in sys.argv[4].split(","))
data = pa.table(rowsmith.generate(schema, rows, 7, 0.05))
with mssql_python.connect(conn_str, autocommit=True) as connection:
    copied = connection.cursor().bulkcopy_arrow(table, data, batch_size=65536)
assert copied["rows_copied"] == rows, copied
"""


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def timed(command: list[str], cwd: Path) -> tuple[float, float]:
    """Wall seconds of the command, and the CPU seconds of its process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    wall = time.perf_counter() - started
    if result.returncode != 0:
        raise RuntimeError(f"{command[:3]} failed: {result.stderr[-2000:]}")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return wall, cpu


def vexal_load(target: list[str], rows: int, *options: str) -> list[str]:
    return [VEXAL, "--quiet", "load", *target, SCHEMA, "-n", str(rows), "--seed", str(SEED)] + [
        "--null-fraction",
        str(NULL_FRACTION),
        "--if-exists",
        "replace",
        *options,
    ]


def adbc_ingest(module: str, uri: str, table: str, rows: int) -> list[str]:
    return [sys.executable, "-c", ADBC_INGEST, module, uri, table, str(rows), SCHEMA]


def measure(
    title: str, rows: int, runs: int, sides: dict[str, Callable[[], tuple[float, float]]]
) -> dict[str, float]:
    """Runs every side ``runs`` times, taking turns; prints and returns each side's median
    rows/s."""
    results: dict[str, list[tuple[float, float]]] = {name: [] for name in sides}
    for _ in range(runs):
        for name, side in sides.items():
            results[name].append(side())
    for name, measured in results.items():
        CLIENT_CPU[name] = [cpu for _, cpu in measured]
    print(f"\n{title}: {rows:,} rows of {SCHEMA}, {runs} runs per side")
    medians = {}
    for name, measured in results.items():
        rates = [rows / wall for wall, _ in measured]
        medians[name] = statistics.median(rates)
        wall = statistics.median(w for w, _ in measured)
        cpu = statistics.median(c for _, c in measured)
        print(
            f"  {name:<34} {medians[name]:>10,.0f} rows/s ({min(rates):,.0f}–{max(rates):,.0f})"
            f"  wall {wall:6.2f} s  CPU {cpu:6.2f} s"
        )
    return medians


def target(label: str, ratio: float, goal: float, above: bool = False) -> bool:
    met = ratio > goal if above else ratio >= goal
    relation = ">" if above else ">="
    print(f"  {label}: {ratio:.2f} of ADBC (target {relation} {goal}): {'PASS' if met else 'FAIL'}")
    return met


def postgres_csv(rows: int) -> bytes:
    """The rows as CSV that \\copy reads into the table vexal load makes: nulls unquoted and
    empty, uuids as GUID text."""
    kinds = dict(part.split(":") for part in SCHEMA.split(","))
    data = pa.table(rowsmith.generate(kinds, rows, SEED, NULL_FRACTION)).combine_chunks()
    data = data.set_column(data.schema.get_field_index("u"), "u", guid_text(data["u"].chunk(0)))
    sink = pa.BufferOutputStream()
    pacsv.write_csv(data, sink, pacsv.WriteOptions(quoting_style="needed"))
    return sink.getvalue().to_pybytes()


def postgres(rows: int, runs: int, jobs: int, cwd: Path) -> bool:
    server = realdb.PostgresServer(realdb.postgres_bin_dir())
    server.start()
    try:
        server.psql("postgres", "CREATE DATABASE bench")
        conn_str = server.conn_str("bench")
        uri = f"postgresql://{server.SUPERUSER}@127.0.0.1:{server.port}/bench"
        target_args = ["--conn-str", conn_str, "--table", "orders"]
        # \copy's table: the columns vexal load makes, emptied before each run (not timed).
        subprocess.run(vexal_load(target_args[:3] + ["orders_copy"], 1, "--no-key"), check=True)
        csv_path = cwd / "orders.csv"
        csv_path.write_bytes(postgres_csv(rows))
        psql = [str(server.bin_dir / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h"]
        psql += [str(server.base), "-p", str(server.port), "-U", server.SUPERUSER, "-d", "bench"]

        def copy_csv() -> tuple[float, float]:
            server.psql("bench", "TRUNCATE orders_copy")
            statement = f"\\copy orders_copy FROM '{csv_path}' WITH (FORMAT csv, HEADER true)"
            return timed([*psql, "-c", statement], cwd)

        def side(command: list[str]) -> Callable[[], tuple[float, float]]:
            return lambda: timed(command, cwd)

        medians = measure(
            "PostgreSQL",
            rows,
            runs,
            {
                "vexal load --method bulk --jobs 1": side(
                    vexal_load(target_args, rows, "--method", "bulk", "--jobs", "1")
                ),
                f"vexal load --method bulk --jobs {jobs}": side(
                    vexal_load(target_args, rows, "--method", "bulk", "--jobs", str(jobs))
                ),
                "vexal load --method bulk --no-key": side(
                    vexal_load(target_args, rows, "--method", "bulk", "--jobs", "1", "--no-key")
                ),
                "vexal load --method odbc --jobs 1": side(
                    vexal_load(target_args, rows, "--method", "odbc", "--jobs", "1")
                ),
                f"vexal load --method odbc --jobs {jobs}": side(
                    vexal_load(target_args, rows, "--method", "odbc", "--jobs", str(jobs))
                ),
                "ADBC adbc_ingest": side(
                    adbc_ingest("adbc_driver_postgresql", uri, "orders_adbc", rows)
                ),
                "psql \\copy (CSV)": copy_csv,
            },
        )
        csv_path.unlink()
        adbc = medians["ADBC adbc_ingest"]
        one = target(
            "bulk, one connection", medians["vexal load --method bulk --jobs 1"] / adbc, 0.8
        )
        several = target(
            f"bulk, {jobs} connections",
            medians[f"vexal load --method bulk --jobs {jobs}"] / adbc,
            1.0,
            above=True,
        )
        return one and several
    finally:
        server.stop()


def sqlite(rows: int, runs: int, cwd: Path) -> bool:
    path = cwd / "bench.db"
    target_args = ["--sqlite", str(path), "--table", "orders"]

    def side(command: list[str]) -> Callable[[], tuple[float, float]]:
        return lambda: timed(command, cwd)

    medians = measure(
        "SQLite",
        rows,
        runs,
        {
            "vexal load --method bulk": side(vexal_load(target_args, rows, "--method", "bulk")),
            "vexal load --method bulk --no-key": side(
                vexal_load(target_args, rows, "--method", "bulk", "--no-key")
            ),
            "vexal load --method odbc": side(vexal_load(target_args, rows, "--method", "odbc")),
            "ADBC adbc_ingest": side(
                adbc_ingest("adbc_driver_sqlite", str(path), "orders_adbc", rows)
            ),
        },
    )
    return target("bulk", medians["vexal load --method bulk"] / medians["ADBC adbc_ingest"], 0.8)


def mariadb(rows: int, runs: int, jobs: int, cwd: Path) -> None:
    if reason := realdb.mariadb_missing():
        print(f"\nMariaDB left out: {reason}")
        return
    server = realdb.MariaDBServer()
    server.start()
    try:
        user = f"'{server.USER}'@'127.0.0.1'"
        server.sql(
            f"CREATE DATABASE bench CHARACTER SET utf8mb4; "
            f"CREATE USER {user} IDENTIFIED BY '{server.password}'; GRANT ALL ON bench.* TO {user}"
        )
        target_args = ["--conn-str", server.conn_str("bench"), "--table", "orders"]
        subprocess.run(vexal_load(target_args[:3] + ["orders_ld"], 1, "--no-key"), check=True)
        csv_path = server.base / "orders.csv"
        csv_path.write_bytes(mariadb_csv(rows))
        columns = [part.split(":")[0] for part in SCHEMA.split(",")]
        variables = ", ".join(f"@{name}" for name in columns)
        assignments = ", ".join(f"{name} = NULLIF(@{name}, '')" for name in columns)
        client = [str(realdb.mariadb_tool("mariadb")), "--no-defaults", f"--socket={server.socket}"]
        client += ["-uroot", "--local-infile=1", "-e"]
        statement = (
            "TRUNCATE bench.orders_ld; "
            f"LOAD DATA LOCAL INFILE '{csv_path}' INTO TABLE bench.orders_ld CHARACTER SET utf8mb4 "
            "FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
            f"LINES TERMINATED BY '\\n' IGNORE 1 LINES ({variables}) SET {assignments}"
        )

        def side(command: list[str]) -> Callable[[], tuple[float, float]]:
            return lambda: timed(command, cwd)

        measure(
            "MariaDB",
            rows,
            runs,
            {
                "vexal load (odbc, --jobs 1, default)": side(vexal_load(target_args, rows)),
                f"vexal load --jobs {jobs}": side(
                    vexal_load(target_args, rows, "--jobs", str(jobs))
                ),
                "LOAD DATA LOCAL INFILE": side([*client, statement]),
            },
        )
        csv_path.unlink()
    finally:
        server.stop()


def process_cpu(pid: int) -> float:
    """The CPU seconds a running process has used, all its threads."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sqlserver(rows: int, runs: int, jobs: int, cwd: Path) -> bool:
    """Loads into ``vexal serve``, which keeps the tables in memory: the endpoint is dropped
    and started again between the sides' turns would lose nothing, but each table replaced
    frees the last one, so one endpoint serves all the runs."""
    password = "perf-" + os.urandom(8).hex()
    server = subprocess.Popen(
        [VEXAL, "serve", "id:serial", "-n", "1", "--table", "seed", "--encryption", "off"],
        env={**os.environ, "VEXAL_SERVE_PASSWORD": password},
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    try:
        conn_str = next(line for line in server.stdout if line.startswith("Driver=")).strip()
        port = conn_str.split("Server=127.0.0.1,")[1].split(";")[0]
        target_args = ["--conn-str", conn_str, "--table", "orders"]
        endpoint_cpu: dict[str, list[float]] = {}

        def side(name: str, command: list[str]) -> Callable[[], tuple[float, float]]:
            def run() -> tuple[float, float]:
                if name.startswith("mssql-python"):
                    subprocess.run(made_mp, check=True, capture_output=True)
                before = process_cpu(server.pid)
                measured = timed(command, cwd)
                endpoint_cpu.setdefault(name, []).append(process_cpu(server.pid) - before)
                return measured

            return run

        sides = {
            "vexal load --method bulk --jobs 1": vexal_load(
                target_args, rows, "--method", "bulk", "--jobs", "1"
            ),
            f"vexal load --method bulk --jobs {jobs}": vexal_load(
                target_args, rows, "--method", "bulk", "--jobs", str(jobs)
            ),
            f"vexal load --method bulk --jobs {jobs} --tablock": vexal_load(
                target_args, rows, "--method", "bulk", "--jobs", str(jobs), "--tablock"
            ),
            f"vexal load --method odbc --jobs {jobs}": vexal_load(
                target_args, rows, "--method", "odbc", "--jobs", str(jobs)
            ),
        }
        # mssql-python's table, made again by vexal load (one row, not timed) before each run.
        made_mp = vexal_load(target_args[:3] + ["orders_mp"], 1, "--no-key", "--jobs", "1")
        mp_conn_str = f"Server=127.0.0.1,{port};Database=vexal;UID=vexal;PWD={password};Encrypt=no"
        mp_command = [sys.executable, "-c", MSSQL_PYTHON_BULKCOPY, mp_conn_str, "orders_mp"]
        mp_command += [str(rows), SCHEMA]
        sides["mssql-python bulkcopy_arrow"] = mp_command
        if shutil.which("freebcp"):
            # freebcp's table, made by vexal load with the same columns and no key, and a
            # tab-separated file of the rows, written beforehand (not timed).
            made = vexal_load(target_args[:3] + ["orders_bcp"], 1, "--no-key", "--jobs", "1")
            subprocess.run(made, check=True, capture_output=True)
            tsv_path = cwd / "orders.tsv"
            tsv_path.write_bytes(freebcp_tsv(rows))
            sides["freebcp in (tab-separated)"] = [
                "freebcp", "orders_bcp", "in", str(tsv_path), "-c", "-b", "65536",
                "-S", f"127.0.0.1:{port}", "-U", "vexal", "-P", password, "-D", "vexal",
            ]  # fmt: skip
        else:
            print("\nfreebcp left out: Debian's freetds-bin is not installed")
        medians = measure(
            "SQL Server (the TDS endpoint, vexal serve)",
            rows,
            runs,
            {name: side(name, command) for name, command in sides.items()},
        )
        print("  endpoint CPU (its process, median of the runs):")
        for name, spent in endpoint_cpu.items():
            print(f"    {name:<40} {statistics.median(spent):6.2f} s")
        best = f"vexal load --method bulk --jobs {jobs}"
        rate = medians[best]
        met = rate >= 1_000_000
        print(f"  {best}: {rate:,.0f} rows/s (target >= 1,000,000): {'PASS' if met else 'FAIL'}")
        return endpoint_share(endpoint_cpu[best], best) and met
    finally:
        server.terminate()
        server.wait(timeout=30)


def endpoint_share(endpoint_cpu: list[float], side: str) -> bool:
    """Whether the endpoint's CPU was at most a fifth of the client's over the runs of
    ``side`` (the client's is the last ``measure`` printed, kept by ``timed``)."""
    client = statistics.median(CLIENT_CPU[side])
    ratio = statistics.median(endpoint_cpu) / client if client else float("inf")
    met = ratio <= 0.2
    print(f"  endpoint CPU / client CPU: {ratio:.2f} (target <= 0.20): {'PASS' if met else 'FAIL'}")
    return met


def freebcp_tsv(rows: int) -> bytes:
    """The rows as freebcp's character format reads them: tab-separated, nulls empty, uuids
    as GUID text, timestamps as SQL Server's text."""
    kinds = dict(part.split(":") for part in SCHEMA.split(","))
    data = pa.table(rowsmith.generate(kinds, rows, SEED, NULL_FRACTION)).combine_chunks()
    data = data.set_column(data.schema.get_field_index("u"), "u", guid_text(data["u"].chunk(0)))
    data = data.set_column(data.schema.get_field_index("b"), "b", data["b"].cast(pa.int8()))
    sink = pa.BufferOutputStream()
    options = pacsv.WriteOptions(include_header=False, delimiter="\t", quoting_style="none")
    pacsv.write_csv(data, sink, options)
    return sink.getvalue().to_pybytes()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--engines", default="postgres,sqlite,mariadb,sqlserver")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows, runs = (100_000, 3) if args.quick else (args.rows, args.runs)
    cores = {int(core) for core in args.cores.split(",")}
    os.sched_setaffinity(0, cores)  # the servers and every side inherit it
    engines = args.engines.split(",")
    print(
        f"vexal {VEXAL}\nload average at the start: {load_average()}; pinned to cores {args.cores}"
    )
    met = True
    with tempfile.TemporaryDirectory() as folder:
        cwd = Path(folder)
        if "postgres" in engines:
            met &= postgres(rows, runs, args.jobs, cwd)
        if "sqlite" in engines:
            met &= sqlite(rows, runs, cwd)
        if "mariadb" in engines:
            mariadb(rows, runs, args.jobs, cwd)
        if "sqlserver" in engines:
            met &= sqlserver(rows, runs, args.jobs, cwd)
    print(f"\nload average at the end: {load_average()}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
