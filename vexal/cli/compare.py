"""``vexal compare``: how far the Python readers of a table stay below the raw ODBC ceiling.

The ceiling is found as ``vexal probe`` finds it (``vexal.measure.ceiling``: block sizes and
bindings searched, one run each, then the best way run ``--repeat`` times), in a measuring
child process. Each reader then reads the same ``SELECT * FROM`` the table ``--repeat`` times
in a fresh process of its own, and the ceiling's way runs ``--repeat`` times again after them:
its figure is taken over the span the readers were measured in. Ceiling and readers are timed
over the same span, from before the connection is opened to after it is closed, with every row
fetched (and, for a reader, held in memory); figures are medians with their min and max, beside
CPU seconds and peak memory. A reader that is not installed, fails, crashes or runs out of time
is reported as skipped with the reason; a reader faster than every run of the ceiling is
flagged."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field

from vexal.cli import output, plots, probe
from vexal.cli.target_options import add_target_arguments
from vexal.databases.target import Target
from vexal.errors import RunError
from vexal.files import atomic
from vexal.measure import provenance
from vexal.measure.ceiling import Point
from vexal.measure.probe_process import MeasurementCrashed, MeasuringProcess
from vexal.measure.reader_process import ReaderOutcome, missing_module, run_reader
from vexal.measure.readers import READERS, Reader

DESCRIPTION = """\
Measure how far Python readers of a table stay below the raw ODBC ceiling. The ceiling is the
fastest way the driver hands over every row, searched over block sizes and bindings as
`vexal probe` searches it. Each reader then reads the same SELECT * FROM the table end to end
(connect, execute, every row into Python objects or Arrow memory, close) in a fresh process of
its own. Ceiling and readers are timed over the same span, --repeat runs each; figures are
medians with their min and max, with CPU seconds and peak memory. A reader that is not
installed, fails, crashes or runs out of time is reported as skipped with the reason."""
DEFAULT_REPEAT = 3
DEFAULT_TIMEOUT_S = 600.0

EXAMPLES = f"""\
examples:
  vexal compare --sqlite orders.db --table orders
  vexal compare --conn-str "Driver={{ODBC Driver 18 for SQL Server}};Server=db;UID=me;PWD=..." \\
      --table sales.orders --readers pyodbc,polars --repeat 5 --json compare.json
  vexal compare --sqlite orders.db --table orders --plot compare.png

