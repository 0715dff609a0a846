"""Results files of ``vexal probe`` and ``vexal compare`` read back: checking a file, what
describes its run, and the figures of several files lined up so that each can be compared
with the first file's (``report``, which ``vexal report`` calls).

A figure is a rate, rows/s end to end, as the median of a file's runs with their min and max
(``Spread.from_json``: nothing is measured again). Figures of two files are the same figure,
and so comparable, when they measured the same table and are the same thing in it: the
ceiling (whatever way of fetching each file found: the ceiling is the best way the search
found, and a gate that skipped it whenever the best block size changed would check nothing),
a reader by its name, parallel runs by their worker count.

A change is the later median's difference from the first's, as a per cent of the first's. It
lies beyond the spread when the two files' ranges of runs (min to max) do not overlap: every
run of one file was slower than every run of the other. A file of one run has no range, and
any change lies beyond it.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path

from vexal.errors import RunError, UsageError
from vexal.measure import provenance
from vexal.measure.spread import Spread

# The format versions this module reads; a newer one may have moved what it looks for.
READABLE_FORMAT_VERSIONS = (1,)
# The top-level entries of a results file that are read, by command, and those of them that
# hold an object (or null).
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

# What ``Report.to_dict`` writes, for tools that read it.
REPORT_FORMAT = "vexal-report"
REPORT_FORMAT_VERSION = 1


# ---- reading and checking a file -----------------------------------------------------------


def read_results(path: str | os.PathLike) -> dict:
    """The document of the results file ``path``; ``UsageError`` names the file and says why
    it cannot be read as one."""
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


# ---- the parts of a file -------------------------------------------------------------------


def at(document: Mapping, *keys: str) -> object:
    """The value at ``keys`` in nested objects, None where one of them is missing or null."""
    value: object = document
    for key in keys:
        if not isinstance(value, Mapping):
            return None
        value = value.get(key)
    return value


def readers_of(document: Mapping) -> Mapping:
    """The readers of a file of compare by name; none in one of probe."""
    return (document["readers"] or {}) if document["command"] == "compare" else {}


def reader_names(documents: Sequence[Mapping]) -> list[str]:
    return list(dict.fromkeys(name for document in documents for name in readers_of(document)))


def parallel_of(document: Mapping) -> Mapping | None:
    """The parallel runs of a file of probe; None for one of compare."""
    return (document["parallel"] or {}) if document["command"] == "probe" else None


def by_workers(parallel: Mapping | None) -> Mapping:
    """The points of a file's parallel runs by worker count, a string as JSON keys are."""
    return (parallel or {}).get("by_workers") or {}


def worker_counts(documents: Sequence[Mapping]) -> list[int]:
    parallels = [parallel_of(document) or {} for document in documents]
    return sorted({int(count) for parallel in parallels for count in by_workers(parallel)})


def rate(figures: Mapping | None) -> Spread | None:
    """The end-to-end rate of a way of fetching or a reader, None where it has none (not
    measured, skipped, refused, or a value that is no number, such as a NaN put in by hand)."""
    spread = Spread.from_json(figures.get("end_to_end_rows_per_s")) if figures else None
    if spread is None or not math.isfinite(spread.median + spread.min + spread.max):
        return None
    return spread


# ---- what describes a run ------------------------------------------------------------------


def _gib(value: object) -> str:
    return f"{value / 2**30:,.1f}" if isinstance(value, (int, float)) else ""


def _served_by(value: object) -> str:
    """ "vexal endpoint 0.4.0" where vexal's endpoint served the rows, "" where the DBMS did."""
    if not isinstance(value, Mapping):
        return ""
    return " ".join(str(part) for part in (value.get("name"), value.get("version")) if part)


