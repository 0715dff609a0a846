"""``vexal compare``: how far the Python readers of a table stay below the raw ODBC ceiling.

The ceiling is ``pullprobe`` at its best block size, end to end (connect aside: prepare,
execute, bind and fetch every row, nothing converted). Each reader then reads the same
``SELECT * FROM`` the table end to end (connect, execute, every row into Python objects or
Arrow memory), in a fresh process of its own, best of ``--repeat`` runs. A reader that is not
installed, fails, crashes or runs out of time is reported as skipped with the reason.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from dataclasses import dataclass

from vexal.cli import arguments, output, plots, probe
from vexal.cli.reader_process import ReaderOutcome, missing_module, run_reader
from vexal.cli.readers import READERS, Reader
from vexal.cli.target import Target, add_target_arguments

DESCRIPTION = """\
Measure how far Python readers of a table stay below the raw ODBC ceiling. The ceiling is
pullprobe at its best block size, end to end. Each reader then reads the same SELECT * FROM the
table end to end (connect, execute, every row into Python objects or Arrow memory) in a fresh
process of its own, best of --repeat runs; one that is not installed, fails, crashes or runs
out of time is reported as skipped with the reason."""
DEFAULT_REPEAT = 3
DEFAULT_TIMEOUT_S = 600.0

EXAMPLES = f"""\
examples:
  vexal compare --sqlite orders.db --table orders
  vexal compare --conn-str "Driver={{ODBC Driver 18 for SQL Server}};Server=db;UID=me;PWD=..." \\
      --table sales.orders --readers pyodbc,polars --repeat 5 --json compare.json
  vexal compare --sqlite orders.db --table orders --plot compare.png

readers: {", ".join(READERS)}. By default the first four (shown as skipped when
not installed) and any other that is installed.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "compare",
        help="measure Python readers of a table against the raw ODBC ceiling",
        description=DESCRIPTION,
        epilog=EXAMPLES,
    )
    add_target_arguments(parser)
    parser.add_argument(
        "--readers", metavar="LIST", type=reader_list, help="readers to measure, comma-separated"
    )
    parser.add_argument(
        "--repeat",
        metavar="R",
        type=arguments.positive_int,
        default=DEFAULT_REPEAT,
        help="runs per reader, the fastest counts (default: %(default)s)",
    )
    parser.add_argument(
        "--block-sizes",
        metavar="LIST",
        type=arguments.positive_int_list,
        default=",".join(map(str, probe.DEFAULT_BLOCK_SIZES)),
        help="block sizes among which the ceiling's best is found (default: %(default)s)",
    )
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=positive_seconds,
        default=DEFAULT_TIMEOUT_S,
        help="time allowed for each reader's runs together (default: %(default)g)",
    )
    probe.add_output_arguments(parser, "the ceiling and every reader's figures")
    return parser


def reader_list(text: str) -> list[Reader]:
    names = [name.strip() for name in text.split(",")]
    unknown = [name for name in names if name not in READERS]
    if unknown or not all(names):
        raise argparse.ArgumentTypeError(
            f"unknown reader {', '.join(map(repr, unknown)) or repr(text)}; "
            f"choose from {', '.join(READERS)}"
        )
    return [READERS[name] for name in dict.fromkeys(names)]


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text!r}")
    return value


def default_readers() -> list[Reader]:
    """The four readers users pick first, and any other that is installed."""
    return [r for r in READERS.values() if r.core or missing_module(r) is None]


@dataclass(frozen=True)
class Ceiling:
    figures: dict  # pullprobe's figures at the best block size

    @property
    def block_size(self) -> int:
        return self.figures["block_size"]

    @property
    def rows_per_s(self) -> float:
        """The end-to-end rate every reader is measured against."""
        return probe.end_to_end_rate(self.figures)

    def as_json(self) -> dict:
        return {**self.figures, "end_to_end_rows_per_s": self.rows_per_s}


@dataclass(frozen=True)
class CompareResult:
    table: str
    ceiling: Ceiling
    readers: list[ReaderOutcome]

    def percent_of_ceiling(self, outcome: ReaderOutcome) -> float:
        rate = reader_rate(outcome)
        return 100.0 * rate / self.ceiling.rows_per_s if self.ceiling.rows_per_s > 0 else 0.0

    def as_json(self) -> dict:
        readers = {}
        for outcome in self.readers:
            if outcome.skipped is not None:
                readers[outcome.name] = {"skipped": outcome.skipped}
            else:
                readers[outcome.name] = {
                    "rows": outcome.rows,
                    "seconds": outcome.seconds,
                    "rows_per_s": reader_rate(outcome),
                    "percent_of_ceiling": self.percent_of_ceiling(outcome),
                }
        return {"ceiling": self.ceiling.as_json(), "readers": readers}


