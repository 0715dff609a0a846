"""``vexal report``: results files of ``vexal probe`` and ``vexal compare`` side by side.

Each file is a column of one table. Its first rows say what describes the run (date, machine,
vexal, driver, DBMS, table and the options that differ); a row whose values differ between
the files is marked, and the marked rows are listed below the table, so that one sees at once
whether the runs can be compared at all. Then the figures: the ceiling, and for files of
``compare`` every reader, for files of ``probe`` the parallel runs by worker count. Files of
both commands may be mixed; each shows what it holds.

The figures are read as the files hold them (``Spread.from_json``), nothing is measured again.
"""

from __future__ import annotations

import argparse
import json
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

from vexal.cli import arguments, measuring, output, plots
from vexal.errors import UsageError
from vexal.files import atomic
from vexal.measure import provenance
from vexal.measure.spread import Spread

# The format versions this module reads; a newer one may have moved what it looks for.
READABLE_FORMAT_VERSIONS = (1,)
# The top-level entries of a results file that the report reads, by command, and those of
# them that hold an object (or null).
_SHARED_KEYS = (
    "created_utc",
    "vexal_version",
    "machine",
    "data_source",
    "table",
    "options",
    "ceiling",
    "error",
)
REQUIRED_KEYS = {"probe": (*_SHARED_KEYS, "parallel"), "compare": (*_SHARED_KEYS, "readers")}
OBJECT_KEYS = ("machine", "data_source", "table", "options", "ceiling", "parallel", "readers")
DIFFERS = "≠"

DESCRIPTION = """\
Show results files of `vexal probe --json` and `vexal compare --json` side by side, one
column per file: what describes each run (date, machine, vexal, driver, DBMS, table, options),
the ceiling, every reader of compare, the parallel runs of probe. Rows of the description whose
values differ between the files are marked with ≠ and listed below the table, so that it shows
at once whether the runs can be compared. Rates are rows/s, the median of a file's runs with
their min and max."""

EXAMPLES = """\
examples:
  vexal report probe.json
  vexal report old-driver.json new-driver.json
  vexal report monday/compare.json tuesday/compare.json probe.json --plot report.png

A file of a run that ended early is shown with its error.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "report",
        help="show results files of probe and compare side by side",
        description=DESCRIPTION,
        epilog=EXAMPLES,
    )
    parser.add_argument(
        "files", metavar="FILE.json", nargs="+", help="results files of probe or compare"
    )
    parser.add_argument(
        "--plot",
        metavar="PATH",
        help="write a bar chart of every file's rates as PNG (extra 'plot')",
    )
    arguments.add_follow_symlinks_option(parser)
    return parser


# ---- reading and checking the files --------------------------------------------------------


def read_results(path: str) -> dict:
    """The document of the results file ``path``; ``UsageError`` names the file and says why
    it cannot be shown."""
    file = Path(path)
    if file.is_dir():
        raise UsageError(f"{path} is a folder, not a results file")
    try:
        text = file.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise UsageError(f"no results file {path}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{path} is not JSON: it is not UTF-8 text") from None
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror or error}") from None
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise UsageError(f"{path} is not JSON: {error}") from None
    problem = results_problem(document)
    if problem:
        raise UsageError(f"{path} {problem}")
    return document


def results_problem(document: object) -> str | None:
    """Why ``document`` is not a results file this module reads, or None when it is."""
    if not isinstance(document, dict) or document.get("format") != provenance.FORMAT:
        return f'is not a vexal results file: it has no "format": "{provenance.FORMAT}"'
    version = document.get("format_version")
    if version not in READABLE_FORMAT_VERSIONS or isinstance(version, bool):
        readable = ", ".join(map(str, READABLE_FORMAT_VERSIONS))
        return f"has format_version {json.dumps(version)}; this vexal reads {readable}"
    command = document.get("command")
    if command not in REQUIRED_KEYS:
        return (
            f"holds results of {json.dumps(command)}; report shows those of "
            f"{' and '.join(REQUIRED_KEYS)}"
        )
    missing = [key for key in REQUIRED_KEYS[command] if key not in document]
    if missing:
        return f"is not a whole results file of {command}: it lacks {', '.join(missing)}"
    for key in OBJECT_KEYS:
        if not isinstance(document.get(key), (dict, type(None))):
            return f'is not a whole results file of {command}: its "{key}" is not an object'
    return None


def file_labels(paths: Sequence[str]) -> list[str]:
    """Each file's name, or the paths as given where two names are the same."""
    names = [Path(path).name for path in paths]
    if len(set(names)) == len(names):
        return names
    if len(set(paths)) == len(paths):
        return list(paths)
    return [f"{path} ({number})" for number, path in enumerate(paths, 1)]


