"""Fetch-loop overhead of ``vexal._pullprobe.pullprobe`` against a plain hand-written loop.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/fetch_loop.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/fetch_loop.py --quick

Options: ``--quick`` (200,000 stand-in rows, 20,000 PostgreSQL rows, 50,000 endpoint rows, 6
pairs per line over 2 processes: a smoke run, its figures mean little), ``--pairs N`` (N timed
pairs per line instead of the time-budgeted count), ``--processes K`` (processes per line,
default 10), ``--no-postgres`` and ``--no-endpoint`` (leave those lines out).

What it compares: ``pullprobe`` fetches a table block by block into column-wise bound
buffers and times its SQLFetch loop (``fetch_s``). The yardstick is
perf/yardsticks/plain_fetch_loop.cpp,
the plainest loop one would write by hand with the same driver, statement text, connection
string (with the PacketSize the module appends), connection attribute, bindings and row-array
size; it times its fetch loop alone in the same way. The script builds it with g++ into
build/perf/ when the source is newer than the library, and calls it through ctypes in the
same process and thread as the module, so both go through the same loaded driver manager and
driver.

Three sources:

1. The ODBC stand-in for SQL Server's driver (tests/support/odbc_standin) serving 2,000,000 rows of
   eight columns (int, bigint, float, decimal, varchar(40), nvarchar(40), datetime2, bit) at
   block sizes 1, 64, 1024 and 8192. At block size 1 every row is one SQLFetch call, which is
   where any per-call overhead of the module would show.
2. PostgreSQL through psqlODBC: a private server on 127.0.0.1 (tests/support/realdb.py starts it and
   loads 300,000 rows of eight kinds generated with vexal.rowsmith), at block size 1024.
   The server is stopped at the end, also on an error, Ctrl-C or SIGTERM.
3. Microsoft's ODBC Driver 18 for SQL Server (the ``mssql`` extra) against vexal's TDS
   endpoint, in a process of its own on 127.0.0.1 (endpoint.py starts it), serving
   1,000,000 rows of the 8-column table of commands.py at block sizes 64, 1024 and 16384:
   the real driver's own fetch path, with a server that costs it nothing.

How a line is timed: its pairs are split over several fresh processes (this script with
``--child``), run one after another. In each, one untimed warm-up run of each side comes
first; then the timed runs alternate probe, plain, probe, plain, ... so that slow drift of
the machine hits both. A line gets what fits in about 6 seconds of runs per side, at least 20
and at most 100 pairs, over 10 processes. Several processes, because at block size 1 a SQLFetch
call through the stand-in costs only about 50 ns, and where the loader happens to place the
libraries, heap and stack (address-space randomisation) moves the probe against the plain loop
by a nanosecond or two, in either direction and for the whole life of a process: the ratio of
one process judges its layout as much as the module.

What it prints, as plain text: a header (module file and build time, the yardstick library,
the drivers, the load average at the start), then one line per source and block size:

- runs: processes x timed pairs in each;
- rows/s of the probe and of the plain loop, best and median over all runs, and the ratios
  probe/plain of the bests and of the medians;
- the per-process ratio (a process's median probe rows/s over its median plain rows/s): its
  median over the processes, and the lowest and highest;
- the probe's extra fetch time per SQLFetch call, the median over all pairs of the
  difference (negative when the probe was faster);
- PASS/FAIL: the median per-process ratio against the target of 0.98.

Then how many lines meet the target and the load average at the end. Rows/s is rows fetched
divided by the seconds of the fetch loop as each side times it; opening the connection,
preparing, executing and binding are left out.

Exit status: 0 when every line passes, 1 when a target is missed.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import math
import os
import platform
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

# Test helpers: the PostgreSQL server and its loading, and the ODBC stand-in driver.
from support import realdb, standin  # noqa: E402

from endpoint import SCHEMA as ENDPOINT_SCHEMA  # noqa: E402  (the endpoint's process)
from endpoint import TABLE as ENDPOINT_TABLE  # noqa: E402
from endpoint import ServerProcess  # noqa: E402
from vexal import _pullprobe  # noqa: E402
from vexal._odbc_drivers import mssql_driver_library  # noqa: E402

PLAIN_SOURCE = ROOT / "perf" / "yardsticks" / "plain_fetch_loop.cpp"
PLAIN_LIBRARY = ROOT / "build" / "perf" / "libplain_fetch_loop.so"
PLAIN_COMPILE = ["g++", "-O2", "-std=c++20", "-shared", "-fPIC"]

TARGET = 0.98  # the probe's rows/s at least this fraction of the plain loop's
PACKET_SIZE = 16384  # what pullprobe appends to a connection string without PacketSize

STANDIN_ROWS = 2_000_000
STANDIN_BLOCK_SIZES = (1, 64, 1024, 8192)
STANDIN_TABLE = "dbo.fetch_bench"
STANDIN_COLUMNS = (
    ("id", "int"),
    ("amount", "bigint"),
    ("price", "float"),
    ("discount", "decimal(18,4)"),
    ("customer", "varchar(40)"),
    ("name", "nvarchar(40)"),
    ("placed_at", "datetime2"),
    ("paid", "bit"),
)

POSTGRES_ROWS = 300_000
POSTGRES_BLOCK_SIZE = 1024
POSTGRES_DATABASE = "vexal_bench"
POSTGRES_SCHEMA = "dbo"
POSTGRES_TABLE_NAME = "fetch_bench"
# Eight of the test suite's order columns: integer, bigint, double precision, numeric(14,4),
# varchar(40), timestamp, boolean, with 5% nulls in every column but id.
POSTGRES_COLUMNS = (
    "id",
    "store",
    "amount_cents",
    "price",
    "discount",
    "customer",
    "placed_at",
    "paid",
)

ENDPOINT_ROWS = 1_000_000
ENDPOINT_BLOCK_SIZES = (64, 1024, 16384)

# Per line: processes, and timed pairs and seconds of runs per side over all of them.
PROCESSES = 10
MIN_PAIRS = 20
MAX_PAIRS = 100
SECONDS_PER_SIDE = 6.0

QUICK_STANDIN_ROWS = 200_000
QUICK_POSTGRES_ROWS = 20_000
QUICK_ENDPOINT_ROWS = 50_000
QUICK_PAIRS = 6
QUICK_PROCESSES = 2


# --- The plain loop -----------------------------------------------------------------------


def build_plain_loop() -> Path:
    """Compile the yardstick unless the library is newer than its source; returns its path."""
    if PLAIN_LIBRARY.exists() and PLAIN_LIBRARY.stat().st_mtime >= PLAIN_SOURCE.stat().st_mtime:
        return PLAIN_LIBRARY
    PLAIN_LIBRARY.parent.mkdir(parents=True, exist_ok=True)
    # Built beside its final name and renamed, so that an interrupted build leaves nothing
    # that looks up to date.
    partial = PLAIN_LIBRARY.with_name(PLAIN_LIBRARY.name + f".{os.getpid()}.tmp")
    command = [*PLAIN_COMPILE, str(PLAIN_SOURCE), "-o", str(partial), "-lodbc"]
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        partial.unlink(missing_ok=True)
        raise RuntimeError(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    partial.replace(PLAIN_LIBRARY)
    return PLAIN_LIBRARY


class PlainLoop:
    """The yardstick library, loaded with ctypes (which drops the GIL for the call)."""

    def __init__(self, path: Path) -> None:
        self._function = ctypes.CDLL(str(path)).plain_fetch
        self._function.argtypes = [
            ctypes.c_char_p,  # connection string
            ctypes.c_char_p,  # statement text
            ctypes.c_longlong,  # block size
            ctypes.POINTER(ctypes.c_double),  # fetch seconds, out
            ctypes.c_char_p,  # error text, out
            ctypes.c_size_t,  # its size
        ]
        self._function.restype = ctypes.c_longlong

    def fetch(self, conn_str: str, sql: str, block_size: int) -> tuple[int, float]:
        """(rows, seconds of the fetch loop); raises RuntimeError with the failing call."""
        seconds = ctypes.c_double(0.0)
        error = ctypes.create_string_buffer(512)
        rows = self._function(
            conn_str.encode(), sql.encode(), block_size, ctypes.byref(seconds), error, len(error)
        )
        if rows < 0:
            raise RuntimeError(f"plain loop: {error.value.decode(errors='replace')}")
        return rows, seconds.value


def with_packet_size(conn_str: str) -> str:
    """The connection string as pullprobe sends it: with PacketSize appended when absent."""
    if "packetsize=" in conn_str.lower().replace(" ", ""):
        return conn_str
    separator = "" if conn_str.endswith(";") or not conn_str else ";"
    return f"{conn_str}{separator}PacketSize={PACKET_SIZE}"


# --- Measuring ----------------------------------------------------------------------------


class Comparison:
    """Runs pullprobe and the plain loop on one connection string and table."""

    def __init__(self, plain: PlainLoop, conn_str: str, table: str, rows: int):
        self.plain_loop = plain
        self.conn_str = conn_str
        self.table = table
        self.rows = rows
        # Both sides get the same bytes: the module's completed connection string and the
        # statement it builds from a two-part name, which it passes on unchanged.
        self.plain_conn_str = with_packet_size(conn_str)
        self.sql = f"SELECT * FROM {table}"

    def probe_once(self, block_size: int) -> float:
        figures = _pullprobe.pullprobe(self.conn_str, self.table, [block_size])[block_size]
        self._check_rows("pullprobe", figures["total_rows"], block_size)
        return figures["fetch_s"]

    def plain_once(self, block_size: int) -> float:
        rows, seconds = self.plain_loop.fetch(self.plain_conn_str, self.sql, block_size)
        self._check_rows("plain loop", rows, block_size)
        return seconds

    def _check_rows(self, who: str, rows: int, block_size: int) -> None:
        if rows != self.rows:
            raise RuntimeError(
                f"{who} fetched {rows:,} rows of {self.table} at block size {block_size}, "
                f"expected {self.rows:,}"
            )

    def alternate(
        self, block_size: int, min_pairs: int, max_pairs: int, budget_s: float
    ) -> tuple[list[float], list[float]]:
        """Fetch seconds of probe and plain runs, alternating, after one warm-up of each.

        As many pairs as fit in `budget_s` of runs per side, within the given bounds.
        """
        started = time.perf_counter()
        self.probe_once(block_size)
        self.plain_once(block_size)
        per_side = (time.perf_counter() - started) / 2
        pairs = min(max_pairs, max(min_pairs, int(budget_s / per_side)))
        probe_s: list[float] = []
        plain_s: list[float] = []
        for _ in range(pairs):
            probe_s.append(self.probe_once(block_size))
            plain_s.append(self.plain_once(block_size))
        return probe_s, plain_s


def child_main(job: dict) -> None:
    """Run one line's share of pairs and print the fetch seconds of both sides as JSON."""
    comparison = Comparison(PlainLoop(PLAIN_LIBRARY), job["conn_str"], job["table"], job["rows"])
    try:
        probe_s, plain_s = comparison.alternate(
            job["block_size"], job["min_pairs"], job["max_pairs"], job["budget_s"]
        )
    finally:
        realdb.remove_psqlodbc_log()
    print(json.dumps({"probe_s": probe_s, "plain_s": plain_s}))


