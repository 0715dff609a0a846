"""What TLS costs a read through Microsoft's ODBC Driver 18 from the TDS endpoint: the same
table read with the login alone encrypted (``Encrypt=no``, the rows in the clear), with
everything encrypted in TLS 1.2 (``Encrypt=yes;TrustServerCertificate=yes``) and with TDS
8.0's TLS first (``Encrypt=strict``, TLS 1.3).

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_tls.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_tls.py --rows 200,000 --runs 3

The endpoint runs in a process of its own pinned to ``--server-cores`` (default ``0``), serving
the 8-column table (``id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,
u:uuid``, seed 7, 1,000,000 rows by default) with a certificate made for it. Each run is a
fresh interpreter pinned to ``--client-cores`` (default ``1``) that connects and reads all of
``SELECT * FROM wide8`` once, with ``pullprobe`` (vexal's native fetch loop, block size 16,384,
where the driver's own cost weighs most) or ``arrow-odbc`` (into one ``pyarrow.Table``, as
``vexal compare`` reads). The three encryptions alternate within each round, ``--runs`` rounds
(default 7), so that a change in the machine's load falls on all three alike.

Per line: rows/s over the read's wall time (connect to the last row), the wall seconds, the
CPU seconds of the reading process (the read alone, the interpreter's start left out) and of
the endpoint's process, each the median with the lowest and highest in brackets; then each
encryption's median wall and CPU times over those of ``Encrypt=no``. There is no target: the
figures say what a client pays for TLS here, where the server's cost is next to nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import statistics
import subprocess
import sys
from pathlib import Path

from vexal._odbc_drivers import mssql_driver_library

SCHEMA = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"
TABLE = "wide8"
USER = "bench"
ENCRYPTIONS = {
    "Encrypt=no": "Encrypt=no",
    "Encrypt=yes": "Encrypt=yes;TrustServerCertificate=yes",
    "Encrypt=strict": "Encrypt=strict;ServerCertificate={cert}",
}
READERS = ("pullprobe", "arrow-odbc")

# The endpoint's process: reads its settings as JSON from standard input, writes its
# certificate (the public part) where told, prints its port, and serves until standard
# input closes.
SERVER = """
import json, sys
from pathlib import Path
from vexal.endpoint import Endpoint, GeneratedTable, TableRegistry
settings = json.loads(sys.stdin.readline())
registry = TableRegistry()
registry.add(settings["table"], GeneratedTable(settings["schema"], settings["rows"], seed=7))
with Endpoint(registry, user=settings["user"], password=settings["password"]) as endpoint:
    Path(settings["certificate"]).write_text(endpoint.certificate.pem)
    print(endpoint.port, flush=True)
    sys.stdin.read()
"""

# One read: the reader and the connection string as JSON on standard input; prints the rows,
# the wall seconds and the process's CPU seconds of the read.
READ = """
import json, resource, sys, time
settings = json.loads(sys.stdin.readline())
reader, conn_str, table = settings["reader"], settings["conn_str"], settings["table"]
if reader == "pullprobe":
    from vexal._pullprobe import pullprobe
    read = lambda: pullprobe(conn_str, table, [16384])[16384]["total_rows"]
