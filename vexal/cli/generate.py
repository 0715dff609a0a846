"""``vexal generate``: write a reproducible synthetic table to Parquet, Arrow IPC or CSV."""

from __future__ import annotations

import argparse
import contextlib
import re
import time
from pathlib import Path

from vexal.cli import arguments
from vexal.cli.output import progress
from vexal.cli.shape_option import add_shape_option, schema_of_args
from vexal.errors import RunError, UsageError
from vexal.files import atomic, formats, manifest
from vexal.files.part_files import (
    MAX_PARTS,
    PartLayout,
    Table,
    part_window,
    write_file,
    write_part,
    write_parts,
)
from vexal.machine import usable_cores
from vexal.schema.parsing import check_generator_arguments

EXAMPLES = """\
examples:
  vexal generate id:serial,name:string,amount:float64 -n 1000000 -o orders.parquet
  vexal generate schema.json -n 50,000,000 -o orders --parts 8 --jobs 2
  vexal generate schema.json -n 50,000,000 -o orders --parts 8 --part 3   # one machine's share
  vexal generate id:serial,at:timestamp -n 1000 --seed 7 --null-fraction 0.1 -o t.csv
  vexal generate "price:decimal(15,2,0.01..999.99),mode:category('REG AIR','AIR')" -n 1000 \\
      -o t.parquet
  vexal generate --shape lineitem -n 6,000,000 -o lineitem.parquet

SCHEMA is name:type,... or a JSON file holding one object of name -> type (a type string, or
an object such as {"type": "decimal", "precision": 15, "scale": 2}), in column order.
Types: int8 ... int64, uint8 ... uint64, bool, float32, float64, string, date, time,
timestamp, duration, binary, uuid, serial, and SQL-style aliases such as bigint, nvarchar,
datetime2, uniqueidentifier; shaped types take arguments in parentheses: decimal(p,s,lo..hi),
varchar(n), nvarchar(lo..hi), varchar(max), char(n), category('a','b') or category(K),
ranges such as int32(1..100, zipf=1.1) or date(1992-01-01..1998-12-31), and a column's own
null_fraction=F. --shape NAME names a whole table's shape instead (see vexal.shapes).
The same SCHEMA, ROWS, --seed and --null-fraction always give the same data, whatever
--batch-rows, --parts and --jobs are.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "generate",
        help="write a reproducible synthetic table to Parquet, Arrow IPC or CSV",
        description="Write a reproducible synthetic table to a file, or to a folder of part files.",
        epilog=EXAMPLES,
    )
    parser.add_argument("schema", metavar="SCHEMA", nargs="?", help="name:type,... or a JSON file")
    add_shape_option(parser)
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
    arguments.add_follow_symlinks_option(parser)
    arguments.add_generator_options(parser)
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


# ---- the folder of part files ---------------------------------------------------------------


_PART_FILE = re.compile(r"part-\d{5,}\.[a-z]+")


def _holds_only_part_files(folder: Path) -> bool:
    """Whether a folder holds nothing but part files and their manifest (of an earlier run),
    so that replacing it loses nothing else."""
    return folder.is_dir() and all(
        _PART_FILE.fullmatch(entry.name) or manifest.is_manifest_file(entry.name)
        for entry in folder.iterdir()
    )


# ---- the command ---------------------------------------------------------------------------


def _check_parts(args: argparse.Namespace) -> None:
    if args.parts > args.rows:
        raise UsageError(f"--parts {args.parts} is more than the {args.rows} rows")
    if args.parts > MAX_PARTS:
        raise UsageError(f"--parts {args.parts} is more than the limit of {MAX_PARTS:,} part files")
    if args.part is not None and args.part > args.parts:
        raise UsageError(
            f"--part {args.part} is not one of the --parts {args.parts} (1 to {args.parts})"
        )


def _check_output(args: argparse.Namespace) -> Path:
    """Fails before any work when ``-o`` cannot be written. Returns the file as given (the
    write follows a link itself), or the folder of parts where a followed link leads."""
    if args.parts == 1:
        if atomic.names_a_folder(args.output):
            raise UsageError(
                f"-o {args.output} names a folder; give a file name, or --parts for a folder "
                "of parts"
            )
        atomic.check_output_path(args.output, follow_symlinks=args.follow_symlinks)
        return Path(args.output)
    folder = atomic.real_target(args.output, follow_symlinks=args.follow_symlinks)
    if args.part is None:
        replace = _holds_only_part_files(folder)
        atomic.check_output_path(folder, directory=True, replace_directory=replace)
    elif folder.exists() and not folder.is_dir():
        raise RunError(f"cannot make the folder {folder}: a file of that name exists")
    return folder


def _size(path: Path) -> int:
    if path.is_dir():
        return sum(entry.stat().st_size for entry in path.iterdir())
    return path.stat().st_size


def run(args: argparse.Namespace) -> None:
    schema = schema_of_args(args)
    check_generator_arguments(schema, args.rows, args.seed, args.null_fraction, args.batch_rows)
    _check_parts(args)
    file_format = args.format or formats.format_of_path(args.output) or "parquet"
    codec = formats.check_codec(file_format, args.compression)
    output = _check_output(args)
    table = Table(schema, args.rows, args.seed, args.null_fraction)
    layout = PartLayout(args.parts, file_format, codec, args.batch_rows)

    start = time.perf_counter()
    if args.parts == 1:
        written, rows = output, args.rows
        with progress("generating", rows, quiet=args.quiet) as bar:
            with atomic.atomic_output(output, follow_symlinks=args.follow_symlinks) as temp:
                write_file(table, layout.job(table, 0, temp), bar.advance)
    elif args.part is not None:
        part = args.part - 1
        written = output / layout.file_name(part)
        rows = part_window(part, args.parts, args.rows)[1]
        made_folder = not output.is_dir()
        if made_folder:
            if not output.parent.is_dir():
                raise RunError(f"cannot make {output}: the folder {output.parent} does not exist")
            output.mkdir(exist_ok=True)
        try:
            with progress(f"generating part {args.part}", rows, quiet=args.quiet) as bar:
                with atomic.atomic_output(written, follow_symlinks=args.follow_symlinks) as temp:
                    record = write_part(table, layout, part, temp, bar.advance)
            # Beside the part, last: what the folder's check takes in place of a manifest.
            manifest.write_part_record(output, table, layout, record)
        except BaseException:
            if made_folder:
                # The folder this run made, unless another run's part went into it meanwhile.
                with contextlib.suppress(OSError):
                    output.rmdir()
            raise
    else:
        written, rows = output, args.rows
        workers = args.jobs or min(usable_cores(), args.parts)
        replace = _holds_only_part_files(output)
        with progress("generating", rows, quiet=args.quiet) as bar:
            with atomic.atomic_output(output, directory=True, replace_directory=replace) as folder:
                records = write_parts(table, layout, folder, workers, bar)
                manifest.write_manifest(folder, table, layout, records)
    seconds = time.perf_counter() - start
    size = _size(written)
    print(
        f"Wrote {rows:,} rows, {size:,} bytes ({size / 2**20:,.1f} MiB) to {written} "
        f"in {seconds:.2f} s: {rows / seconds:,.0f} rows/s"
    )
