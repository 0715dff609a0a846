"""Each TDS client reading the 8-column table and the lineitem shape whole from the TDS
endpoint, in the clear and through TLS: rows/s, the CPU time of the reader and of the
endpoint, and the reader's peak memory.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_clients.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/endpoint_clients.py --runs 5

The endpoint runs in a process of its own pinned to ``--server-cores`` (default ``0``), serving
``wide8`` (``id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid``)
and ``lineitem`` (``vexal serve --shape lineitem``), seed 7, ``--rows`` each (200,000 by
default), with a certificate made for it. Each run is a fresh interpreter pinned to
``--client-cores`` (default ``1``) that connects and reads all of ``SELECT * FROM table`` once,
as each client's users read it:

- ``pullprobe``: vexal's native fetch loop over Microsoft's ODBC Driver 18, block 16,384 (the
  rows are fetched, not kept): the driver's own ceiling;
- ``pyodbc (Driver 18)``, ``pyodbc (FreeTDS)``: ``fetchall()`` through Microsoft's driver and
  FreeTDS's;
- ``mssql-python``: Microsoft's Python driver (Driver 18 inside), ``fetchall()``;
- ``arrow-odbc``: Driver 18 into one ``pyarrow.Table``;
- ``pymssql`` (FreeTDS's DB-Library), ``python-tds``: ``fetchall()``;
- ``connectorx``: tiberius into one ``pyarrow.Table``.

``clear`` leaves the rows in the clear (each client's way of asking for no encryption; Driver
18's ``Encrypt=no`` still encrypts the login), ``TLS`` encrypts everything (TLS 1.2, the
certificate trusted as it comes). Every client, table and encryption alternates within each
round, ``--runs`` rounds (default 3), so that a change in the machine's load falls on all
alike. A client that is not installed is skipped, and said so, as is python-tds through TLS
without pyOpenSSL, which it encrypts with.

Per line: rows/s over the read's wall time (connect to the last row), the reader's CPU
seconds (the read alone, the interpreter's start left out), the endpoint's CPU seconds, each
the median with the lowest and highest in brackets, and the reader's peak resident memory
over what it held before the read (the median, MiB). There is no target: the figures say what
each client costs where the server's cost is next to nothing.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import secrets
import statistics
import subprocess
import sys
from pathlib import Path

from vexal._odbc_drivers import mssql_driver_library

WIDE8 = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"
TABLES = ("wide8", "lineitem")
USER = "bench"
ENCRYPTIONS = ("clear", "TLS")
# Each client, and the module it needs.
CLIENTS = {
    "pullprobe": "vexal",
    "pyodbc (Driver 18)": "pyodbc",
    "pyodbc (FreeTDS)": "pyodbc",
    "mssql-python": "mssql_python",
    "arrow-odbc": "arrow_odbc",
    "pymssql": "pymssql",
    "python-tds": "pytds",
    "connectorx": "connectorx",
}

# The endpoint's process: its settings as JSON on standard input; writes its certificate (the
# public part) where told, prints its port, and serves until standard input closes.
SERVER = """
import json, sys
from pathlib import Path
from vexal import shapes
from vexal.endpoint import Endpoint, GeneratedTable, TableRegistry
settings = json.loads(sys.stdin.readline())
rows = settings["rows"]
registry = TableRegistry()
registry.add("wide8", GeneratedTable(settings["wide8"], rows, seed=7))
registry.add("lineitem", GeneratedTable(shapes.lineitem(rows), rows, seed=7))
with Endpoint(registry, user=settings["user"], password=settings["password"]) as endpoint:
    Path(settings["certificate"]).write_text(endpoint.certificate.pem)
    print(endpoint.port, flush=True)
    sys.stdin.read()
"""

# One read: its settings as JSON on standard input; prints the rows, the wall seconds, the
# process's CPU seconds of the read, and its resident memory before the read and at its peak.
READ = """
import json, resource, sys, time
s = json.loads(sys.stdin.readline())
client, table, tls, port, password = s["client"], s["table"], s["tls"], s["port"], s["password"]
user, certificate = s["user"], s["certificate"]
query = f"SELECT * FROM {table}"
driver18 = (f"Driver={s['driver']};Server=127.0.0.1,{port};UID={user};PWD={password};"
            + ("Encrypt=yes;TrustServerCertificate=yes" if tls else "Encrypt=no"))
if client == "pullprobe":
    from vexal._pullprobe import pullprobe
    read = lambda: pullprobe(driver18, table, [16384])[16384]["total_rows"]
elif client.startswith("pyodbc"):
    import pyodbc
    conn_str = driver18 if "Driver 18" in client else (
        f"Driver={{FreeTDS}};Server=127.0.0.1;Port={port};UID={user};PWD={password};"
        f"Database=vexal;TDS_Version=7.4;Encryption={'require' if tls else 'off'}")
    def read():
        with pyodbc.connect(conn_str) as connection:
            return len(connection.cursor().execute(query).fetchall())
elif client == "mssql-python":
    import mssql_python
    def read():
        connection = mssql_python.connect(
            f"Server=127.0.0.1,{port};UID={user};PWD={password};Database=vexal;"
            + ("Encrypt=yes;TrustServerCertificate=yes" if tls else "Encrypt=no"))
        cursor = connection.cursor()
        cursor.execute(query)
        rows = len(cursor.fetchall())
        connection.close()
        return rows
elif client == "arrow-odbc":
    from arrow_odbc import read_arrow_batches_from_odbc
    read = lambda: read_arrow_batches_from_odbc(
        query, driver18).into_pyarrow_record_batch_reader().read_all().num_rows
