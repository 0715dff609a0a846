"""Figures of repeated runs: the median, with the lowest and highest beside it.

A shared machine makes single runs wander; the median says what a run typically takes, and
min and max say how far runs strayed, so a reader can tell a real difference from noise.
"""

from __future__ import annotations

import statistics
from collections.abc import Iterable, Mapping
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

    @classmethod
    def from_json(cls, figures: Mapping | None) -> Spread | None:
        """The spread ``as_json`` wrote, or None where none was written: a null figure, or
        one of its values null (JSON has no infinity, which results files write as null)."""
        if not isinstance(figures, Mapping):
            return None
        values = [figures.get(key) for key in ("median", "min", "max")]
        if not all(isinstance(value, (int, float)) for value in values):
            return None
        return cls(*map(float, values))

    def text(self, unit_format: str = "{:,.0f}") -> str:
        """ "1,234 (1,200–1,300)", or the one value when all runs agree."""
        median = unit_format.format(self.median)
        if self.min == self.max:
            return median
        return f"{median} ({unit_format.format(self.min)}–{unit_format.format(self.max)})"
