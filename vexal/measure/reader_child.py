"""The child process that measures one reader of ``readers``, started by ``reader_process``:

    python -c "<run this file as __main__>"   (request on standard input)

The request is one JSON object on standard input: ``reader`` and ``path`` (which definition of
``readers.DEFINITIONS``), ``settings`` (each setting's value as text, or null for the library's
own default), ``conn_str``, ``dbms_name``, ``schema``, ``table`` and ``repeat``. The connection
string comes this way, never on the command line, because it may hold a password and a command
line is visible to every user of the machine (``ps``). The answer is one JSON object on standard
output: ``{"rows": n, "runs": [cost, ...]}``, one cost per timed run
(``process_cost.timed_call``: wall and CPU seconds), or ``{"skipped": reason}``. A request with
``"memory": true`` instead of ``repeat`` makes one untimed run, the process's only one, and
answers ``{"rows": n, "peak_rss_bytes": p}``: how far the resident set rose above where it stood
after the imports (``process_cost.peak_memory_call``). Whatever a library prints goes to
standard error.

This file imports only the standard library, ``process_cost`` and ``readers``, so the child
loads no more than the reader it measures needs.
"""

from __future__ import annotations

import json
import os
import sys

from vexal.measure import readers
from vexal.measure.process_cost import peak_memory_call, timed_call


def skip_reason(error: BaseException) -> str:
    """The error's type and message on one line. DB-API errors of ODBC libraries carry
    (SQLSTATE, message) as their arguments; the message alone says it all."""
    args = error.args
    message = args[1] if len(args) == 2 and isinstance(args[1], str) else str(error)
    text = " ".join(message.split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def measure(
    reader: readers.Reader, source: readers.Source, settings: dict, repeat: int | None
) -> dict:
    """Reads the table ``repeat`` times, or with ``repeat`` None once for its peak memory;
    the answer the parent receives."""
    try:
        for module in reader.modules:
            __import__(module)  # imported before the clock runs: not part of a read
    except ImportError as error:
        return {"skipped": f"not installed ({skip_reason(error)})"}

    def read():
        return reader.read(source, settings)

    if repeat is None:
        result, peak = peak_memory_call(read)
        return {"rows": len(result), "peak_rss_bytes": peak}
    runs = []
    rows = 0
    for _ in range(repeat):
        result, cost = timed_call(read)
        runs.append(cost)
        rows = len(result)
        del result  # freed outside the clock, and before the next run
    return {"rows": rows, "runs": runs}


def reader_of(request: dict) -> tuple[readers.Reader, dict]:
    """The definition the request names, and its settings' values parsed."""
    [reader] = [
        reader
        for reader in readers.DEFINITIONS
        if reader.name == request["reader"] and reader.path == request["path"]
    ]
    given = request.get("settings") or {}
    settings = {
        setting.key: None if given.get(setting.key) is None else setting.parse(given[setting.key])
        for setting in reader.settings
    }
    return reader, settings


def main() -> None:
    # The answer gets standard output to itself; anything a library prints, from Python or
    # from native code, goes to standard error instead.
    answer = os.fdopen(os.dup(sys.stdout.fileno()), "w")
    sys.stdout.flush()
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    request = json.load(sys.stdin)
    try:
        reader, settings = reader_of(request)
        source = readers.Source(
            request["conn_str"], request["dbms_name"], request["schema"], request["table"]
        )
        result = measure(
            reader, source, settings, None if request.get("memory") else request["repeat"]
        )
    except Exception as error:
        result = {"skipped": skip_reason(error)}
    json.dump(result, answer)
    answer.close()


if __name__ == "__main__":
    main()
