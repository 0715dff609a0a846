"""Running the installed ``vexal`` command as a user would: a child process, with its exit code,
standard output and standard error."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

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


def interrupt_when(
    args: list[object], cwd: Path, ready, timeout: float = 60
) -> subprocess.CompletedProcess:
    """Starts ``vexal args``, waits until ``ready()`` is true (the work is under way), sends
    SIGINT as Ctrl-C does, and returns the finished process's result."""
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
    )
    try:
        deadline = time.monotonic() + timeout
        while not ready():
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the work never got under way: {process.communicate()}")
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
