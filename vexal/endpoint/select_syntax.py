"""The grammar of the SELECTs the endpoint answers, read from tokens (``sql_tokens``) into a
tree that ``queries`` plans against the served tables:

    query      := SELECT [TOP n | TOP (n)] item {, item} [FROM source]
                  [WHERE condition {AND condition}] [ORDER BY order {, order}]
    item       := * | name.* | expression [[AS] alias] | alias = expression
    expression := column | number | -number | string | NULL | @parameter | @@NAME
                | function ( [expression {, expression}] ) | COUNT(*) | COUNT_BIG(*)
                | MIN(column) | MAX(column)
    column     := name | qualifier.name                (a table, schema.table or an alias)
    source     := table [[AS] alias] | ( query ) [AS] alias
    condition  := expression operator expression | expression BETWEEN expression AND expression
    operator   := = | <> | != | < | <= | > | >= | LIKE
    order      := column [ASC | DESC]

A token that fits nowhere is SQL Server's syntax error 102 naming it (or the last word, at the
end of the text). Whether the names are there, and what the query returns, is ``queries``'
business.
"""

from __future__ import annotations

from dataclasses import dataclass
from decimal import Decimal

from vexal.endpoint.errors import SqlError, incorrect_syntax
from vexal.endpoint.sql_text import TableName
from vexal.endpoint.sql_tokens import Kind, Token

# Words that end an item or a source where an alias could stand: an alias must be another.
RESERVED = frozenset(
    "SELECT FROM WHERE ORDER BY GROUP HAVING UNION EXCEPT INTERSECT AND OR NOT ON JOIN INNER "
    "LEFT RIGHT FULL CROSS OUTER INTO AS ASC DESC TOP BETWEEN LIKE IS NULL SET USE BEGIN "
    "COMMIT ROLLBACK SAVE CREATE DROP INSERT EXEC EXECUTE DECLARE IF WHILE PRINT UPDATE DELETE "
    "WITH OPTION FOR DISTINCT CASE WHEN THEN ELSE END".split()
)
AGGREGATES = frozenset({"COUNT", "COUNT_BIG", "MIN", "MAX"})
OPERATORS = ("=", "<>", "!=", "<", "<=", ">", ">=")


@dataclass(frozen=True)
class Column:
    name: str
    qualifier: tuple[str, ...] = ()  # the table's name or alias, as written


@dataclass(frozen=True)
class Literal:
    value: int | Decimal | str | None
    wide: bool = False  # a string given as N'...'


@dataclass(frozen=True)
class Parameter:
    name: str  # as written, such as @P1


@dataclass(frozen=True)
class SystemValue:
    name: str  # upper case, such as @@VERSION


@dataclass(frozen=True)
class Call:
    function: str  # upper case
    arguments: tuple[Expression, ...] = ()


@dataclass(frozen=True)
class Aggregate:
    function: str  # COUNT, COUNT_BIG, MIN or MAX
    column: Column | None  # None for COUNT(*)


Expression = Column | Literal | Parameter | SystemValue | Call | Aggregate


@dataclass(frozen=True)
class Star:
    qualifier: tuple[str, ...] = ()


@dataclass(frozen=True)
class Item:
    expression: Expression | Star
    alias: str | None = None


@dataclass(frozen=True)
class Comparison:
    left: Expression
    operator: str  # one of OPERATORS, or LIKE
    right: Expression


@dataclass(frozen=True)
class TableSource:
    name: TableName
    alias: str | None = None


@dataclass(frozen=True)
class DerivedSource:
    query: Query
    alias: str


@dataclass(frozen=True)
class Order:
    column: Column
    descending: bool = False


@dataclass(frozen=True)
class Query:
    items: tuple[Item, ...]
    source: TableSource | DerivedSource | None = None
    where: tuple[Comparison, ...] = ()
    order_by: tuple[Order, ...] = ()
    top: Expression | None = None  # a number or a parameter