elif client == "pymssql":
    import pymssql
    def read():
        with pymssql.connect(server="127.0.0.1", port=port, user=user, password=password,
                             database="vexal", encryption="require" if tls else "off") as c:
            cursor = c.cursor()
            cursor.execute(query)
            return len(cursor.fetchall())
elif client == "python-tds":
    import pytds
    options = {"cafile": certificate, "validate_host": False} if tls else {}
    def read():
        with pytds.connect(dsn="127.0.0.1", port=port, user=user, password=password,
                           database="vexal", **options) as c:
            cursor = c.cursor()
            cursor.execute(query)
            return len(cursor.fetchall())
elif client == "connectorx":
    import connectorx
    options = "?encrypt=true&trust_server_certificate=true" if tls else ""
    url = f"mssql://{user}:{password}@127.0.0.1:{port}/vexal{options}"
    read = lambda: connectorx.read_sql(url, query, return_type="arrow").num_rows
def resident(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
before = resident("VmRSS")
cpu_before, started = cpu(), time.perf_counter()
rows = read()
wall = time.perf_counter() - started
print(json.dumps({"rows": rows, "wall": wall, "cpu": cpu() - cpu_before,
                  "peak_over_start": resident("VmHWM") - before}))
"""


class ServerProcess:
    def __init__(self, rows: int, cores: str, certificate: Path) -> None:
        self.password = secrets.token_urlsafe(12)
        self.certificate = certificate
        self.process = subprocess.Popen(
            ["taskset", "-c", cores, sys.executable, "-c", SERVER],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd="/tmp",
        )
        settings = {
            "wide8": WIDE8,
            "rows": rows,
            "user": USER,
            "password": self.password,
            "certificate": str(certificate),
        }
        self.process.stdin.write(json.dumps(settings) + "\n")
        self.process.stdin.flush()
        self.port = int(self.process.stdout.readline())

    def cpu_s(self) -> float:
        """The endpoint process's user and system CPU seconds so far (/proc/PID/stat)."""
        fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Line:
    """The runs of one client reading one table in the clear or through TLS."""

    def __init__(self, client: str, table: str, encryption: str) -> None:
        self.client, self.table, self.encryption = client, table, encryption
        self.rates: list[float] = []
        self.client_cpu: list[float] = []
        self.server_cpu: list[float] = []
        self.peaks: list[float] = []
        self.failure: str | None = None

    def label(self) -> str:
        return f"{self.client}, {self.table}, {self.encryption}"

    def measure(self, server: ServerProcess, cores: str, rows: int) -> None:
        if self.failure:
            return
        if self.client == "python-tds" and self.encryption == "TLS" and not installed("OpenSSL"):
            self.failure = "skipped: python-tds encrypts through pyOpenSSL, not installed"
            return
        settings = {
            "client": self.client,
            "table": self.table,
            "tls": self.encryption == "TLS",
            "port": server.port,
            "user": USER,
            "password": server.password,
            "certificate": str(server.certificate),
            "driver": str(mssql_driver_library()),
        }
        server_before = server.cpu_s()
        done = subprocess.run(
            ["taskset", "-c", cores, sys.executable, "-c", READ],
            input=json.dumps(settings) + "\n",
            capture_output=True,
            text=True,
            cwd="/tmp",
            check=False,
            timeout=600,
        )
        server_cpu = server.cpu_s() - server_before
        if done.returncode != 0:
            message = (done.stderr.strip().splitlines() or ["no message"])[-1][:160]
            self.failure = f"failed: {message}"
            return
        result = json.loads(done.stdout.splitlines()[-1])
        if result["rows"] != rows:
            self.failure = f"failed: read {result['rows']:,} rows, not {rows:,}"
            return
        self.rates.append(rows / result["wall"])
        self.client_cpu.append(result["cpu"])
        self.server_cpu.append(server_cpu)
        self.peaks.append(result["peak_over_start"] / 2**20)

    def print(self) -> None:
        if self.failure:
            print(f"{self.label():<38} {self.failure}")
            return
        print(
            f"{self.label():<38} {spread(self.rates, '{:,.0f}'):>34}"
            f" {spread(self.client_cpu, '{:.2f}'):>19} {spread(self.server_cpu, '{:.2f}'):>19}"
            f" {statistics.median(self.peaks):>10,.0f}"
        )


def spread(values: list[float], form: str) -> str:
    """The median, and the lowest and highest in brackets."""
    median, low, high = (
        form.format(v) for v in (statistics.median(values), min(values), max(values))
    )
    return f"{median} ({low}–{high})"


def installed(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=lambda text: int(text.replace(",", "")), default=200_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--server-cores", default="0")
    parser.add_argument("--client-cores", default="1")
    args = parser.parse_args()

    clients = [client for client, module in CLIENTS.items() if installed(module)]
    print(f"TDS endpoint serving wide8 ({WIDE8}) and lineitem, {args.rows:,} rows each")
    print(
        f"{args.runs} runs a line; endpoint on cores {args.server_cores}, readers on "
        f"{args.client_cores}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}"
    )
    for client, module in CLIENTS.items():
        if client not in clients:
            print(f"{client}: skipped, not installed (no module {module})")
    print(
        f"{'client, table, encryption':<38} {'rows/s':>34} {'reader CPU s':>19}"
        f" {'endpoint CPU s':>19} {'peak MiB':>10}"
    )
    certificate = Path(f"/tmp/vexal-endpoint-clients-{os.getpid()}.pem")
    server = ServerProcess(args.rows, args.server_cores, certificate)
    try:
        lines = [Line(c, t, e) for t in TABLES for c in clients for e in ENCRYPTIONS]
        for _ in range(args.runs):
            for line in lines:  # alternating: every client, table and encryption once a round
                line.measure(server, args.client_cores, args.rows)
    finally:
        server.stop()
        certificate.unlink(missing_ok=True)
    for line in lines:
        line.print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
