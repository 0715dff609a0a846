"""``--shape NAME``, which ``generate`` and ``load`` take instead of SCHEMA: a named table
shape of ``vexal.shapes`` made for the row count."""

from __future__ import annotations

import argparse

from vexal import shapes
from vexal.errors import UsageError
from vexal.schema.parsing import ColumnType, parse_schema_argument

SHAPE_HELP = (
    "a named table shape instead of SCHEMA: lineitem (the 16 columns of TPC-H's lineitem, "
    "shaped like it, not equal to the official data) or taxi (shaped like a city's taxi trip "
    "records, not equal to any published data)"
)


def add_shape_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--shape", metavar="NAME", choices=shapes.names(), help=SHAPE_HELP)


def check_schema_or_shape(args: argparse.Namespace) -> None:
    """Exactly one of SCHEMA and --shape; ``UsageError`` otherwise."""
    if args.schema is not None and args.shape is not None:
        raise UsageError("give either SCHEMA or --shape NAME, not both")
    if args.schema is None and args.shape is None:
        raise UsageError("give SCHEMA or --shape NAME")


def schema_of_args(args: argparse.Namespace) -> dict[str, ColumnType]:
    """The schema that SCHEMA or --shape NAME (for -n ROWS) gives."""
    check_schema_or_shape(args)
    if args.shape is not None:
        return dict(shapes.shape(args.shape, args.rows))
    return parse_schema_argument(args.schema)
