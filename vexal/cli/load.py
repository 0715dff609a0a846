"""``vexal load``: create a table in a database and fill it with generated rows or a file."""

from __future__ import annotations

import argparse

from vexal.cli import arguments, target
from vexal.cli.errors import RunError

EXAMPLES = """\
examples:
  vexal load --sqlite bench.db --table orders id:serial,name:string,at:timestamp -n 1000000
  vexal load --conn-str "Driver={ODBC Driver 18 for SQL Server};Server=db;..." \\
      --table sales.orders schema.json -n 1000000 --if-exists replace
  vexal load --sqlite bench.db --table orders --from orders.parquet --if-exists append

Column types are chosen for the database (SQL Server, PostgreSQL or SQLite); see the README.
The whole load is one transaction: after a failure or Ctrl-C the table is as it was before.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "load",
        help="create a table in a database and fill it with generated rows or a file",
        description="Create a table through ODBC and insert generated rows, or the rows of a file.",
        epilog=EXAMPLES,
    )
    target.add_target_arguments(parser)
    parser.add_argument(
        "schema",
        metavar="SCHEMA",
        nargs="?",
        help="name:type,... or a JSON file, with -n ROWS (instead of --from)",
    )
    parser.add_argument(
        "-n", "--rows", metavar="ROWS", type=arguments.positive_int, help="rows to generate"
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
        "--from",
        dest="source",
        metavar="FILE",
        help="load a Parquet, Arrow IPC or CSV file, or a folder of part files, instead",
    )
    parser.add_argument(
        "--if-exists",
        choices=("fail", "replace", "append"),
        default="fail",
        help="when the table exists: fail (default), replace it, or append to it",
    )
    parser.add_argument(
        "--batch-rows",
        metavar="K",
        type=arguments.positive_int,
        default=65536,
        help="rows sent to the database per round trip (default 65536)",
    )
    return parser


def run(args: argparse.Namespace) -> None:
    raise RunError("load is not built yet")