class Tokens:
    """The tokens of one batch, read in order; ``position`` is the next one's index."""

    def __init__(self, tokens: tuple[Token, ...], text: str) -> None:
        self.tokens = tokens
        self.text = text
        self.position = 0

    @property
    def at_end(self) -> bool:
        return self.position >= len(self.tokens)

    def peek(self, ahead: int = 0) -> Token | None:
        index = self.position + ahead
        return self.tokens[index] if index < len(self.tokens) else None

    def next(self) -> Token:
        token = self.peek()
        if token is None:
            raise self.syntax_error()
        self.position += 1
        return token

    def word(self, *words: str) -> bool:
        """Takes the next token if it is one of the keywords ``words``."""
        token = self.peek()
        if token is not None and token.is_word(*words):
            self.position += 1
            return True
        return False

    def symbol(self, *symbols: str) -> bool:
        token = self.peek()
        if token is not None and token.is_symbol(*symbols):
            self.position += 1
            return True
        return False

    def expect_word(self, *words: str) -> None:
        if not self.word(*words):
            raise self.syntax_error()

    def expect_symbol(self, symbol: str) -> None:
        if not self.symbol(symbol):
            raise self.syntax_error()

    def name(self) -> Token:
        """An identifier: quoted, or a plain word that is no keyword."""
        token = self.peek()
        if token is None or token.kind is not Kind.WORD:
            raise self.syntax_error()
        if not token.quoted and token.text.upper() in RESERVED:
            raise self.syntax_error()
        self.position += 1
        return token

    def dotted_name(self, most: int = 3) -> tuple[str, ...]:
        parts = [self.name().text]
        while self.peek() is not None and self.peek().is_symbol("."):
            if len(parts) == most:
                raise self.syntax_error()
            self.position += 1
            parts.append(self.name().text)
        return tuple(parts)

    def syntax_error(self) -> SqlError:
        token = self.peek()
        if token is None:  # at the end: SQL Server names the last word
            return incorrect_syntax(self.tokens[-1].shown if self.tokens else "")
        return incorrect_syntax(token.shown)


def parse_query(tokens: Tokens) -> Query:
    """A query from SELECT on; stops at the first token that cannot continue it."""
    tokens.expect_word("SELECT")
    top = None
    if tokens.word("TOP"):
        if tokens.symbol("("):
            top = _expression(tokens)
            tokens.expect_symbol(")")
        else:
            top = _expression(tokens)
        if not isinstance(top, Literal | Parameter):
            raise tokens.syntax_error()
    items = [_item(tokens)]
    while tokens.symbol(","):
        items.append(_item(tokens))
    source = _source(tokens) if tokens.word("FROM") else None
    where = []
    if tokens.word("WHERE"):
        where.extend(_condition(tokens))
        while tokens.word("AND"):
            where.extend(_condition(tokens))
    order_by = []
    if tokens.word("ORDER"):
        tokens.expect_word("BY")
        order_by.append(_order(tokens))
        while tokens.symbol(","):
            order_by.append(_order(tokens))
    return Query(tuple(items), source, tuple(where), tuple(order_by), top)


def _item(tokens: Tokens) -> Item:
    if tokens.symbol("*"):
        return Item(Star())
    first, second = tokens.peek(), tokens.peek(1)
    # alias = expression, as T-SQL allows
    if (
        first is not None
        and first.kind in (Kind.WORD, Kind.STRING)
        and second is not None
        and second.is_symbol("=")
        and not (first.kind is Kind.WORD and not first.quoted and first.text.upper() in RESERVED)
    ):
        tokens.position += 2
        return Item(_expression(tokens), first.text)
    if first is not None and first.kind is Kind.WORD and _is_qualified_star(tokens):
        qualifier = []
        while not tokens.symbol("*"):
            qualifier.append(tokens.name().text)
            tokens.expect_symbol(".")
        return Item(Star(tuple(qualifier)))
    expression = _expression(tokens)
    return Item(expression, _alias(tokens))


def _is_qualified_star(tokens: Tokens) -> bool:
    """Whether the tokens ahead are ``name . [name .] *``."""
    ahead = 0
    while True:
        token, dot = tokens.peek(ahead), tokens.peek(ahead + 1)
        if token is None or token.kind is not Kind.WORD or dot is None or not dot.is_symbol("."):
            return False
        following = tokens.peek(ahead + 2)
        if following is not None and following.is_symbol("*"):
            return True
        ahead += 2


