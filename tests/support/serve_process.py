"""``vexal serve`` as a user runs it, in a process of its own: started until it serves, its
connection string and port read from what it prints, killed and reaped on leaving. A client
that keeps an endpoint's threads from running in its own process (connectorx's partitioned
reads hang there) needs the server in another process."""

from __future__ import annotations

import contextlib
import os
import re
import select
import signal
import subprocess
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pyodbc

from support.cli_run import VEXAL

# A hang fails the test instead of stalling the suite; no figure depends on it.
START_TIMEOUT_S = 60


@dataclass
class Served:
    """A running ``vexal serve``: its process, the port and connection string it printed,
    and what it printed before serving."""

    process: subprocess.Popen
    port: int
    conn_str: str
    printed: str

    def connect(self) -> pyodbc.Connection:
        connection = pyodbc.connect(self.conn_str, autocommit=True)
        connection.timeout = 60
        return connection


def _read_until_serving(process: subprocess.Popen) -> str:
    """What the process prints up to its "Serving until Ctrl-C." line."""
    printed = b""
    deadline = time.monotonic() + START_TIMEOUT_S
    while b"Serving until Ctrl-C.\n" not in printed:
        if time.monotonic() > deadline:
            raise AssertionError(f"vexal serve never started serving: {printed!r}")
        if select.select([process.stdout], [], [], 0.1)[0]:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(
                    f"vexal serve ended ({process.wait()}): {printed!r} {process.stderr.read()!r}"
                )
            printed += chunk
    return printed.decode()


@contextlib.contextmanager
def serve(*args: object, cwd: Path, env: dict | None = None) -> Iterator[Served]:
    """``vexal serve args`` started as a shell starts a job (a process group of its own,
    Ctrl-C not ignored), until it serves; killed and reaped on leaving if still running."""
    process = subprocess.Popen(
        [VEXAL, "serve", *map(str, args)],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        start_new_session=True,
    )
    try:
        printed = _read_until_serving(process)
        conn_str = next(line for line in printed.splitlines() if line.startswith("Driver="))
        port = int(re.search(r"Server=127\.0\.0\.1,(\d+);", conn_str)[1])
        yield Served(process, port, conn_str, printed)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        process.stdout.close()
        process.stderr.close()
