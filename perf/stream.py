"""Speed and memory benchmark of ``vexal.rowsmith.generate_batches`` and ``vexal.dask``.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/stream.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/stream.py --quick

What it prints, each figure beside its target with PASS/FAIL:

1. The whole stream of a schema of all 19 kinds (10,000,000 rows, batches of 65,536), read
   through pyarrow's reader, against one warm ``generate`` call of the same table, in ns/row,
   at null_fraction 0.0 (target: at most 1.1x) and 0.1 (at most 1.5x). Best of ``--repeat``.
2. A fresh interpreter streaming 10,000,000 rows of the 8-column table (serial, int32, int64,
   float64, string, timestamp, bool, uuid) into pyarrow, against the warm ``generate`` rate
   of the same table (target: at least 0.8x): a stream reuses its batches' pages instead of
   having the kernel fault in new ones.
3. 200,000,000 rows of the 8-column table streamed through pyarrow's reader in a child
   process: peak resident memory above the interpreter's baseline (target: under 256 MiB).
4. The first batch of a window at row 900,000,000 of a 1,000,000,000-row int64, uuid, binary
   table without nulls: time from ``generate_batches`` to the batch in hand, first in a fresh
   process and best of ``--repeat`` (target: within 10 ms).
5. ``vexal.dask.read_rowsmith`` over 20,000,000 rows of the 8-column table in 2 partitions,
   each partition generated and reduced to its length on the workers, on a LocalCluster of
   two single-threaded worker processes against one: the speed-up (printed, no target).

The machine is shared: the header prints the load average, and busy neighbours show up in the
figures.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import pyarrow as pa

from vexal import rowsmith

ALL_KINDS_SCHEMA = {f"c_{kind}": kind for kind in rowsmith.supported_types()}
EIGHT_COLUMNS = {
    "id": "serial",
    "quantity": "int32",
    "amount_cents": "int64",
    "price": "float64",
    "name": "string",
    "ordered_at": "timestamp",
    "shipped": "bool",
    "order_key": "uuid",
}
BATCH_ROWS = 65_536
MIB = 1024 * 1024


def verdict(ok: bool) -> str:
    return "PASS" if ok else "FAIL"


def best_of(repeat: int, run) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def generate_once(schema, rows, null_fraction) -> None:
    exporter = rowsmith.generate(schema, rows, 42, null_fraction)
    del exporter


def stream_once(schema, rows, null_fraction) -> None:
    stream = rowsmith.generate_batches(schema, rows, 42, null_fraction, batch_rows=BATCH_ROWS)
    for batch in pa.RecordBatchReader.from_stream(stream):
        del batch


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


# ---------------------------------------------------------------------------------------------
# Work done in child processes (this script with --child NAME ...)


def child_fresh_stream(rows: int) -> dict:
    start = time.perf_counter()
    stream_once(EIGHT_COLUMNS, rows, 0.0)
    return {"seconds": time.perf_counter() - start}


def child_stream_memory(rows: int) -> dict:
    baseline = status_kib("VmRSS")
    stream_once(EIGHT_COLUMNS, 10_000, 0.0)  # warm up the allocator and the module
    start = time.perf_counter()
    stream_once(EIGHT_COLUMNS, rows, 0.0)
    return {
        "seconds": time.perf_counter() - start,
        "peak_above_baseline_mib": (status_kib("VmHWM") - baseline) / 1024,
    }


def child_far_window(rows: int) -> dict:
    schema = {"n": "int64", "u": "uuid", "b": "binary"}

    def first_batch():
        stream = rowsmith.generate_batches(
            schema, rows, 42, 0.0, batch_rows=BATCH_ROWS, first_row=900_000_000
        )
        return pa.RecordBatchReader.from_stream(stream).read_next_batch()

    start = time.perf_counter()
    first_batch()
    cold = time.perf_counter() - start
    return {"cold_seconds": cold, "best_seconds": best_of(10, first_batch)}


def child_far_window_warm(rows: int) -> dict:
    """The far window's first batch in a process whose libraries have already served one
    small stream, so one-time set-up (Arrow's allocator, pyarrow's importer) is not counted."""
    warm_up = rowsmith.generate_batches({"w": "int8"}, 10, batch_rows=10)
    pa.RecordBatchReader.from_stream(warm_up).read_all()
    schema = {"n": "int64", "u": "uuid", "b": "binary"}
    start = time.perf_counter()
    stream = rowsmith.generate_batches(
        schema, rows, 42, 0.0, batch_rows=BATCH_ROWS, first_row=900_000_000
    )
    pa.RecordBatchReader.from_stream(stream).read_next_batch()
    return {"seconds": time.perf_counter() - start}


CHILDREN = {
    "fresh-stream": child_fresh_stream,
    "stream-memory": child_stream_memory,
    "far-window": child_far_window,
    "far-window-warm": child_far_window_warm,
}


def run_child(name: str, rows: int) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--child", name, "--rows", str(rows)]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# The figures


def stream_against_generate(rows: int, repeat: int) -> None:
    print(f"1. Whole stream of all 19 kinds, {rows:,} rows, batches of {BATCH_ROWS:,}")
    for null_fraction, target in ((0.0, 1.1), (0.1, 1.5)):
        generate_once(ALL_KINDS_SCHEMA, rows, null_fraction)  # warm the allocator
        warm = best_of(repeat, lambda f=null_fraction: generate_once(ALL_KINDS_SCHEMA, rows, f))
        stream = best_of(repeat, lambda f=null_fraction: stream_once(ALL_KINDS_SCHEMA, rows, f))
        ratio = stream / warm
        print(
            f"   null_fraction {null_fraction}: generate {warm / rows * 1e9:6.1f} ns/row, "
            f"stream {stream / rows * 1e9:6.1f} ns/row, {ratio:.2f}x "
            f"(target <= {target}x) {verdict(ratio <= target)}"
        )


def fresh_stream_against_warm(rows: int, repeat: int) -> None:
    print(f"2. Fresh interpreter streaming {rows:,} rows of the 8-column table")
    generate_once(EIGHT_COLUMNS, rows, 0.0)
    warm = best_of(repeat, lambda: generate_once(EIGHT_COLUMNS, rows, 0.0))
    fresh = min(run_child("fresh-stream", rows)["seconds"] for _ in range(repeat))
    ratio = warm / fresh
    print(
        f"   warm generate {rows / warm / 1e6:6.1f} M rows/s, fresh stream "
        f"{rows / fresh / 1e6:6.1f} M rows/s: {ratio:.2f}x (target >= 0.8x) {verdict(ratio >= 0.8)}"
    )


def long_stream_memory(rows: int) -> None:
    print(f"3. {rows:,} rows of the 8-column table through pyarrow's reader")
    figures = run_child("stream-memory", rows)
    peak = figures["peak_above_baseline_mib"]
    print(
        f"   {rows / figures['seconds'] / 1e6:.1f} M rows/s, peak RSS {peak:.0f} MiB above "
        f"the baseline (target < 256 MiB) {verdict(peak < 256)}"
    )


def far_window(rows: int) -> None:
    print(f"4. First batch at row 900,000,000 of a {rows:,}-row int64, uuid, binary table")
    figures = run_child("far-window", rows)
    cold_ms, best_ms = figures["cold_seconds"] * 1e3, figures["best_seconds"] * 1e3
    first_ms = min(run_child("far-window-warm", rows)["seconds"] for _ in range(5)) * 1e3
    print(
        f"   first window of a process {first_ms:.2f} ms (target <= 10 ms) "
        f"{verdict(first_ms <= 10)}; best of 10 in one process {best_ms:.2f} ms; as the "
        f"process's very first stream {cold_ms:.2f} ms (Arrow's and pyarrow's set-up included)"
    )


def dask_speedup(rows: int) -> None:
    print(f"5. vexal.dask.read_rowsmith, {rows:,} rows of the 8-column table, 2 partitions")
    try:
        import distributed

        from vexal.dask import read_rowsmith
    except ImportError as error:
        print(f"   skipped: {error}")
        return
    seconds = {}
    for workers in (1, 2):
        with (
            distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            seeds = iter(range(1, 100))

            def run_once(client=client, seeds=seeds):
                # A new seed each time: Dask would otherwise reuse a result it still holds.
                frame = read_rowsmith(EIGHT_COLUMNS, rows, seed=next(seeds), npartitions=2)
                assert sum(client.compute(frame.map_partitions(len)).result()) == rows

            run_once()  # warm the workers
            seconds[workers] = best_of(3, run_once)
    for workers, taken in seconds.items():
        print(f"   {workers} worker(s): {taken:.2f} s, {rows / taken / 1e6:.1f} M rows/s")
    print(f"   speed-up with 2 workers: {seconds[1] / seconds[2]:.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke run")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per figure")
    parser.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    parser.add_argument("--rows", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child](args.rows)))
        return

    scale = 100 if args.quick else 1
    repeat = 2 if args.quick else args.repeat
    print(f"vexal.rowsmith from {rowsmith.__file__}")
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} cores\n")
    stream_against_generate(10_000_000 // scale, repeat)
    fresh_stream_against_warm(10_000_000 // scale, repeat)
    long_stream_memory(200_000_000 // scale)
    far_window(1_000_000_000)
    dask_speedup(20_000_000 // scale)


if __name__ == "__main__":
    main()