@dataclass
class Line:
    """One source at one block size: the fetch seconds of each process's runs, in run order."""

    source: str
    block_size: int
    rows: int
    probe_s: list[list[float]] = field(default_factory=list)
    plain_s: list[list[float]] = field(default_factory=list)

    @property
    def calls(self) -> int:
        # SQLFetch calls per run: the blocks with rows, then the one that returns SQL_NO_DATA.
        return math.ceil(self.rows / self.block_size) + 1

    def rates(self, runs: list[list[float]]) -> list[float]:
        return [self.rows / seconds for process in runs for seconds in process]

    def probe_rates(self) -> list[float]:
        return self.rates(self.probe_s)

    def plain_rates(self) -> list[float]:
        return self.rates(self.plain_s)

    def pairs(self) -> int:
        return sum(len(process) for process in self.probe_s)

    def best_ratio(self) -> float:
        return max(self.probe_rates()) / max(self.plain_rates())

    def median_ratio(self) -> float:
        return statistics.median(self.probe_rates()) / statistics.median(self.plain_rates())

    def process_ratios(self) -> list[float]:
        """Median probe rows/s over median plain rows/s within each process."""
        return [
            statistics.median(self.rates([probe])) / statistics.median(self.rates([plain]))
            for probe, plain in zip(self.probe_s, self.plain_s)
        ]

    def process_ratio(self) -> float:
        """The median of the processes' ratios: the figure judged against the target."""
        return statistics.median(self.process_ratios())

    def extra_ns_per_call(self) -> float:
        """Median over all pairs of the probe's extra fetch time per SQLFetch call."""
        differences = [
            (probe - plain) / self.calls * 1e9
            for probes, plains in zip(self.probe_s, self.plain_s)
            for probe, plain in zip(probes, plains)
        ]
        return statistics.median(differences)

    def passed(self) -> bool:
        return self.process_ratio() >= TARGET


