"""Speed and memory benchmark of ``vexal.rowsmith.generate``.

Run it from outside the source tree, so that the installed package is imported:

    cd /tmp && /work/main/.venv/bin/python /work/main/perf/generate_kinds.py
    cd /tmp && /work/main/.venv/bin/python /work/main/perf/generate_kinds.py --quick

Options: ``--rows N`` (default 10,000,000), ``--repeat R`` (timed runs per figure, the best
is kept; default 5), ``--quick`` (100,000 rows and 3 runs: a smoke run, its figures mean little).

What it prints, as plain text:

1. For null_fraction 0.0 and then 0.1, one line per kind of ``supported_types()``, each in a
   one-column schema (the ``string`` column is called "name"): the best ns/row of
   ``generate`` beside its target with PASS/FAIL; the ns/row of the fastest vectorised
   numpy + pyarrow code that builds an array of the same type and shape, and the ratio
   numpy ns/row / vexal ns/row; the peak resident memory of one ``generate`` call above the
   interpreter's baseline, the buffer bytes of the finished batch, their ratio and PASS/FAIL
   against the 1.2x target.
2. The same figures for one schema holding all 19 kinds, per row and per column on average.
3. A plain Python loop (random.Random, a list, then pa.array) building an int32 column on up to
   1,000,000 rows, compared with vexal's int32 column.
4. A summary table: targets met and missed, and the range of the speed ratios.

Times cover the ``generate`` call only (reading the result through pyarrow is not timed); they
are the minimum over several runs, with each result deleted before the next run. Each memory
figure comes from a child process (this script with ``--child``) that warms up with a tiny
call, gives back the memory it freed (``process_cost.peak_memory_call``), reads VmRSS from
/proc/self/status as its baseline, resets the peak through
/proc/self/clear_refs when the kernel allows it, makes one call and reads VmHWM. The child turns
transparent huge pages off for itself, so that resident memory is counted in 4 KiB pages rather
than 2 MiB ones, which would hide or invent a 20% excess on columns of a few MiB.

The header names the module file and when it was built, and the load average: the machine is
shared, so a rebuild of the package or other work during the run shows up in the figures.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

import numpy as np
import pyarrow as pa

import vexal.rowsmith as rowsmith
from vexal.measure.process_cost import peak_memory_call

NULL_FRACTIONS = (0.0, 0.1)
SEED = 42
STRING_COLUMN = "name"

# Kinds whose value is one draw or a cheap function of the row index.
FAST_KINDS = frozenset(
    [
        "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool",
        "float32", "float64", "date", "time", "timestamp", "duration", "serial",
    ]
)  # fmt: skip
FAST_TARGET_NS = {0.0: 3.0, 0.1: 7.0}
OTHER_TARGET_NS = {"string": 15.0, "uuid": 10.0, "binary": 40.0}
MEMORY_TARGET = 1.2  # peak resident memory / finished batch buffer bytes

MIB = 1024 * 1024
PR_SET_THP_DISABLE = 41  # prctl option, from <linux/prctl.h>


def column_name(kind: str) -> str:
    return STRING_COLUMN if kind == "string" else kind


def time_target(kind: str, null_fraction: float) -> float:
    if kind in FAST_KINDS:
        return FAST_TARGET_NS[null_fraction]
    return OTHER_TARGET_NS[kind]


def best_seconds(build: Callable[[], object], repeat: int) -> float:
    """Minimum wall time of ``build()`` over ``repeat`` runs; each result is dropped at once."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = build()
        elapsed = time.perf_counter() - start
        del result
        best = min(best, elapsed)
    return best


def load_average() -> str:
    return " ".join(f"{load:.2f}" for load in os.getloadavg())


# --- Peak memory, measured in a fresh child process -------------------------------------


