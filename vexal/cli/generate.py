"""``vexal generate``: write a reproducible synthetic table to Parquet, Arrow IPC or CSV."""

from __future__ import annotations

import argparse

from vexal.cli import arguments
from vexal.cli.errors import RunError

EXAMPLES = """\
examples:
  vexal generate id:serial,name:string,amount:float64 -n 1000000 -o orders.parquet
  vexal generate schema.json -n 50,000,000 -o orders --parts 8 --jobs 2
  vexal generate schema.json -n 50,000,000 -o orders --parts 8 --part 3   # one machine's share
  vexal generate id:serial,at:timestamp -n 1000 --seed 7 --null-fraction 0.1 -o t.csv

SCHEMA is name:type,... or a JSON file holding one object of name -> type, in column order.
Types: int8 ... int64, uint8 ... uint64, bool, float32, float64, string, date, time,
timestamp, duration, binary, uuid, serial, and SQL-style aliases such as bigint, nvarchar,
datetime2, uniqueidentifier. The same SCHEMA, ROWS, --seed and --null-fraction always give
the same data, whatever --batch-rows, --parts and --jobs are.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "generate",
        help="write a reproducible synthetic table to Parquet, Arrow IPC or CSV",
        description="Write a reproducible synthetic table to a file, or to a folder of part files.",
        epilog=EXAMPLES,
    )
    parser.add_argument("schema", metavar="SCHEMA", help="name:type,... or a JSON file")
    parser.add_argument(
        "-n",
        "--rows",
        metavar="ROWS",
        type=arguments.positive_int,
        required=True,
        help="number of rows",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="PATH",
        required=True,
        help="file to write; with --parts, the folder of part files",
    )
    parser.add_argument(
        "--seed", metavar="S", type=arguments.seed, default=42, help="generator seed (default 42)"
    )
    parser.add_argument(
        "--null-fraction",
        metavar="F",
        type=arguments.fraction,
        default=0.0,
        help="share of null values, 0.0 to 1.0 (default 0.0)",
    )
    parser.add_argument(
        "--format",
        choices=("parquet", "arrow", "feather", "arrows", "csv"),
        help="file format (default: from the extension of PATH, else parquet)",
    )
    parser.add_argument(
        "--compression",
        choices=("zstd", "snappy", "none"),
        help="Parquet: zstd (default), snappy or none; Arrow IPC: zstd or none (default)",
    )
    parser.add_argument(
        "--batch-rows",
        metavar="K",
        type=arguments.positive_int,
        default=65536,
        help="rows generated and written at a time; bounds memory (default 65536)",
    )
    parser.add_argument(
        "--parts",
        metavar="P",
        type=arguments.positive_int,
        default=1,
        help="split the rows into P files part-00000.EXT ... in the folder PATH",
    )
    parser.add_argument(
        "--part",
        metavar="K",
        type=arguments.positive_int,
        help="write only part K (1 to P) of --parts P",
    )
    parser.add_argument(
        "--jobs",
        metavar="J",
        type=arguments.positive_int,
        help="worker processes writing parts (default: the number of cores, at most P)",
    )
    return parser


def run(args: argparse.Namespace) -> None:
    raise RunError("generate is not built yet")