def measure_line(
    source: str, conn_str: str, table: str, rows: int, block_size: int, args: argparse.Namespace
) -> Line:
    """Each of `args.processes` fresh processes runs its share of the pairs, one after another."""
    if args.pairs is None:
        min_pairs = math.ceil(MIN_PAIRS / args.processes)
        max_pairs = math.ceil(MAX_PAIRS / args.processes)
    else:
        min_pairs = max_pairs = math.ceil(args.pairs / args.processes)
    job = {
        "conn_str": conn_str,
        "table": table,
        "rows": rows,
        "block_size": block_size,
        "min_pairs": min_pairs,
        "max_pairs": max_pairs,
        "budget_s": SECONDS_PER_SIDE / args.processes,
    }
    line = Line(source, block_size, rows)
    for _ in range(args.processes):
        command = [sys.executable, __file__, "--child", json.dumps(job)]
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"{source} at block size {block_size}: child failed\n{done.stderr}")
        result = json.loads(done.stdout.strip().splitlines()[-1])
        line.probe_s.append(result["probe_s"])
        line.plain_s.append(result["plain_s"])
    return line


# --- PostgreSQL ---------------------------------------------------------------------------


def postgres_missing() -> str | None:
    """Why the PostgreSQL line cannot run here, or None."""
    return realdb.postgres_missing()


