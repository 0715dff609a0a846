"""What the TDS endpoint holds while clients read long text from it: the resident memory of a
``vexal serve`` process over sequential reads of a ``varchar(max)`` table, and at its highest
while several connections read it at once.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_memory.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_memory.py --reads 20

The table is ``id:serial,body:varchar(max, 50000..100000)``, ``--rows`` rows (2,000 by
default: about 143 MB of text), served by ``vexal serve`` pinned to ``--server-cores``
(default ``0``); Microsoft's ODBC Driver 18 reads it through pyodbc, 50 rows a fetch, from this
process pinned to ``--client-cores`` (default ``1``).

- Sequential: a fresh server, warmed by one ``SELECT TOP 10``; then ``--reads`` reads (50),
  each on a connection of its own: the server's VmRSS before, after the first read and after
  the last, and its VmHWM (its highest).
- Concurrent: for each of 1, 2, 4 and 8 connections, a fresh server, warmed alike, read by
  that many connections at once: its VmHWM over its VmRSS before, and that per connection.

There is no target: a server that kept what it read would grow by the table's size each
read; one that held results whole would peak at the table's size per connection.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import secrets
import subprocess
import sys
import time
from pathlib import Path

import pyodbc

SCHEMA = "id:serial,body:varchar(max, 50000..100000)"
MIB = 2**20


class Server:
    """A ``vexal serve`` of the table, pinned, until stopped."""

    def __init__(self, rows: int, cores: str) -> None:
        password = secrets.token_urlsafe(12)
        self.process = subprocess.Popen(
            ["taskset", "-c", cores, sys.executable, "-m", "vexal", "serve", SCHEMA,
             "-n", str(rows), "--table", "long_text"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            cwd="/tmp",
            env={**os.environ, "VEXAL_SERVE_PASSWORD": password},
        )  # fmt: skip
        line = ""
        while not line.startswith("Driver="):
            line = self.process.stdout.readline()
            if not line:
                raise SystemExit("vexal serve ended before it served")
        self.conn_str = line.strip()
        self.read(top="TOP 10")

    def memory(self) -> dict[str, int]:
        status = Path(f"/proc/{self.process.pid}/status").read_text()
        return {k: int(re.search(rf"^{k}:\s+(\d+) kB", status, re.M)[1]) * 1024 for k in
                ("VmRSS", "VmHWM")}  # fmt: skip

    def read(self, top: str = "") -> int:
        with pyodbc.connect(self.conn_str) as connection:
            cursor = connection.cursor().execute(f"SELECT {top} * FROM long_text")
            read = 0
            while rows := cursor.fetchmany(50):
                read += sum(len(row.body) for row in rows)
        return read

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=30)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=lambda text: int(text.replace(",", "")), default=2_000)
    parser.add_argument("--reads", type=int, default=50)
    parser.add_argument("--server-cores", default="0")
    parser.add_argument("--client-cores", default="1")
    args = parser.parse_args()
    os.sched_setaffinity(0, {int(core) for core in args.client_cores.split(",")})

    server = Server(args.rows, args.server_cores)
    try:
        before = server.memory()
        read = server.read()
        first = server.memory()
        started = time.perf_counter()
        for _ in range(args.reads - 1):
            server.read()
        last = server.memory()
        took = time.perf_counter() - started
    finally:
        server.stop()
    print(f"{SCHEMA}, {args.rows:,} rows: {read / MIB:,.0f} MiB of text a read")
    print(
        f"sequential, {args.reads} reads ({took:.1f} s): VmRSS {before['VmRSS'] / MIB:,.0f} MiB"
        f" before, {first['VmRSS'] / MIB:,.0f} after the first read, {last['VmRSS'] / MIB:,.0f}"
        f" after the last; VmHWM {last['VmHWM'] / MIB:,.0f} MiB"
        f" ({(last['VmHWM'] - before['VmRSS']) / MIB:+,.0f} over before)"
    )
    for connections in (1, 2, 4, 8):
        server = Server(args.rows, args.server_cores)
        try:
            before = server.memory()
            with concurrent.futures.ThreadPoolExecutor(connections) as pool:
                list(pool.map(Server.read, [server] * connections))
            after = server.memory()
        finally:
            server.stop()
        peak = (after["VmHWM"] - before["VmRSS"]) / MIB
        print(
            f"{connections} at once: VmHWM {peak:+,.0f} MiB over before"
            f" ({peak / connections:,.0f} a connection); VmRSS after"
            f" {(after['VmRSS'] - before['VmRSS']) / MIB:+,.0f} MiB"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