def disable_huge_pages() -> bool:
    """Turn transparent huge pages off for this process; False when the kernel refuses."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def child_main(schema: dict[str, str], rows: int, null_fraction: float) -> None:
    """Make one generate call and print its peak memory and batch size as JSON."""
    small_pages = disable_huge_pages()
    warm_up = rowsmith.generate(schema, rows=1000, seed=SEED, null_fraction=null_fraction)
    pa.RecordBatchReader.from_stream(warm_up).read_all()
    del warm_up

    exporter, peak = peak_memory_call(
        lambda: rowsmith.generate(schema, rows=rows, seed=SEED, null_fraction=null_fraction)
    )

    table = pa.RecordBatchReader.from_stream(exporter).read_all()
    report = {
        # 0 where the kernel does not let the peak be reset; the summary then says so.
        "peak_bytes": peak or 0,
        "batch_bytes": table.get_total_buffer_size(),
        "peak_was_reset": peak is not None,
        "small_pages": small_pages,
    }
    print(json.dumps(report))


def measure_in_child(schema: dict[str, str], rows: int, null_fraction: float) -> dict:
    command = [
        sys.executable, __file__, "--child", json.dumps(schema),
        "--rows", str(rows), "--null-fraction", repr(null_fraction),
    ]  # fmt: skip
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"memory child failed for {schema}:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- What a Python user would write instead: numpy's generator plus pyarrow -------------
#
# Each builder returns a pyarrow array of the kind's Arrow type and `rows` elements, with
# about `null_fraction` nulls. The values differ from vexal's; the type and the shape of the
# data (value ranges, string and binary lengths) are the same.

INTEGER_RANGES = {
    "int8": (np.int8, -120, 120),
    "int16": (np.int16, -15000, 15000),
    "int32": (np.int32, 0, 100000),
    "int64": (np.int64, 0, 10000000000),
    "uint8": (np.uint8, 0, 250),
    "uint16": (np.uint16, 0, 30000),
    "uint32": (np.uint32, 0, 2000000000),
    "uint64": (np.uint64, 0, 4000000000),
}

# Four ASCII digits per row, "0000" to "9999", for formatting numbers by table lookup.
DIGITS4 = np.array([list(f"{v:04d}".encode()) for v in range(10000)], dtype=np.uint8)


def null_mask(rng: np.random.Generator, rows: int, null_fraction: float) -> np.ndarray | None:
    if null_fraction <= 0.0:
        return None
    return rng.random(rows, dtype=np.float32) < null_fraction


def validity_buffer(mask: np.ndarray | None) -> pa.Buffer | None:
    if mask is None:
        return None
    return pa.py_buffer(np.packbits(~mask, bitorder="little"))


def fixed_width_array(
    arrow_type: pa.DataType, values: np.ndarray, mask: np.ndarray | None
) -> pa.Array:
    """Wrap a numpy buffer as an Arrow array of a fixed-width type, without copying it."""
    return pa.Array.from_buffers(
        arrow_type, len(values), [validity_buffer(mask), pa.py_buffer(values)]
    )


def numpy_integers(kind: str) -> Callable[[np.random.Generator, int, float], pa.Array]:
    dtype, low, high = INTEGER_RANGES[kind]

    def build(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
        values = rng.integers(low, high, size=rows, dtype=dtype, endpoint=True)
        return pa.array(values, mask=null_mask(rng, rows, null_fraction))

    return build


def numpy_bool(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    values = rng.integers(0, 2, size=rows, dtype=np.bool_)
    return pa.array(values, mask=null_mask(rng, rows, null_fraction))


def numpy_float32(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    values = np.arange(rows, dtype=np.float32)
    values *= np.float32(1.23456789)
    return pa.array(values, mask=null_mask(rng, rows, null_fraction))


def numpy_float64(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    values = np.arange(rows, dtype=np.float64)
    values *= 1.23456789
    return pa.array(values, mask=null_mask(rng, rows, null_fraction))


def numpy_date(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    # Days 0 to 9999, repeating.
    values = np.resize(np.arange(10000, dtype=np.int32), rows)
    return fixed_width_array(pa.date32(), values, null_mask(rng, rows, null_fraction))


def numpy_time(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    # Whole seconds of the day; the pattern repeats every 120 rows, so compute it once.
    i = np.arange(120, dtype=np.int64)
    one_period = (
        (i % 24) * 3_600_000_000_000 + (7 * i % 60) * 60_000_000_000 + (13 * i % 60) * 1_000_000_000
    )
    values = np.resize(one_period, rows)
    return fixed_width_array(pa.time64("ns"), values, null_mask(rng, rows, null_fraction))


def numpy_timestamp(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    values = np.arange(rows, dtype=np.int64)
    values *= 1000003
    values += 1577836800000000
    return fixed_width_array(pa.timestamp("us"), values, null_mask(rng, rows, null_fraction))


def numpy_duration(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    values = np.arange(rows, dtype=np.int64)
    values *= 1000
    return fixed_width_array(pa.duration("us"), values, null_mask(rng, rows, null_fraction))


def format_row_numbers(first: int, stop: int, digits: int, prefix: bytes) -> np.ndarray:
    """Rows first..stop-1 as `prefix` + the row number zero-padded to `digits`, one per line
    of a 2-D uint8 array; the digits come four at a time from a lookup table."""
    numbers = np.arange(first, stop, dtype=np.int64)
    text = np.empty((len(numbers), len(prefix) + digits), dtype=np.uint8)
    text[:, : len(prefix)] = np.frombuffer(prefix, dtype=np.uint8)
    end = text.shape[1]
    remaining = digits
    while remaining > 0:
        group = min(4, remaining)
        numbers, low = np.divmod(numbers, 10**group)
        text[:, end - group : end] = DIGITS4[low, 4 - group :]
        end -= group
        remaining -= group
    return text


def numpy_string(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    # "name_0000000", "name_0000001", ...: at least 7 digits. Rows of equal digit count are
    # contiguous, so each run of them is one fixed-width block of text.
    prefix = (STRING_COLUMN + "_").encode()
    offsets = np.zeros(rows + 1, dtype=np.int32)
    blocks = []
    first, digits = 0, 7
    while first < rows:
        stop = min(rows, 10**digits)
        block = format_row_numbers(first, stop, digits, prefix)
        width = block.shape[1]
        offsets[first + 1 : stop + 1] = np.arange(1, stop - first + 1, dtype=np.int32) * width
        offsets[first + 1 : stop + 1] += offsets[first]
        blocks.append(block.ravel())
        first, digits = stop, digits + 1
    data = blocks[0] if len(blocks) == 1 else np.concatenate(blocks)
    mask = null_mask(rng, rows, null_fraction)
    return pa.StringArray.from_buffers(
        rows, pa.py_buffer(offsets), pa.py_buffer(data), validity_buffer(mask)
    )


def numpy_binary(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    # Lengths 1 to 16 bytes, repeating; random bytes.
    lengths = np.resize(np.arange(1, 17, dtype=np.int32), rows)
    offsets = np.zeros(rows + 1, dtype=np.int32)
    np.cumsum(lengths, out=offsets[1:])
    data = rng.bytes(int(offsets[-1]))
    mask = null_mask(rng, rows, null_fraction)
    return pa.BinaryArray.from_buffers(
        pa.binary(), rows, [validity_buffer(mask), pa.py_buffer(offsets), pa.py_buffer(data)]
    )


def numpy_uuid(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    # Two raw 64-bit words per value, then the version 4 and RFC 4122 variant bits.
    words = rng.bit_generator.random_raw(2 * rows)
    value_bytes = words.view(np.uint8).reshape(rows, 16)
    value_bytes[:, 7] = (value_bytes[:, 7] & 0x0F) | 0x40
    value_bytes[:, 8] = (value_bytes[:, 8] & 0x3F) | 0x80
    mask = null_mask(rng, rows, null_fraction)
    return pa.FixedSizeBinaryArray.from_buffers(
        pa.binary(16), rows, [validity_buffer(mask), pa.py_buffer(words)]
    )


def numpy_serial(rng: np.random.Generator, rows: int, null_fraction: float) -> pa.Array:
    return pa.array(np.arange(1, rows + 1, dtype=np.int32))  # a key column: never null


NUMPY_BUILDERS: dict[str, Callable[[np.random.Generator, int, float], pa.Array]] = {
    **{kind: numpy_integers(kind) for kind in INTEGER_RANGES},
    "bool": numpy_bool,
    "float32": numpy_float32,
    "float64": numpy_float64,
    "string": numpy_string,
    "date": numpy_date,
    "time": numpy_time,
    "timestamp": numpy_timestamp,
    "duration": numpy_duration,
    "binary": numpy_binary,
    "uuid": numpy_uuid,
    "serial": numpy_serial,
}


def numpy_batch(kinds: list[str], rows: int, null_fraction: float) -> pa.RecordBatch:
    rng = np.random.default_rng(SEED)
    arrays = [NUMPY_BUILDERS[kind](rng, rows, null_fraction) for kind in kinds]
    return pa.RecordBatch.from_arrays(arrays, names=[column_name(kind) for kind in kinds])


def check_numpy_builders(kinds: list[str]) -> None:
    """Fail early if an equivalent does not build the type vexal builds."""
    for null_fraction in NULL_FRACTIONS:
        mine = numpy_batch(kinds, 1000, null_fraction)
        mine.validate(full=True)
        theirs = pa.RecordBatchReader.from_stream(
            rowsmith.generate({column_name(k): k for k in kinds}, rows=1000)
        ).read_all()
        for field, their_field in zip(mine.schema, theirs.schema):
            if field.type != their_field.type:
                raise RuntimeError(
                    f"{field.name}: numpy builds {field.type}, vexal {their_field.type}"
                )


# --- A plain Python loop ------------------------------------------------------------------


def python_loop_int32(rows: int, null_fraction: float) -> pa.Array:
    draw = random.Random(SEED).random
    if null_fraction > 0.0:
        values = [None if draw() < null_fraction else int(draw() * 100001) for _ in range(rows)]
    else:
        values = [int(draw() * 100001) for _ in range(rows)]
    return pa.array(values, type=pa.int32())


# --- Measuring and printing ----------------------------------------------------------------


def measure(kinds: list[str], rows: int, null_fraction: float, repeat: int) -> dict:
    """All figures of one schema at one null fraction."""
    schema = {column_name(kind): kind for kind in kinds}

    def vexal_call() -> object:
        return rowsmith.generate(schema, rows=rows, seed=SEED, null_fraction=null_fraction)

    def numpy_call() -> object:
        return numpy_batch(kinds, rows, null_fraction)

    vexal_ns = best_seconds(vexal_call, repeat) * 1e9 / rows
    numpy_ns = best_seconds(numpy_call, repeat) * 1e9 / rows
    child = measure_in_child(schema, rows, null_fraction)
    return {
        "vexal_ns": vexal_ns,
        "numpy_ns": numpy_ns,
        "peak_bytes": child["peak_bytes"],
        "batch_bytes": child["batch_bytes"],
        "peak_ratio": child["peak_bytes"] / child["batch_bytes"],
        "peak_was_reset": child["peak_was_reset"],
        "small_pages": child["small_pages"],
    }


def verdict(ok: bool) -> str:
    return "PASS" if ok else "FAIL"


HEADER = (
    f"{'kind':<10} {'vexal':>7} {'target':>7} {'':4}  {'numpy':>7} {'ratio':>6}"
    f"  {'peak MiB':>9} {'batch MiB':>9} {'peak/batch':>10} {'':4}"
)
UNITS = f"{'':<10} {'ns/row':>7} {'ns/row':>7} {'':4}  {'ns/row':>7} {'':>6}"


def figure_line(label: str, figures: dict, target_ns: float | None) -> str:
    if target_ns is None:
        target, time_verdict = "-", ""
    else:
        target = f"<={target_ns:g}"
        time_verdict = verdict(figures["vexal_ns"] <= target_ns)
    return (
        f"{label:<10} {figures['vexal_ns']:7.2f} {target:>7} {time_verdict:4}"
        f"  {figures['numpy_ns']:7.2f}"
        f" {figures['numpy_ns'] / figures['vexal_ns']:5.1f}x"
        f"  {figures['peak_bytes'] / MIB:9.1f} {figures['batch_bytes'] / MIB:9.1f}"
        f" {figures['peak_ratio']:9.2f}x {verdict(figures['peak_ratio'] <= MEMORY_TARGET):4}"
    )


def print_summary(
    kinds: list[str],
    results: dict[tuple[str, float], dict],
    mixed: dict[float, dict],
    loop_ratios: list[float],
) -> None:
    print()
    print("Summary")
    print(f"{'':<22} {'time targets':>12} {'memory targets':>14} {'numpy/vexal ratio':>24}")
    for null_fraction in NULL_FRACTIONS:
        rows = [results[(kind, null_fraction)] for kind in kinds]
        time_met = sum(
            figures["vexal_ns"] <= time_target(kind, null_fraction)
            for kind, figures in zip(kinds, rows)
        )
        memory_met = sum(figures["peak_ratio"] <= MEMORY_TARGET for figures in rows)
        ratios = [figures["numpy_ns"] / figures["vexal_ns"] for figures in rows]
        print(
            f"{'null_fraction ' + str(null_fraction):<22} {time_met:>7}/{len(kinds):<4}"
            f" {memory_met:>9}/{len(kinds):<4}"
            f"  min {min(ratios):4.1f}x med {statistics.median(ratios):4.1f}x"
            f" max {max(ratios):4.1f}x"
        )
    for null_fraction, figures in mixed.items():
        memory_met = int(figures["peak_ratio"] <= MEMORY_TARGET)
        print(
            f"{'mixed ' + str(null_fraction):<22} {'-':>7}{'':5}"
            f" {memory_met:>9}/1   "
            f"  {figures['numpy_ns'] / figures['vexal_ns']:4.1f}x;"
            f" {figures['vexal_ns']:.1f} ns/row, {figures['vexal_ns'] / len(kinds):.2f} per column"
        )
    print(
        f"{'python loop int32':<22} {'':>12} {'':>14}  "
        + ", ".join(f"{ratio:.0f}x" for ratio in loop_ratios)
        + " (loop/vexal)"
    )

    misses = []
    for (kind, null_fraction), figures in results.items():
        target = time_target(kind, null_fraction)
        if figures["vexal_ns"] > target:
            misses.append(
                f"{kind} at null_fraction {null_fraction}: "
                f"{figures['vexal_ns']:.2f} ns/row > {target:g}"
            )
    memory_figures = list(results.items()) + [(("mixed", nf), f) for nf, f in mixed.items()]
    for (kind, null_fraction), figures in memory_figures:
        if figures["peak_ratio"] > MEMORY_TARGET:
            misses.append(
                f"{kind} at null_fraction {null_fraction}: peak "
                f"{figures['peak_ratio']:.2f}x batch > {MEMORY_TARGET}x"
            )
    print()
    if misses:
        print(f"Targets missed ({len(misses)}):")
        for miss in misses:
            print(f"  {miss}")
    else:
        print("All targets met.")


def main() -> int:
    parser = argparse.ArgumentParser(description="Benchmark vexal.rowsmith.generate.")
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows per call")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per figure (best)")
    parser.add_argument("--quick", action="store_true", help="100,000 rows, 3 runs")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--null-fraction", type=float, default=0.0, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child is not None:
        child_main(json.loads(args.child), args.rows, args.null_fraction)
        return 0
    if args.quick:
        args.rows, args.repeat = 100_000, 3
    rows, repeat = args.rows, max(1, args.repeat)
    loop_rows = min(rows, 1_000_000)

    kinds = list(rowsmith.supported_types())
    check_numpy_builders(kinds)

    built = os.stat(rowsmith.__file__).st_mtime
    print("vexal.rowsmith.generate benchmark")
    print(f"  module     {rowsmith.__file__}")
    print(f"  built      {time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(built))}")
    print(
        f"  python     {platform.python_version()}, pyarrow {pa.__version__}, "
        f"numpy {np.__version__}, Arrow memory pool {pa.default_memory_pool().backend_name}"
    )
    print(
        f"  rows       {rows:,} per call; times are the best of {repeat} runs "
        "of the generate call alone"
    )
    print(
        "  numpy      numpy.random.default_rng + pyarrow, vectorised; "
        "ratio = numpy ns/row / vexal ns/row"
    )
    print("  memory     peak resident memory of one call in a fresh process, above its baseline,")
    print(f"             against the finished batch's buffer bytes (target <= {MEMORY_TARGET}x)")
    print(f"  load       {load_average()} at start ({os.cpu_count()} cores)")

    results: dict[tuple[str, float], dict] = {}
    for null_fraction in NULL_FRACTIONS:
        print()
        print(f"One column per call, null_fraction {null_fraction}")
        print(HEADER)
        print(UNITS)
        for kind in kinds:
            figures = measure([kind], rows, null_fraction, repeat)
            results[(kind, null_fraction)] = figures
            print(figure_line(kind, figures, time_target(kind, null_fraction)), flush=True)

    print()
    print(
        f"All {len(kinds)} kinds in one schema (no ns/row target; per column = row / {len(kinds)})"
    )
    print(HEADER)
    print(UNITS)
    mixed: dict[float, dict] = {}
    for null_fraction in NULL_FRACTIONS:
        figures = measure(kinds, rows, null_fraction, repeat)
        mixed[null_fraction] = figures
        per_column = dict(figures)
        for key in ("vexal_ns", "numpy_ns"):
            per_column[key] = figures[key] / len(kinds)
        print(figure_line(f"row {null_fraction}", figures, None))
        print(figure_line(f"column {null_fraction}", per_column, None), flush=True)

    print()
    print(f"Plain Python loop: int32 with random.Random, a list, then pa.array, {loop_rows:,} rows")
    print(
        f"{'null_fraction':<14} {'loop ns/row':>11} {'vexal ns/row':>12} {'loop/vexal':>10}"
        f" {'numpy ns/row':>12} {'loop/numpy':>10}"
    )
    loop_ratios = []
    for null_fraction in NULL_FRACTIONS:
        loop_ns = (
            best_seconds(lambda nf=null_fraction: python_loop_int32(loop_rows, nf), repeat)
            * 1e9
            / loop_rows
        )
        int32 = results[("int32", null_fraction)]
        loop_ratios.append(loop_ns / int32["vexal_ns"])
        print(
            f"{null_fraction:<14} {loop_ns:11.1f} {int32['vexal_ns']:12.2f}"
            f" {loop_ns / int32['vexal_ns']:9.0f}x {int32['numpy_ns']:12.2f}"
            f" {loop_ns / int32['numpy_ns']:9.0f}x",
            flush=True,
        )

    print_summary(kinds, results, mixed, loop_ratios)
    print()
    print(f"load average at the end: {load_average()}")
    children = list(results.values()) + list(mixed.values())
    if not all(figures["peak_was_reset"] for figures in children):
        print("note: /proc/self/clear_refs was refused; peaks are since the child started")
    if not all(figures["small_pages"] for figures in children):
        print("note: huge pages could not be turned off; memory was counted in 2 MiB steps")
    if os.stat(rowsmith.__file__).st_mtime != built:
        print("WARNING: the module was rebuilt during the run; the figures mix two builds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
