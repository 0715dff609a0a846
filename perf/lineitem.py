"""The lineitem-shaped table to Parquet with ``vexal generate --parts 2``, beside writing the
same rows to Parquet from memory: how fast the whole command makes a TPC-H-sized table, and
how much of its time is the Parquet writing that any tool making such files pays.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && nice -n 19 /work/main/.venv/bin/python /work/main/perf/lineitem.py
    cd /tmp && nice -n 19 /work/main/.venv/bin/python /work/main/perf/lineitem.py --quick

Options: ``--rows N`` (default 6,001,215, the row count of lineitem at scale factor 1),
``--runs R`` (timed runs per side, default 5), ``--quick`` (300,000 rows, 3 runs: a smoke
run, its figures mean little).

The two sides, each run in turns so that a busier spell of the shared machine falls on both:

- ``generate``: ``vexal generate --shape lineitem -n N --parts 2 -o DIR --quiet`` (two worker
  processes, zstd Parquet, the command's defaults), timed from the command's start to its
  exit: wall time, and the CPU time (user and system) of the command and its workers.
- ``write only``: the same two part files, read into memory first (not timed), written again
  by two processes at once with the writer ``vexal generate`` uses, the same batches and
  codec: the floor of writing those bytes, with nothing generated. Wall time from the moment
  both processes hold their rows to the moment both are done; CPU time of the two writers'
  writing.

What it prints: rows/s of each side as the median of the runs with the lowest and highest,
CPU seconds likewise, and the share of the command's wall time that the writing floor
accounts for. The header and footer give the load average: the machine is shared.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

VEXAL = str(Path(sys.executable).with_name("vexal"))
PARTS = 2

# A writer process of the floor: reads its part into memory, says so, waits for the word to
# start, writes it with the command's own writer and prints its wall and CPU seconds.
WRITER = r"""
import sys, time, resource
from pathlib import Path
import pyarrow.parquet as pq
from vexal.files import arrow_files

source, target = Path(sys.argv[1]), Path(sys.argv[2])
table = pq.read_table(source)
batches = table.to_batches(max_chunksize=65536)
print("ready", flush=True)
sys.stdin.readline()
started, cpu = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
writer = arrow_files.open_writer(target, "parquet", table.schema, "zstd")
for batch in batches:
    writer.write(batch)
writer.close()
after = resource.getrusage(resource.RUSAGE_SELF)
cpu_s = after.ru_utime - cpu.ru_utime + after.ru_stime - cpu.ru_stime
print(time.perf_counter() - started, cpu_s, flush=True)
"""


def load_average() -> str:
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def children_cpu_s() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def generate(rows: int, folder: Path) -> tuple[float, float]:
    """Wall and CPU seconds of one ``vexal generate --shape lineitem --parts 2``."""
    shutil.rmtree(folder, ignore_errors=True)
    cpu_before, started = children_cpu_s(), time.perf_counter()
    subprocess.run(
        [VEXAL, "generate", "--shape", "lineitem", "-n", str(rows), "--parts", str(PARTS)]
        + ["-o", str(folder), "--quiet"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return time.perf_counter() - started, children_cpu_s() - cpu_before


def write_only(parts: list[Path], folder: Path) -> tuple[float, float]:
    """Wall and CPU seconds of writing the parts again from memory, two processes at once."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    writers = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(part), str(folder / part.name)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for part in parts
    ]
    for writer in writers:
        assert writer.stdout.readline().strip() == "ready"
    started = time.perf_counter()
    for writer in writers:
        writer.stdin.write("go\n")
        writer.stdin.flush()
    figures = [tuple(map(float, writer.stdout.readline().split())) for writer in writers]
    wall = time.perf_counter() - started
    for writer in writers:
        writer.stdin.close()
        if writer.wait() != 0:
            raise SystemExit("a writer of the floor failed")
    return wall, sum(cpu for _, cpu in figures)


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):,.2f} ({min(values):,.2f}-{max(values):,.2f})"


def rates(rows: int, walls: list[float]) -> str:
    per_s = [rows / wall for wall in walls]
    return f"{statistics.median(per_s):,.0f} ({min(per_s):,.0f}-{max(per_s):,.0f})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=6_001_215)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows, runs = (300_000, 3) if args.quick else (args.rows, args.runs)
    print(f"vexal {VEXAL}\nload average at the start: {load_average()} on {os.cpu_count()} cores")
    print(f"lineitem shape, {rows:,} rows, {PARTS} part files, zstd Parquet; {runs} runs a side")
    with tempfile.TemporaryDirectory(prefix="vexal-bench-lineitem-") as name:
        folder = Path(name)
        generated, rewritten = folder / "generated", folder / "rewritten"
        generate(rows, generated)  # warm-up: page cache, imports
        parts = sorted(generated.glob("part-*.parquet"))
        sources = folder / "sources"
        sources.mkdir()
        kept = [shutil.copy(part, sources / part.name) for part in parts]
        write_only([Path(part) for part in kept], rewritten)  # warm-up
        sizes = sum(part.stat().st_size for part in parts)
        print(f"part files: {sizes / 2**20:,.1f} MiB in all\n")
        sides: dict[str, tuple[list[float], list[float]]] = {
            "generate": ([], []),
            "write only": ([], []),
        }
        for _ in range(runs):
            for side, (walls, cpus) in sides.items():
                if side == "generate":
                    wall, cpu = generate(rows, generated)
                else:
                    wall, cpu = write_only([Path(part) for part in kept], rewritten)
                walls.append(wall)
                cpus.append(cpu)
    print(f"{'side':<12} {'rows/s, median (min-max)':>34} {'wall s':>22} {'CPU s':>22}")
    for side, (walls, cpus) in sides.items():
        print(f"{side:<12} {rates(rows, walls):>34} {spread(walls):>22} {spread(cpus):>22}")
    generate_wall = statistics.median(sides["generate"][0])
    floor_wall = statistics.median(sides["write only"][0])
    share = floor_wall / generate_wall
    print(
        f"\nwriting the Parquet files alone takes {share:.0%} of the command's wall time "
        f"(medians); generating and the rest, {1 - share:.0%}"
    )
    print(f"load average at the end: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
