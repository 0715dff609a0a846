"""SQL Server's session SET options: which the endpoint takes, and what they change.

Clients set many as they connect (pymssql: ``SET ARITHABORT ON;SET CONCAT_NULL_YIELDS_NULL
ON;...;SET TEXTSIZE 2147483647``). Most govern what the endpoint never does (arithmetic,
string concatenation, locks, dates given as text, plans) and are taken and answered with
DONE, as SQL Server answers them. ``NOCOUNT`` is honoured: ON leaves the row counts out of the
DONE tokens. Those whose ON (or a value) would change the answers of the queries the endpoint
runs, and which it does not do (returning no rows, implicit transactions, plans, a row
limit), are refused with error 40517, so that no client gets a wrong answer; their OFF is
taken. ``TEXTSIZE`` is applied as SQL Server applies it: a value of a (max) column is cut to
that many bytes (0 sets SQL Server's default of 4,096); until a client sets it, values are
sent whole, as the drivers that set it ask (2147483647).
"""

from __future__ import annotations

from dataclasses import dataclass

from vexal.endpoint.errors import SqlError, not_supported, undeclared_variable
from vexal.endpoint.select_syntax import Tokens
from vexal.endpoint.sql_tokens import Kind

# Options set ON or OFF, several in one statement allowed: SET ANSI_NULLS, ANSI_PADDING ON.
ON_OFF = frozenset(
    "ANSI_DEFAULTS ANSI_NULL_DFLT_OFF ANSI_NULL_DFLT_ON ANSI_NULLS ANSI_PADDING ANSI_WARNINGS "
    "ARITHABORT ARITHIGNORE CONCAT_NULL_YIELDS_NULL CURSOR_CLOSE_ON_COMMIT FMTONLY FORCEPLAN "
    "IMPLICIT_TRANSACTIONS NOCOUNT NOEXEC NUMERIC_ROUNDABORT PARSEONLY QUOTED_IDENTIFIER "
    "REMOTE_PROC_TRANSACTIONS SHOWPLAN_ALL SHOWPLAN_TEXT SHOWPLAN_XML XACT_ABORT "
    "NO_BROWSETABLE".split()
)
# Those whose ON changes the answers: the endpoint does not do what they ask.
REFUSED_ON = frozenset(
    "ANSI_DEFAULTS FMTONLY IMPLICIT_TRANSACTIONS NOEXEC PARSEONLY SHOWPLAN_ALL SHOWPLAN_TEXT "
    "SHOWPLAN_XML".split()
)
# SET STATISTICS IO | TIME | XML | PROFILE ON adds results of its own.
STATISTICS = frozenset({"IO", "TIME", "XML", "PROFILE"})
# Options with a number: SET TEXTSIZE 2147483647, SET LOCK_TIMEOUT -1.
NUMBERED = frozenset(
    {"TEXTSIZE", "LOCK_TIMEOUT", "ROWCOUNT", "DATEFIRST", "QUERY_GOVERNOR_COST_LIMIT"}
)
# What SET TEXTSIZE 0 sets, as SQL Server documents it.
DEFAULT_TEXTSIZE = 4096
# Options with a word: SET DATEFORMAT mdy, SET LANGUAGE us_english, SET DEADLOCK_PRIORITY LOW.
WORDED = frozenset({"DATEFORMAT", "LANGUAGE", "DEADLOCK_PRIORITY"})
ISOLATION_LEVELS = (
    "READ UNCOMMITTED",
    "READ COMMITTED",
    "REPEATABLE READ",
    "SNAPSHOT",
    "SERIALIZABLE",
)


@dataclass(frozen=True)
class SetOptions:
    """SET options, each (name, value) in upper case: ("NOCOUNT", "ON"), ("TEXTSIZE", "-1")."""

    options: tuple[tuple[str, str], ...]


@dataclass
class SessionOptions:
    """One connection's options that change what the endpoint sends."""

    nocount: bool = False
    # The bytes of a (max) column's value sent at most: SET TEXTSIZE; None until it is set.
    textsize: int | None = None

    def apply(self, options: tuple[tuple[str, str], ...]) -> None:
        for name, value in options:
            if name == "NOCOUNT":
                self.nocount = value == "ON"
            elif name == "TEXTSIZE":
                size = int(value)
                # 0 is SQL Server's default; a negative size, as its largest, limits nothing.
                self.textsize = DEFAULT_TEXTSIZE if size == 0 else size if size > 0 else None


def parse_set(tokens: Tokens) -> SetOptions:
    """SET and what follows it; SQL Server's error for an option it does not know, and 40517
    for one the endpoint does not do."""
    tokens.expect_word("SET")
    token = tokens.next()
    if token.kind is Kind.VARIABLE:
        raise undeclared_variable(token.text)
    if token.kind is not Kind.WORD or token.quoted:
        tokens.position -= 1
        raise tokens.syntax_error()
    name = token.text.upper()
    if name in ON_OFF:
        names = [name]
        while tokens.symbol(","):
            names.append(_option_name(tokens, ON_OFF))
        value = _on_off(tokens)
        if value == "ON":
            refused = [n for n in names if n in REFUSED_ON]
            if refused:
                raise not_supported(f"SET {refused[0]} ON")
        return SetOptions(tuple((n, value) for n in names))
    if name == "STATISTICS":
        names = [_option_name(tokens, STATISTICS)]
        while tokens.symbol(","):
            names.append(_option_name(tokens, STATISTICS))
        value = _on_off(tokens)
        if value == "ON":
            raise not_supported(f"SET STATISTICS {names[0]} ON")
        return SetOptions(tuple((f"STATISTICS {n}", value) for n in names))
    if name == "TRANSACTION":
        tokens.expect_word("ISOLATION")
        tokens.expect_word("LEVEL")
        first = tokens.next()
        second = tokens.peek()
        level = first.text.upper()
        if second is not None and f"{level} {second.text.upper()}" in ISOLATION_LEVELS:
            tokens.next()
            level = f"{level} {second.text.upper()}"
        if level not in ISOLATION_LEVELS:
            tokens.position -= 1
            raise tokens.syntax_error()
        return SetOptions((("TRANSACTION ISOLATION LEVEL", level),))
    if name in NUMBERED:
        negative = tokens.symbol("-")
        number = tokens.next()
        if number.kind is not Kind.NUMBER or not number.text.isdigit():
            tokens.position -= 1
            raise tokens.syntax_error()
        value = f"-{number.text}" if negative else number.text
        if name == "ROWCOUNT" and int(value) != 0:
            raise not_supported(f"SET ROWCOUNT {value}")
        return SetOptions(((name, value),))
    if name in WORDED:
        word = tokens.next()
        if word.kind is Kind.SYMBOL and word.is_symbol("-"):
            word = tokens.next()
        if word.kind not in (Kind.WORD, Kind.STRING, Kind.NUMBER):
            tokens.position -= 1
            raise tokens.syntax_error()
        return SetOptions(((name, word.text.upper()),))
    raise SqlError(195, f"'{token.text}' is not a recognized SET option.", state=5, severity=15)


def _option_name(tokens: Tokens, known: frozenset[str]) -> str:
    token = tokens.next()
    if token.kind is not Kind.WORD or token.text.upper() not in known:
        tokens.position -= 1
        raise tokens.syntax_error()
    return token.text.upper()


def _on_off(tokens: Tokens) -> str:
    token = tokens.next()
    if not token.is_word("ON", "OFF"):
        tokens.position -= 1
        raise tokens.syntax_error()
    return token.text.upper()
