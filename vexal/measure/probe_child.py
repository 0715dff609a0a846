"""The process that runs the native measurements of ``vexal probe`` and ``vexal compare``.

A driver that crashes takes its process with it, so the measurements run in a child process
of their own (``probe_process`` starts and talks to it) and a crash costs only what
was being measured at that moment. The child serves one request a line: a JSON object on
standard input, answered by one JSON line on standard output, until its standard input ends.
The connection string comes on standard input because it may hold a password, and a command
line is visible to every user of the machine.

Requests:

- ``{"call": "describe_table", "conn_str": ..., "table": ...}`` answers
  ``{"result": <_pullprobe.describe_table's dict>}``.
- ``{"call": "pullprobe", "conn_str": ..., "table": ..., "block_size": B, "bind": ...,
  "column_binds": {...}}`` answers ``{"result": <pullprobe's figures>, "cost": ...}``.
- ``{"call": "parallel_pullprobe", ..., "total_rows": N, "workers": W, "block_size": B, ...}``
  the same with ``parallel_pullprobe``'s figures.
- ``{"call": "wire_drain", "conn_str": ..., "table": ..., "way": name}`` answers
  ``{"result": <the drain's figures>, "cost": ...}``: one run of a wire ceiling's drain
  (``wire_ceiling.drain``), its connection taken from the ODBC connection string.

Every measurement's ``cost`` is what the whole call took, from before it connects to after it
disconnects (``process_cost.timed_call``: wall and CPU time). A request with ``"memory": true``
is a memory run instead: untimed, it answers ``{"result": ..., "peak_rss_bytes": n}``, how far
the resident set rose above where the process stood before the call
(``process_cost.peak_memory_call``). It is meant for a fresh child, whose first and only
measurement it is. A failed call answers ``{"error": message, "type": exception name}``.

This file imports only the standard library, ``process_cost`` and ``vexal._pullprobe`` (or, for a
wire drain, ``wire_ceiling`` and ``vexal._wireprobe``), so the child loads no more than the
measurement needs.
"""

from __future__ import annotations

import json
import os
import signal
import sys

from vexal.measure.process_cost import peak_memory_call, timed_call


def measured(memory: bool, call, *args, **kwargs) -> dict:
    """Runs the call and answers its result with its time, or for a memory run its peak."""
    if memory:
        result, peak = peak_memory_call(lambda: call(*args, **kwargs))
        return {"result": result, "peak_rss_bytes": peak}
    result, cost = timed_call(lambda: call(*args, **kwargs))
    return {"result": result, "cost": cost}


def serve(request: dict) -> dict:
    call = request["call"]
    conn_str, table = request["conn_str"], request["table"]
    memory = request.get("memory", False)
    if call == "wire_drain":
        # Loaded before the run, as _pullprobe is below: a memory run counts the drain, not
        # the client libraries the module brings.
        from vexal import _wireprobe  # noqa: F401
        from vexal.measure.wire_ceiling import drain

        return measured(memory, drain, request["way"], conn_str, table)

    from vexal import _pullprobe

    if call == "describe_table":
        return {"result": _pullprobe.describe_table(conn_str, table)}
    binds = {
        "bind": request.get("bind", "typed"),
        "column_binds": request.get("column_binds"),
        "execution": request.get("execution", "prepared"),
    }
    if call == "pullprobe":
        block_size = request["block_size"]
        answer = measured(memory, _pullprobe.pullprobe, conn_str, table, [block_size], **binds)
        answer["result"] = answer["result"][block_size]
        return answer
    if call == "parallel_pullprobe":
        workers = request["workers"]
        answer = measured(
            memory,
            _pullprobe.parallel_pullprobe,
            conn_str,
            table,
            request["total_rows"],
            [workers],
            request["block_size"],
            **binds,
        )
        answer["result"] = answer["result"][workers]
        return answer
    raise ValueError(f"unknown call {call!r}")


def main() -> None:
    # The parent ends this process when it is interrupted. Ctrl-C and a closed terminal reach
    # the whole process group: left to them, this process could die first, and the parent
    # would take that for a crash of the driver.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    # Answers get standard output to themselves; whatever a driver prints goes to standard
    # error instead.
    answers = os.fdopen(os.dup(sys.stdout.fileno()), "w")
    sys.stdout.flush()
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    for line in sys.stdin:
        try:
            answer = serve(json.loads(line))
        except Exception as error:
            answer = {"error": str(error), "type": type(error).__name__}
        answers.write(json.dumps(answer) + "\n")
        answers.flush()


if __name__ == "__main__":
    main()
