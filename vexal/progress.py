"""What long work tells whoever watches it while it runs.

``vexal.load``, ``vexal.probe`` and ``vexal.compare`` take a ``Progress`` and tell it three
things: how far a step has come (``bar``), a line of the result that is known before the end
(``note``), and a passing word about the run, such as a wait for a lock (``notice``). This
base class tells no one, which is what a program calling the library usually wants; the
command line's shows bars and lines on the terminal.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator


class Bar:
    """One step's progress: ``advance(amount)`` moves it on. This one shows nothing."""

    def advance(self, amount: float = 1) -> None:
        pass


class Progress:
    """Tells no one. Subclass it to watch the work."""

    @contextlib.contextmanager
    def bar(self, description: str, total: float | None, unit: str = "rows") -> Iterator[Bar]:
        """A bar for a step of ``total`` units (None: not known), for as long as the step
        runs."""
        yield Bar()

    def note(self, line: str) -> None:
        """A line of the result, told as soon as it is known."""

    def notice(self, line: str) -> None:
        """A passing word about the run (it may come from another thread)."""


SILENT = Progress()
