"""The options that name the table ``load``, ``probe`` and ``compare`` work on: ``--conn-str
CS`` or ``--sqlite FILE``, and ``--table NAME``."""

from __future__ import annotations

import argparse

from vexal.databases.target import Target, target_of


def add_target_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds ``--conn-str CS`` | ``--sqlite FILE`` (exactly one) and ``--table NAME``."""
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument(
        "--conn-str", metavar="CS", help='ODBC connection string, such as "Driver={...};Server=..."'
    )
    where.add_argument("--sqlite", metavar="FILE", help="a SQLite database file")
    parser.add_argument(
        "--table",
        metavar="NAME",
        required=True,
        help="table name, NAME or SCHEMA.NAME (a one-part name is in the connection's default "
        "schema)",
    )


def target_from_args(args: argparse.Namespace) -> Target:
    """The target the parsed ``--conn-str``/``--sqlite`` and ``--table`` name (``target_of``)."""
    return target_of(conn_str=args.conn_str, sqlite=args.sqlite, table=args.table)
