"""The pieces of T-SQL text that every statement the endpoint reads is made of: identifiers
(plain, or quoted in ``[...]`` or ``"..."``), names of one to three parts, parameters
(``@P1``), string literals, and a cursor that matches a statement's parts in order and
words SQL Server's syntax error where they stop fitting.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from vexal.endpoint.errors import SqlError, incorrect_syntax

FLAGS = re.IGNORECASE | re.DOTALL

IDENTIFIER = r'(?:\[(?:[^\]]|\]\])+\]|"(?:[^"]|"")+"|[A-Za-z_][\w@$#]*)'
NAME = rf"{IDENTIFIER}(?:\s*\.\s*{IDENTIFIER}){{0,2}}"
PARAMETER = r"@\w+"
# N'...' or '...', a quote inside doubled.
STRING = r"N?'(?:[^']|'')*'"

_PARTS = re.compile(IDENTIFIER, FLAGS)
_WORD = re.compile(r"\[[^\]]*\]?|\"[^\"]*\"?|[\w@#$]+|\S", FLAGS)


@dataclass(frozen=True)
class TableName:
    parts: tuple[str, ...]  # one to three parts, unquoted

    def __str__(self) -> str:
        return ".".join(self.parts)


def unquote(identifier: str) -> str:
    if identifier.startswith("["):
        return identifier[1:-1].replace("]]", "]")
    if identifier.startswith('"'):
        return identifier[1:-1].replace('""', '"')
    return identifier


def name_parts(text: str) -> tuple[str, ...]:
    """The unquoted parts of a name matched by ``NAME``, or of a list of identifiers."""
    return tuple(unquote(part) for part in _PARTS.findall(text))


def table_name(text: str) -> TableName:
    return TableName(name_parts(text))


def string_value(literal: str) -> str:
    """The text of a string literal matched by ``STRING``."""
    return literal[literal.index("'") + 1 : -1].replace("''", "'")


def parse_object_name(text: str) -> TableName | None:
    """A name given as text, as OBJECT_ID and sp_rename take it (``dbo.orders``,
    ``[dbo].[orders]``); None when the text is no name."""
    if re.fullmatch(rf"\s*{NAME}\s*", text, FLAGS) is None:
        return None
    return table_name(text)


def like_regex(pattern: str, escape: str | None = None) -> re.Pattern[str]:
    """LIKE's pattern as a regular expression of the whole text: ``%`` any text, ``_`` one
    character, ``[...]`` one of a set (``[_]`` a plain underscore), and ``escape`` (none in
    SQL's LIKE without ESCAPE; ``\\`` in the catalog procedures, as ODBC drivers escape
    names) before a character its plain self; compared without regard to case."""
    parts = []
    position = 0
    while position < len(pattern):
        char = pattern[position]
        if char == "%":
            parts.append(".*")
        elif char == "_":
            parts.append(".")
        elif char == escape and position + 1 < len(pattern):
            position += 1
            parts.append(re.escape(pattern[position]))
        elif char == "[" and "]" in pattern[position + 1 :]:
            end = pattern.index("]", position + 1)
            inside = pattern[position + 1 : end]
            negate = inside.startswith("^")
            inside = inside[1:] if negate else inside
            body = "".join(re.escape(c) if c != "-" else "-" for c in inside)
            parts.append(f"[{'^' if negate else ''}{body}]")
            position = end
        else:
            parts.append(re.escape(char))
        position += 1
    return re.compile("(?s)(?i)^(?:" + "".join(parts) + ")$")


class Cursor:
    """Matches a statement's parts in order, remembering where it got to."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.position = 0

    def take(self, pattern: re.Pattern[str], required: bool = True) -> re.Match[str] | None:
        match = pattern.match(self.text, self.position)
        if match is None:
            if required:
                raise self.syntax_error()
            return None
        self.position = match.end()
        return match

    def syntax_error(self) -> SqlError:
        word = _WORD.search(self.text, self.position)
        if word is None:  # at the end: SQL Server names the last word
            words = _WORD.findall(self.text)
            return incorrect_syntax(words[-1] if words else "")
        return incorrect_syntax(word.group())


def keyword(words: str) -> re.Pattern[str]:
    """A pattern of keywords separated by any white space, and the white space after."""
    return re.compile(r"\s*" + r"\s+".join(words.split()) + r"\b\s*", FLAGS)


SEMICOLON = re.compile(r";\s*", FLAGS)
END = re.compile(r"\Z", FLAGS)


def finish(cursor: Cursor) -> None:
    """An optional semicolon, then the end of the text."""
    cursor.take(SEMICOLON, required=False)
    cursor.take(END)