def postgres_table(rows: int) -> realdb.Table:
    by_name = {column.name: column for column in realdb.ORDER_COLUMNS}
    return realdb.Table(POSTGRES_TABLE_NAME, rows, tuple(by_name[n] for n in POSTGRES_COLUMNS))


def start_postgres(table: realdb.Table) -> tuple[realdb.PostgresServer, str]:
    """A running server holding the table in schema dbo, and its connection string.

    The caller stops the server; a failure while loading stops it here.
    """
    server = realdb.PostgresServer(realdb.postgres_bin_dir())
    server.start()
    try:
        server.psql("postgres", f"CREATE DATABASE {POSTGRES_DATABASE}")
        server.psql(POSTGRES_DATABASE, f"CREATE SCHEMA {POSTGRES_SCHEMA}")
        realdb.load_postgres(server, POSTGRES_DATABASE, POSTGRES_SCHEMA, table)
    except BaseException:
        server.stop()
        raise
    return server, server.conn_str(POSTGRES_DATABASE)


def stop_postgres(server: realdb.PostgresServer) -> None:
    server.stop()
    # psqlODBC writes a communication log under /tmp whatever the connection string says.
    realdb.remove_psqlodbc_log()


# --- Printing -----------------------------------------------------------------------------


def load_average() -> str:
    return " ".join(f"{load:.2f}" for load in os.getloadavg())


