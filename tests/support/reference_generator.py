"""Pure-Python model of what ``vexal.rowsmith.generate`` produces.

The tests compare whole columns of the native module against this model, so it is written
from the documented rules alone and is deliberately slow and plain: one xorshift64 generator
shared by all columns in schema order, one null decision per row (none for ``serial``),
then the kind's value draws.

Values are given in their physical form, which is what the tests read back from Arrow:
integers for the integer, date, time, timestamp, duration and serial kinds, ``float`` for the
floating-point kinds, ``bool``, ``str`` and ``bytes``, and the unscaled integer for decimals. A
null row is ``None``.

A column's kind is a canonical kind name, or one of the shape objects below (``IntegerRange``,
``FloatRange``, ``DecimalRange``, ``Text``, ``Category``) for a column given with parameters.

``state_after`` jumps far ahead in the xorshift64 sequence, to check values deep into a column
too long to model row by row.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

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


def generate_column(name: str, kind, rows: int, rng: Xorshift64, null_fraction: float):
    if isinstance(kind, OwnNulls):
        return generate_column(name, kind.kind, rows, rng, kind.null_fraction)
    if isinstance(kind, Shape):
        fraction = null_fraction if kind.null_fraction is None else kind.null_fraction
        return [None if rng.draw_null(fraction) else kind.value(rng) for _ in range(rows)]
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


# ---------------------------------------------------------------------------------------------
# Logarithm and exponential from +, -, *, / in a fixed order (Python floats are IEEE doubles and
# round each operation the same way), for the Zipf ranks of skewed columns.

LN2 = 0.6931471805599453
INV_LN2 = 1.4426950408889634
SQRT_HALF = 0.70710678118654752440
INVERSE_FACTORIALS = [1.0 / math.factorial(k) for k in range(15)]


def det_log(x: float) -> float:
    m, e = math.frexp(x)
    if m < SQRT_HALF:
        m = m * 2.0
        e = e - 1
    z = (m - 1.0) / (m + 1.0)
    z2 = z * z
    p = 1.0 / 21.0
    for k in range(19, 0, -2):
        p = p * z2 + 1.0 / k
    return e * LN2 + 2.0 * z * p


def det_exp(y: float) -> float:
    if math.isnan(y):
        return y
    if y < -746.0:
        return 0.0
    if y > 710.0:
        return math.inf
    n = math.floor(y * INV_LN2 + 0.5)
    r = y - n * LN2
    p = INVERSE_FACTORIALS[14]
    for k in range(13, -1, -1):
        p = p * r + INVERSE_FACTORIALS[k]
    try:
        return math.ldexp(p, n)
    except OverflowError:
        return math.inf


def zipf_rank(u: float, count: int, s: float) -> int:
    log_m = det_log(float(count + 1))
    if s == 1.0:
        x = det_exp(u * log_m)
    else:
        t = 1.0 - s
        c = 1.0 - det_exp(t * log_m)
        x = det_exp(det_log(1.0 - u * c) / t)
    if not x >= 2.0:
        return 0
    if x >= 2.0**64:
        return count - 1
    return min(math.floor(x) - 1, count - 1)


# ---------------------------------------------------------------------------------------------
# Shaped columns: each non-null row draws its value after the row's null decision.

ASCII64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ."
NCHARS64 = (
    "ABCDEFGHabcdefgh0123456 "
    "\u00e9\u00fc\u00f1\u00f8\u00e7\u00e5\u00df\u0142\u00e0\u00e8\u00f6\u00e4\u00c9\u00dc\u00d1\u00d8"
    "\u03b1\u03b2\u03b3\u03b4\u03bb\u03bc\u03c0\u03a9"
    "\u0430\u0431\u0432\u0433\u0434\u0436\u044f\u0416"
    "\u65e5\u672c\u4e2d\u6587\u5b57\u8a9e"
    "\U0001f600\U0001f680"
)
assert len(ASCII64) == 64 and len(NCHARS64) == 64


class Shape:
    null_fraction: float | None = None


@dataclass
class OwnNulls:
    """A kind without parameters but its own null fraction, in place of the call's."""

    kind: str
    null_fraction: float


@dataclass
class IntegerRange(Shape):
    """Integers, dates (days) and timestamps (microseconds) in [low, high]."""

    low: int
    high: int
    zipf: float | None = None
    null_fraction: float | None = None

    def value(self, rng: Xorshift64) -> int:
        count = self.high - self.low + 1
        if self.zipf is not None:
            return self.low + zipf_rank(rng.next_double(), count, self.zipf)
        return self.low + rng.next_u64() % count


@dataclass
class FloatRange(Shape):
    low: float
    high: float
    single: bool = False
    null_fraction: float | None = None

    def value(self, rng: Xorshift64) -> float:
        value = self.low + rng.next_double() * (self.high - self.low)
        return float(np.float32(value)) if self.single else value


@dataclass
class DecimalRange(Shape):
    """Unscaled integers in [low, high]: one draw for up to 2^64 values, else two."""

    low: int
    high: int
    null_fraction: float | None = None

    def value(self, rng: Xorshift64) -> int:
        count = self.high - self.low + 1
        if count <= 2**64:
            return self.low + rng.next_u64() % count
        a = rng.next_u64()
        b = rng.next_u64()
        return self.low + ((a << 64) | b) % count


def decimal_range(precision: int, scale: int = 0, low=None, high=None, **options) -> DecimalRange:
    """A decimal column as declared: bounds as texts, or the whole precision."""
    if low is None:
        largest = 10**precision - 1
        return DecimalRange(-largest, largest, **options)

    def unscaled(text: str) -> int:
        whole, _, fraction = text.partition(".")
        sign = -1 if whole.startswith("-") else 1
        digits = whole.lstrip("+-") + fraction.ljust(scale, "0")
        return sign * int(digits)

    return DecimalRange(unscaled(low), unscaled(high), **options)


def content_bytes(seed: int):
    """The bytes of a row's own generator: 8 per draw, lowest first."""
    content = Xorshift64(seed)
    while True:
        word = content.next_u64()
        for j in range(8):
            yield (word >> (8 * j)) & 0xFF


@dataclass
class Text(Shape):
    """varchar (lengths in characters) or nvarchar (lengths in UTF-16 units)."""

    min_length: int
    max_length: int
    wide: bool = False
    null_fraction: float | None = None

    def value(self, rng: Xorshift64) -> str:
        x1 = rng.next_u64()
        x2 = rng.next_u64()
        length = self.min_length + x1 % (self.max_length - self.min_length + 1)
        content = content_bytes(x2)
        if not self.wide:
            return "".join(ASCII64[next(content) & 63] for _ in range(length))
        out = []
        units = length
        while units > 0:
            b = next(content) & 63
            c = NCHARS64[b]
            c_units = 2 if ord(c) > 0xFFFF else 1
            if c_units > units:
                c, c_units = ASCII64[b], 1
            out.append(c)
            units -= c_units
        return "".join(out)


@dataclass
class Category(Shape):
    values: list
    zipf: float | None = None
    null_fraction: float | None = None

    def value(self, rng: Xorshift64) -> str:
        if self.zipf is not None:
            return self.values[zipf_rank(rng.next_double(), len(self.values), self.zipf)]
        return self.values[rng.next_u64() % len(self.values)]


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
