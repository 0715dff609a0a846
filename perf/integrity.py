"""What proving inputs whole costs: ``vexal generate`` to Parquet with page checksums (as it
writes) beside the same command with them turned off, the same for the sha256 of each part
that a part folder's manifest records, and reading the file back with and without checksum
verification.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && nice -n 19 /work/main/.venv/bin/python /work/main/perf/integrity.py
    cd /tmp && nice -n 19 /work/main/.venv/bin/python /work/main/perf/integrity.py --quick

Options: ``--rows N`` (default 4,000,000), ``--runs R`` (runs per side, default 7), ``--cores
LIST`` (the cores every run is pinned to with taskset, default ``0,1``), ``--quick`` (300,000
rows, 3 runs: a smoke run, its figures mean little).

Each side runs the command in a fresh interpreter, ``vexal.cli.main`` with the one thing
measured patched out on the other side; the sides take turns, so that a busier spell of the
shared machine falls on both. The part folder is written with ``--jobs 1``, in the command's
own process, where the patch reaches. Prints the median wall time of each side with the
fastest and slowest run, and the load average before and after: the machine is shared.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SCHEMA = "id:int64,i32:int32,f64:float64,s:string,ts:timestamp,u:uuid"

# `vexal ARGS` with page checksums on or off (argv[1]).
WITH_CHECKSUMS = r"""
import sys
import pyarrow.parquet as pq
from vexal.files import arrow_files
from vexal.cli import main

writer = pq.ParquetWriter
def without_checksums(*args, **kwargs):
    return writer(*args, **{**kwargs, "write_page_checksum": False})
if sys.argv[1] == "off":
    arrow_files.pq.ParquetWriter = without_checksums
sys.exit(main(sys.argv[2:]))
"""

# `vexal ARGS` with the sha256 of each part on or off (argv[1]).
WITH_SHA256 = r"""
import sys
from vexal.files import part_files
from vexal.cli import main

if sys.argv[1] == "off":
    part_files.file_sha256 = lambda path: ""
sys.exit(main(sys.argv[2:]))
"""

# Reads the file argv[2] with verification on or off (argv[1]); prints its seconds.
READ = r"""
import sys, time
import pyarrow.parquet as pq

started = time.perf_counter()
parquet = pq.ParquetFile(sys.argv[2], page_checksum_verification=sys.argv[1] == "on")
for batch in parquet.iter_batches(batch_size=65536):
    pass
print(time.perf_counter() - started)
"""


def timed(cores: str, program: str, side: str, args: list[str], cwd: Path) -> float:
    command = ["taskset", "-c", cores, sys.executable, "-c", program, side, *args]
    started = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=True)
    elapsed = time.perf_counter() - started
    return float(result.stdout) if program is READ else elapsed


def compare(title: str, runs: int, run_side) -> None:
    seconds: dict[str, list[float]] = {"off": [], "on": []}
    for _ in range(runs):
        for side in ("off", "on"):
            seconds[side].append(run_side(side))
    medians = {side: statistics.median(values) for side, values in seconds.items()}
    print(title)
    for side, values in seconds.items():
        print(
            f"  {side:>3}: median {medians[side]:.3f} s "
            f"(fastest {min(values):.3f}, slowest {max(values):.3f})"
        )
    print(f"  cost: {100 * (medians['on'] / medians['off'] - 1):+.1f} % of the median")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=4_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows, runs = (300_000, 3) if args.quick else (args.rows, args.runs)
    print(f"load average {os.getloadavg()[0]:.2f}; {rows:,} rows of {SCHEMA}; cores {args.cores}")
    with tempfile.TemporaryDirectory() as folder:
        cwd = Path(folder)
        common = ["--quiet", "generate", SCHEMA, "-n", str(rows)]
        one_file = [*common, "-o", "t.parquet"]
        compare(
            "generate to one Parquet file, page checksums off / on",
            runs,
            lambda side: timed(args.cores, WITH_CHECKSUMS, side, one_file, cwd),
        )
        size = (cwd / "t.parquet").stat().st_size
        compare(
            f"reading it back ({size / 1e6:,.0f} MB), checksum verification off / on",
            runs,
            lambda side: timed(args.cores, READ, side, ["t.parquet"], cwd),
        )
        parts = [*common, "-o", "parts", "--parts", "4", "--jobs", "1"]
        compare(
            "generate --parts 4 --jobs 1, sha256 of each part for the manifest off / on",
            runs,
            lambda side: timed(args.cores, WITH_SHA256, side, parts, cwd),
        )
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
