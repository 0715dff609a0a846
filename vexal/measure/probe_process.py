"""Starts the measuring child process (``probe_child``) and talks to it.

Every native measurement of ``vexal probe`` and ``vexal compare`` goes through
``MeasuringProcess.call``: a driver that crashes ends the child, not the command, which then
reports the crash in one line and still writes what was measured before it. Ctrl-C, SIGTERM
and SIGHUP end the child at once (it is killed and reaped before the exception goes on), so a
measurement that cannot be stopped never holds the command.

A memory run (``peak_memory``) gets a child of its own, started for it and ended after it: a
process that has run nothing before holds no freed memory that the run could reuse unseen
(``process_cost``).
"""

from __future__ import annotations

import json
import subprocess
import tempfile

from vexal.databases.redact import redact
from vexal.errors import RunError
from vexal.measure import probe_child
from vexal.measure.fresh_interpreter import child_argv, signal_name


class MeasurementCrashed(RunError):
    """The measuring process died during a call (a crash inside the driver)."""


class MeasurementFailed(RunError):
    """The native call raised; ``kind`` is its exception type's name."""

    def __init__(self, message: str, kind: str) -> None:
        super().__init__(message)
        self.kind = kind


class MeasuringProcess:
    """One child process that runs native measurements for one connection string."""

    def __init__(self, conn_str: str) -> None:
        self.conn_str = conn_str
        argv = child_argv(probe_child.__file__)
        # A file, not a pipe: a driver that writes much to standard error must not block on a
        # pipe nobody reads while the measurement waits for it.
        self._stderr = tempfile.TemporaryFile("w+", errors="replace")
        self._child = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._stderr,
            text=True,
            errors="replace",
            bufsize=1,
        )

    def __enter__(self) -> MeasuringProcess:
        return self

    def __exit__(self, kind, error, traceback) -> None:
        if kind is None:
            self.close()
        else:
            self.kill()

    def call(self, request: dict, what: str) -> dict:
        """Sends one request and returns the answer's ``result`` and ``cost``. ``what`` says
        what the call does, for the message of a crash ("fetching dbo.t ...")."""
        request = {**request, "conn_str": self.conn_str}
        try:
            self._child.stdin.write(json.dumps(request) + "\n")
            self._child.stdin.flush()
            line = self._child.stdout.readline()
        except BrokenPipeError:
            line = ""
        except BaseException:
            self.kill()
            raise
        if not line:
            raise self._crash(what)
        answer = json.loads(line)
        if "error" in answer:
            message = redact(answer["error"], self.conn_str)
            raise MeasurementFailed(f"{what} failed: {message}", answer["type"])
        return answer

    def _crash(self, what: str) -> MeasurementCrashed:
        self._child.stdin.close()
        try:
            code = self._child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.kill()
            code = self._child.returncode
        how = signal_name(-code) if code < 0 else f"exit code {code}"
        return MeasurementCrashed(f"the ODBC driver's process died ({how}) while {what}")

    def stderr_text(self) -> str:
        """What the child wrote to standard error (after it ended), secrets removed."""
        if self._child.poll() is None:
            return ""
        self._stderr.seek(0)
        return redact(self._stderr.read(), self.conn_str)

    def close(self) -> None:
        if self._child.poll() is None:
            self._child.stdin.close()
            try:
                self._child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()
        self._child.stdout.close()
        self._stderr.close()

    def kill(self) -> None:
        if self._child.poll() is None:
            self._child.kill()
            self._child.wait()
        for stream in (self._child.stdin, self._child.stdout, self._stderr):
            try:
                stream.close()
            except OSError:
                pass


def peak_memory(conn_str: str, request: dict, what: str) -> int | None:
    """``peak_rss_bytes`` of one untimed run of ``request`` (a ``pullprobe`` or
    ``parallel_pullprobe`` request), the only run of a fresh measuring process."""
    with MeasuringProcess(conn_str) as process:
        return process.call({**request, "memory": True}, what)["peak_rss_bytes"]
