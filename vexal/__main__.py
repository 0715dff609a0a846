"""Demo: generate a table of every column kind, read it through pyarrow and polars, then
load generated orders into SQLite and measure ODBC download throughput from it.

Run with ``python -m vexal [--rows N] [--seed S] [--null-fraction F]``; add
``--conn-str "Driver=...;Server=...;..." --table dbo.orders`` to measure a real SQL Server
table (with an ``id`` column covering 1..rows) instead of the SQLite copy.
"""

from __future__ import annotations

import argparse
import time

import pyarrow as pa

from vexal import _fetch_demo, rowsmith


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m vexal", description=__doc__)
    parser.add_argument("--rows", type=int, default=300_000, help="rows to generate")
    parser.add_argument("--seed", type=int, default=42, help="generator seed")
    parser.add_argument("--null-fraction", type=float, default=0.05, help="share of nulls")
    parser.add_argument("--conn-str", help="ODBC connection string of a SQL Server to measure")
    parser.add_argument("--table", help="table to measure with --conn-str (default: orders)")
    parser.add_argument(
        "--block-sizes", type=int, nargs="+", default=[64, 1024, 8192], help="rows per block"
    )
    parser.add_argument(
        "--workers", type=int, nargs="+", default=[1, 2, 4], help="parallel worker counts"
    )
    return parser.parse_args()


def all_kinds_schema() -> dict[str, str]:
    """One column per supported kind, the serial key first."""
    kinds = rowsmith.supported_types()
    schema = {"id": "serial"}
    schema.update({f"c_{kind}": kind for kind in kinds if kind != "serial"})
    return schema


def main() -> None:
    args = parse_args()
    schema = all_kinds_schema()

    # The first call also pays for fresh memory from the operating system;
    # later calls reuse what the allocator keeps.
    timings = []
    for _ in range(3):
        start = time.perf_counter()
        exporter = rowsmith.generate(
            schema, rows=args.rows, seed=args.seed, null_fraction=args.null_fraction
        )
        timings.append(time.perf_counter() - start)
    first_s, best_s = timings[0], min(timings)

    table = pa.RecordBatchReader.from_stream(exporter).read_all()
    cells = table.num_rows * table.num_columns
    print(
        f"Generated {table.num_rows:,} rows x {table.num_columns} columns "
        f"({table.nbytes / 2**20:.1f} MiB of Arrow buffers)\n"
        f"  first call {first_s * 1e3:8.1f} ms  {table.num_rows / first_s:>14,.0f} rows/s\n"
        f"  best of 3  {best_s * 1e3:8.1f} ms  {table.num_rows / best_s:>14,.0f} rows/s"
        f"  ({best_s / cells * 1e9:.1f} ns per value)\n"
    )

    print(f"{'column':<12} {'arrow type':<22} {'nulls':>8}  first values")
    for field, column in zip(table.schema, table.columns):
        first = ", ".join(repr(value) for value in column.slice(0, 2).to_pylist())
        if len(first) > 60:
            first = first[:57] + "..."
        print(f"{field.name:<12} {str(field.type):<22} {column.null_count:>8}  {first}")

    try:
        import polars as pl
    except ImportError:
        print("\npolars is not installed; skipping the polars read")
    else:
        frame = pl.DataFrame(exporter)
        print(f"\npolars read the same stream: {frame.height:,} rows, {frame.width} columns")
        print(frame.head(3))

    print()
    _fetch_demo.run(args.rows, args.seed, args.block_sizes, args.workers, args.conn_str, args.table)


if __name__ == "__main__":
    main()
