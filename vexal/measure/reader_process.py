"""Runs one reader of ``readers`` in a fresh interpreter (``reader_child``) and collects its
timing, then, in another fresh interpreter, its peak memory.

A reader that crashes, hangs or fails takes only its own process with it: the outcome is then
"skipped" with the reason, and the caller goes on with the next reader. The memory run is the
only run of its process, untimed (``process_cost``): one that fails leaves the reader's timed
figures as they are, its peak unmeasured with the reason.
"""

from __future__ import annotations

import importlib.util
import json
import re
import subprocess
from dataclasses import dataclass, field, replace

from vexal.databases.redact import redact
from vexal.measure import reader_child, readers
from vexal.measure.fresh_interpreter import child_argv, signal_name
from vexal.measure.provenance import package_version
from vexal.measure.spread import Spread


@dataclass(frozen=True)
class ReaderOutcome:
    """What one reader did: the rows it read and the cost of each run, or why it was
    skipped."""

    name: str
    rows: int = 0
    runs: tuple[dict, ...] = ()  # timed runs: wall_s, cpu_user_s, cpu_system_s
    skipped: str | None = None
    log: str = ""  # the child's standard error, connection-string secrets removed
    versions: dict = field(default_factory=dict)  # distribution -> installed version
    peak_rss_bytes: int | None = None  # of the memory run, or None
    peak_unmeasured: str | None = None  # why the memory run gave no figure
    label: str = ""  # the name it is shown and recorded under (its name and own settings)
    reader: readers.Reader | None = None  # the definition run; None where none reads the DBMS
    settings: dict = field(default_factory=dict)  # key -> value as text, None: library's own
    mended: dict = field(default_factory=dict)  # key -> what its default value mends here
    connections: int = 1

    def __post_init__(self) -> None:
        if not self.label:
            object.__setattr__(self, "label", self.name)

    @property
    def path(self) -> str | None:
        """The road it takes to the database (``readers.PATHS``), None where it reads none."""
        return None if self.reader is None else self.reader.path

    @property
    def peak_rss(self) -> Spread | None:
        """The memory run's figure in the shape of the others (median, min and max the
        same)."""
        return None if self.peak_rss_bytes is None else Spread.of([self.peak_rss_bytes])

    def spread(self, figure: str) -> Spread | None:
        """The median, min and max of one cost figure over the runs (None when not known)."""
        values = [run[figure] for run in self.runs]
        if not values or any(value is None for value in values):
            return None
        return Spread.of(values)

    @property
    def rows_per_s(self) -> Spread:
        """End to end: rows over each run's wall time."""
        return Spread.of(
            self.rows / run["wall_s"] if run["wall_s"] > 0 else 0.0 for run in self.runs
        )

    @property
    def cpu_s(self) -> Spread:
        return Spread.of(run["cpu_user_s"] + run["cpu_system_s"] for run in self.runs)


def missing_module(reader: readers.Reader) -> str | None:
    """The first module the reader needs that is not installed, or None."""
    for module in reader.modules:
        if importlib.util.find_spec(module) is None:
            return module
    return None


def _last_line(text: str) -> str:
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def run_child(argv: list[str], request: str, timeout_s: float) -> subprocess.CompletedProcess:
    """Runs ``argv`` with ``request`` on its standard input and collects its output. A child
    out of time, or one whose parent is interrupted (Ctrl-C, SIGTERM, SIGHUP), is killed and
    reaped before the exception goes on: no reader outlives the command."""
    with subprocess.Popen(
        argv,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        errors="replace",
    ) as child:
        try:
            stdout, stderr = child.communicate(request, timeout=timeout_s)
        except subprocess.TimeoutExpired as expired:
            child.kill()
            expired.stdout, expired.stderr = child.communicate()
            raise
        except BaseException:
            child.kill()
            child.wait()
            raise
    return subprocess.CompletedProcess(argv, child.returncode, stdout, stderr)


