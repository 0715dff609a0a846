"""Does every reader give a figure? ``vexal compare`` with every reader that reads each of
PostgreSQL, SQLite, MariaDB and the TDS endpoint, connectorx also on four connections.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/readers.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/readers.py --rows 100000 --targets sqlite

Options: ``--rows N`` (default 300,000), ``--repeat R`` (default 5: the runs of the ceiling and
of each reader), ``--cores LIST`` (default ``9-12``: taskset's list, the same four cores for
the ceiling and every reader, so that a reader on four connections and the ceiling's
``parallel_pullprobe`` on as many have the same room), ``--targets`` (default
``sqlite,postgres,mariadb,endpoint``).

Databases: a SQLite file through the SQLite3 ODBC driver, the private PostgreSQL (psqlODBC's
Unicode build) and MariaDB (MariaDB Connector/ODBC) servers of tests/support/realdb.py on
127.0.0.1, and vexal's TDS endpoint reached through Microsoft's ODBC Driver 18. The table,
``--rows`` rows of ``vexal.rowsmith`` data (serial, int32, int64, float64, string, timestamp;
seed 7), is made with ``vexal load`` (the endpoint generates it as it serves it).

Prints each comparison's table (rows/s median and min–max, per cent of the ceiling, CPU
seconds, peak MiB, the road each reader takes) and PASS when every reader asked for gave a
figure, FAIL naming those that did not; exit status 1 when one did not. The machine is shared:
the load average is printed at the start and the end.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support import realdb  # noqa: E402  (test helpers: the private database servers)
from support.cli_run import unicode_psqlodbc  # noqa: E402
from support.tds_endpoint import TableSpec, serving  # noqa: E402

VEXAL = str(Path(sys.executable).with_name("vexal"))
SCHEMA = "id:serial,qty:int32,amount:int64,price:float64,name:string,at:timestamp"
ODBC = "pyodbc,arrow-odbc,polars,pandas"
READERS = {
    "sqlite": f"{ODBC},connectorx,connectorx:partitions=4,adbc,duckdb",
    "postgres": f"{ODBC},connectorx,connectorx:partitions=4,adbc,duckdb",
    "mariadb": f"{ODBC},connectorx,connectorx:partitions=4,duckdb",
    "endpoint": f"{ODBC},mssql-python,mssql-python-arrow,connectorx,connectorx:partitions=4,"
    "pymssql",
}


def compare(name: str, target: list[str], args: argparse.Namespace, folder: Path) -> bool:
    results = folder / f"{name}.json"
    command = ["taskset", "-c", args.cores, VEXAL, "--quiet", "compare", *target]
    command += ["--repeat", str(args.repeat), "--readers", READERS[name], "--json", str(results)]
    run = subprocess.run(command, capture_output=True, text=True)
    print(f"\n{name}: {' '.join(command[3:6])} ... (exit status {run.returncode})")
    print(run.stdout.rstrip())
    if run.stderr.strip():
        print(run.stderr.rstrip())
    if not results.exists():
        print("  FAIL: no results file")
        return False
    readers = json.loads(results.read_text())["readers"]
    missing = [label for label, reader in readers.items() if "skipped" in reader]
    for label, reader in readers.items():
        print(f"  {label:<26} road {reader['path']}")
    print("  PASS: every reader gave a figure" if not missing else f"  FAIL: {', '.join(missing)}")
    return not missing


def load(target: list[str], rows: int, folder: Path) -> None:
    command = [VEXAL, "--quiet", "load", *target, "--table", "orders", SCHEMA, "-n", str(rows)]
    run = subprocess.run(command, capture_output=True, text=True, cwd=folder)
    if run.returncode != 0:
        sys.exit(f"loading failed: {run.stderr.strip()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cores", default="9-12")
    parser.add_argument("--targets", default="sqlite,postgres,mariadb,endpoint")
    args = parser.parse_args()
    targets = args.targets.split(",")
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    passed = True
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        if "sqlite" in targets:
            database = folder / "bench.db"
            load(["--sqlite", str(database)], args.rows, folder)
            target = ["--sqlite", str(database), "--table", "orders"]
            passed &= compare("sqlite", target, args, folder)
        if "postgres" in targets:
            server = realdb.PostgresServer(realdb.postgres_bin_dir())
            server.start()
            try:
                server.psql("postgres", "CREATE DATABASE bench")
                conn_str = unicode_psqlodbc(server.conn_str("bench"))
                load(["--conn-str", conn_str], args.rows, folder)
                target = ["--conn-str", conn_str, "--table", "public.orders"]
                passed &= compare("postgres", target, args, folder)
            finally:
                server.stop()
        if "mariadb" in targets:
            server = realdb.MariaDBServer()
            server.start()
            try:
                user = f"'{realdb.MariaDBServer.USER}'@'127.0.0.1'"
                server.sql(
                    "CREATE DATABASE bench CHARACTER SET utf8mb4; "
                    f"CREATE USER {user} IDENTIFIED BY '{server.password}'; "
                    f"GRANT ALL ON bench.* TO {user}"
                )
                conn_str = server.conn_str("bench")
                load(["--conn-str", conn_str], args.rows, folder)
                target = ["--conn-str", conn_str, "--table", "bench.orders"]
                passed &= compare("mariadb", target, args, folder)
            finally:
                server.stop()
        if "endpoint" in targets:
            with serving((TableSpec("orders", SCHEMA, args.rows),)) as served:
                target = ["--conn-str", served.conn_str(), "--table", "dbo.orders"]
                passed &= compare("endpoint", target, args, folder)
    print(f"\nload average at the end: {os.getloadavg()[0]:.1f}")
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
