"""Recognising the statements of a batch that the endpoint answers, and nothing else. A batch
holds one statement or several, separated by ``;`` or simply following each other, as T-SQL
allows:

    SET NOCOUNT ON; SET ANSI_NULLS, QUOTED_IDENTIFIER ON; SET TEXTSIZE 2147483647
                                         session options (``session_options``)
    USE vexal                            the current database, the only one
    BEGIN TRAN[SACTION], COMMIT [TRAN[SACTION] | WORK], ROLLBACK [...]
    SELECT ...                           queries and constants (``select_syntax``)
    [EXEC[UTE]] sp_tables @table_name = N'orders', ...
                                         a procedure, with literal or parameter arguments
                                         (EXEC may be left out in a batch's first statement)

and the statements that change tables (``change_statements``) or start a bulk copy
(``bulk_load``). A batch is parsed whole before
any of it runs: a syntax error anywhere is SQL Server's error 102, naming the word where the
batch stopped making sense to the endpoint, and nothing runs.
"""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass

from vexal.endpoint import bulk_load, change_statements, session_options
from vexal.endpoint.errors import SqlError
from vexal.endpoint.select_syntax import Literal, Parameter, Query, Tokens, parse_query
from vexal.endpoint.session_options import SetOptions
from vexal.endpoint.sql_text import FLAGS, PARAMETER, STRING, string_value
from vexal.endpoint.sql_tokens import Kind, tokenize

# The words a statement starts with: after one statement, the next must start with one of them
# (or a semicolon come between).
STATEMENT_WORDS = frozenset(
    "SELECT SET USE BEGIN COMMIT ROLLBACK SAVE CREATE DROP INSERT EXEC EXECUTE DECLARE IF WHILE "
    "PRINT UPDATE DELETE WITH MERGE TRUNCATE ALTER GRANT".split()
)


@dataclass(frozen=True)
class Select:
    query: Query


@dataclass(frozen=True)
class UseDatabase:
    database: str


@dataclass(frozen=True)
class TransactionStatement:
    action: str  # BEGIN, COMMIT or ROLLBACK


@dataclass(frozen=True)
class InTransaction:
    """``IF @@TRANCOUNT > 0 COMMIT | ROLLBACK [TRANSACTION]``, which mssql-python sends as it
    closes a connection: the statement runs only inside a transaction."""

    statement: TransactionStatement


@dataclass(frozen=True)
class Argument:
    """A procedure's argument: by position (``name`` None) or as ``@name = value``."""

    name: str | None
    value: Literal | Parameter


@dataclass(frozen=True)
class Execute:
    procedure: str  # as written, qualifiers and all
    arguments: tuple[Argument, ...]


@dataclass(frozen=True)
class TableList:
    """The tables of a schema whose names are LIKE a pattern, each given as text: what a
    load's sweep of staging tables asks SQL Server, with each table's age, for which the
    query joins on functions the general grammar leaves out."""

    schema: change_statements.TextArgument
    pattern: change_statements.TextArgument


_TEXT = rf"(?:(?P<{{0}}_parameter>{PARAMETER})|(?P<{{0}}_literal>{STRING}))"
_TABLE_LIST = re.compile(
    r"\s*SELECT\s+SCHEMA_NAME\s*\(\s*schema_id\s*\)\s*,\s*name\s*,\s*"
    r"DATEDIFF\s*\(\s*SECOND\s*,\s*create_date\s*,\s*GETDATE\s*\(\s*\)\s*\)\s+"
    r"FROM\s+(?:\[?sys\]?)\s*\.\s*(?:\[?tables\]?)\s+"
    rf"WHERE\s+schema_id\s*=\s*SCHEMA_ID\s*\(\s*{_TEXT.format('schema')}\s*\)\s+"
    rf"AND\s+name\s+LIKE\s+{_TEXT.format('pattern')}\s*\Z",
    FLAGS,
)


def _text_of(match: re.Match[str], name: str) -> change_statements.TextArgument:
    if parameter := match[f"{name}_parameter"]:
        return change_statements.TextArgument(parameter=parameter.lower())
    return change_statements.TextArgument(value=string_value(match[f"{name}_literal"]))


Statement = (
    Select
    | SetOptions
    | UseDatabase
    | TransactionStatement
    | InTransaction
    | Execute
    | TableList
    | change_statements.CreateTable
    | change_statements.DropTable
    | change_statements.InsertValues
    | change_statements.InsertSelect
    | change_statements.SelectInto
    | change_statements.Rename
    | bulk_load.InsertBulk
)


@functools.lru_cache(maxsize=256)
def parse_batch(text: str) -> tuple[Statement, ...]:
    """The statements of a batch, in order; none for an empty one, which is answered with
    DONE alone. Raises SqlError for a batch the endpoint does not answer. The shapes are
    immutable and cached: a driver sends the same INSERT once per row."""
    tokens = Tokens(tokenize(text), text)
    statements: list[Statement] = []
    while not tokens.at_end:
        if tokens.symbol(";"):
            continue
        statements.append(_statement(tokens, first=not statements))
        following = tokens.peek()
        if (
            following is not None
            and not following.is_symbol(";")
            and not following.is_word(*STATEMENT_WORDS)
        ):
            raise tokens.syntax_error()
    return tuple(statements)


