"""What a call costs the process that makes it: time, or memory, each measured in runs of its
own.

Used inside the measuring child processes (``probe_child`` and ``reader_child``), each of which
runs one measurement at a time, so that the whole process's figures are the call's.

A timed run (``timed_call``) measures time only:

- ``wall_s``: from before the call to after it, on the monotonic clock;
- ``cpu_user_s`` and ``cpu_system_s``: the process's CPU time over the call, all threads.

A memory run (``peak_memory_call``) measures ``peak_rss_bytes``: how far the resident set rose
during the call above where it stood just before it, every thread's memory together. Linux
keeps one high-water mark of the resident set per process, ``VmHWM``, and sets it back to the
resident set now on a write of "5" to /proc/self/clear_refs; where that cannot be done the
figure is None.

The two are kept apart because a high-water mark counts only the pages a process takes from
the kernel, and allocators keep what a call freed to hand out again: glibc in its heaps (and
in the heaps of its threads' arenas, which ``malloc_trim`` cannot shrink), jemalloc and
mimalloc (of polars and Arrow) in their own. A run after another of its size finds its memory
resident and raises the mark by little or nothing. Giving that memory back before every timed
run would make each run take its pages from the kernel again, a cost of the instrument's own
(over 10 % of a fetch of SQLite). So a memory run is made in a fresh process that has run
nothing before it, untimed, after the timed runs it stands beside; only what the imports left
free is given back first.

Only the standard library is imported, so a child that loads this loads nothing else.
"""

from __future__ import annotations

import ctypes
import gc
import resource
import time
from collections.abc import Callable
from typing import Any


def timed_call(call: Callable[[], Any]) -> tuple[Any, dict]:
    """Runs ``call()`` and returns its result and its time (see the module's docstring)."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    result = call()
    wall_s = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cost = {
        "wall_s": wall_s,
        "cpu_user_s": after.ru_utime - before.ru_utime,
        "cpu_system_s": after.ru_stime - before.ru_stime,
    }
    return result, cost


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


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        return False
    return True


def give_back_free_memory() -> None:
    """Returns to the kernel what Python's garbage and glibc malloc hold free, so that a call
    that reuses it takes its pages again and they are counted. Where the C library is another
    (no ``malloc_trim``), what it keeps is left as it is."""
    gc.collect()
    try:
        malloc_trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return
    malloc_trim(0)


def peak_memory_call(call: Callable[[], Any]) -> tuple[Any, int | None]:
    """Runs ``call()`` and returns its result and ``peak_rss_bytes`` (see the module's
    docstring). Meant for a process's first run: its free memory is given back before, and
    nothing timed should follow in it."""
    give_back_free_memory()
    baseline = _status_bytes("VmRSS")
    can_reset = _reset_peak()
    result = call()
    peak = _status_bytes("VmHWM") if can_reset else None
    return result, None if peak is None or baseline is None else max(0, peak - baseline)
