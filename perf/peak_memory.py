"""Whether measuring peak memory in runs of its own leaves the timed runs as they were: ``vexal
compare`` and ``vexal probe`` of the 8-column table in SQLite, by another installation of
vexal (one that measures memory inside the timed runs) and by this one, in turns, pinned to
the same cores.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && nice -n 19 /work/wt/.venv/bin/python /work/wt/perf/peak_memory.py \\
        --other /work/main/.venv/bin/vexal
    cd /tmp && nice -n 19 /work/wt/.venv/bin/python /work/wt/perf/peak_memory.py --quick

Options: ``--other PATH`` (the other installation's ``vexal`` command, default
``/work/main/.venv/bin/vexal``), ``--rows N`` (default 300,000), ``--turns T`` (turns per side
and command, default 4), ``--cores LIST`` (the cores every command is pinned to with taskset,
default ``0,1``), ``--quick`` (50,000 rows, 1 turn: a smoke run, its figures mean little).

Each turn runs, for each side in an order that alternates, ``vexal compare --readers
arrow-odbc,pyodbc --block-sizes 256,1024,4096`` and ``vexal probe --block-sizes 256,1024,4096
--workers 1,2,4``, both ``--repeat 3``, and reads their results files. Prints per side the
median (min-max) over the turns of: the ceiling's median end-to-end rows/s and CPU seconds
(compare and probe), each reader's, the parallel runs' rate at 4 workers, the whole command's
wall and CPU seconds (what the memory runs add); and the peak MiB each reports beside the
bound buffers.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SCHEMA = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"
SIDES = ("other", "this")
BLOCKS = "256,1024,4096"
COMMANDS = {
    "compare": ["compare", "--readers", "arrow-odbc,pyodbc", "--block-sizes", BLOCKS],
    "probe": ["probe", "--block-sizes", BLOCKS, "--workers", "1,2,4"],
}


def run_command(vexal: list[str], cores: str, words: list[str], database: Path, out: Path):
    """Runs one command; its results file, wall seconds and CPU seconds (all its processes)."""
    command = ["taskset", "-c", cores, *vexal, *words, "--sqlite", str(database), "--table", "t"]
    command += ["--repeat", "3", "--quiet", "--json", str(out)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return json.loads(out.read_text()), wall, cpu


def median(figure: dict | None) -> float | None:
    return None if figure is None else figure["median"]


def figures_of(command: str, document: dict) -> dict[str, float | None]:
    """The figures of one results file that the summary shows."""
    ceiling = document["ceiling"]
    found = {
        "ceiling rows/s": median(ceiling["end_to_end_rows_per_s"]),
        "ceiling CPU s": median(ceiling["cpu_s"]),
        "ceiling peak MiB": (median(ceiling["peak_rss_bytes"]) or 0) / 2**20,
        "ceiling buffers MiB": ceiling.get("buffer_bytes", ceiling["runs"][0]["buffer_bytes"])
        / 2**20,
    }
    if command == "compare":
        for name, reader in document["readers"].items():
            found[f"{name} rows/s"] = median(reader.get("end_to_end_rows_per_s"))
            found[f"{name} CPU s"] = median(reader.get("cpu_s"))
            found[f"{name} peak MiB"] = (median(reader.get("peak_rss_bytes")) or 0) / 2**20
    else:
        for workers, point in document["parallel"]["by_workers"].items():
            if workers == "4":
                found["4 workers rows/s"] = median(point["end_to_end_rows_per_s"])
            found[f"{workers} workers peak MiB"] = (median(point["peak_rss_bytes"]) or 0) / 2**20
    return found


def spread(values: list[float]) -> str:
    middle = statistics.median(values)
    digits = "{:,.0f}" if middle >= 100 else "{:,.1f}" if middle >= 1 else "{:.3f}"
    return f"{digits.format(middle)} ({digits.format(min(values))}-{digits.format(max(values))})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--other", default="/work/main/.venv/bin/vexal")
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--turns", type=int, default=4)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows, turns = (50_000, 1) if args.quick else (args.rows, args.turns)
    vexals = {"other": [args.other], "this": [sys.executable, "-m", "vexal"]}
    print(f"load average {os.getloadavg()[0]:.2f}; {rows:,} rows of {SCHEMA}; cores {args.cores}")
    print(f"other: {args.other}; this: {sys.executable} -m vexal")
    with tempfile.TemporaryDirectory() as folder:
        database = Path(folder) / "t.db"
        load = [*vexals["this"], "load", "--sqlite", str(database), "--table", "t", SCHEMA]
        subprocess.run([*load, "-n", str(rows), "--quiet"], check=True, stdout=subprocess.DEVNULL)
        for command, words in COMMANDS.items():
            seen: dict[str, dict[str, list[float]]] = {side: {} for side in SIDES}
            for turn in range(turns):
                for side in SIDES if turn % 2 == 0 else SIDES[::-1]:
                    out = Path(folder) / f"{command}-{side}.json"
                    document, wall, cpu = run_command(
                        vexals[side], args.cores, words, database, out
                    )
                    found = {**figures_of(command, document), "command wall s": wall}
                    found["command CPU s"] = cpu
                    for key, value in found.items():
                        if value is not None:
                            seen[side].setdefault(key, []).append(value)
            print(f"\nvexal {' '.join(words)} --repeat 3, {turns} turns: median (min-max)")
            for key in seen["this"]:
                cells = [spread(seen[side][key]) if key in seen[side] else "" for side in SIDES]
                print(f"  {key:<22} other {cells[0]:<30} this {cells[1]}")
    print(f"\nload average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
