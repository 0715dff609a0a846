"""What a round trip costs a reader, through Microsoft's ODBC Driver 18 from TDS endpoints
that wait 0, 1, 5 and 20 ms before each answer (``vexal serve --latency MS``), as servers
across a network would.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_latency.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_latency.py --runs 3

One endpoint per latency, each in a process of its own pinned to ``--server-cores`` (default
``0``), serves the 8-column table (``id:serial,i32:int32,i64:int64,f64:float64,s:string,
ts:timestamp,b:bool,u:uuid``, seed 7, ``--rows``, 200,000 by default). Each run is a fresh
interpreter pinned to ``--client-cores`` (default ``1``) that reads with a block of 1 row or
of 16,384 rows, two ways:

- ``streamed``: ``SELECT *`` once, fetched by ``pullprobe`` (vexal's native fetch loop) a block
  at a time; TDS streams the result, so the block size asks nothing of the server;
- ``paged``: one ``SELECT * FROM wide8 WHERE id >= ? AND id < ?`` per block through pyodbc, as
  a keyset-paged reader or a server cursor's fetch reads, so each block costs a round trip;
  with a block of 1 row only the first ``--paged-rows`` rows (500) are read, which at 20 ms
  already take ten seconds.

The latencies alternate within each round, ``--runs`` rounds (default 5). Per line: rows/s
over the read's wall time (connect to the last row), the wall seconds and the reader's CPU
seconds, each the median with the lowest and highest in brackets; then each line's rate over
the same way's at 0 ms. There is no target: the figures say what a network's round trip does
to each way of reading.
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import statistics
import subprocess
import sys

from vexal._odbc_drivers import mssql_driver_library

SCHEMA = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"
TABLE = "wide8"
USER = "bench"
LATENCIES_MS = (0, 1, 5, 20)
BLOCKS = (1, 16_384)
WAYS = ("streamed", "paged")

# The endpoint's process: its settings as JSON on standard input; prints its port and serves
# until standard input closes.
SERVER = """
import json, sys
from vexal.endpoint import Endpoint, GeneratedTable, Latency, TableRegistry
settings = json.loads(sys.stdin.readline())
registry = TableRegistry()
registry.add(settings["table"], GeneratedTable(settings["schema"], settings["rows"], seed=7))
latency = Latency(settings["latency_ms"] / 1000)
with Endpoint(registry, user=settings["user"], password=settings["password"],
              latency=latency) as endpoint:
    print(endpoint.port, flush=True)
    sys.stdin.read()
"""

# One read: its settings as JSON on standard input; prints the rows, the wall seconds and the
# process's CPU seconds of the read.
READ = """
import json, resource, sys, time
settings = json.loads(sys.stdin.readline())
way, block, rows = settings["way"], settings["block"], settings["rows"]
conn_str, table = settings["conn_str"], settings["table"]
def streamed():
    from vexal._pullprobe import pullprobe
    return pullprobe(conn_str, table, [block])[block]["total_rows"]
