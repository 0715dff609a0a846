"""Running the installed ``vexal`` command as a user would: a child process, with its exit code,
standard output and standard error, and the files it leaves behind."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from support.realdb import Database
from vexal._odbc_drivers import registered_driver

# The console script pip installed beside the interpreter running the tests.
VEXAL = str(Path(sys.executable).with_name("vexal"))

# The table the speed targets name, as a SCHEMA argument.
EIGHT_COLUMNS = "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid"


def vexal(*args: object, cwd: Path, timeout: float = 300) -> subprocess.CompletedProcess:
    return subprocess.run(
        [VEXAL, *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


def assert_one_line_error(result: subprocess.CompletedProcess, exit_code: int) -> str:
    """The message of a failed run that exited with ``exit_code`` and said one line."""
    assert result.returncode == exit_code, (result.returncode, result.stderr)
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("vexal: error: "), lines[0]
    return lines[0]


def act_when(
    args: list[object], cwd: Path, ready, act, timeout: float = 60
) -> subprocess.CompletedProcess:
    """Starts ``vexal args`` as the leader of a process group of its own, as a shell starts a
    job, waits until ``ready()`` is true (the work is under way), calls ``act(process)`` and
    returns the finished process's result."""
    process = subprocess.Popen(
        [VEXAL, *map(str, args)],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        # A shell starts background jobs with SIGINT ignored, and Python then keeps ignoring
        # it; give the command the default that a terminal's Ctrl-C meets.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + timeout
        while not ready():
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the work never got under way: {process.communicate()}")
            time.sleep(0.05)
        act(process)
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


@dataclass(frozen=True)
class Stop:
    """A signal that stops a command, sent as it comes in real life, and how the command ends."""

    signum: int
    to_group: bool  # the terminal signals the whole job (Ctrl-C, hang-up); `kill PID` one process
    exit_code: int
    stderr: list[str]

    def send(self, process: subprocess.Popen) -> None:
        if self.to_group:
            os.killpg(process.pid, self.signum)
        else:
            process.send_signal(self.signum)


# Each way of stopping a command from outside, as test parameters: a closed terminal and
# SIGTERM end it quietly, with nothing to show (nobody may be reading).
STOPS = [
    pytest.param(Stop(signal.SIGINT, True, 130, ["vexal: error: interrupted"]), id="ctrl-c"),
    pytest.param(Stop(signal.SIGHUP, True, 129, []), id="hang-up"),
    pytest.param(Stop(signal.SIGTERM, False, 143, []), id="sigterm"),
]


def stop_when(
    args: list[object], cwd: Path, ready, stop: Stop, timeout: float = 60
) -> subprocess.CompletedProcess:
    """Starts ``vexal args``, waits until ``ready()`` is true, stops it with ``stop``, and
    returns the finished process's result."""
    return act_when(args, cwd, ready, stop.send, timeout)


def hang_up_when(args: list[object], cwd: Path, ready, timeout: float = 60) -> int:
    """Runs ``vexal args`` in a session of its own whose controlling terminal is a
    pseudo-terminal, on which it reads and writes (progress bars included), waits until
    ``ready()`` is true and closes the terminal, as closing a terminal window does; the
    kernel then hangs the session up. Returns the exit code."""
    leader, follower = pty.openpty()
    process = subprocess.Popen(
        [VEXAL, *map(str, args)],
        cwd=cwd,
        stdin=follower,
        stdout=follower,
        stderr=follower,
        start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
    )
    os.close(follower)
    try:
        deadline = time.monotonic() + timeout
        while not ready():
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the work never got under way: {process.returncode}")
            # The terminal is read as it is written, so that the command never blocks on it.
            if select.select([leader], [], [], 0.05)[0]:
                os.read(leader, 65536)
        os.close(leader)
        leader = -1
        return process.wait(timeout=timeout)
    finally:
        if leader >= 0:
            os.close(leader)
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


def files_in(folder: Path) -> set[str]:
    """Every file and folder below ``folder``, hidden temporary ones included."""
    return {path.relative_to(folder).as_posix() for path in folder.rglob("*")}


def png_size(path: Path) -> tuple[int, int]:
    """Width and height from a PNG file's header (signature, then the IHDR chunk)."""
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", header
    return struct.unpack(">II", header[16:24])


def target_options(database: Database, table_name: str) -> list[str]:
    """``--sqlite FILE --table NAME`` for realdb's SQLite database, ``--conn-str CS --table
    NAME`` for its PostgreSQL and MariaDB: a one-part name, which means the table in the
    connection's default schema (main, dbo by the database's search_path, and vexal)."""
    if database.engine == "sqlite":
        return ["--sqlite", sqlite_file(database), "--table", table_name]
    if database.engine == "mariadb":
        return ["--conn-str", database.conn_str, "--table", table_name]
    return ["--conn-str", unicode_psqlodbc(database.conn_str), "--table", table_name]


def sqlite_file(database: Database) -> str:
    return re.search(r"Database=([^;]*)", database.conn_str)[1]


def unicode_psqlodbc(conn_str: str) -> str:
    """The connection string with psqlODBC's Unicode build, the one users pick: pyodbc cannot
    read text through the ANSI build that realdb.py names without extra set-up."""
    unicode_build = registered_driver("psqlODBC Unicode driver", ("psqlodbcw",), "odbc-postgresql")
    return re.sub(r"Driver=\{[^}]*\}", lambda _: f"Driver={unicode_build}", conn_str)