def run_reader(
    choice: readers.Choice,
    source: readers.Source,
    repeat: int,
    timeout_s: float,
) -> ReaderOutcome:
    """Runs the chosen reader ``repeat`` times in a child process and keeps every run's cost.
    A reader that cannot read a data source of this DBMS, or is not installed, is skipped
    without being run."""
    reader = readers.definition(choice.name, source.dbms_name)
    if reader is None:
        *others, last = readers.databases_read(choice.name)
        databases = f"{', '.join(others)} and {last}" if others else last
        return ReaderOutcome(
            choice.name,
            label=choice.label,
            skipped=f"reads only {databases}, not {source.dbms_name}",
            versions={
                package: package_version(package)
                for package in readers.definitions(choice.name)[0].packages
            },
        )
    values, mended = choice.settings(reader, source.dbms_name)
    texts = {key: None if value is None else str(value) for key, value in values.items()}
    described = ReaderOutcome(
        choice.name,
        label=choice.label,
        reader=reader,
        settings=texts,
        mended=mended,
        connections=reader.connections(values),
        versions={package: package_version(package) for package in reader.packages},
    )
    missing = missing_module(reader)
    if missing is not None:
        hint = readers.install_hint(choice.name)
        return replace(described, skipped=f"not installed (no module {missing}): {hint}")
    answer, log, failure = _ask_child(
        _request(described, source) | {"repeat": repeat}, source, timeout_s
    )
    if failure is not None:
        return replace(described, skipped=failure, log=log)
    return replace(described, rows=answer["rows"], runs=tuple(answer["runs"]), log=log)


def _request(outcome: ReaderOutcome, source: readers.Source) -> dict:
    return {
        "reader": outcome.name,
        "path": outcome.path,
        "settings": outcome.settings,
        "conn_str": source.conn_str,
        "dbms_name": source.dbms_name,
        "schema": source.schema,
        "table": source.table,
    }


def reader_peak_memory(
    outcome: ReaderOutcome, source: readers.Source, timeout_s: float
) -> ReaderOutcome:
    """The outcome of a measured reader with the peak memory of one more run, untimed, in a
    fresh process of its own."""
    request = _request(outcome, source) | {"memory": True}
    answer, log, failure = _ask_child(request, source, timeout_s)
    if failure is not None:
        return replace(
            outcome, peak_unmeasured=failure, log="\n".join(filter(None, [outcome.log, log]))
        )
    return replace(outcome, peak_rss_bytes=answer["peak_rss_bytes"])


# A URL's password (scheme://user:password@host): connectorx and ADBC are given URLs, and a
# library may quote one in its message.
_URL_PASSWORD = re.compile(r"(://[^:/@\s]*:)[^@\s]*@")


def redacted(text: str, conn_str: str) -> str:
    """The text without the connection string's secrets, nor a URL's password."""
    return _URL_PASSWORD.sub(r"\1***@", redact(text, conn_str))


def _ask_child(
    request: dict, source: readers.Source, timeout_s: float
) -> tuple[dict | None, str, str | None]:
    """Runs ``reader_child`` with the request; its answer, its standard error (secrets
    removed) and, when it gave no answer to use, why."""
    conn_str = source.conn_str
    argv = child_argv(reader_child.__file__)
    try:
        child = run_child(argv, json.dumps(request), timeout_s)
    except subprocess.TimeoutExpired as expired:
        failure = f"timed out after {timeout_s:g} s (the reader's process was ended)"
        return None, redacted(expired.stderr or "", conn_str), failure
    log = redacted(child.stderr, conn_str)
    if child.returncode < 0:
        return None, log, f"the reader's process died ({signal_name(-child.returncode)})"
    try:
        answer = json.loads(child.stdout)
    except ValueError:
        detail = _last_line(log) or "no answer"
        return None, log, f"the reader's process ended with exit code {child.returncode}: {detail}"
    if "skipped" in answer:
        return None, log, redacted(answer["skipped"], conn_str)
    return answer, log, None
