"""What a call costs the process that makes it: wall time, CPU time and peak memory.

Used inside the measuring child processes (``probe_child`` and ``reader_child``), each of which
runs one measurement at a time, so that the whole process's figures are the call's:

- ``wall_s``: from before the call to after it, on the monotonic clock;
- ``cpu_user_s`` and ``cpu_system_s``: the process's CPU time over the call, all threads;
- ``peak_rss_bytes``: how far the resident set's high-water mark rose during the call above
  ``baseline`` (the resident set when the measuring began, after the imports). Linux keeps one
  high-water mark per process and resets it on a write of "5" to /proc/self/clear_refs; where
  that cannot be done the figure is None.

Only the standard library is imported, so a child that loads this loads nothing else.
"""

from __future__ import annotations

import resource
import time
from collections.abc import Callable
from typing import Any


def _status_bytes(field: str) -> int | None:
    """A size of /proc/self/status (``VmRSS``, ``VmHWM``) in bytes; None off Linux."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    return None


def resident_bytes() -> int | None:
    """The process's resident set now."""
    return _status_bytes("VmRSS")


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        return False
    return True


def measured_call(call: Callable[[], Any], baseline: int | None) -> tuple[Any, dict]:
    """Runs ``call()`` and returns its result and its cost (see the module's docstring)."""
    can_reset = _reset_peak()
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    result = call()
    wall_s = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    peak = _status_bytes("VmHWM") if can_reset else None
    cost = {
        "wall_s": wall_s,
        "cpu_user_s": after.ru_utime - before.ru_utime,
        "cpu_system_s": after.ru_stime - before.ru_stime,
        "peak_rss_bytes": None if peak is None or baseline is None else max(0, peak - baseline),
    }
    return result, cost
