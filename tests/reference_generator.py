"""Pure-Python model of what ``vexal.rowsmith.generate`` produces.

The tests compare whole columns of the native module against this model, so it is written
from the documented rules alone and is deliberately slow and plain: one xorshift64 generator
shared by all columns in schema order, one null decision per row (none for ``serial``),
then the kind's value draws.

Values are given in their physical form, which is what the tests read back from Arrow:
integers for the integer, date, time, timestamp, duration and serial kinds, ``float`` for the
floating-point kinds, ``bool``, ``str`` and ``bytes``. A null row is ``None``.
"""

from __future__ import annotations

import numpy as np

MASK64 = (1 << 64) - 1

# (modulus, offset) of the integer kinds.
INTEGER_RULES = {
    "int8": (241, -120),
    "int16": (30001, -15000),
    "int32": (100001, 0),
    "int64": (10000000001, 0),
    "uint8": (251, 0),
    "uint16": (30001, 0),
    "uint32": (2000000001, 0),
    "uint64": (4000000001, 0),
}

# Kinds whose value is a fixed function of the row index: they never draw for a value.
INDEX_DERIVED_KINDS = ("float32", "float64", "string", "date", "time", "timestamp", "duration")

NANOS_PER_SECOND = 1_000_000_000
TIMESTAMP_BASE_MICROS = 1577836800000000  # 2020-01-01 00:00:00
FLOAT32_FACTOR = np.float32(1.23456789)


class Xorshift64:
    """xorshift64 with shifts 13, 7, 17; the output is the new state itself."""

    def __init__(self, seed: int) -> None:
        self.state = (seed | 1) & MASK64

    def next_u64(self) -> int:
        x = self.state
        x ^= (x << 13) & MASK64
        x ^= x >> 7
        x ^= (x << 17) & MASK64
        self.state = x
        return x

    def next_double(self) -> float:
        return (self.next_u64() >> 11) * 2.0**-53

    def draw_null(self, null_fraction: float) -> bool:
        if not null_fraction > 0.0:
            return False
        return self.next_double() < null_fraction


def string_value(name: str, i: int) -> str:
    """C's "%s_%07lld": %s stops at the first NUL of the name."""
    return f"{name.split(chr(0), 1)[0]}_{i:07d}"


def float32_value(i: int) -> float:
    return float(np.float32(i) * FLOAT32_FACTOR)


def time_value(i: int) -> int:
    hours, minutes, seconds = i % 24, (7 * i) % 60, (13 * i) % 60
    return (hours * 3600 + minutes * 60 + seconds) * NANOS_PER_SECOND


def index_value(kind: str, name: str, i: int):
    """Value of row i of an index-derived kind."""
    if kind == "float32":
        return float32_value(i)
    if kind == "float64":
        return i * 1.23456789
    if kind == "string":
        return string_value(name, i)
    if kind == "date":
        return i % 10000
    if kind == "time":
        return time_value(i)
    if kind == "timestamp":
        return TIMESTAMP_BASE_MICROS + 1000003 * i
    if kind == "duration":
        return 1000 * i
    raise ValueError(f"not an index-derived kind: {kind}")


def uuid_value(rng: Xorshift64) -> bytes:
    a = rng.next_u64()
    b = rng.next_u64()
    raw = bytearray(a.to_bytes(8, "little") + b.to_bytes(8, "little"))
    raw[7] = (raw[7] & 0x0F) | 0x40
    raw[8] = (raw[8] & 0x3F) | 0x80
    return bytes(raw)


def _row_value(kind: str, name: str, i: int, rng: Xorshift64):
    if kind in INTEGER_RULES:
        modulus, offset = INTEGER_RULES[kind]
        return rng.next_u64() % modulus + offset
    if kind == "bool":
        return rng.next_u64() & 1 == 1
    if kind == "binary":
        return bytes(rng.next_u64() & 0xFF for _ in range(i % 16 + 1))
    if kind == "uuid":
        return uuid_value(rng)
    return index_value(kind, name, i)


def generate_column(name: str, kind: str, rows: int, rng: Xorshift64, null_fraction: float):
    if kind == "serial":
        # 32-bit two's complement counter; never null, never draws.
        return [((i + 1 + 2**31) % 2**32) - 2**31 for i in range(rows)]
    values = []
    for i in range(rows):
        if rng.draw_null(null_fraction):
            values.append(None)
        else:
            values.append(_row_value(kind, name, i, rng))
    return values


def generate(columns, rows: int, seed: int = 42, null_fraction: float = 0.0) -> list[list]:
    """Columns of a generate call, in order.

    ``columns`` is a sequence of ``(name, canonical_kind)`` pairs; a list is returned rather
    than a dict so that duplicate names stay distinct.
    """
    rng = Xorshift64(seed)
    return [generate_column(name, kind, rows, rng, null_fraction) for name, kind in columns]
