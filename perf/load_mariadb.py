"""How fast ``vexal load`` fills a MariaDB table, beside MariaDB's own ``LOAD DATA LOCAL
INFILE`` of the same rows.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/load_mariadb.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/load_mariadb.py --rows 100000

Options: ``--rows N`` (default 1,000,000), ``--repeat R`` (default 3), ``--jobs LIST`` (default
``1,2,4``).

A private MariaDB server of tests/support/realdb.py on 127.0.0.1, MariaDB Connector/ODBC. The
table is the eight columns of commands.py (serial, int32, int64, float64, string, timestamp,
bool, uuid; seed 7, 5 % nulls). For each number of ``--jobs``:
``vexal load --if-exists replace``, timed as the whole command (its start-up and the table's
creation included), wall and CPU seconds of the command's process. Beside it: the ``mariadb``
client's ``LOAD DATA LOCAL INFILE`` of the same rows as CSV into a table of the same columns, the
CSV written beforehand and not timed. Every figure is the median of ``--repeat`` runs with the
lowest and the highest. Target: ``vexal load`` at least 100,000 rows/s. The machine is shared:
the load average is printed at the start and the end.
"""

from __future__ import annotations

import argparse
import io
import os
import resource
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support import realdb  # noqa: E402  (test helpers: the private database server)

from vexal import rowsmith  # noqa: E402
from vexal.files.text_forms import guid_text  # noqa: E402

VEXAL = str(Path(sys.executable).with_name("vexal"))
SCHEMA = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"
TARGET_ROWS_PER_S = 100_000


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def timed(action: Callable[[], None]) -> tuple[float, float]:
    """Wall seconds and the CPU seconds of the child processes the action ran."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    action()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return wall, cpu


def csv_of(rows: int) -> bytes:
    """The generated rows as CSV that LOAD DATA reads into the columns vexal load makes:
    booleans as 0 and 1, uuids as GUID text, nulls as empty fields (see the statement)."""
    kinds = dict(part.split(":") for part in SCHEMA.split(","))
    data = pa.table(rowsmith.generate(kinds, rows, 7, 0.05)).combine_chunks()
    data = data.set_column(data.schema.get_field_index("b"), "b", data["b"].cast(pa.int8()))
    data = data.set_column(data.schema.get_field_index("u"), "u", guid_text(data["u"].chunk(0)))
    sink = io.BytesIO()
    pacsv.write_csv(data, sink)
    return sink.getvalue()


def report(name: str, rows: int, runs: list[tuple[float, float]]) -> float:
    rates = [rows / wall for wall, _ in runs]
    cpu = statistics.median(cpu for _, cpu in runs)
    median = statistics.median(rates)
    print(
        f"  {name:<28} {median:>10,.0f} rows/s ({min(rates):,.0f}–{max(rates):,.0f}), "
        f"CPU {cpu:.2f} s of the client"
    )
    return median


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", default="1,2,4")
    args = parser.parse_args()
    print(f"vexal {VEXAL}\nload average at the start: {load_average()} on {os.cpu_count()} cores")
    server = realdb.MariaDBServer()
    server.start()
    try:
        user = f"'{server.USER}'@'127.0.0.1'"
        server.sql(
            f"CREATE DATABASE bench CHARACTER SET utf8mb4; "
            f"CREATE USER {user} IDENTIFIED BY '{server.password}'; GRANT ALL ON bench.* TO {user}"
        )
        conn_str = server.conn_str("bench")

        def vexal_load(jobs: int) -> Callable[[], None]:
            command = [VEXAL, "--quiet", "load", "--conn-str", conn_str, "--table", "orders"]
            command += [SCHEMA, "-n", str(args.rows), "--seed", "7", "--null-fraction", "0.05"]
            command += ["--if-exists", "replace", "--jobs", str(jobs)]
            return lambda: subprocess.run(command, check=True, capture_output=True)

        print(f"\n{args.rows:,} rows of {SCHEMA} into MariaDB")
        best = 0.0
        for jobs in [int(j) for j in args.jobs.split(",")]:
            runs = [timed(vexal_load(jobs)) for _ in range(args.repeat)]
            best = max(best, report(f"vexal load --jobs {jobs}", args.rows, runs))

        csv_path = server.base / "orders.csv"
        csv_path.write_bytes(csv_of(args.rows))
        columns = [part.split(":")[0] for part in SCHEMA.split(",")]
        variables = ", ".join(f"@{name}" for name in columns)
        assignments = ", ".join(f"{name} = NULLIF(@{name}, '')" for name in columns)
        statement = (
            "DROP TABLE IF EXISTS bench.orders_ld; CREATE TABLE bench.orders_ld LIKE bench.orders; "
            f"LOAD DATA LOCAL INFILE '{csv_path}' INTO TABLE bench.orders_ld CHARACTER SET utf8mb4 "
            "FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
            f"LINES TERMINATED BY '\\n' IGNORE 1 LINES ({variables}) SET {assignments}"
        )
        runs = [timed(lambda: server.sql(statement)) for _ in range(args.repeat)]
        load_data = report("LOAD DATA LOCAL INFILE", args.rows, runs)
        csv_path.unlink()
        print(
            f"  best vexal load: {best / load_data:.2f} of LOAD DATA; target "
            f"{TARGET_ROWS_PER_S:,} rows/s: {'PASS' if best >= TARGET_ROWS_PER_S else 'FAIL'}"
        )
    finally:
        server.stop()
    print(f"\nload average at the end: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