def _alias(tokens: Tokens) -> str | None:
    if tokens.word("AS"):
        token = tokens.next()
        if token.kind not in (Kind.WORD, Kind.STRING):
            tokens.position -= 1
            raise tokens.syntax_error()
        return token.text
    token = tokens.peek()
    if token is not None and token.kind is Kind.STRING:
        tokens.position += 1
        return token.text
    if token is not None and token.kind is Kind.WORD:
        if token.quoted or token.text.upper() not in RESERVED:
            tokens.position += 1
            return token.text
    return None


def _expression(tokens: Tokens) -> Expression:
    token = tokens.next()
    if token.is_symbol("-", "+"):
        number = tokens.next()
        if number.kind is not Kind.NUMBER:
            tokens.position -= 1
            raise tokens.syntax_error()
        value = _number(number.text)
        return Literal(-value if token.text == "-" else value)
    if token.kind is Kind.NUMBER:
        return Literal(_number(token.text))
    if token.kind is Kind.STRING:
        return Literal(token.text, wide=token.quoted)
    if token.kind is Kind.VARIABLE:
        return Parameter(token.text)
    if token.kind is Kind.SYSTEM:
        return SystemValue(token.text.upper())
    if token.is_word("NULL"):
        return Literal(None)
    if token.kind is not Kind.WORD or (not token.quoted and token.text.upper() in RESERVED):
        tokens.position -= 1
        raise tokens.syntax_error()
    if not token.quoted and tokens.peek() is not None and tokens.peek().is_symbol("("):
        return _call(tokens, token.text.upper())
    tokens.position -= 1
    parts = tokens.dotted_name(most=4)
    return Column(parts[-1], parts[:-1])


def _call(tokens: Tokens, function: str) -> Expression:
    tokens.expect_symbol("(")
    if function in AGGREGATES:
        if function.startswith("COUNT"):
            tokens.expect_symbol("*")
            tokens.expect_symbol(")")
            return Aggregate(function, None)
        argument = _expression(tokens)
        if not isinstance(argument, Column):
            raise SqlError(
                40517,
                f"Keyword or statement option '{function} of an expression' "
                "is not supported in this version of SQL Server.",
            )
        tokens.expect_symbol(")")
        return Aggregate(function, argument)
    arguments = []
    if not tokens.symbol(")"):
        arguments.append(_expression(tokens))
        while tokens.symbol(","):
            arguments.append(_expression(tokens))
        tokens.expect_symbol(")")
    return Call(function, tuple(arguments))


def _number(text: str) -> int | Decimal:
    if any(mark in text for mark in ".eE"):
        return Decimal(text)
    return int(text)


def _source(tokens: Tokens) -> TableSource | DerivedSource:
    if tokens.symbol("("):
        query = parse_query(tokens)
        tokens.expect_symbol(")")
        alias = _alias(tokens)
        if alias is None:  # SQL Server wants a derived table named
            raise tokens.syntax_error()
        return DerivedSource(query, alias)
    name = TableName(tokens.dotted_name())
    return TableSource(name, _alias(tokens))


def _condition(tokens: Tokens) -> list[Comparison]:
    left = _expression(tokens)
    if tokens.word("BETWEEN"):
        low = _expression(tokens)
        tokens.expect_word("AND")
        high = _expression(tokens)
        return [Comparison(left, ">=", low), Comparison(left, "<=", high)]
    if tokens.word("LIKE"):
        return [Comparison(left, "LIKE", _expression(tokens))]
    token = tokens.peek()
    if token is None or not token.is_symbol(*OPERATORS):
        raise tokens.syntax_error()
    tokens.position += 1
    return [Comparison(left, token.text, _expression(tokens))]


def _order(tokens: Tokens) -> Order:
    expression = _expression(tokens)
    if not isinstance(expression, Column):
        raise SqlError(
            40517,
            "Keyword or statement option 'ORDER BY an expression' is not "
            "supported in this version of SQL Server.",
        )
    descending = tokens.word("DESC")
    if not descending:
        tokens.word("ASC")
    return Order(expression, descending)
