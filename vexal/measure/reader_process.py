"""Runs one reader of ``readers`` in a fresh interpreter (``reader_child``) and collects its
timing.

A reader that crashes, hangs or fails takes only its own process with it: the outcome is then
"skipped" with the reason, and the caller goes on with the next reader.
"""

from __future__ import annotations

import importlib.util
import json
import subprocess
from dataclasses import dataclass, field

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
    runs: tuple[dict, ...] = ()  # per run: wall_s, cpu_user_s, cpu_system_s, peak_rss_bytes
    skipped: str | None = None
    log: str = ""  # the child's standard error, connection-string secrets removed
    versions: dict = field(default_factory=dict)  # distribution -> installed version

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
    reader: readers.Reader,
    conn_str: str,
    query: str,
    repeat: int,
    timeout_s: float,
    dbms_name: str | None = None,
) -> ReaderOutcome:
    """Runs the reader ``repeat`` times in a child process and keeps every run's cost. A
    reader that cannot read a data source of ``dbms_name`` is skipped without being run."""
    versions = {package: package_version(package) for package in reader.packages}
    missing = missing_module(reader)
    if missing is not None:
        return ReaderOutcome(
            reader.name, skipped=f"not installed (no module {missing})", versions=versions
        )
    if dbms_name is not None and not reader.reads(dbms_name):
        reason = f"reads only {' and '.join(reader.dbms_names)}, not {dbms_name}"
        return ReaderOutcome(reader.name, skipped=reason, versions=versions)
    request = json.dumps(
        {"reader": reader.name, "conn_str": conn_str, "query": query, "repeat": repeat}
    )
    argv = child_argv(reader_child.__file__)
    try:
        child = run_child(argv, request, timeout_s)
    except subprocess.TimeoutExpired as expired:
        return ReaderOutcome(
            reader.name,
            skipped=f"timed out after {timeout_s:g} s (the reader's process was ended)",
            log=redact(expired.stderr or "", conn_str),
            versions=versions,
        )
    log = redact(child.stderr, conn_str)
    if child.returncode < 0:
        reason = f"the reader's process died ({signal_name(-child.returncode)})"
        return ReaderOutcome(reader.name, skipped=reason, log=log, versions=versions)
    try:
        answer = json.loads(child.stdout)
    except ValueError:
        detail = _last_line(log) or "no answer"
        reason = f"the reader's process ended with exit code {child.returncode}: {detail}"
        return ReaderOutcome(reader.name, skipped=reason, log=log, versions=versions)
    if "skipped" in answer:
        skipped = redact(answer["skipped"], conn_str)
        return ReaderOutcome(reader.name, skipped=skipped, log=log, versions=versions)
    return ReaderOutcome(
        reader.name, rows=answer["rows"], runs=tuple(answer["runs"]), log=log, versions=versions
    )