# ---- what describes a run ------------------------------------------------------------------


def _at(document: Mapping, *keys: str) -> object:
    """The value at ``keys`` in nested objects, None where one of them is missing or null."""
    value: object = document
    for key in keys:
        if not isinstance(value, Mapping):
            return None
        value = value.get(key)
    return value


def _gib(value: object) -> str:
    return f"{value / 2**30:,.1f}" if isinstance(value, (int, float)) else ""


@dataclass(frozen=True)
class Fact:
    """One row of what describes a run: its name, where a file holds it and how it is shown."""

    name: str
    keys: tuple[str, ...]
    show: Callable[[object], object] = lambda value: value
    in_legend: bool = False  # named beside the file in the chart's legend when it differs

    def value(self, document: Mapping) -> object:
        return _at(document, *self.keys)


FACTS = (
    Fact("command", ("command",)),
    Fact("date (UTC)", ("created_utc",), in_legend=True),
    Fact("hostname", ("machine", "hostname"), in_legend=True),
    Fact("CPU", ("machine", "cpu_model")),
    Fact("cores", ("machine", "cores")),
    Fact("usable cores", ("machine", "usable_cores")),
    Fact("memory GiB", ("machine", "memory_bytes"), _gib),
    Fact("OS", ("machine", "os")),
    Fact("Python", ("machine", "python")),
    Fact("vexal", ("vexal_version",), in_legend=True),
    Fact("driver", ("data_source", "driver_name"), in_legend=True),
    Fact("driver version", ("data_source", "driver_version"), in_legend=True),
    Fact("ODBC version", ("data_source", "odbc_version")),
    Fact("DBMS", ("data_source", "dbms_name"), in_legend=True),
    Fact("DBMS version", ("data_source", "dbms_version"), in_legend=True),
    Fact("table", ("table", "name"), in_legend=True),
    Fact("rows", ("table", "rows")),
)


def differ(values: Sequence[object]) -> bool:
    return len({json.dumps(value, sort_keys=True) for value in values}) > 1


def differing_facts(documents: Sequence[Mapping]) -> list[Fact]:
    return [fact for fact in FACTS if differ([fact.value(d) for d in documents])]


_NOT_AN_OPTION = object()


def _options(document: Mapping) -> Mapping:
    return document["options"] or {}


def option_values(documents: Sequence[Mapping]) -> dict[str, list[object]]:
    """Every option's value in every file, ``_NOT_AN_OPTION`` where the file's command has no
    such option: an option that every file of a command records as null is not one of that
    command's (compare records probe's ``workers`` and ``rows`` as null)."""
    names = dict.fromkeys(name for document in documents for name in _options(document))
    values = {}
    for name in names:
        commands = {d["command"] for d in documents if _options(d).get(name) is not None}
        values[name] = [
            _options(d).get(name) if d["command"] in commands else _NOT_AN_OPTION for d in documents
        ]
    return values


def differing_options(documents: Sequence[Mapping]) -> dict[str, list[object]]:
    """The options whose values differ between the files that have them."""
    return {
        name: values
        for name, values in option_values(documents).items()
        if differ([value for value in values if value is not _NOT_AN_OPTION])
    }


def _option_cell(value: object) -> object:
    if value is _NOT_AN_OPTION:
        return ""
    if value is None:
        return "default"
    if isinstance(value, list):
        return ",".join(map(str, value))
    return value


def _label(name: str, marked: bool = False) -> str:
    """A row's name behind a gutter that holds the mark of a row whose values differ."""
    return f"{DIFFERS if marked else ' '} {name}"


def _sub(name: str) -> str:
    return _label(f"  {name}")


def description_rows(
    documents: Sequence[Mapping], differing: Sequence[Fact], options: Mapping[str, list]
) -> list[list[object]]:
    """What describes each run, marked where it differs; of the options only those that
    differ; the error and warnings only when a file has some."""
    rows = [
        [_label(fact.name, fact in differing), *(fact.show(fact.value(d)) for d in documents)]
        for fact in FACTS
    ]
    rows += [
        [_label(f"option {name}", marked=True), *map(_option_cell, values)]
        for name, values in options.items()
    ]
    for key in ("error", "warnings"):
        values = [document.get(key) for document in documents]
        if any(values):
            rows.append(
                [_label(key), *("; ".join(v) if isinstance(v, list) else v or "" for v in values)]
            )
    return rows


def differences_line(
    differing: Sequence[Fact], options: Mapping, readers: Sequence[str]
) -> str | None:
    """One line naming the marked rows, None when nothing differs."""
    names = [fact.name for fact in differing]
    if options:
        names.append(f"options ({', '.join(options)})")
    names += [f"reader {name} versions" for name in readers]
    return f"{DIFFERS} differs between the files: {', '.join(names)}" if names else None


