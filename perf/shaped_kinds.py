"""Speed of the shaped column kinds of ``vexal.rowsmith.generate`` against a floor loop in C++.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && nice -n 19 /work/main/.venv/bin/python /work/main/perf/shaped_kinds.py
    cd /tmp && nice -n 19 /work/main/.venv/bin/python /work/main/perf/shaped_kinds.py --quick

Options: ``--rows N`` (default 2,000,000), ``--runs R`` (timed runs per figure, default 7),
``--quick`` (200,000 rows and 3 runs: a smoke run, its figures mean little).

The floor is perf/yardsticks/shaped_floor_loops.cpp: for each kind, the plainest single loop
that writes
the same value bytes into fresh memory, without Arrow, validity bitmaps or anything else. The
script builds it with g++ into build/perf/ when a source is newer than the program, checks
first that it writes exactly the bytes ``generate`` writes (on a few thousand rows), then times
both sides.

What it prints, one line per kind (a one-column schema, no nulls): ns/row of ``generate`` and
of the floor, each as the median of the runs with the lowest and highest beside it, for wall
time and for the process's CPU time; the ratio of the median wall times vexal/floor and
PASS/FAIL against the 1.5x target. Each side gets one untimed warm-up run; ``generate``'s
result is deleted before the next run. The header names the module and the load average, the
footer the load average again: the machine is shared, and other work shows up in the spread.

Exit status: 0 when every kind meets the target, 1 otherwise.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

import vexal.rowsmith as rowsmith

ROOT = Path(__file__).resolve().parent.parent
FLOOR_SOURCE = ROOT / "perf" / "yardsticks" / "shaped_floor_loops.cpp"
FLOOR_HEADERS = [
    ROOT / "generator" / name
    for name in ("xorshift64.h", "unsigned_divisor.h", "deterministic_math.h", "shaped_columns.h")
]
FLOOR_PROGRAM = ROOT / "build" / "perf" / "shaped_floor_loops"

TARGET = 1.5  # vexal's median wall ns/row at most this many times the floor's
SEED = 42
CHECK_ROWS = 5_000

KINDS = (
    "int32(1..7)",
    "int64(1..200000, zipf=1.1)",
    "float64(0..1000)",
    "date(1992-01-02..1998-12-01)",
    "timestamp(2020-01-01..2020-12-31)",
    "decimal(15,2,900.00..104950.00)",
    "decimal(38,4)",
    "varchar(10..43)",
    "nvarchar(0..20)",
    "category('REG AIR','AIR','RAIL','SHIP','TRUCK','MAIL','FOB')",
    "category(7, dictionary=true)",
    "category(1000, zipf=1.1, dictionary=true)",
)


def build_floor() -> None:
    sources = [FLOOR_SOURCE, *FLOOR_HEADERS]
    if FLOOR_PROGRAM.exists() and all(
        FLOOR_PROGRAM.stat().st_mtime >= path.stat().st_mtime for path in sources
    ):
        return
    FLOOR_PROGRAM.parent.mkdir(parents=True, exist_ok=True)
    command = [
        "g++",
        "-O2",
        "-std=c++20",
        "-ffp-contract=off",  # as the module is built: det_log/det_exp must round alike
        f"-I{ROOT / 'generator'}",
        f"-I{ROOT / 'common'}",
        f"-I{pa.get_include()}",
        str(FLOOR_SOURCE),
        "-o",
        str(FLOOR_PROGRAM),
    ]
    subprocess.run(command, check=True)


def generated_column(kind: str, rows: int) -> pa.Array:
    reader = pa.RecordBatchReader.from_stream(rowsmith.generate({"c": kind}, rows, SEED))
    return reader.read_next_batch().column(0)


def written_bytes(array: pa.Array) -> bytes:
    """The value bytes as the floor dumps them: offsets then bytes for text, else values."""
    if pa.types.is_dictionary(array.type):
        array = array.indices
    buffers = array.buffers()
    if pa.types.is_string(array.type):
        offsets = np.frombuffer(buffers[1], dtype=np.int32)[: len(array) + 1]
        return offsets.tobytes() + buffers[2].to_pybytes()[: offsets[-1]]
    width = array.type.byte_width
    return buffers[1].to_pybytes()[: len(array) * width]


def floor_writes_the_same_bytes(kind: str) -> bool:
    dump = subprocess.run(
        [str(FLOOR_PROGRAM), "dump", kind, str(CHECK_ROWS), str(SEED)],
        check=True,
        capture_output=True,
    ).stdout
    return dump == written_bytes(generated_column(kind, CHECK_ROWS))


def time_vexal(kind: str, rows: int, runs: int) -> tuple[list[float], list[float]]:
    """Wall and CPU ns per row of each timed run."""
    generated_column(kind, min(rows, 10_000))  # warm-up
    wall, cpu = [], []
    for _ in range(runs):
        wall_start, cpu_start = time.perf_counter_ns(), time.process_time_ns()
        exporter = rowsmith.generate({"c": kind}, rows, SEED)
        wall.append((time.perf_counter_ns() - wall_start) / rows)
        cpu.append((time.process_time_ns() - cpu_start) / rows)
        del exporter
    return wall, cpu


def time_floor(kind: str, rows: int, runs: int) -> tuple[list[float], list[float]]:
    output = subprocess.run(
        [str(FLOOR_PROGRAM), "time", kind, str(rows), str(SEED), str(runs + 1)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    lines = [line.split() for line in output.splitlines()][1:]  # the first run warms up
    return [int(w) / rows for w, _ in lines], [int(c) / rows for _, c in lines]


def figure(values: list[float]) -> str:
    return f"{statistics.median(values):7.1f} [{min(values):6.1f}-{max(values):6.1f}]"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    rows, runs = (200_000, 3) if options.quick else (options.rows, options.runs)

    build_floor()
    print(f"module: {rowsmith.__file__}")
    print(f"rows: {rows:,}, runs: {runs}, load average: {os.getloadavg()[0]:.2f}")
    print("ns/row, median [lowest-highest] over the runs; ratio of the median wall times")
    print()
    header = (
        f"{'kind':<44} {'vexal wall':>22} {'vexal cpu':>22} {'floor wall':>22} "
        f"{'floor cpu':>22} {'ratio':>6}"
    )
    print(header)
    passed = 0
    for kind in KINDS:
        if not floor_writes_the_same_bytes(kind):
            print(f"{kind:<44} the floor loop does not write generate's bytes: not timed")
            continue
        vexal_wall, vexal_cpu = time_vexal(kind, rows, runs)
        floor_wall, floor_cpu = time_floor(kind, rows, runs)
        ratio = statistics.median(vexal_wall) / statistics.median(floor_wall)
        verdict = "PASS" if ratio <= TARGET else "FAIL"
        passed += verdict == "PASS"
        label = kind if len(kind) <= 44 else kind[:41] + "..."
        print(
            f"{label:<44} {figure(vexal_wall)} {figure(vexal_cpu)} {figure(floor_wall)} "
            f"{figure(floor_cpu)} {ratio:5.2f}x {verdict}"
        )
    print()
    print(f"{passed} of {len(KINDS)} kinds within {TARGET}x of the floor")
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    return 0 if passed == len(KINDS) else 1


if __name__ == "__main__":
    sys.exit(main())