def reader_rate(outcome: ReaderOutcome) -> float:
    return outcome.rows / outcome.seconds if outcome.seconds > 0 else 0.0


def find_ceiling(
    target: Target, block_sizes: Sequence[int], repeat: int = 1, quiet: bool = False
) -> Ceiling:
    """``pullprobe`` once at each block size, then ``repeat`` - 1 more times at the one with
    the best end-to-end rate: the ceiling is the best of ``repeat`` runs, as every reader's
    time is."""
    runs = len(block_sizes) + repeat - 1
    with output.progress(
        f"ceiling of {target.qualified_name}", runs, quiet=quiet, unit="runs"
    ) as bar:
        results = probe.run_pullprobe(target, block_sizes, bar.advance)
        best = max(results.values(), key=probe.end_to_end_rate)
        for _ in range(repeat - 1):
            again = probe.run_pullprobe(target, [best["block_size"]], bar.advance)
            best = max(best, *again.values(), key=probe.end_to_end_rate)
    return Ceiling(best)


def measure(
    target: Target,
    readers: Sequence[Reader],
    block_sizes: Sequence[int] = probe.DEFAULT_BLOCK_SIZES,
    repeat: int = DEFAULT_REPEAT,
    timeout_s: float = DEFAULT_TIMEOUT_S,
    quiet: bool = False,
) -> CompareResult:
    ceiling = find_ceiling(target, block_sizes, repeat, quiet)
    query = f"SELECT * FROM {target.qualified_name}"
    outcomes = []
    with output.progress("readers", len(readers), quiet=quiet, unit="readers") as bar:
        for reader in readers:
            outcomes.append(run_reader(reader, target.conn_str, query, repeat, timeout_s))
            bar.advance()
    return CompareResult(target.qualified_name, ceiling, outcomes)


def _note(result: CompareResult, outcome: ReaderOutcome) -> str:
    if outcome.skipped is not None:
        return f"skipped: {outcome.skipped}"
    if outcome.rows != result.ceiling.figures["total_rows"]:
        return f"read {outcome.rows:,} rows, the ceiling {result.ceiling.figures['total_rows']:,}"
    return ""


def print_result(result: CompareResult) -> None:
    ceiling = result.ceiling
    rows = [
        [
            f"pullprobe ceiling (block {ceiling.block_size})",
            ceiling.figures["total_rows"],
            ceiling.figures["total_s"],
            ceiling.rows_per_s,
            100.0,
            "",
        ]
    ]
    for outcome in result.readers:
        if outcome.skipped is not None:
            rows.append([outcome.name, None, None, None, None, _note(result, outcome)])
        else:
            rows.append(
                [
                    outcome.name,
                    outcome.rows,
                    outcome.seconds,
                    reader_rate(outcome),
                    result.percent_of_ceiling(outcome),
                    _note(result, outcome),
                ]
            )
    output.print_table(
        f"SELECT * FROM {result.table}, end to end",
        ["reader", "rows", "seconds", "rows/s", "% of ceiling", "note"],
        rows,
    )


def print_reader_logs(result: CompareResult) -> None:
    """With --debug: what each skipped reader's process wrote to standard error."""
    for outcome in result.readers:
        if outcome.skipped is not None and outcome.log.strip():
            print(
                f"--- {outcome.name} (standard error) ---\n{outcome.log.rstrip()}", file=sys.stderr
            )


def write_outputs(result: CompareResult, json_path: str | None, plot_path: str | None) -> None:
    if json_path:
        output.write_json(json_path, result.as_json())
    if plot_path:
        ceiling = result.ceiling
        bars = [
            plots.Bar(
                f"pullprobe (block {ceiling.block_size})",
                ceiling.rows_per_s,
                f"{ceiling.rows_per_s:,.0f} rows/s",
            )
        ]
        for outcome in result.readers:
            if outcome.skipped is not None:
                bars.append(plots.Bar(outcome.name, None, "skipped"))
            else:
                rate = reader_rate(outcome)
                percent = result.percent_of_ceiling(outcome)
                bars.append(plots.Bar(outcome.name, rate, f"{rate:,.0f} rows/s ({percent:.0f} %)"))
        plots.write_compare_plot(plot_path, f"SELECT * FROM {result.table}, end to end", bars)


def run(args: argparse.Namespace) -> None:
    target = probe.existing_target(args)
    readers = args.readers or default_readers()
    probe.check_output_arguments(args)
    result = measure(target, readers, args.block_sizes, args.repeat, args.timeout, args.quiet)
    print_result(result)
    if args.debug:
        print_reader_logs(result)
    write_outputs(result, args.json, args.plot)
