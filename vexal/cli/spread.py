"""Figures of repeated runs: the median, with the lowest and highest beside it.

A shared machine makes single runs wander; the median says what a run typically takes, and
min and max say how far runs strayed, so a reader can tell a real difference from noise.
"""

from __future__ import annotations

import statistics
from collections.abc import Iterable
from dataclasses import dataclass


@dataclass(frozen=True)
class Spread:
    median: float
    min: float
    max: float

    @classmethod
    def of(cls, values: Iterable[float]) -> Spread:
        values = list(values)
        if not values:
            raise ValueError("a spread needs at least one value")
        return cls(statistics.median(values), min(values), max(values))

    @property
    def relative_half_width(self) -> float:
        """How far min and max lie from the median, as a share of it (0.1 for ±10 %)."""
        if self.median <= 0:
            return 0.0
        return max(self.median - self.min, self.max - self.median) / self.median

    def as_json(self) -> dict:
        return {"median": self.median, "min": self.min, "max": self.max}

    def text(self, unit_format: str = "{:,.0f}") -> str:
        """ "1,234 (1,200–1,300)", or the one value when all runs agree."""
        median = unit_format.format(self.median)
        if self.min == self.max:
            return median
        return f"{median} ({unit_format.format(self.min)}–{unit_format.format(self.max)})"