# ---- the figures ---------------------------------------------------------------------------


def _spread(figures: Mapping | None, key: str) -> Spread | None:
    return Spread.from_json(figures.get(key)) if figures else None


def _cpu(figures: Mapping) -> Spread | None:
    """CPU seconds (user and system) as probe and compare show them: the median of each run's
    sum, which the file holds only through its runs."""
    try:
        return Spread.of(run["cpu_user_s"] + run["cpu_system_s"] for run in figures["runs"])
    except (KeyError, TypeError, ValueError):  # no runs, or a null figure in one
        return None


def _text(spread: Spread | None, unit_format: str = "{:,.0f}") -> str:
    return spread.text(unit_format) if spread else ""


def _peak(figures: Mapping) -> str:
    peak = _spread(figures, "peak_rss_bytes")
    return measuring.mib(peak.median) if peak else ""


POINT_ROWS = ("rows/s end to end", "rows/s fetch only", "CPU s", "peak MiB")


def _point_cells(figures: Mapping | None) -> list[str]:
    """A point's cells of ``POINT_ROWS``."""
    if not figures:
        return [""] * len(POINT_ROWS)
    return [
        _text(_spread(figures, "end_to_end_rows_per_s")),
        _text(_spread(figures, "fetch_rows_per_s")),
        _text(_cpu(figures), "{:.3g}"),
        _peak(figures),
    ]


def ceiling_rows(documents: Sequence[Mapping]) -> list[list[object]]:
    """The ceiling's way of fetching, then its figures."""
    ceilings = [document["ceiling"] for document in documents]
    cells = [_point_cells(ceiling) for ceiling in ceilings]
    heading = [_label("ceiling")]
    heading += [ceiling.get("label", "") if ceiling else "not measured" for ceiling in ceilings]
    return [heading] + [
        [_sub(name), *(column[i] for column in cells)] for i, name in enumerate(POINT_ROWS)
    ]


def readers_of(document: Mapping) -> Mapping:
    """The readers of a file of compare by name; none in one of probe."""
    return (document["readers"] or {}) if document["command"] == "compare" else {}


def reader_names(documents: Sequence[Mapping]) -> list[str]:
    return list(dict.fromkeys(name for document in documents for name in readers_of(document)))


def _versions(entry: Mapping) -> str:
    """ "polars 2.2.0, arrow-odbc 10.6.2": the packages a reader ran with."""
    versions = entry.get("versions") or {}
    return ", ".join(f"{package} {version}" for package, version in versions.items())


def reader_versions_differ(documents: Sequence[Mapping], name: str) -> bool:
    """Whether the files that ran reader ``name`` ran it with other packages' versions."""
    entries = [readers_of(document).get(name) for document in documents]
    return differ([_versions(entry) for entry in entries if entry is not None])


READER_ROWS = ("rows/s", "% of ceiling", "CPU s", "peak MiB")


def _reader_cells(entry: Mapping | None, command: str) -> list[object]:
    """A reader's heading cell (its versions), then its cells of ``READER_ROWS``."""
    if entry is None:
        return ["not measured" if command == "compare" else "", "", None, "", ""]
    versions = _versions(entry)
    if entry.get("skipped") is not None:
        return [versions, f"skipped: {entry['skipped']}", None, "", ""]
    rate = _text(_spread(entry, "end_to_end_rows_per_s"))
    if entry.get("above_ceiling"):
        rate += "  ABOVE THE CEILING"
    cpu = _text(_cpu(entry), "{:.3g}")
    return [versions, rate, entry.get("percent_of_ceiling"), cpu, _peak(entry)]


def reader_rows(documents: Sequence[Mapping]) -> list[list[object]]:
    """Every reader of the files of compare, its packages' versions marked where they
    differ; empty cells in files of probe."""
    rows = []
    for name in reader_names(documents):
        cells = [_reader_cells(readers_of(d).get(name), d["command"]) for d in documents]
        marked = reader_versions_differ(documents, name)
        rows.append([_label(f"reader {name}", marked), *(column[0] for column in cells)])
        rows += [
            [_sub(row), *(column[i] for column in cells)] for i, row in enumerate(READER_ROWS, 1)
        ]
    return rows


def parallel_of(document: Mapping) -> Mapping | None:
    """The parallel runs of a file of probe; None for one of compare."""
    return (document["parallel"] or {}) if document["command"] == "probe" else None


