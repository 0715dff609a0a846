"""Helpers of the load and fault-matrix tests: process figures from /proc, the id ranges a
parallel run should read, and random access into the generator's xorshift64 sequence.

Native threads do not show in ``threading.active_count()``, so thread counts come from the
kernel's view of the process ("Threads:" in /proc/self/status), and memory from "VmRSS:".
"""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest
from reference_generator import MASK64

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


# ---- id ranges of a parallel run ---------------------------------------------------------------


def expected_ranges(total_rows: int, workers: int) -> list[tuple[int, int]]:
    """The inclusive (lower, upper) id bounds of each worker, sorted; the last takes the rest."""
    width = int(total_rows / workers)  # rounds toward zero, like C++
    bounds = [(k * width + 1, (k + 1) * width) for k in range(workers - 1)]
    bounds.append(((workers - 1) * width + 1, total_rows))
    return sorted(bounds)


def statement_ranges(statements: list[str], table: str) -> list[tuple[int, int]]:
    """The (lower, upper) bounds of id-range statements on ``table``, sorted."""
    prefix = f"SELECT * FROM {table} WHERE id >= "
    bounds = []
    for statement in statements:
        if not statement.startswith(prefix):
            raise AssertionError(f"not a range statement on {table}: {statement!r}")
        lower, upper = statement[len(prefix) :].split(" AND id <= ")
        bounds.append((int(lower), int(upper)))
    return sorted(bounds)


# ---- jumping ahead in the xorshift64 sequence --------------------------------------------------
#
# One step of xorshift64 is linear over GF(2), so n steps are the n-th power of its 64x64 bit
# matrix. A map is kept as the images of the 64 unit vectors; applying it XORs the images of
# the set bits. Squaring reaches any of the 200 million steps a long column takes in about 28
# compositions, where stepping there in Python would take minutes.


def _step(x: int) -> int:
    x ^= (x << 13) & MASK64
    x ^= x >> 7
    x ^= (x << 17) & MASK64
    return x


def _apply(images: list[int], x: int) -> int:
    result = 0
    bit = 0
    while x:
        if x & 1:
            result ^= images[bit]
        x >>= 1
        bit += 1
    return result


def _compose(outer: list[int], inner: list[int]) -> list[int]:
    return [_apply(outer, image) for image in inner]


def state_after(seed: int, steps: int) -> int:
    """The generator's state after ``steps`` draws from ``seed``: the value of draw ``steps``."""
    state = (seed | 1) & MASK64
    power = [_step(1 << bit) for bit in range(64)]
    while steps:
        if steps & 1:
            state = _apply(power, state)
        steps >>= 1
        if steps:
            power = _compose(power, power)
    return state