@dataclass(frozen=True)
class Fact:
    """One fact that describes a run: its name, where a file holds it and how it is shown."""

    name: str
    keys: tuple[str, ...]
    show: Callable[[object], object] = lambda value: value
    in_legend: bool = False  # named beside the file in a chart's legend when it differs

    def value(self, document: Mapping) -> object:
        return at(document, *self.keys)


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
    # vexal's own endpoint in place of the DBMS; older files have no such key.
    Fact("served by", ("data_source", "served_by"), _served_by, in_legend=True),
    Fact("table", ("table", "name"), in_legend=True),
    Fact("rows", ("table", "rows")),
)


def differ(values: Sequence[object]) -> bool:
    return len({json.dumps(value, sort_keys=True) for value in values}) > 1


def differing_facts(documents: Sequence[Mapping]) -> list[Fact]:
    return [fact for fact in FACTS if differ([fact.value(d) for d in documents])]


NOT_AN_OPTION = object()


def _options(document: Mapping) -> Mapping:
    return document["options"] or {}


def option_values(documents: Sequence[Mapping]) -> dict[str, list[object]]:
    """Every option's value in every file, ``NOT_AN_OPTION`` where the file's command has no
    such option: an option that every file of a command records as null is not one of that
    command's (compare records probe's ``workers`` and ``rows`` as null)."""
    names = dict.fromkeys(name for document in documents for name in _options(document))
    values = {}
    for name in names:
        commands = {d["command"] for d in documents if _options(d).get(name) is not None}
        values[name] = [
            _options(d).get(name) if d["command"] in commands else NOT_AN_OPTION for d in documents
        ]
    return values


def differing_options(documents: Sequence[Mapping]) -> dict[str, list[object]]:
    """The options whose values differ between the files that have them."""
    return {
        name: values
        for name, values in option_values(documents).items()
        if differ([value for value in values if value is not NOT_AN_OPTION])
    }


def reader_versions(entry: Mapping) -> str:
    """ "polars 2.2.0, arrow-odbc 10.6.2": the packages a reader ran with."""
    versions = entry.get("versions") or {}
    return ", ".join(f"{package} {version}" for package, version in versions.items())


def reader_versions_differ(documents: Sequence[Mapping], name: str) -> bool:
    """Whether the files that ran reader ``name`` ran it with other packages' versions."""
    entries = [readers_of(document).get(name) for document in documents]
    return differ([reader_versions(entry) for entry in entries if entry is not None])


def ceiling_ways_differ(documents: Sequence[Mapping]) -> bool:
    """Whether the files that found a ceiling found it with other ways of fetching."""
    labels = [at(d, "ceiling", "label") for d in documents if d["ceiling"]]
    return differ(labels)


# ---- the figures lined up ------------------------------------------------------------------


def workers_label(count: int) -> str:
    return f"{count} worker{'' if count == 1 else 's'}"


@dataclass(frozen=True)
class FigureKey:
    """What makes figures of two files the same figure: the table, and the ceiling, a reader
    (``name`` its name) or parallel runs (``name`` the worker count)."""

    table: str | None
    kind: str  # "ceiling", "reader" or "workers"
    name: str = ""

    @property
    def label(self) -> str:
        """ "ceiling", "reader pyodbc", "2 workers", as the tables name them."""
        if self.kind == "reader":
            return f"reader {self.name}"
        if self.kind == "workers":
            return workers_label(int(self.name))
        return self.kind


def figures_of(document: Mapping) -> dict[FigureKey, Spread]:
    """The figures a file measured, by what they are: the ceiling, every reader that was
    measured, every worker count of the parallel runs."""
    table = at(document, "table", "name")
    figures = {FigureKey(table, "ceiling"): rate(document["ceiling"])}
    for name, entry in readers_of(document).items():
        figures[FigureKey(table, "reader", name)] = rate(entry)
    parallel = by_workers(parallel_of(document))
    for count in sorted(parallel, key=int):
        figures[FigureKey(table, "workers", str(count))] = rate(parallel[count])
    return {key: spread for key, spread in figures.items() if spread is not None}


def percent_text(percent: float) -> str:
    """ "+1.1 %", "−12.3 %" (with a minus sign, not a hyphen)."""
    return f"{percent:+.1f} %".replace("-", "−")