def parse_statement(text: str) -> Statement | None:
    """The one statement of ``text`` (a prepared statement's); None for empty text. Several
    statements are refused: a prepared statement has one result to describe."""
    statements = parse_batch(text)
    if len(statements) > 1:
        raise SqlError(
            40517,
            "Keyword or statement option 'several statements in a prepared statement' is not "
            "supported in this version of SQL Server.",
        )
    return statements[0] if statements else None


def _statement(tokens: Tokens, first: bool) -> Statement:
    token = tokens.peek()
    if token.is_word("SET"):
        return session_options.parse_set(tokens)
    if token.is_word("USE"):
        tokens.next()
        return UseDatabase(tokens.name().text)
    if token.is_word("BEGIN"):
        tokens.next()
        tokens.expect_word("TRAN", "TRANSACTION")
        _transaction_name(tokens)
        return TransactionStatement("BEGIN")
    if token.is_word("COMMIT", "ROLLBACK"):
        tokens.next()
        if tokens.word("TRAN", "TRANSACTION"):
            _transaction_name(tokens)
        else:
            tokens.word("WORK")
        return TransactionStatement(token.text.upper())
    if token.is_word("SELECT"):
        return _select(tokens)
    if token.is_word("IF"):
        return _in_transaction(tokens)
    if token.is_word("EXEC", "EXECUTE"):
        following = tokens.peek(1)
        if (
            following is not None
            and following.kind is Kind.WORD
            and (following.text.lower().endswith("sp_rename"))
        ):
            return change_statements.parse(_up_to_semicolon(tokens))
        tokens.next()
        return _execute(tokens)
    if token.is_word(*change_statements.FIRST_WORDS):
        text = _up_to_semicolon(tokens)
        if bulk_load.is_insert_bulk(text):
            return bulk_load.parse_insert_bulk(text)
        return change_statements.parse(text)
    if first and token.kind is Kind.WORD and not token.is_word(*STATEMENT_WORDS):
        return _execute(tokens)  # a batch may call a procedure by its name alone
    raise tokens.syntax_error()


def _in_transaction(tokens: Tokens) -> InTransaction:
    tokens.expect_word("IF")
    guard = [tokens.next() for _ in range(3)]
    if not (
        guard[0].kind is Kind.SYSTEM
        and guard[0].text.upper() == "@@TRANCOUNT"
        and guard[1].is_symbol(">")
        and guard[2].text == "0"
    ):
        tokens.position -= 3
        raise tokens.syntax_error()
    if not tokens.peek() or not tokens.peek().is_word("COMMIT", "ROLLBACK"):
        raise tokens.syntax_error()
    statement = _statement(tokens, first=False)
    return InTransaction(statement)


def _transaction_name(tokens: Tokens) -> None:
    following = tokens.peek()
    if following is not None and following.kind in (Kind.WORD, Kind.VARIABLE):
        if following.kind is Kind.VARIABLE or not following.is_word(*STATEMENT_WORDS):
            tokens.next()


def _select(tokens: Tokens) -> Statement:
    start = tokens.position
    text = _up_to_semicolon(tokens)
    if change_statements.is_select_into(text):
        return change_statements.parse_select_into(text)
    if listed := _TABLE_LIST.match(text):
        return TableList(_text_of(listed, "schema"), _text_of(listed, "pattern"))
    tokens.position = start
    return Select(parse_query(tokens))


def _up_to_semicolon(tokens: Tokens) -> str:
    """The text from the next token up to the next semicolon outside parentheses (or the
    end), which the tokens are then moved to: a statement parsed from its text."""
    start = tokens.peek().start
    depth = 0
    while not tokens.at_end:
        token = tokens.peek()
        if token.is_symbol("("):
            depth += 1
        elif token.is_symbol(")"):
            depth -= 1
        elif token.is_symbol(";") and depth <= 0:
            break
        tokens.position += 1
    end = tokens.peek().start if not tokens.at_end else len(tokens.text)
    return tokens.text[start:end]


def _execute(tokens: Tokens) -> Execute:
    procedure = ".".join(tokens.dotted_name())
    arguments: list[Argument] = []
    following = tokens.peek()
    if following is None or following.is_symbol(";") or following.is_word(*STATEMENT_WORDS):
        return Execute(procedure, ())
    while True:
        name = None
        token, after = tokens.peek(), tokens.peek(1)
        if token is not None and token.kind is Kind.VARIABLE and after and after.is_symbol("="):
            name = token.text
            tokens.position += 2
        arguments.append(Argument(name, _argument_value(tokens)))
        if not tokens.symbol(","):
            return Execute(procedure, tuple(arguments))


def _argument_value(tokens: Tokens) -> Literal | Parameter:
    token = tokens.next()
    if token.kind is Kind.STRING:
        return Literal(token.text, wide=token.quoted)
    if token.kind is Kind.VARIABLE:
        return Parameter(token.text)
    if token.is_word("NULL", "DEFAULT"):
        return Literal(None)
    sign = 1
    if token.is_symbol("-", "+"):
        sign = -1 if token.text == "-" else 1
        token = tokens.next()
    if token.kind is Kind.NUMBER and token.text.isdigit():
        return Literal(sign * int(token.text))
    if token.kind is Kind.WORD and sign == 1:  # a bare word is text, as T-SQL takes it
        return Literal(token.text)
    tokens.position -= 1
    raise tokens.syntax_error()
