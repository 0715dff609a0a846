"""Runs one reader of ``vexal.cli.readers`` in a fresh interpreter and collects its timing.

A reader that crashes, hangs or fails takes only its own process with it: the outcome is then
"skipped" with the reason, and the caller goes on with the next reader.
"""

from __future__ import annotations

import importlib.util
import json
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from vexal.cli import readers
from vexal.cli.redact import redact

# The child runs readers.py as a script by its path, so that it imports nothing from vexal;
# the current folder is taken off the module path (a stray polars.py there must not be
# imported instead of polars). The path is not secret; the connection string goes on stdin.
_BOOTSTRAP = "import runpy, sys; sys.path.pop(0); runpy.run_path(sys.argv[1], run_name='__main__')"


@dataclass(frozen=True)
class ReaderOutcome:
    """What one reader did: every row read in the best of the runs, or why it was skipped."""

    name: str
    rows: int = 0
    seconds: float = 0.0
    skipped: str | None = None
    log: str = ""  # the child's standard error, connection-string secrets removed


def missing_module(reader: readers.Reader) -> str | None:
    """The first module the reader needs that is not installed, or None."""
    for module in reader.modules:
        if importlib.util.find_spec(module) is None:
            return module
    return None


def _signal_name(number: int) -> str:
    try:
        return f"signal {number}, {signal.Signals(number).name}"
    except ValueError:
        return f"signal {number}"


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
    reader: readers.Reader, conn_str: str, query: str, repeat: int, timeout_s: float
) -> ReaderOutcome:
    """Runs the reader ``repeat`` times in a child process and keeps the fastest run."""
    missing = missing_module(reader)
    if missing is not None:
        return ReaderOutcome(reader.name, skipped=f"not installed (no module {missing})")
    request = json.dumps(
        {"reader": reader.name, "conn_str": conn_str, "query": query, "repeat": repeat}
    )
    argv = [sys.executable, "-c", _BOOTSTRAP, str(Path(readers.__file__).resolve())]
    try:
        child = run_child(argv, request, timeout_s)
    except subprocess.TimeoutExpired as expired:
        return ReaderOutcome(
            reader.name,
            skipped=f"timed out after {timeout_s:g} s (the reader's process was ended)",
            log=redact(expired.stderr or "", conn_str),
        )
    log = redact(child.stderr, conn_str)
    if child.returncode < 0:
        reason = f"the reader's process died ({_signal_name(-child.returncode)})"
        return ReaderOutcome(reader.name, skipped=reason, log=log)
    try:
        answer = json.loads(child.stdout)
    except ValueError:
        detail = _last_line(log) or "no answer"
        reason = f"the reader's process ended with exit code {child.returncode}: {detail}"
        return ReaderOutcome(reader.name, skipped=reason, log=log)
    if "skipped" in answer:
        return ReaderOutcome(reader.name, skipped=redact(answer["skipped"], conn_str), log=log)
    return ReaderOutcome(reader.name, rows=answer["rows"], seconds=min(answer["seconds"]), log=log)
