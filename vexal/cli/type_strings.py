"""Reading a column's type, as a schema gives it, for what the commands need to know besides
the generator: where a type string's arguments end, and how a text column is declared.

A column's type is a type string (``int32``, ``decimal(15,2,0.01..99.99)``,
``category('REG AIR','AIR', zipf=1.1)``) or a dict (``{"type": "varchar", "length": 40}``).
Type strings hold commas, colons and quotes inside their parentheses: ``split_outside``
splits text on a separator only where it stands outside parentheses and quotes. Quotes are
single quotes, and count only inside parentheses, where a type's quoted strings are (so that
an apostrophe in a column name is just a character); ``''`` inside quotes is one quote.

Nothing here checks a type: the generator does (``schema.check_generator_arguments``), and
these functions are only asked about types it accepted. They read what they need and leave
the rest alone.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field

from vexal.cli.errors import UsageError

# The names of the plain string kind, whose values grow down the table (see schema.py).
STRING_NAMES = frozenset({"string", "utf8", "varchar", "nvarchar", "text", "nchar"})
SERIAL_NAMES = frozenset({"serial", "sequence", "identity"})
_TEXT_NAMES = frozenset({"varchar", "nvarchar", "char", "nchar"})


def split_outside(text: str, separator: str) -> list[str]:
    """``text`` cut at every ``separator`` outside parentheses and quotes; ``UsageError`` for
    a parenthesis or quote left open, or a closing parenthesis without its opening one."""
    parts, start, depth, quoted = [], 0, 0, False
    for position, character in enumerate(text):
        if quoted:
            quoted = character != "'"  # '' closes and at once opens again: one quote
        elif character == "'" and depth > 0:
            quoted = True
        elif character == "(":
            depth += 1
        elif character == ")":
            if depth == 0:
                raise UsageError(f"{text!r} closes a parenthesis that was never opened")
            depth -= 1
        elif character == separator and depth == 0:
            parts.append(text[start:position])
            start = position + 1
    if quoted:
        raise UsageError(f"{text!r} leaves a quote open")
    if depth:
        raise UsageError(f"{text!r} leaves a parenthesis open")
    parts.append(text[start:])
    return parts


@dataclass(frozen=True)
class TypeString:
    """A type string taken apart: ``category('a','b', zipf=1.1)`` is the name ``category``,
    the arguments ``'a'`` and ``'b'`` and the option ``zipf`` = ``1.1``."""

    name: str  # lower case
    arguments: tuple[str, ...] = ()
    options: Mapping[str, str] = field(default_factory=dict)


def parse_type_string(text: str) -> TypeString:
    text = text.strip()
    name, parenthesis, rest = text.partition("(")
    if not parenthesis:
        return TypeString(name.lower())
    inside = rest[: rest.rfind(")")] if ")" in rest else rest
    arguments, options = [], {}
    for argument in (part.strip() for part in split_outside(inside, ",")):
        key, equals, value = argument.partition("=")
        if equals and not argument.startswith("'"):
            options[key.strip().lower()] = value.strip()
        else:
            arguments.append(argument)
    return TypeString(name.strip().lower(), tuple(arguments), options)


def unquote(argument: str) -> str:
    """The text of a quoted argument: ``'O''Brien'`` is ``O'Brien``."""
    return argument[1:-1].replace("''", "'")


def type_name(column_type: str | Mapping) -> str:
    """The lower-case kind name of a type string or dict, such as ``decimal``."""
    if isinstance(column_type, Mapping):
        return str(column_type.get("type", "")).strip().lower()
    return parse_type_string(column_type).name


def is_plain(column_type: str | Mapping) -> bool:
    """Whether the type is a bare kind name, without arguments or parameters."""
    if isinstance(column_type, Mapping):
        return set(column_type) == {"type"}
    return "(" not in column_type


# ---- text columns --------------------------------------------------------------------------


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


def declared_text(column_type: str | Mapping) -> DeclaredText | None:
    """How a varchar, nvarchar, char or nchar type with a length declares its column; None
    for any other type (the bare names ``varchar`` and ``nvarchar`` are plain strings)."""
    name = type_name(column_type)
    if name not in _TEXT_NAMES or is_plain(column_type):
        return None
    national = name.startswith("n")
    fixed = name.endswith("char") and not name.endswith("varchar")
    if isinstance(column_type, Mapping):
        length = column_type.get("length", column_type.get("max_length"))
    else:
        arguments = parse_type_string(column_type).arguments
        length = _longest_of(arguments[0]) if arguments else None
    if isinstance(length, str) and length.strip().lower() == "max":
        return DeclaredText(None, national)
    return DeclaredText(int(length), national, fixed) if length is not None else None


def _longest_of(argument: str) -> int | str:
    """``40`` of ``40`` and of ``10..40``; ``max`` stays ``max``."""
    return argument if argument.strip().lower() == "max" else int(argument.split("..")[-1])


def longest_category_value(column: str, column_type: str | Mapping) -> int | None:
    """The UTF-8 bytes of the longest value a category column can hold: of the values it
    names, or for ``category(K)`` of the column's name followed by ``_`` and ``K - 1`` (its
    values are the name and ``_0`` to ``_K-1``); None for any other type."""
    if type_name(column_type) != "category":
        return None
    if isinstance(column_type, Mapping):
        values = column_type.get("values")
        count = column_type.get("count")
    else:
        arguments = parse_type_string(column_type).arguments
        quoted = [unquote(argument) for argument in arguments if argument.startswith("'")]
        values = quoted or None
        count = None if quoted or not arguments else int(arguments[0])
    if values is not None:
        return max(len(str(value).encode()) for value in values)
    return len(f"{column}_{int(count) - 1}".encode()) if count is not None else None