readers: {", ".join(READERS)}.
By default the first four (shown as skipped when not installed) and any other that is
installed and reads the database (mssql-python reads only SQL Server).
"""

ABOVE_CEILING_CAUSE = (
    "faster than every run of the ceiling: the reader may skip work the ceiling does (fewer "
    "rows or columns, a cached result), the ceiling's search may have missed a cheaper way, "
    "or the machine was busier during the ceiling's runs; try a larger --repeat"
)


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
    probe.add_repeat_argument(parser, DEFAULT_REPEAT, "runs of the ceiling and of each reader")
    probe.add_search_arguments(parser)
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=positive_seconds,
        default=DEFAULT_TIMEOUT_S,
        help="time allowed for each reader's runs together (default: %(default)g)",
    )
    probe.add_output_arguments(parser, "the ceiling, every reader and what describes them")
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


def default_readers(dbms_name: str) -> list[Reader]:
    """The four readers users pick first, and any other that is installed and can read this
    data source."""
    return [
        reader
        for reader in READERS.values()
        if reader.core or (missing_module(reader) is None and reader.reads(dbms_name))
    ]


@dataclass
class CompareResult:
    """What the comparison measured, kept as it goes so that a failure still writes it."""

    probed: probe.ProbeResult
    readers: list[ReaderOutcome] = field(default_factory=list)

    @property
    def table(self) -> str:
        return self.probed.table

    @property
    def ceiling(self) -> Point | None:
        return self.probed.ceiling

    def percent_of_ceiling(self, outcome: ReaderOutcome) -> float:
        ceiling = self.ceiling.end_to_end.median
        return 100.0 * outcome.rows_per_s.median / ceiling if ceiling > 0 else 0.0

    def above_ceiling(self, outcome: ReaderOutcome) -> bool:
        """The reader's median is above the ceiling's fastest run: beyond the spread."""
        return outcome.rows_per_s.median > self.ceiling.end_to_end.max

    def measured(self) -> list[ReaderOutcome]:
        return [outcome for outcome in self.readers if outcome.skipped is None]

    def reader_json(self, outcome: ReaderOutcome) -> dict:
        reader = READERS[outcome.name]
        described = {"versions": outcome.versions, "options": dict(reader.options)}
        if outcome.skipped is not None:
            return {**described, "skipped": outcome.skipped}
        peak = outcome.spread("peak_rss_bytes")
        above = self.above_ceiling(outcome)
        return {
            **described,
            "rows": outcome.rows,
            "span": "connect to close, every row in memory",
            "end_to_end_rows_per_s": outcome.rows_per_s.as_json(),
            "wall_s": outcome.spread("wall_s").as_json(),
            "cpu_s": outcome.cpu_s.as_json(),
            "cpu_user_s": outcome.spread("cpu_user_s").as_json(),
            "cpu_system_s": outcome.spread("cpu_system_s").as_json(),
            "peak_rss_bytes": peak.as_json() if peak else None,
            "percent_of_ceiling": self.percent_of_ceiling(outcome),
            "above_ceiling": above,
            "above_ceiling_cause": ABOVE_CEILING_CAUSE if above else None,
            "runs": list(outcome.runs),
        }

    def figures_json(self) -> dict:
        probed = self.probed.figures_json()
        return {
            "ceiling": probed["ceiling"],
            "typed_ceiling": probed["typed_ceiling"],
            "search": probed["search"],
            "skipped_block_sizes": probed["skipped_block_sizes"],
            "warm_up": probed["warm_up"],
            "readers": {outcome.name: self.reader_json(outcome) for outcome in self.readers},
            "notes": probed["notes"],
            "warnings": probed["warnings"],
        }


def measure(
    process: MeasuringProcess,
    target: Target,
    args: argparse.Namespace,
    readers: Sequence[Reader],
    result: CompareResult,
) -> None:
    ceiling = probe.find_ceiling(
        process, target, result.probed, args, sweep_runs=1, quiet=args.quiet
    )
    # The measuring process waits idle while the readers run alone.
    query = f"SELECT * FROM {target.qualified_name}"
    with output.progress("readers", len(readers), quiet=args.quiet, unit="readers") as bar:
        for reader in readers:
            result.readers.append(
                run_reader(
                    reader, target.conn_str, query, args.repeat, args.timeout, target.dbms_name()
                )
            )
            bar.advance()
    # The ceiling's runs are taken before and after the readers', so that the machine
    # growing busier or quieter while they run moves both figures alike; its figure is the
    # median of them all.
    with output.progress("ceiling again", args.repeat, quiet=args.quiet, unit="runs") as bar:
        result.probed.search.advance = bar.advance
        result.probed.search.run_again(ceiling, args.repeat)
    process.close()


def _note(result: CompareResult, outcome: ReaderOutcome) -> str:
    if outcome.skipped is not None:
        return f"skipped: {outcome.skipped}"
    notes = []
    ceiling_rows = result.ceiling.rows
    if outcome.rows != ceiling_rows:
        notes.append(f"read {outcome.rows:,} rows, the ceiling {ceiling_rows:,}")
    if result.above_ceiling(outcome):
        notes.append("ABOVE THE CEILING: " + ABOVE_CEILING_CAUSE)
    return "; ".join(notes)


def print_result(result: CompareResult) -> None:
    ceiling = result.ceiling
    peak = ceiling.peak_rss
    rows = [
        [
            f"ceiling ({ceiling.strategy.label()})",
            ceiling.rows,
            ceiling.end_to_end.text(),
            100.0,
            ceiling.cpu.text("{:.3g}"),
            probe.mib(peak.median) if peak else "",
            "",
        ]
    ]
    for outcome in result.readers:
        if outcome.skipped is not None:
            rows.append([outcome.name, None, None, None, None, None, _note(result, outcome)])
            continue
        peak = outcome.spread("peak_rss_bytes")
        rows.append(
            [
                outcome.name,
                outcome.rows,
                outcome.rows_per_s.text(),
                result.percent_of_ceiling(outcome),
                outcome.cpu_s.text("{:.3g}"),
                probe.mib(peak.median) if peak else "",
                _note(result, outcome),
            ]
        )
    output.print_table(
        f"SELECT * FROM {result.table}, connect to close, median (min–max) of "
        f"{len(ceiling.runs)} runs",
        ["reader", "rows", "rows/s", "% of ceiling", "CPU s", "peak MiB", "note"],
        rows,
    )


def print_reader_logs(result: CompareResult) -> None:
    """With --debug: what each skipped reader's process wrote to standard error."""
    for outcome in result.readers:
        if outcome.skipped is not None and outcome.log.strip():
            print(
                f"--- {outcome.name} (standard error) ---\n{outcome.log.rstrip()}", file=sys.stderr
            )