def worker_counts(documents: Sequence[Mapping]) -> list[int]:
    parallels = [parallel_of(document) or {} for document in documents]
    return sorted({int(count) for parallel in parallels for count in by_workers(parallel)})


def by_workers(parallel: Mapping | None) -> Mapping:
    """The points of a file's parallel runs by worker count, a string as JSON keys are."""
    return (parallel or {}).get("by_workers") or {}


def _parallel_heading(parallel: Mapping | None) -> str:
    if parallel is None:
        return ""
    if parallel.get("skipped"):
        return f"skipped: {parallel['skipped']}"
    rows = parallel.get("total_rows")
    return f"ids 1 to {rows:,}" if isinstance(rows, int) else ""


def _workers(count: int) -> str:
    return f"{count} worker{'' if count == 1 else 's'}"


def parallel_rows(documents: Sequence[Mapping]) -> list[list[object]]:
    """The end-to-end rate at each worker count of the files of probe; empty cells in files
    of compare, and no rows at all without a file of probe."""
    parallels = [parallel_of(document) for document in documents]
    if all(parallel is None for parallel in parallels):
        return []
    rows = [
        [
            _label("parallel connections (wall clock)"),
            *(_parallel_heading(parallel) for parallel in parallels),
        ]
    ]
    for count in worker_counts(documents):
        name = f"{_workers(count)}, rows/s"
        points = [by_workers(parallel).get(str(count)) for parallel in parallels]
        rows.append([_sub(name), *(_text(_spread(p, "end_to_end_rows_per_s")) for p in points)])
    return rows


# ---- the chart -----------------------------------------------------------------------------


def legend_labels(
    labels: Sequence[str], documents: Sequence[Mapping], differing: Sequence[Fact]
) -> list[str]:
    """Each file's label with the facts that tell it apart, such as its date and its
    driver's version."""
    facts = [fact for fact in differing if fact.in_legend]
    legend = []
    for label, document in zip(labels, documents):
        parts = [label, *(f"{fact.name} {fact.show(fact.value(document))}" for fact in facts)]
        if document["error"]:
            parts.append("ended early")
        legend.append("; ".join(parts))
    return legend


def _bar(label: str, figures: Mapping | None, missing: str) -> plots.Bar:
    """A bar of the end-to-end rate, or a note saying why there is none."""
    spread = _spread(figures, "end_to_end_rows_per_s")
    if spread is None:
        return plots.Bar(label, None, missing)
    note = "ABOVE THE CEILING" if figures.get("above_ceiling") else ""
    return plots.Bar(label, spread.median, note, low=spread.min, high=spread.max)


def chart_groups(labels: Sequence[str], documents: Sequence[Mapping]) -> list[plots.BarGroup]:
    """The ceiling, every reader and every worker count, each with one bar per file."""
    groups = [
        plots.BarGroup(
            "ceiling",
            [_bar(label, d["ceiling"], "not measured") for label, d in zip(labels, documents)],
        )
    ]
    for name in reader_names(documents):
        bars = []
        for label, document in zip(labels, documents):
            entry = readers_of(document).get(name)
            if entry is not None:
                missing = "skipped" if entry.get("skipped") is not None else "not measured"
            else:
                missing = "not measured" if document["command"] == "compare" else ""
            bars.append(_bar(label, entry, missing))
        groups.append(plots.BarGroup(name, bars))
    for count in worker_counts(documents):
        bars = [
            _bar(label, by_workers(parallel_of(document)).get(str(count)), "")
            for label, document in zip(labels, documents)
        ]
        groups.append(plots.BarGroup(f"parallel, {_workers(count)}", bars))
    return groups


def run(args: argparse.Namespace) -> None:
    if args.plot:  # before reading, as probe and compare check before measuring
        atomic.check_output_path(args.plot, follow_symlinks=args.follow_symlinks)
        plots.require_matplotlib()
    documents = [read_results(path) for path in args.files]
    labels = file_labels(args.files)
    differing = differing_facts(documents)
    options = differing_options(documents)
    rows = description_rows(documents, differing, options)
    rows += ceiling_rows(documents) + reader_rows(documents) + parallel_rows(documents)
    output.print_table(
        "results side by side; rows/s: the median (min–max) of each file's runs, end to end",
        ["", *labels],
        rows,
    )
    readers = [name for name in reader_names(documents) if reader_versions_differ(documents, name)]
    line = differences_line(differing, options, readers)
    if line:
        print(line)
    if args.plot:
        plots.write_grouped_bar_plot(
            args.plot,
            "vexal results side by side",
            legend_labels(labels, documents, differing),
            chart_groups(labels, documents),
            "rows/s end to end, median of each file's runs (error bars: min to max)",
            follow_symlinks=args.follow_symlinks,
        )
