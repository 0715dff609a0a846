"""``vexal demo``: the whole benchmark workflow on a small table, with no server needed.

It runs five ``vexal`` commands in this process, printing each command line first so that it
can be typed again by hand: generate a table to Parquet, load it into a SQLite file, probe the
raw ODBC download rate, compare Python readers against it, and show both results side by
side, also as an HTML page. The files are written into the
working folder (or ``--dir``) and replaced on the next run.
"""

from __future__ import annotations

import argparse
import os
import shlex
from pathlib import Path

from vexal.cli import arguments, output, plots
from vexal.errors import RunError

# Enough rows for the ceiling's fetch loop of the SQLite3 ODBC driver, which reads the result
# while executing, to take some 100 ms: shorter, probe warns that its figure is unreliable.
DEFAULT_ROWS = 600_000
DEFAULT_REPEAT = 3
TABLE = "orders"
SCHEMA = (
    "id:serial,quantity:int16,customer:int32,amount:float64,label:string,"
    "ordered_on:date,placed_at:timestamp,express:bool"
)
NULL_FRACTION = "0.05"
DATA_FILE = "vexal-demo.parquet"
DATABASE_FILE = "vexal-demo.db"
PROBE_PLOT = "vexal-demo-probe.png"
COMPARE_PLOT = "vexal-demo-compare.png"
PROBE_RESULTS = "vexal-demo-probe.json"
COMPARE_RESULTS = "vexal-demo-compare.json"
PAGE = "vexal-demo.html"

EXAMPLES = f"""\
examples:
  vexal demo
  vexal demo --dir /tmp/demo --rows 1,000,000 --repeat 5

Writes {DATA_FILE}, {DATABASE_FILE}, {PROBE_RESULTS}, {COMPARE_RESULTS}, {PAGE} (the
results as one HTML page), {PROBE_PLOT} and {COMPARE_PLOT}.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "demo",
        help="generate, load into SQLite, probe and compare: the workflow on a small table",
        description=(
            "Generate a table, load it into a SQLite file, measure the raw ODBC download rate\n"
            "and compare Python readers against it, printing each step's vexal command."
        ),
        epilog=EXAMPLES,
    )
    parser.add_argument(
        "--dir",
        metavar="DIR",
        default=".",
        help="folder for the files, made if missing (default: the working folder)",
    )
    parser.add_argument(
        "-n",
        "--rows",
        metavar="ROWS",
        type=arguments.positive_int,
        default=DEFAULT_ROWS,
        help="rows of the table (default: %(default)s)",
    )
    arguments.add_seed_option(parser)
    parser.add_argument(
        "--repeat",
        metavar="R",
        type=arguments.positive_int,
        default=DEFAULT_REPEAT,
        help="runs of every figure of the probe and the comparison (default: %(default)s)",
    )
    return parser


def _shown(path: Path) -> str:
    """The path as the user would type it: relative when it is below the working folder."""
    relative = os.path.relpath(path)
    return path.as_posix() if relative.startswith("..") else relative


def steps(args: argparse.Namespace, folder: Path, with_plots: bool) -> list[tuple[str, list[str]]]:
    """The command lines the demo runs, in order, each with a line that says what it shows."""
    data, database = _shown(folder / DATA_FILE), _shown(folder / DATABASE_FILE)
    table = ["--sqlite", database, "--table", TABLE]
    same_data = ["--seed", str(args.seed), "--null-fraction", NULL_FRACTION]
    probe_plot = ["--plot", _shown(folder / PROBE_PLOT)] if with_plots else []
    compare_plot = ["--plot", _shown(folder / COMPARE_PLOT)] if with_plots else []
    probe_json, compare_json = _shown(folder / PROBE_RESULTS), _shown(folder / COMPARE_RESULTS)
    return [
        (
            "a reproducible table, written to Parquet",
            ["generate", SCHEMA, "-n", str(args.rows), "-o", data, *same_data],
        ),
        (
            "the same rows into SQLite, generated again rather than read from the file: load\n"
            "# then knows the longest text and declares VARCHAR(n), which reads faster than TEXT",
            ["load", *table, SCHEMA, "-n", str(args.rows), *same_data, "--if-exists", "replace"],
        ),
        (
            "the raw ODBC ceiling: block sizes and bindings searched, then parallel connections",
            ["probe", *table, "--repeat", str(args.repeat), "--json", probe_json, *probe_plot],
        ),
        (
            "Python readers against the best raw rate, the ceiling",
            [
                "compare", *table, "--repeat", str(args.repeat), "--json", compare_json,
                *compare_plot,
            ],
        ),
        (
            "both results files side by side, and as one HTML page to open in a browser",
            ["report", probe_json, compare_json, "--html", _shown(folder / PAGE)],
        ),
    ]  # fmt: skip


def run(args: argparse.Namespace) -> None:
    from vexal import cli  # the command line itself, which imports this module

    folder = Path(args.dir)
    folder.mkdir(parents=True, exist_ok=True)
    try:
        plots.require_matplotlib()
        with_plots = True
    except RunError as missing:
        print(f"No plots: {missing}")
        with_plots = False
    global_options = (["--quiet"] if args.quiet else []) + (["--debug"] if args.debug else [])
    parser = cli.build_parser()
    for purpose, step in steps(args, folder, with_plots):
        print(f"\n# {purpose}\n$ vexal {shlex.join(step)}", flush=True)
        step_args = parser.parse_args(global_options + step)
        step_args.argv = step
        step_args.run(step_args)
    written = [DATA_FILE, DATABASE_FILE, PROBE_RESULTS, COMPARE_RESULTS, PAGE]
    written += [PROBE_PLOT, COMPARE_PLOT] if with_plots else []
    print()
    output.print_legend([f"Written to {folder.resolve()}: {', '.join(written)}"])