else:
    from arrow_odbc import read_arrow_batches_from_odbc
    read = lambda: read_arrow_batches_from_odbc(
        f"SELECT * FROM {table}", conn_str
    ).into_pyarrow_record_batch_reader().read_all().num_rows
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
cpu_before, started = cpu(), time.perf_counter()
rows = read()
wall = time.perf_counter() - started
print(json.dumps({"rows": rows, "wall": wall, "cpu": cpu() - cpu_before}))
"""


class ServerProcess:
    def __init__(self, rows: int, cores: str, certificate: Path) -> None:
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
            "certificate": str(certificate),
        }
        self.process.stdin.write(json.dumps(settings) + "\n")
        self.process.stdin.flush()
        self.port = int(self.process.stdout.readline())
        self.certificate = certificate

    def cpu_s(self) -> float:
        """The endpoint process's user and system CPU seconds so far (/proc/PID/stat)."""
        fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def conn_str(self, encryption: str) -> str:
        keywords = ENCRYPTIONS[encryption].format(cert=self.certificate)
        return (
            f"Driver={mssql_driver_library()};Server=127.0.0.1,{self.port};{keywords};"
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
    """The runs of one reader with one encryption."""

    def __init__(self, reader: str, encryption: str) -> None:
        self.reader = reader
        self.encryption = encryption
        self.rates: list[float] = []
        self.walls: list[float] = []
        self.client_cpu: list[float] = []
        self.server_cpu: list[float] = []

    def measure(self, server: ServerProcess, cores: str, rows: int) -> None:
        settings = {
            "reader": self.reader,
            "conn_str": server.conn_str(self.encryption),
            "table": TABLE,
        }
        server_before = server.cpu_s()
        done = subprocess.run(
            ["taskset", "-c", cores, sys.executable, "-c", READ],
            input=json.dumps(settings) + "\n",
            capture_output=True,
            text=True,
            cwd="/tmp",
            check=False,
        )
        if done.returncode != 0:
            raise SystemExit(f"{self.reader} with {self.encryption} failed: {done.stderr}")
        server_cpu = server.cpu_s() - server_before
        result = json.loads(done.stdout.splitlines()[-1])
        if result["rows"] != rows:
            raise SystemExit(f"{self.reader} with {self.encryption} read {result['rows']} rows")
        self.walls.append(result["wall"])
        self.rates.append(rows / result["wall"])
        self.client_cpu.append(result["cpu"])
        self.server_cpu.append(server_cpu)

    def print(self) -> None:
        label = f"{self.reader}, {self.encryption}"
        print(
            f"{label:<28} {spread(self.rates, '{:,.0f}'):>34} {spread(self.walls, '{:.3f}'):>22}"
            f" {spread(self.client_cpu, '{:.2f}'):>19} {spread(self.server_cpu, '{:.2f}'):>19}"
        )


def spread(values: list[float], form: str) -> str:
    """The median, and the lowest and highest in brackets."""
    median, low, high = (
        form.format(v) for v in (statistics.median(values), min(values), max(values))
    )
    return f"{median} ({low}–{high})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=lambda text: int(text.replace(",", "")), default=1_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--server-cores", default="0")
    parser.add_argument("--client-cores", default="1")
    args = parser.parse_args()

    print(f"TDS endpoint serving {TABLE}: {SCHEMA}, {args.rows:,} rows, {args.runs} runs a line")
    print(
        f"driver {mssql_driver_library()}; endpoint on cores {args.server_cores}, readers on "
        f"{args.client_cores}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}"
    )
    print(
        f"{'reader, encryption':<28} {'rows/s':>34} {'wall s':>22} {'reader CPU s':>19}"
        f" {'endpoint CPU s':>19}"
    )
    certificate = Path(f"/tmp/vexal-endpoint-tls-{os.getpid()}.pem")
    server = ServerProcess(args.rows, args.server_cores, certificate)
    try:
        lines = {(r, e): Line(r, e) for r in READERS for e in ENCRYPTIONS}
        for _ in range(args.runs):
            for line in lines.values():  # alternating: every encryption once a round
                line.measure(server, args.client_cores, args.rows)
    finally:
        server.stop()
        certificate.unlink(missing_ok=True)
    for line in lines.values():
        line.print()
    print()
    for reader in READERS:
        plain = lines[(reader, "Encrypt=no")]
        for encryption in list(ENCRYPTIONS)[1:]:
            line = lines[(reader, encryption)]
            ratios = [
                statistics.median(getattr(line, name)) / statistics.median(getattr(plain, name))
                for name in ("walls", "client_cpu", "server_cpu")
            ]
            print(
                f"{reader}, {encryption} over Encrypt=no: wall {ratios[0]:.2f}x, reader CPU "
                f"{ratios[1]:.2f}x, endpoint CPU {ratios[2]:.2f}x"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
