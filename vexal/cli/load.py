"""``vexal load``: create a table in a database and fill it with generated rows or a file
(``vexal.databases.load``)."""

from __future__ import annotations

import argparse

from vexal.cli import arguments
from vexal.cli.output import TerminalProgress
from vexal.cli.shape_option import add_shape_option
from vexal.cli.target_options import add_target_arguments
from vexal.databases.load import DEFAULT_BATCH_ROWS, IF_EXISTS, load, sweep_staging
from vexal.databases.methods import METHODS
from vexal.errors import UsageError

EXAMPLES = """\
examples:
  vexal load --sqlite bench.db --table orders id:serial,name:string,at:timestamp -n 1000000
  vexal load --conn-str "Driver={ODBC Driver 18 for SQL Server};Server=db;..." \\
      --table sales.orders schema.json -n 1000000 --if-exists replace
  vexal load --sqlite bench.db --table orders --from orders.parquet --if-exists append
  vexal load --sqlite bench.db --table lineitem --shape lineitem -n 6,000,000
  vexal load --conn-str "Driver={PostgreSQL Unicode};..." --table public.orders --sweep

Column types are chosen for the database (SQL Server, PostgreSQL, SQLite, MariaDB or MySQL);
see docs/commands/load.md. A one-part --table name is in the connection's default schema.
Through one connection the whole load is one transaction. Through several (--jobs, default
the number of cores; SQLite takes one writer) the rows go into a staging table, which takes
the table's place at the end. Either way, after a failure or Ctrl-C the table is as it was.
Rows go by the database's own bulk path where vexal has one (PostgreSQL: binary COPY;
SQLite: the ADBC driver; SQL Server: bulk copy through Microsoft's driver), through ODBC
parameter arrays elsewhere (--method).
A load first drops the staging tables that loads which have ended left in its schema;
--sweep does only that.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "load",
        help="create a table in a database and fill it with generated rows or a file",
        description="Create a table through ODBC and insert generated rows, or the rows of a file.",
        epilog=EXAMPLES,
    )
    add_target_arguments(parser)
    parser.add_argument(
        "schema",
        metavar="SCHEMA",
        nargs="?",
        help="name:type,... or a JSON file, with -n ROWS (instead of --from)",
    )
    add_shape_option(parser)
    parser.add_argument(
        "-n", "--rows", metavar="ROWS", type=arguments.positive_int, help="rows to generate"
    )
    arguments.add_generator_options(parser)
    parser.add_argument(
        "--from",
        dest="source",
        metavar="FILE",
        help="load a Parquet, Arrow IPC or CSV file, or a folder of part files, instead",
    )
    parser.add_argument(
        "--if-exists",
        choices=IF_EXISTS,
        default="fail",
        help="when the table exists: fail (default), replace it, or append to it",
    )
    parser.add_argument(
        "--batch-rows",
        metavar="K",
        type=arguments.positive_int,
        default=DEFAULT_BATCH_ROWS,
        help="rows sent to the database per round trip (default %(default)s)",
    )
    parser.add_argument(
        "--types-from-driver",
        action="store_true",
        help="take the column types from the driver's catalogue (SQLGetTypeInfo), as for a "
        "database vexal does not know",
    )
    parser.add_argument(
        "--jobs",
        metavar="J",
        type=arguments.positive_int,
        help="connections inserting at once (default: the number of cores; MariaDB and MySQL: "
        "1 into a table without a primary key; SQLite: always 1)",
    )
    parser.add_argument(
        "--method",
        choices=METHODS,
        help="how rows go in: bulk (PostgreSQL's binary COPY, SQLite's ADBC driver, SQL "
        "Server's bulk copy) or odbc (parameter arrays, any driver); default: bulk where the "
        "database has it, else odbc",
    )
    parser.add_argument(
        "--tablock",
        dest="table_lock",
        action="store_true",
        help="SQL Server's bulk copy: take one lock on the table for the copy (TABLOCK)",
    )
    parser.add_argument(
        "--no-key",
        dest="key",
        action="store_false",
        help="give the table no primary key (by default a table made for generated rows gets "
        "its first serial column as its primary key)",
    )
    parser.add_argument(
        "--sweep",
        action="store_true",
        help="load nothing: only drop the staging tables that loads which have ended left in "
        "the schema of --table, and say which",
    )
    return parser


def _load_options_given(args: argparse.Namespace) -> list[str]:
    """The options of a load that the command line gives, which --sweep has no use for."""
    given = {
        "SCHEMA": args.schema is not None,
        "--shape": args.shape is not None,
        "-n": args.rows is not None,
        "--seed": args.seed != arguments.DEFAULT_SEED,
        "--null-fraction": args.null_fraction != arguments.DEFAULT_NULL_FRACTION,
        "--from": args.source is not None,
        "--if-exists": args.if_exists != "fail",
        "--batch-rows": args.batch_rows != DEFAULT_BATCH_ROWS,
        "--types-from-driver": args.types_from_driver,
        "--jobs": args.jobs is not None,
        "--tablock": args.table_lock,
    }
    return [option for option, is_given in given.items() if is_given]


def sweep(args: argparse.Namespace) -> None:
    if given := _load_options_given(args):
        raise UsageError(f"--sweep loads nothing: it takes no {', '.join(given)}")
    result = sweep_staging(
        args.table,
        conn_str=args.conn_str,
        sqlite=args.sqlite,
        progress=TerminalProgress(args.quiet),
    )
    for table in result.left:
        print(f"Left {table.name}, {table.why}")
    count = len(result.dropped)
    if count:
        print(f"Dropped {count} staging table{'s' if count > 1 else ''} from {result.schema}")
    else:
        print(f"No staging table to drop in {result.schema}")


def run(args: argparse.Namespace) -> None:
    if args.sweep:
        sweep(args)
        return
    result = load(
        args.table,
        conn_str=args.conn_str,
        sqlite=args.sqlite,
        schema=args.schema,
        shape=args.shape,
        rows=args.rows,
        seed=args.seed,
        null_fraction=args.null_fraction,
        source=args.source,
        if_exists=args.if_exists,
        batch_rows=args.batch_rows,
        types_from_driver=args.types_from_driver,
        jobs=args.jobs,
        method=args.method,
        key=args.key,
        table_lock=args.table_lock,
        progress=TerminalProgress(args.quiet),
    )
    how = f"{result.method} ({', '.join(result.details)})" if result.details else result.method
    print(
        f"Loaded {result.rows:,} rows into {result.table} ({result.dialect}) by "
        f"{how} in {result.seconds:.2f} s: {result.rows_per_s:,.0f} rows/s"
    )
