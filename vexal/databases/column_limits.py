"""What the columns of an existing table can hold (their declared widths, and the characters
of their character sets), and the check that stops a load appending a value one cannot hold,
naming the row and the column, before the batch that holds it is sent.

What a database does with such a value differs, and little of it is an error worth reading:
PostgreSQL refuses a long one naming neither row nor column (or, through COPY, a line of a
staging table), MariaDB outside strict mode cuts it with a mere warning, SQL Server turns a
character its varchar's code page lacks into "?" without a word. A table a load creates is
declared from its own values' bounds, in text types that hold every character, so only
appends can meet a narrower column. SQLite declares widths and keeps whatever it is given:
nothing is checked there.

Limits are read from INFORMATION_SCHEMA.COLUMNS (``Dialect.column_limits``), which SQL
Server, PostgreSQL, MariaDB and MySQL share. Widths count in the unit each database counts
for the type:

    nvarchar(n), nchar(n)         UTF-16 code units (SQL Server)
    TINYTEXT, TEXT, MEDIUMTEXT,   bytes of UTF-8 (MariaDB and MySQL count their
    BLOBs, (VAR)BINARY(n)         bytes, as every database does for binary)
    varchar(n), char(n), other    characters (SQL Server's varchar counts bytes of its
                                  code page, one a character in Windows-1252)

and character sets that lack characters are MariaDB's and MySQL's utf8mb3 (none beyond
U+FFFF) and SQL Server's iso_1 (Windows-1252, the code page of its Latin1 collations).
"""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass

import pyarrow as pa
import pyarrow.compute as pc

from vexal.databases.dialects import UnholdableValue

CHARACTERS = "characters"
UTF16_UNITS = "UTF-16 code units"
BYTES = "bytes"

_BEYOND_BMP = "[\U00010000-\U0010ffff]"
# The characters of Windows-1252 beyond Latin-1's: the printable ones of 0x80 to 0x9F.
_WINDOWS_1252_EXTRA = "€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ"
# Per character set, as INFORMATION_SCHEMA names it: a pattern of the characters it lacks.
_LACKING = {
    "utf8mb3": _BEYOND_BMP,
    "utf8": _BEYOND_BMP,  # MariaDB's and older MySQL's name for utf8mb3
    "iso_1": f"[^\x00-\x7f\xa0-\xff{_WINDOWS_1252_EXTRA}]",
}


@dataclass(frozen=True)
class ColumnLimit:
    column: str
    declared: str  # the column's type, as the catalogue names it
    length: int | None
    unit: str  # CHARACTERS, UTF16_UNITS or BYTES
    character_set: str | None = None  # where it lacks characters

    def lengths(self, values: pa.Array) -> pa.Array:
        """Each value's length in this limit's unit."""
        if self.unit == BYTES or pa.types.is_binary(values.type):
            return pc.binary_length(values)
        characters = pc.utf8_length(values)
        if self.unit == CHARACTERS:
            return characters
        # A character beyond U+FFFF takes two UTF-16 code units, and four bytes of UTF-8.
        return pc.add(characters, pc.count_substring_regex(values, _BEYOND_BMP))

    def refusal(self, values: pa.Array) -> tuple[int, str] | None:
        """The place of the first value the column cannot hold and what is wrong with it."""
        text = pa.types.is_string(values.type) or pa.types.is_large_string(values.type)
        if text and self.character_set is not None:
            lacking = pc.match_substring_regex(values, _LACKING[self.character_set])
            if pc.any(lacking).as_py():
                at = pc.index(lacking, True).as_py()
                # The same pattern in Python's re, for the one value.
                character = re.search(_LACKING[self.character_set], values[at].as_py()).group()
                return at, (
                    f"holds {character!r} (U+{ord(character):04X}), which the table's "
                    f"{self.declared} column in {self.character_set} cannot hold"
                )
        if self.length is None:
            return None
        # No unit counts more than UTF-8's bytes: values within them in bytes fit.
        longest = pc.max(pc.binary_length(values)).as_py()
        if longest is None or longest <= self.length:
            return None
        lengths = self.lengths(values)
        too_long = pc.greater(lengths, self.length)
        if not pc.any(too_long).as_py():
            return None
        at = pc.index(too_long, True).as_py()
        return at, (
            f"is {lengths[at].as_py():,} {self.unit} long: the table's {self.declared} "
            f"column holds {self.length:,}"
        )


def limit_of(
    column: str,
    data_type: str,
    characters: int | None,
    octets: int | None,
    character_set: str | None,
) -> ColumnLimit | None:
    """What a catalogue row says its column holds, or None for a column that holds any
    value of its type (SQL Server's (max) types give the width -1)."""
    kind = data_type.strip().lower()
    if kind in ("nvarchar", "nchar"):
        length, unit = characters, UTF16_UNITS
    elif kind.endswith(("text", "blob", "binary")):
        length, unit = octets, BYTES
    else:
        length, unit = characters, CHARACTERS
    length = int(length) if length is not None and length > 0 else None
    lacking = (character_set or "").strip().lower()
    lacking = lacking if lacking in _LACKING else None
    if length is None and lacking is None:
        return None
    return ColumnLimit(column, kind, length, unit, lacking)


Check = Callable[[pa.RecordBatch, int], None]


def limits_check(schema: pa.Schema, limits: list[ColumnLimit]) -> Check | None:
    """The check of each batch (of ``schema``, its first row the source's row given, 0-based)
    against the limits of the columns its text and binary columns go into, matched by name
    as the database does (exactly, else without case); None when nothing is to check."""
    by_name = {limit.column: limit for limit in limits}
    by_folded = {limit.column.casefold(): limit for limit in limits}
    checked: list[tuple[int, ColumnLimit]] = []
    for index, field in enumerate(schema):
        kind = field.type.value_type if pa.types.is_dictionary(field.type) else field.type
        if not any(
            is_kind(kind)
            for is_kind in (
                pa.types.is_string,
                pa.types.is_large_string,
                pa.types.is_binary,
                pa.types.is_large_binary,
            )
        ):
            continue
        limit = by_name.get(field.name) or by_folded.get(field.name.casefold())
        if limit is not None:
            checked.append((index, limit))
    if not checked:
        return None

    def check(batch: pa.RecordBatch, first_row: int) -> None:
        for index, limit in checked:
            values = batch.column(index)
            if pa.types.is_dictionary(values.type):
                values = values.dictionary_decode()
            refused = limit.refusal(values)
            if refused is not None:
                at, what = refused
                raise UnholdableValue(schema.field(index).name, what, at).in_source(first_row)

    return check