@dataclass(frozen=True)
class Change:
    """How a figure changed from the first file's: ``percent`` of the first's median (below 0:
    slower), and whether the two files' ranges of runs lie apart."""

    percent: float
    beyond_spread: bool

    @classmethod
    def between(cls, first: Spread, later: Spread) -> Change | None:
        """The change from ``first`` to ``later``; None where no per cent can be taken (a
        first median of 0, or one that is not finite)."""
        if not first.median > 0 or not math.isfinite(first.median + later.median):
            return None
        percent = (later.median - first.median) / first.median * 100
        beyond = later.max < first.min or later.min > first.max
        return cls(percent, beyond)

    def slower_than(self, limit_percent: float) -> bool:
        """Slower than the first by more than ``limit_percent``, and beyond the spread."""
        return self.beyond_spread and -self.percent > limit_percent

    def text(self) -> str:
        """ "−12.3 % slower, beyond spread", "+1.1 %, within spread"."""
        if not self.beyond_spread:
            return f"{percent_text(self.percent)}, within spread"
        direction = "slower" if self.percent < 0 else "faster"
        return f"{percent_text(self.percent)} {direction}, beyond spread"

    def as_json(self) -> dict:
        return {"percent": round(self.percent, 2), "beyond_spread": self.beyond_spread}


@dataclass(frozen=True)
class LinedUp:
    """One figure across the files: its rate in each (None where a file lacks it) and its
    change from the first file's (None for the first, and where either lacks it)."""

    key: FigureKey
    rates: tuple[Spread | None, ...]
    changes: tuple[Change | None, ...]


def line_up(documents: Sequence[Mapping]) -> list[LinedUp]:
    """Every figure of any file, in the order the files name them, with its rate and change
    in each file."""
    per_file = [figures_of(document) for document in documents]
    keys = dict.fromkeys(key for figures in per_file for key in figures)
    lined = []
    for key in keys:
        rates = tuple(figures.get(key) for figures in per_file)
        first = rates[0]
        changes = tuple(
            None if i == 0 or first is None or later is None else Change.between(first, later)
            for i, later in enumerate(rates)
        )
        lined.append(LinedUp(key, rates, changes))
    return lined


# ---- the gate ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Gate:
    """The figures of the last file checked against the first's: a regression is one slower
    by more than ``limit_percent`` and beyond the spread. Figures that only one of the two
    files has are listed in ``in_one_file``, with the label of the file that has them."""

    limit_percent: float
    first: str
    last: str
    checked: tuple[LinedUp, ...]
    regressions: tuple[LinedUp, ...]
    in_one_file: tuple[tuple[LinedUp, str], ...]

    @property
    def passed(self) -> bool:
        return not self.regressions

    def message(self) -> str:
        """One line: what failed, or that nothing did."""
        limit = f"{self.limit_percent:g} %"
        if self.passed:
            return (
                f"no figure of {self.last} is slower than {self.first} by more than {limit} "
                f"beyond the spread ({len(self.checked)} checked)"
            )
        names = ", ".join(figure.key.label for figure in self.regressions)
        verb = "is" if len(self.regressions) == 1 else "are"
        return (
            f"{len(self.regressions)} of {len(self.checked)} figures of {self.last} {verb} "
            f"slower than {self.first} by more than {limit} and beyond the spread: {names}"
        )

    def as_json(self) -> dict:
        return {
            "fail_if_slower_percent": self.limit_percent,
            "first": self.first,
            "last": self.last,
            "checked": [figure.key.label for figure in self.checked],
            "regressions": [figure.key.label for figure in self.regressions],
            "in_one_file": [
                {"figure": figure.key.label, "file": label} for figure, label in self.in_one_file
            ],
            "passed": self.passed,
        }


class SlowerThanBefore(RunError):
    """A gate found regressions; ``report`` holds the report and ``gate`` the gate."""

    def __init__(self, report: Report, gate: Gate) -> None:
        super().__init__(gate.message())
        self.report = report
        self.gate = gate


# ---- the report ----------------------------------------------------------------------------