def paged():
    import pyodbc
    with pyodbc.connect(conn_str) as connection:
        cursor = connection.cursor()
        query = f"SELECT * FROM {table} WHERE id >= ? AND id < ?"
        read = 0
        for first in range(1, rows + 1, block):
            read += len(cursor.execute(query, first, first + block).fetchall())
    return read
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
read = streamed if way == "streamed" else paged
cpu_before, started = cpu(), time.perf_counter()
rows = read()
wall = time.perf_counter() - started
print(json.dumps({"rows": rows, "wall": wall, "cpu": cpu() - cpu_before}))
"""


class ServerProcess:
    def __init__(self, rows: int, cores: str, latency_ms: float) -> None:
        self.password = secrets.token_urlsafe(12)
        self.process = subprocess.Popen(
            ["taskset", "-c", cores, sys.executable, "-c", SERVER],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd="/tmp",
        )
        settings = {
            "table": TABLE,
            "schema": SCHEMA,
            "rows": rows,
            "user": USER,
            "password": self.password,
            "latency_ms": latency_ms,
        }
        self.process.stdin.write(json.dumps(settings) + "\n")
        self.process.stdin.flush()
        self.port = int(self.process.stdout.readline())

    def conn_str(self) -> str:
        return (
            f"Driver={mssql_driver_library()};Server=127.0.0.1,{self.port};Encrypt=no;"
            f"UID={USER};PWD={self.password}"
        )

    def stop(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Line:
    """The runs of one way of reading, with one block size, at one latency."""

    def __init__(self, way: str, block: int, latency_ms: float, rows: int) -> None:
        self.way, self.block, self.latency_ms, self.rows = way, block, latency_ms, rows
        self.rates: list[float] = []
        self.walls: list[float] = []
        self.cpu: list[float] = []

    def measure(self, server: ServerProcess, cores: str) -> None:
        settings = {
            "way": self.way,
            "block": self.block,
            "rows": self.rows,
            "conn_str": server.conn_str(),
            "table": TABLE,
        }
        done = subprocess.run(
            ["taskset", "-c", cores, sys.executable, "-c", READ],
            input=json.dumps(settings) + "\n",
            capture_output=True,
            text=True,
            cwd="/tmp",
            check=False,
        )
        if done.returncode != 0:
            raise SystemExit(f"{self.label()} failed: {done.stderr}")
        result = json.loads(done.stdout.splitlines()[-1])
        if result["rows"] != self.rows:
            raise SystemExit(f"{self.label()} read {result['rows']} rows, not {self.rows}")
        self.walls.append(result["wall"])
        self.rates.append(self.rows / result["wall"])
        self.cpu.append(result["cpu"])

    def label(self) -> str:
        return f"{self.way}, block {self.block:,}, {self.latency_ms:g} ms"

    def print(self, at_zero: Line) -> None:
        ratio = statistics.median(self.rates) / statistics.median(at_zero.rates)
        print(
            f"{self.label():<30} {self.rows:>9,} {spread(self.rates, '{:,.0f}'):>34}"
            f" {spread(self.walls, '{:.3f}'):>24} {spread(self.cpu, '{:.2f}'):>19}"
            f" {ratio:>8.3f}x"
        )


def spread(values: list[float], form: str) -> str:
    """The median, and the lowest and highest in brackets."""
    median, low, high = (
        form.format(v) for v in (statistics.median(values), min(values), max(values))
    )
    return f"{median} ({low}–{high})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=lambda text: int(text.replace(",", "")), default=200_000)
    parser.add_argument("--paged-rows", type=lambda text: int(text.replace(",", "")), default=500)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--server-cores", default="0")
    parser.add_argument("--client-cores", default="1")
    args = parser.parse_args()

    print(f"TDS endpoints serving {TABLE}: {SCHEMA}, {args.rows:,} rows, {args.runs} runs a line")
    print(
        f"driver {mssql_driver_library()}; endpoints on cores {args.server_cores}, readers on "
        f"{args.client_cores}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}"
    )
    print(
        f"{'way, block, latency':<30} {'rows':>9} {'rows/s':>34} {'wall s':>24}"
        f" {'reader CPU s':>19} {'of 0 ms':>9}"
    )
    servers = {ms: ServerProcess(args.rows, args.server_cores, ms) for ms in LATENCIES_MS}
    try:
        lines = {
            (way, block, ms): Line(
                way, block, ms, args.paged_rows if (way, block) == ("paged", 1) else args.rows
            )
            for way in WAYS
            for block in BLOCKS
            for ms in LATENCIES_MS
        }
        for _ in range(args.runs):
            for (_, _, ms), line in lines.items():  # alternating: every latency once a round
                line.measure(servers[ms], args.client_cores)
    finally:
        for server in servers.values():
            server.stop()
    for (way, block, _), line in lines.items():
        line.print(lines[(way, block, 0)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