def built_at(path: str | Path) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.stat(path).st_mtime))


def millions(rate: float) -> str:
    return f"{rate / 1e6:6.2f}M"


HEADER = (
    f"{'source':<8} {'block':>5} {'runs':>6}"
    f"  {'probe rows/s':^15}  {'plain rows/s':^15}  {'probe/plain':^13}"
    f"  {'per-process ratio':^18}  {'extra':>7}  verdict"
)
SUBHEADER = (
    f"{'':<8} {'':>5} {'':>6}"
    f"  {'best':>7} {'median':>7}  {'best':>7} {'median':>7}  {'best':>6} {'median':>6}"
    f"  {'median':>6} {'low-high':^11}  {'ns/call':>7}"
)


def print_line(line: Line) -> None:
    runs = f"{len(line.probe_s)}x{line.pairs() // len(line.probe_s)}"
    probe, plain = line.probe_rates(), line.plain_rates()
    ratios = line.process_ratios()
    print(
        f"{line.source:<8} {line.block_size:>5} {runs:>6}"
        f"  {millions(max(probe))} {millions(statistics.median(probe))}"
        f"  {millions(max(plain))} {millions(statistics.median(plain))}"
        f"  {line.best_ratio():6.3f} {line.median_ratio():6.3f}"
        f"  {line.process_ratio():6.3f} {min(ratios):5.3f}-{max(ratios):5.3f}"
        f"  {line.extra_ns_per_call():+7.1f}  {'PASS' if line.passed() else 'FAIL'}",
        flush=True,
    )


def print_header(args: argparse.Namespace, driver: Path) -> None:
    print("vexal._pullprobe.pullprobe against a plain hand-written SQLFetch loop")
    print(f"  module     {_pullprobe.__file__}")
    print(f"  built      {built_at(_pullprobe.__file__)}")
    print(f"  yardstick  {PLAIN_LIBRARY} (built {built_at(PLAIN_LIBRARY)})")
    print(f"             {' '.join(PLAIN_COMPILE)} {PLAIN_SOURCE.name} -lodbc, called via ctypes")
    print(f"  stand-in   {driver}")
    types = ", ".join(sql_type for _, sql_type in STANDIN_COLUMNS)
    print(f"             {args.standin_rows:,} rows x {len(STANDIN_COLUMNS)} columns: {types}")
    if args.postgres:
        print(f"  postgres   ODBC driver {realdb.postgresql_odbc_driver()}")
        print(
            f"             {args.postgres_rows:,} rows x {len(POSTGRES_COLUMNS)} columns "
            "generated by vexal.rowsmith, in a private server on 127.0.0.1"
        )
    if args.endpoint:
        print(f"  endpoint   ODBC driver {mssql_driver_library()}")
        print(f"             {args.endpoint_rows:,} rows: {ENDPOINT_SCHEMA}")
    print(f"  python     {platform.python_version()}, {platform.machine()}")
    if args.pairs is None:
        pairs = f"{MIN_PAIRS} to {MAX_PAIRS} pairs (~{SECONDS_PER_SIDE:g} s of runs per side)"
    else:
        pairs = f"{math.ceil(args.pairs / args.processes) * args.processes} pairs"
    print(
        f"  runs       {pairs} per line over {args.processes} fresh processes, one after another;"
    )
    print("             in each a warm-up of both sides, then probe, plain, probe, plain, ...")
    print("  rows/s     rows / seconds of the SQLFetch loop alone, as each side times it")
    print(f"  target     per-process ratio, median over the processes, >= {TARGET}; the ratio of a")
    print("             process is its median probe rows/s over its median plain rows/s")
    print(f"  load       {load_average()} at start ({os.cpu_count()} cores)")


def print_table_header(title: str) -> None:
    print()
    print(title)
    print(HEADER)
    print(SUBHEADER)