@dataclass
class Report:
    """Results files side by side: their documents, the labels they are shown under, and
    every figure lined up across them."""

    documents: list[dict]
    labels: list[str]
    figures: list[LinedUp] = field(init=False)

    def __post_init__(self) -> None:
        self.figures = line_up(self.documents)

    def gate(self, limit_percent: float) -> Gate:
        """The last file's figures checked against the first's."""
        if len(self.documents) < 2:
            raise UsageError("a gate compares the last file with the first: give two or more")
        number = isinstance(limit_percent, (int, float)) and not isinstance(limit_percent, bool)
        if not number or not (limit_percent >= 0 and math.isfinite(limit_percent)):
            raise UsageError(f"the per cent must be a number of 0 or more, not {limit_percent!r}")
        checked, in_one_file = [], []
        for figure in self.figures:
            first, last = figure.rates[0], figure.rates[-1]
            if first is not None and last is not None:
                checked.append(figure)
            elif first is not None or last is not None:
                in_one_file.append((figure, self.labels[0 if first is not None else -1]))
        regressions = [
            figure
            for figure in checked
            if figure.changes[-1] is not None and figure.changes[-1].slower_than(limit_percent)
        ]
        return Gate(
            limit_percent,
            self.labels[0],
            self.labels[-1],
            tuple(checked),
            tuple(regressions),
            tuple(in_one_file),
        )

    def differences(self) -> dict[str, object]:
        """What differs between the runs: facts by name, options, readers whose packages'
        versions differ, and whether the ceilings were found with other ways of fetching."""
        return {
            "facts": [fact.name for fact in differing_facts(self.documents)],
            "options": list(differing_options(self.documents)),
            "reader_versions": [
                name
                for name in reader_names(self.documents)
                if reader_versions_differ(self.documents, name)
            ],
            "ceiling_way": ceiling_ways_differ(self.documents),
        }

    def to_dict(self, gate: Gate | None = None) -> dict:
        """The report as ``vexal report --format json`` writes it."""
        return {
            "format": REPORT_FORMAT,
            "format_version": REPORT_FORMAT_VERSION,
            "files": [
                {
                    "label": label,
                    "command": document["command"],
                    "created_utc": document["created_utc"],
                    "table": at(document, "table", "name"),
                    "ceiling_way": at(document, "ceiling", "label"),
                    "error": document["error"],
                }
                for label, document in zip(self.labels, self.documents)
            ],
            "differences": self.differences(),
            "figures": [
                {
                    "figure": figure.key.label,
                    "table": figure.key.table,
                    "kind": figure.key.kind,
                    "name": figure.key.name or None,
                    "end_to_end_rows_per_s": [
                        spread.as_json() if spread else None for spread in figure.rates
                    ],
                    "change_from_first": [
                        change.as_json() if change else None for change in figure.changes
                    ],
                }
                for figure in self.figures
            ],
            "gate": gate.as_json() if gate else None,
        }


def report(*files: str | os.PathLike | Mapping, fail_if_slower: float | None = None) -> Report:
    """Results files (paths, or documents as ``to_dict()`` gives them) side by side, as
    ``vexal report`` shows them. With ``fail_if_slower`` (a per cent), raises
    ``SlowerThanBefore`` when a figure of the last is slower than the first's by more than
    that and beyond the spread."""
    if not files:
        raise UsageError("report needs one results file or more")
    documents, paths = [], []
    for number, item in enumerate(files, 1):
        if isinstance(item, Mapping):
            # As a file would hold it: worker counts as strings, as JSON keys are.
            document = json.loads(json.dumps(item))
            problem = results_problem(document)
            if problem:
                raise UsageError(f"results document {number} {problem}")
            documents.append(document)
            paths.append(f"document {number}")
        else:
            documents.append(read_results(item))
            paths.append(os.fspath(item))
    result = Report(documents, file_labels(paths))
    if fail_if_slower is not None:
        gate = result.gate(fail_if_slower)
        if not gate.passed:
            raise SlowerThanBefore(result, gate)
    return result
