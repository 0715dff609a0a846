"""How fast the TDS endpoint serves a table, beside how fast SQL Server's ODBC driver reads it.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint.py --rows 200,000

The endpoint runs in a process of its own on 127.0.0.1, serving the 8-column table
(``id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid``, seed 7,
no nulls, 1,000,000 rows by default). Each line is ``--runs`` runs (default 5) of one way of
reading all of ``SELECT * FROM wide8``:

- ``drain``: a bare TDS client (tests/support/tds_wire.py) that logs in and only reads the answer's
  packets off the socket, at the driver's default packet size (4096) and at the largest
  (32767): what the endpoint itself can serve;
- ``pullprobe``: ``vexal._pullprobe.pullprobe`` through Microsoft's ODBC Driver 18 (the
  ``mssql`` extra), block size 16,384, its own packet size (16,384);
- ``arrow-odbc``: ``read_arrow_batches_from_odbc`` through the same driver into one
  ``pyarrow.Table``, as ``vexal compare`` reads.

Then ``vexal compare --repeat 3`` on the same table through the same driver (``--no-compare``
leaves it out): the ceiling and every reader, as a user would see them.

Per line: rows/s over the statement's wall time (login left out for the drain; pullprobe's
own fetch-loop rate; arrow-odbc connect to close), the wall seconds, the CPU seconds of the
reading process and of the endpoint's process, and the endpoint's CPU nanoseconds per row;
each the median with the lowest and highest in brackets. The last lines give the drain's
median rate over arrow-odbc's, against the target of 5.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import secrets
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support.tds_wire import WireClient, batch_payload  # noqa: E402  (test helper)

from vexal._odbc_drivers import mssql_driver_library  # noqa: E402
from vexal.endpoint.protocol import PacketType  # noqa: E402

SCHEMA = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"
TABLE = "wide8"
USER = "bench"
TARGET = 5.0

# The endpoint's process: reads its settings as JSON from standard input, prints its port,
# and serves until standard input closes.
SERVER = """
import json, sys
from vexal.endpoint import Endpoint, GeneratedTable, TableRegistry
settings = json.loads(sys.stdin.readline())
registry = TableRegistry()
registry.add(settings["table"], GeneratedTable(settings["schema"], settings["rows"], seed=7))
with Endpoint(registry, user=settings["user"], password=settings["password"]) as endpoint:
    print(endpoint.port, flush=True)
    sys.stdin.read()
"""


class ServerProcess:
    def __init__(self, rows: int) -> None:
        self.password = secrets.token_urlsafe(12)
        self.process = subprocess.Popen(
            [sys.executable, "-c", SERVER],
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
        }
        self.process.stdin.write(json.dumps(settings) + "\n")
        self.process.stdin.flush()
        self.port = int(self.process.stdout.readline())

    def cpu_s(self) -> float:
        """The endpoint process's user and system CPU seconds so far (/proc/PID/stat)."""
        fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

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


def own_cpu_s() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Line:
    """The runs of one way of reading."""

    def __init__(self, label: str, rows: int) -> None:
        self.label = label
        self.rows = rows
        self.rates: list[float] = []
        self.walls: list[float] = []
        self.client_cpu: list[float] = []
        self.server_cpu: list[float] = []

    def measure(self, server: ServerProcess, run: Callable[[], float | None]) -> None:
        """``run`` reads the table once and returns its own rows/s, or None to take rows over
        the wall time."""
        server_before, client_before = server.cpu_s(), own_cpu_s()
        started = time.perf_counter()
        own_rate = run()
        wall = time.perf_counter() - started
        self.client_cpu.append(own_cpu_s() - client_before)
        self.server_cpu.append(server.cpu_s() - server_before)
        self.walls.append(wall)
        self.rates.append(own_rate if own_rate is not None else self.rows / wall)

    def print(self) -> None:
        per_row = [cpu / self.rows * 1e9 for cpu in self.server_cpu]
        rates, walls = spread(self.rates, "{:,.0f}"), spread(self.walls, "{:.3f}")
        client_cpu, server_cpu = (
            spread(self.client_cpu, "{:.2f}"),
            spread(self.server_cpu, "{:.2f}"),
        )
        print(
            f"{self.label:<24} {rates:>34} {walls:>22} {client_cpu:>19} {server_cpu:>19}"
            f" {spread(per_row, '{:.0f}'):>16}"
        )


def spread(values: list[float], form: str) -> str:
    """The median, and the lowest and highest in brackets."""
    median, low, high = (
        form.format(v) for v in (statistics.median(values), min(values), max(values))
    )
    return f"{median} ({low}–{high})"


def drain(port: int, password: str, packet_size: int, rows: int) -> Callable[[], float]:
    """A run of the bare client: rows over the time from the statement to its last byte."""

    def run() -> float:
        with WireClient(port) as client:
            client.log_in(USER, password, packet_size)
            started = time.perf_counter()
            client.send(PacketType.SQL_BATCH, batch_payload(f"SELECT * FROM {TABLE}"), packet_size)
            client.drain()
            return rows / (time.perf_counter() - started)

    return run


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=lambda text: int(text.replace(",", "")), default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-compare", dest="compare", action="store_false")
    args = parser.parse_args()

    from arrow_odbc import read_arrow_batches_from_odbc

    from vexal._pullprobe import pullprobe

    print(f"TDS endpoint serving {TABLE}: {SCHEMA}, {args.rows:,} rows, {args.runs} runs a line")
    print(f"driver {mssql_driver_library()}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}")
    print(
        f"{'reader':<24} {'rows/s':>34} {'wall s':>22} {'reader CPU s':>19} {'endpoint CPU s':>19}"
        f" {'endpoint ns/row':>16}"
    )
    server = ServerProcess(args.rows)
    try:
        lines = []
        for packet_size in (4096, 32767):
            line = Line(f"drain, packets {packet_size}", args.rows)
            for _ in range(args.runs):
                line.measure(server, drain(server.port, server.password, packet_size, args.rows))
            lines.append(line)
            line.print()

        probe = Line("pullprobe, block 16384", args.rows)
        for _ in range(args.runs):
            probe.measure(
                server, lambda: pullprobe(server.conn_str(), TABLE, [16384])[16384]["rows_per_s"]
            )
        probe.print()

        arrow = Line("arrow-odbc", args.rows)
        for _ in range(args.runs):

            def read() -> None:
                reader = read_arrow_batches_from_odbc(f"SELECT * FROM {TABLE}", server.conn_str())
                table = reader.into_pyarrow_record_batch_reader().read_all()
                assert table.num_rows == args.rows

            arrow.measure(server, read)
        arrow.print()

        if args.compare:
            vexal = str(Path(sys.executable).with_name("vexal"))
            command = [vexal, "compare", "--conn-str", server.conn_str(), "--table", TABLE]
            print(
                f"\nvexal compare --table {TABLE} --repeat 3 through the same driver:", flush=True
            )
            subprocess.run([*command, "--repeat", "3"], check=False, cwd="/tmp")
    finally:
        server.stop()

    ratio = statistics.median(lines[0].rates) / statistics.median(arrow.rates)
    verdict = "PASS" if ratio >= TARGET else "FAIL"
    print(f"drain (packets 4096) over arrow-odbc: {ratio:.1f}x (target {TARGET:.0f}x): {verdict}")
    return 0 if ratio >= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
