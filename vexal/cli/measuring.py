"""What ``vexal probe`` and ``vexal compare`` share on the command line: the ceiling's search
options, the outputs, the table to measure, and how figures and warnings are shown.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

from vexal.cli import arguments, output, plots
from vexal.databases.target import Target
from vexal.files import atomic
from vexal.measure import results, results_page
from vexal.measure.ceiling import DEFAULT_BLOCK_SIZES, TIME_PARTS
from vexal.measure.probe import (
    DEFAULT_MEMORY_BUDGET_MIB,
    ProbeResult,
    SearchOptions,
    existing_target,
)
from vexal.measure.spread import Spread


def add_search_arguments(parser: argparse.ArgumentParser) -> None:
    """``--block-sizes`` and ``--memory-budget``, shared with ``vexal compare``."""
    parser.add_argument(
        "--block-sizes",
        metavar="LIST",
        type=arguments.positive_int_list,
        default=",".join(map(str, DEFAULT_BLOCK_SIZES)),
        help="rows per fetch to try (default: %(default)s)",
    )
    parser.add_argument(
        "--memory-budget",
        metavar="MIB",
        type=arguments.positive_int,
        default=DEFAULT_MEMORY_BUDGET_MIB,
        help="most MiB of bound buffers one connection may use; larger blocks are skipped "
        "(default: %(default)s)",
    )


def add_repeat_argument(parser: argparse.ArgumentParser, default: int, what: str) -> None:
    parser.add_argument(
        "--repeat",
        metavar="R",
        type=arguments.positive_int,
        default=default,
        help=f"{what}; figures are medians with min and max (default: %(default)s)",
    )


def add_output_arguments(parser: argparse.ArgumentParser, what: str) -> None:
    """``--json PATH``, ``--plot PATH`` and ``--follow-symlinks``, shared with ``vexal
    compare``."""
    parser.add_argument("--json", metavar="PATH", help=f"write {what} as JSON")
    parser.add_argument("--plot", metavar="PATH", help="write a chart as PNG (extra 'plot')")
    parser.add_argument(
        "--html",
        metavar="PATH",
        help="write one self-contained HTML page of the figures, the chart (with the extra "
        "'plot'), the provenance and every run",
    )
    arguments.add_follow_symlinks_option(parser)


def target_of_args(args: argparse.Namespace) -> Target:
    """The target of ``--conn-str``/``--sqlite`` and ``--table``, which must exist."""
    return existing_target(conn_str=args.conn_str, sqlite=args.sqlite, table=args.table)


def search_options_of_args(args: argparse.Namespace) -> SearchOptions:
    return SearchOptions(tuple(args.block_sizes), args.memory_budget, args.repeat)


def check_output_arguments(args: argparse.Namespace) -> None:
    """Fails before any measurement when ``--json`` or ``--plot`` cannot be written."""
    for path in (args.json, args.plot, args.html):
        if path:
            atomic.check_output_path(path, follow_symlinks=args.follow_symlinks)
    if args.plot:
        plots.require_matplotlib()


def write_documents(document: dict, args: argparse.Namespace, figure) -> None:
    """The results file (``--json``), the chart (``--plot``, drawn by ``figure(document)``)
    and the HTML page (``--html``) of one run, as asked."""
    if args.json:
        atomic.write_json(args.json, document, follow_symlinks=args.follow_symlinks)
    if args.plot and document.get("ceiling"):
        plots.save_png(figure(document), args.plot, args.follow_symlinks)
    if args.html:
        # As vexal report would head the file's column: by the results file's name.
        label = Path(args.json).name if args.json else document["command"]
        report = results.Report([json.loads(json.dumps(document))], [label])
        results_page.write_page(
            args.html, report, plots.page_charts(report), follow_symlinks=args.follow_symlinks
        )


def warn(message: str) -> None:
    print(f"vexal: warning: {message}", file=sys.stderr, flush=True)


def mib(value: float | None) -> str:
    return "" if value is None else f"{value / 2**20:,.1f}"


def payload_mb_per_s(rate: Spread | None) -> str:
    """The median payload rate in MB/s (10^6 bytes, as network rates are given)."""
    return "" if rate is None else f"{rate.median / 1e6:,.1f}"


def print_ceilings(result: ProbeResult) -> None:
    """A row per path's ceiling: its rate, its share of the fastest path's, and where its time
    goes (connect, execute until the first row, fetch), medians of its runs."""
    ceilings = result.ceilings()
    if not ceilings:
        return
    fastest = ceilings[max(ceilings, key=lambda path: ceilings[path].end_to_end.median)]
    rows = []
    for path, point in ceilings.items():
        parts = point.time_parts() or {}
        peak = point.peak_rss
        rows.append(
            [
                path,
                point.strategy.label(),
                point.rows,
                point.end_to_end.text(),
                payload_mb_per_s(result.payload_rate(point)),
                100.0 * point.end_to_end.median / fastest.end_to_end.median,
                *(f"{parts[part].median:.3g}" if part in parts else "" for part in TIME_PARTS),
                point.cpu.text("{:.3g}"),
                mib(peak.median) if peak else "",
                mib(point.buffer_bytes) if point.buffer_bytes is not None else "",
            ]
        )
    output.print_table(
        f"ceilings of {result.table} by path, connect to disconnect, median (min–max) of "
        f"{len(fastest.runs)} runs",
        [
            "path",
            "how",
            "rows",
            "rows/s",
            "payload MB/s",
            "% of fastest",
            "connect s",
            "execute s",
            "fetch s",
            "CPU s",
            "peak MiB",
            "buffers MiB",
        ],
        rows,
    )
