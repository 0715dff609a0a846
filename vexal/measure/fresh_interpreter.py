"""Fresh interpreters that run one file of this package: the measuring child processes.

A child runs a file of this package by its path, with the current folder taken off the
module path, so that a stray vexal/ or polars.py there cannot be imported instead. Its
command line holds nothing secret; secrets go on standard input.
"""

from __future__ import annotations

import signal
import sys
from pathlib import Path

_BOOTSTRAP = "import runpy, sys; sys.path.pop(0); runpy.run_path(sys.argv[1], run_name='__main__')"


def child_argv(script: str) -> list[str]:
    """The command line of a fresh interpreter that runs ``script`` (a module's __file__) as
    its main program."""
    return [sys.executable, "-c", _BOOTSTRAP, str(Path(script).resolve())]


def signal_name(number: int) -> str:
    """How a child's death by a signal is told: "signal 11, SIGSEGV"."""
    try:
        return f"signal {number}, {signal.Signals(number).name}"
    except ValueError:
        return f"signal {number}"
