"""``--shape NAME``, which ``generate`` and ``load`` take instead of SCHEMA: a named table
shape of ``vexal.shapes`` made for the row count."""

from __future__ import annotations

import argparse

from vexal import shapes
from vexal.schema.parsing import ColumnType, schema_or_shape

SHAPE_HELP = (
    "a named table shape instead of SCHEMA: lineitem (the 16 columns of TPC-H's lineitem, "
    "shaped like it, not equal to the official data) or taxi (shaped like a city's taxi trip "
    "records, not equal to any published data)"
)


def add_shape_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--shape", metavar="NAME", choices=shapes.names(), help=SHAPE_HELP)


def schema_of_args(args: argparse.Namespace) -> dict[str, ColumnType]:
    """The schema that SCHEMA or --shape NAME (for -n ROWS) gives."""
    return schema_or_shape(args.schema, args.shape, args.rows)