# --- Main ---------------------------------------------------------------------------------


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Compare pullprobe's fetch loop with a plain hand-written one."
    )
    parser.add_argument("--quick", action="store_true", help="few rows, 6 pairs: a smoke run")
    parser.add_argument("--pairs", type=int, help="timed pairs per line (default: by time)")
    parser.add_argument("--processes", type=int, help=f"per line (default {PROCESSES})")
    parser.add_argument("--no-postgres", dest="postgres", action="store_false")
    parser.add_argument("--no-endpoint", dest="endpoint", action="store_false")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.pairs = args.pairs or QUICK_PAIRS
        args.processes = args.processes or QUICK_PROCESSES
    args.processes = args.processes or PROCESSES
    if args.processes < 1 or (args.pairs is not None and args.pairs < args.processes):
        parser.error("--processes must be at least 1 and --pairs at least --processes")
    args.standin_rows = QUICK_STANDIN_ROWS if args.quick else STANDIN_ROWS
    args.postgres_rows = QUICK_POSTGRES_ROWS if args.quick else POSTGRES_ROWS
    args.endpoint_rows = QUICK_ENDPOINT_ROWS if args.quick else ENDPOINT_ROWS
    return args


def raise_keyboard_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt(f"signal {signum}")


def main() -> int:
    args = parse_arguments()
    if args.child is not None:
        child_main(json.loads(args.child))
        return 0
    # SIGTERM unwinds like Ctrl-C, so that the PostgreSQL server is stopped either way (a
    # child still running is killed by subprocess.run on the way out).
    signal.signal(signal.SIGTERM, raise_keyboard_interrupt)

    build_plain_loop()
    driver = standin.build_driver()
    skip_postgres = postgres_missing() if args.postgres else None
    args.postgres = args.postgres and skip_postgres is None
    print_header(args, driver)
    module_built = os.stat(_pullprobe.__file__).st_mtime

    lines: list[Line] = []
    print_table_header("Stand-in SQL Server driver")
    table = standin.Table(STANDIN_TABLE, args.standin_rows, STANDIN_COLUMNS)
    conn_str = standin.connection_string(str(driver), [table])
    for block_size in STANDIN_BLOCK_SIZES:
        lines.append(
            measure_line("stand-in", conn_str, STANDIN_TABLE, args.standin_rows, block_size, args)
        )
        print_line(lines[-1])

    if args.postgres:
        started = time.perf_counter()
        server, conn_str = start_postgres(postgres_table(args.postgres_rows))
        try:
            loaded_s = time.perf_counter() - started
            print_table_header(
                f"PostgreSQL through psqlODBC (server started and table loaded in {loaded_s:.1f} s)"
            )
            table_name = f"{POSTGRES_SCHEMA}.{POSTGRES_TABLE_NAME}"
            lines.append(
                measure_line(
                    "postgres", conn_str, table_name, args.postgres_rows, POSTGRES_BLOCK_SIZE, args
                )
            )
            print_line(lines[-1])
        finally:
            stop_postgres(server)
    elif skip_postgres:
        print()
        print(f"PostgreSQL skipped: {skip_postgres}")

    if args.endpoint:
        server = ServerProcess(args.endpoint_rows)
        try:
            print_table_header("SQL Server's ODBC Driver 18 against vexal's TDS endpoint")
            for block_size in ENDPOINT_BLOCK_SIZES:
                lines.append(
                    measure_line(
                        "endpoint",
                        server.conn_str(),
                        f"dbo.{ENDPOINT_TABLE}",
                        args.endpoint_rows,
                        block_size,
                        args,
                    )
                )
                print_line(lines[-1])
        finally:
            server.stop()

    print()
    failed = [line for line in lines if not line.passed()]
    print(f"{len(lines) - len(failed)} of {len(lines)} lines meet the target.")
    print(f"load average at the end: {load_average()}")
    if os.stat(_pullprobe.__file__).st_mtime != module_built:
        print("WARNING: the module was rebuilt during the run; the figures mix two builds")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
