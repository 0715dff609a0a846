"""A text column as its type declares it, apart from the generator: the dialects that declare
text columns use it without loading the generator, which a probe of a table does not need."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class DeclaredText:
    """A text column as its type declares it: varchar(40), nchar(10), nvarchar(max).

    ``length`` bounds every value: in characters for varchar and char, whose values are
    ASCII, and in UTF-16 code units for nvarchar and nchar, whose values are any Unicode (so
    a value always fits SQL Server's nvarchar(length), and ``length`` characters anywhere
    else). None is (max): no bound a database's bounded text type holds."""

    length: int | None
    national: bool = False  # nvarchar, nchar
    fixed: bool = False  # char, nchar: every value is exactly ``length`` long