def write_outputs(
    result: CompareResult, args: argparse.Namespace, target: Target, error: str | None = None
) -> None:
    if args.json:
        options = {
            **probe.search_options_json(args),
            "readers": [outcome.name for outcome in result.readers],
            "timeout_s": args.timeout,
        }
        document = provenance.results_document(
            "compare",
            getattr(args, "argv", None),
            target.given_conn_str or target.conn_str,
            result.probed.description,
            result.probed.rows,
            options,
            result.figures_json(),
            error,
        )
        atomic.write_json(args.json, document)
    if args.plot and result.ceiling is not None:
        plots.write_compare_plot(args.plot, f"SELECT * FROM {result.table}", compare_bars(result))


def compare_bars(result: CompareResult) -> list[plots.Bar]:
    ceiling = result.ceiling
    spread = ceiling.end_to_end
    bars = [
        plots.Bar(
            f"ceiling ({ceiling.strategy.label()})",
            spread.median,
            f"{spread.median:,.0f} rows/s, CPU {ceiling.cpu.median:.3g} s",
            low=spread.min,
            high=spread.max,
        )
    ]
    for outcome in result.readers:
        if outcome.skipped is not None:
            bars.append(plots.Bar(outcome.name, None, "skipped"))
            continue
        rate = outcome.rows_per_s
        peak = outcome.spread("peak_rss_bytes")
        memory = f", {probe.mib(peak.median)} MiB" if peak else ""
        flag = " ABOVE CEILING" if result.above_ceiling(outcome) else ""
        note = (
            f"{rate.median:,.0f} rows/s ({result.percent_of_ceiling(outcome):.0f} %), "
            f"CPU {outcome.cpu_s.median:.3g} s{memory}{flag}"
        )
        bars.append(plots.Bar(outcome.name, rate.median, note, low=rate.min, high=rate.max))
    return bars


def run(args: argparse.Namespace) -> None:
    target = probe.existing_target(args)
    probe.check_output_arguments(args)
    target.resolve_schema()
    readers = args.readers or default_readers(target.dbms_name())
    result = CompareResult(probe.ProbeResult(target.qualified_name))
    with MeasuringProcess(target.conn_str) as process:
        try:
            measure(process, target, args, readers, result)
        except (RunError, MeasurementCrashed) as failure:
            if result.probed.measured_anything:
                write_outputs(result, args, target, error=str(failure))
            raise probe.crash_report(failure, result.probed, process) from None
    for warning in result.probed.warnings:
        probe.warn(warning)
    print_result(result)
    for note in result.probed.notes:
        print(note)
    if args.debug:
        print_reader_logs(result)
    if not result.measured():
        message = "no reader produced a figure"
        write_outputs(result, args, target, error=message)
        raise RunError(f"{message}; the ceiling was measured")
    write_outputs(result, args, target)
