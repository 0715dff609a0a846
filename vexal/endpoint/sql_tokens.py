"""T-SQL text as tokens: the words a statement is parsed from, each with where it starts and
ends in the text, so that an error names the word SQL Server would name and a statement can be
cut out of its batch.

    identifiers   orders, [order lines], "a""b"     (quoted ones unquoted, ``quoted`` set)
    numbers       5, -3 is '-' then 5, 1.5
    strings       'it''s', N'text'                   (the value, quotes undone)
    variables     @P1, @table_name; @@VERSION        (a system function, kind SYSTEM)
    symbols       ( ) , . * ; = < > <= >= <> != + -

Comments (``-- ...`` to the end of the line, ``/* ... */``) and white space separate tokens
and are dropped. A quote or comment left open is a syntax error, as in SQL Server.
"""

from __future__ import annotations

import enum
import functools
import re
from dataclasses import dataclass

from vexal.endpoint.errors import SqlError, incorrect_syntax


class Kind(enum.Enum):
    WORD = "word"  # an identifier or keyword, plain or quoted
    NUMBER = "number"
    STRING = "string"
    VARIABLE = "variable"  # @name: a parameter or a procedure's parameter name
    SYSTEM = "system"  # @@NAME
    SYMBOL = "symbol"


@dataclass(frozen=True)
class Token:
    kind: Kind
    text: str  # an identifier unquoted, a string's value, a symbol or number as written
    start: int  # where it starts and ends in the text
    end: int
    quoted: bool = False  # an identifier in [...] or "...", or a string given as N'...'

    def is_word(self, *words: str) -> bool:
        """Whether this is one of the keywords ``words`` (upper case): never a quoted name."""
        return self.kind is Kind.WORD and not self.quoted and self.text.upper() in words

    def is_symbol(self, *symbols: str) -> bool:
        return self.kind is Kind.SYMBOL and self.text in symbols

    @property
    def shown(self) -> str:
        """The token as SQL Server's syntax error quotes it."""
        return self.text if self.kind is not Kind.STRING else f"'{self.text}'"


_SKIP = re.compile(r"(?:\s+|--[^\n]*|/\*.*?\*/)*", re.DOTALL)
_TOKEN = re.compile(
    r"(?P<bracket>\[(?:[^\]]|\]\])*\])"
    r'|(?P<dquote>"(?:[^"]|"")*")'
    r"|(?P<string>N?'(?:[^']|'')*')"
    r"|(?P<system>@@[A-Za-z_]\w*)"
    r"|(?P<variable>@[\w@#$]+)"
    r"|(?P<number>\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|\.\d+)"
    r"|(?P<word>[A-Za-z_#][\w@$#]*)"
    r"|(?P<symbol><=|>=|<>|!=|!<|!>|[-+*/%(),.;=<>])",
    re.DOTALL,
)


@functools.lru_cache(maxsize=256)
def tokenize(text: str) -> tuple[Token, ...]:
    """The tokens of ``text``; SqlError 102 (or 105 for an unclosed quote) where a token
    cannot start."""
    tokens = []
    position = _SKIP.match(text).end()
    while position < len(text):
        if text.startswith("/*", position):
            raise SqlError(113, "Missing end comment mark '*/'.")
        match = _TOKEN.match(text, position)
        if match is None:
            if text[position] in "'[\"":
                raise SqlError(
                    105, f"Unclosed quotation mark after the character string '{text[position:]}'."
                )
            raise incorrect_syntax(text[position])
        tokens.append(_token(match))
        position = _SKIP.match(text, match.end()).end()
    return tuple(tokens)


def _token(match: re.Match[str]) -> Token:
    kind, raw = match.lastgroup, match.group()
    start, end = match.span()
    if kind == "bracket":
        return Token(Kind.WORD, raw[1:-1].replace("]]", "]"), start, end, quoted=True)
    if kind == "dquote":
        return Token(Kind.WORD, raw[1:-1].replace('""', '"'), start, end, quoted=True)
    if kind == "string":
        wide = raw[0] in "Nn"
        value = raw[raw.index("'") + 1 : -1].replace("''", "'")
        return Token(Kind.STRING, value, start, end, quoted=wide)
    return Token(Kind(kind), raw, start, end)
