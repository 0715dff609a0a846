"""What the native code leaves in this process: its threads and its resident memory, as the
kernel counts them.

Native threads do not show in ``threading.active_count()``, so thread counts come from the
kernel's view of the process ("Threads:" in /proc/self/status), and memory from "VmRSS:".
"""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

STATUS = Path("/proc/self/status")

# Under `bash run.sh sanitize` AddressSanitizer holds freed memory back in its quarantine and
# maps its own bookkeeping on demand, so resident memory does not settle and an address-space
# limit trips ASan itself before the code under test.
not_under_sanitizers = pytest.mark.skipif(
    os.environ.get("VEXAL_SANITIZE") == "1",
    reason="resident memory and address-space limits mean nothing under AddressSanitizer",
)


def status_field(name: str) -> int:
    """The first number of a line of /proc/self/status, such as "Threads" or "VmRSS" (KiB)."""
    for line in STATUS.read_text().splitlines():
        key, _, value = line.partition(":")
        if key == name:
            return int(value.split()[0])
    raise KeyError(name)


def thread_count() -> int:
    return status_field("Threads")


def threads_settle_to(expected: int, timeout: float = 5.0) -> int:
    """The thread count once it is back at ``expected``, or whatever it is after ``timeout``
    seconds. A Python thread's join returns a moment before the kernel has let the thread go."""
    deadline = time.monotonic() + timeout
    while (count := thread_count()) != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return count


def thread_ids() -> set[int]:
    """The kernel's ids of this process's threads."""
    return {int(name) for name in os.listdir("/proc/self/task")}


def threads_left_since(before: set[int], timeout: float = 5.0) -> set[int]:
    """The threads that were not there at ``before`` (``thread_ids()``) and still are after
    up to ``timeout`` seconds: leaked ones. A Python thread's join returns a moment before the
    kernel has let the thread go. Threads of earlier tests may end meanwhile (Dask's client
    leaves some for a while): a count would take that for a leak gone, ids do not."""
    deadline = time.monotonic() + timeout
    while (left := thread_ids() - before) and time.monotonic() < deadline:
        time.sleep(0.01)
    return left


def resident_kib() -> int:
    return status_field("VmRSS")
