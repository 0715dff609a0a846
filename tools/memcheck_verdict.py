"""Reads a valgrind memcheck log and fails if any error or definite leak involves our code.

    python tools/memcheck_verdict.py build/valgrind/memcheck.log

Our code is the native modules (as the build lists them) and the ODBC stand-in driver: a
record counts as ours when any frame of its stack lies in one of those libraries. Records from
CPython, numpy, libarrow or the dynamic loader are counted and left alone: they are not ours to
fix, and the interpreter's own noise is large (uninitialised-value reports in its object code,
objects it never frees at exit). Prints the counts and every record of ours; exits 1 if there is
one.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

from vexal import _arrow_build

# "rowsmith.cpython-311-x86_64-linux-gnu.so" and its kin, and the stand-in's library.
OUR_LIBRARIES = (
    *(module.rpartition(".")[2] + ".cpython" for module in _arrow_build.NATIVE_MODULES),
    "libvexal_odbc_standin",
)

# A record starts with one of these after the "==pid== " prefix.
HEADERS = re.compile(
    r"^(Invalid |Conditional jump|Use of uninitialised|Syscall param|Mismatched free|"
    r"Source and destination overlap|Argument '.*' of function|.* definitely lost in)"
)
PREFIX = re.compile(r"^==\d+== ?")


def records(log: str) -> list[list[str]]:
    found: list[list[str]] = []
    current: list[str] | None = None
    for raw in log.splitlines():
        line = PREFIX.sub("", raw)
        if HEADERS.match(line):
            current = [line]
            found.append(current)
        elif current is not None and line.strip():
            current.append(line)
        else:
            current = None
    return found


def main() -> int:
    log = Path(sys.argv[1]).read_text(errors="replace")
    everything = records(log)
    ours = [r for r in everything if any(lib in line for line in r for lib in OUR_LIBRARIES)]
    leaks = [r for r in everything if "definitely lost" in r[0]]
    print(
        f"memcheck: {len(everything)} error and definite-leak records "
        f"({len(leaks)} definite leaks), {len(ours)} involving our libraries"
    )
    for record in ours:
        print("\n".join(record), end="\n\n")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
