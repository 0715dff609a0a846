"""vexal.endpoint.statements: the batches the endpoint answers, split into their statements
and parsed, and SQL Server's error for the rest, naming the word where the batch stopped
fitting. What the queries return is tested against the endpoint itself (test_clients.py)."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vexal.endpoint import GeneratedTable, TableRegistry
from vexal.endpoint import select_syntax as syntax
from vexal.endpoint.errors import SqlError
from vexal.endpoint.execution import Executor
from vexal.endpoint.session_options import SetOptions
from vexal.endpoint.sql_text import TableName, like_regex
from vexal.endpoint.statements import (
    Argument,
    Execute,
    Select,
    TransactionStatement,
    UseDatabase,
    parse_batch,
)
from vexal.endpoint.transaction_log import TransactionLog
from vexal.endpoint.transactions import TransactionState
from vexal.endpoint.workspace import Workspace

ORDERS = syntax.TableSource(TableName(("orders",)))
ID = syntax.Column("id")


def query(*items, **parts) -> Select:
    return Select(
        syntax.Query(
            tuple(syntax.Item(i) if not isinstance(i, syntax.Item) else i for i in items), **parts
        )
    )


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("SELECT * FROM orders", [query(syntax.Star(), source=ORDERS)]),
        ("  select *\nfrom orders ;  ", [query(syntax.Star(), source=ORDERS)]),
        (
            "SELECT * FROM [vexal] . [dbo].[or ders]]]",
            [
                query(
                    syntax.Star(),
                    source=syntax.TableSource(TableName(("vexal", "dbo", "or ders]"))),
                )
            ],
        ),
        (
            "SELECT TOP (5) id, [the name] AS n FROM orders WHERE id >= @P1 AND 10 > id "
            "ORDER BY id DESC",
            [
                query(
                    ID,
                    syntax.Item(syntax.Column("the name"), "n"),
                    source=ORDERS,
                    where=(
                        syntax.Comparison(ID, ">=", syntax.Parameter("@P1")),
                        syntax.Comparison(syntax.Literal(10), ">", ID),
                    ),
                    order_by=(syntax.Order(ID, descending=True),),
                    top=syntax.Literal(5),
                )
            ],
        ),
        (
            "SELECT id FROM orders WHERE id BETWEEN -5 AND 3 -- the first rows",
            [
                query(
                    ID,
                    source=ORDERS,
                    where=(
                        syntax.Comparison(ID, ">=", syntax.Literal(-5)),
                        syntax.Comparison(ID, "<=", syntax.Literal(3)),
                    ),
                )
            ],
        ),
        (
            "SELECT MIN(A.id), MAX(A.id) FROM (SELECT * FROM dbo.t) AS A",
            [
                query(
                    syntax.Aggregate("MIN", syntax.Column("id", ("A",))),
                    syntax.Aggregate("MAX", syntax.Column("id", ("A",))),
                    source=syntax.DerivedSource(
                        syntax.Query(
                            (syntax.Item(syntax.Star()),),
                            syntax.TableSource(TableName(("dbo", "t"))),
                        ),
                        "A",
                    ),
                )
            ],
        ),
        (
            "select @@version v, db_name(), x = SERVERPROPERTY(N'Edition'), 1",
            [
                query(
                    syntax.Item(syntax.SystemValue("@@VERSION"), "v"),
                    syntax.Call("DB_NAME"),
                    syntax.Item(
                        syntax.Call("SERVERPROPERTY", (syntax.Literal("Edition", True),)), "x"
                    ),
                    syntax.Literal(1),
                )
            ],
        ),
        (
            "SET ARITHABORT ON;SET ANSI_NULLS, QUOTED_IDENTIFIER ON;SET TEXTSIZE 2147483647;",
            [
                SetOptions((("ARITHABORT", "ON"),)),
                SetOptions((("ANSI_NULLS", "ON"), ("QUOTED_IDENTIFIER", "ON"))),
                SetOptions((("TEXTSIZE", "2147483647"),)),
            ],
        ),
        (
            "SET NOCOUNT ON\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED\nUSE [vexal]",
            [
                SetOptions((("NOCOUNT", "ON"),)),
                SetOptions((("TRANSACTION ISOLATION LEVEL", "READ COMMITTED"),)),
                UseDatabase("vexal"),
            ],
        ),
        (
            "BEGIN TRANSACTION; COMMIT TRAN; begin tran t1 rollback work",
            [
                TransactionStatement("BEGIN"),
                TransactionStatement("COMMIT"),
                TransactionStatement("BEGIN"),
                TransactionStatement("ROLLBACK"),
            ],
        ),
        (
            "sp_datatype_info_100 12,3",
            [
                Execute(
                    "sp_datatype_info_100",
                    (Argument(None, syntax.Literal(12)), Argument(None, syntax.Literal(3))),
                )
            ],
        ),
        (
            "EXEC [sys].sp_tables @table_name = N'o%', @fUsePattern = 1",
            [
                Execute(
                    "sys.sp_tables",
                    (
                        Argument("@table_name", syntax.Literal("o%", True)),
                        Argument("@fUsePattern", syntax.Literal(1)),
                    ),
                )
            ],
        ),
        (
            "SELECT COUNT(*) FROM sys.objects WHERE object_id = OBJECT_ID(@P1)",
            [
                query(
                    syntax.Aggregate("COUNT", None),
                    source=syntax.TableSource(TableName(("sys", "objects"))),
                    where=(
                        syntax.Comparison(
                            syntax.Column("object_id"),
                            "=",
                            syntax.Call("OBJECT_ID", (syntax.Parameter("@P1"),)),
                        ),
                    ),
                )
            ],
        ),
    ],
    ids=[
        "a table",
        "white space, case and a semicolon",
        "quoted names of three parts",
        "top, aliases, comparisons both ways and order",
        "between and a comment",
        "aggregates over a derived table",
        "constants, aliased either way",
        "options separated by semicolons",
        "options separated by new lines",
        "transactions",
        "a procedure by its name alone",
        "a procedure with named arguments",
        "whether a table exists",
    ],
)
def test_the_batches_clients_send_are_parsed(text, expected):
    assert list(parse_batch(text)) == expected


@pytest.mark.parametrize(
    ("pattern", "escape", "matches", "misses"),
    [
        ("all%", None, ["all_kinds", "ALL"], ["small", "xall"]),
        ("a_c", None, ["abc", "A-C"], ["ac", "abbc", "abc\n"]),
        ("a[_]c", None, ["a_c"], ["abc"]),
        ("a[^b]c", None, ["axc"], ["abc"]),
        ("a\\_c", None, ["a\\xc"], ["a_c"]),
        ("a\\_c", "\\", ["a_c"], ["abc"]),
        ("100%", None, ["100", "1000"], ["10"]),
    ],
    ids=[
        "a prefix, without regard to case",
        "one character",
        "a set holding the wildcard",
        "a set left out",
        "a backslash is itself in SQL's LIKE",
        "and escapes in the catalog's",
        "a pattern's other characters are plain",
    ],
)
def test_like_patterns_match_the_whole_text_as_sql_server_matches(pattern, escape, matches, misses):
    regex = like_regex(pattern, escape)
    assert [text for text in matches + misses if regex.fullmatch(text)] == matches


@pytest.mark.parametrize("text", ["", "  \n ", ";", "-- nothing"])
def test_an_empty_batch_has_no_statement(text):
    assert parse_batch(text) == ()


@pytest.mark.parametrize(
    ("text", "number", "message"),
    [
        ("SELEC * FROM orders", 102, "Incorrect syntax near '*'."),
        ("DELETE FROM orders", 102, "Incorrect syntax near 'DELETE'."),
        ("SELECT * FROM", 102, "Incorrect syntax near 'FROM'."),
        ("SELECT * FROM orders WHERE id = 1 OR id = 2", 102, "Incorrect syntax near 'OR'."),
        ("SELECT * FROM orders GROUP BY id", 102, "Incorrect syntax near 'GROUP'."),
        ("SELECT * FROM a.b.c.d", 102, "Incorrect syntax near '.'."),
        (
            "SELECT * FROM [orders",
            105,
            "Unclosed quotation mark after the character string '[orders'.",
        ),
        ("SELECT * FROM (SELECT * FROM orders)", 102, "Incorrect syntax near ')'."),
        ("SELECT 1; SELECT", 102, "Incorrect syntax near 'SELECT'."),
        ("SET NOCOUNT MAYBE", 102, "Incorrect syntax near 'MAYBE'."),
        ("SET FOO ON", 195, "'FOO' is not a recognized SET option."),
        (
            "SET NOEXEC ON",
            40517,
            "Keyword or statement option 'SET NOEXEC ON' is not supported in this version of "
            "SQL Server.",
        ),
        (
            "SET IMPLICIT_TRANSACTIONS ON",
            40517,
            "Keyword or statement option 'SET IMPLICIT_TRANSACTIONS ON' is not supported in this "
            "version of SQL Server.",
        ),
        (
            "SET ROWCOUNT 10",
            40517,
            "Keyword or statement option 'SET ROWCOUNT 10' is not supported in this version of "
            "SQL Server.",
        ),
        ("BEGIN SELECT 1 END", 102, "Incorrect syntax near 'SELECT'."),
    ],
    ids=[
        "a misspelt keyword",
        "a statement the endpoint does not run",
        "a missing table",
        "OR",
        "GROUP BY",
        "a name of four parts",
        "an unclosed quote",
        "a derived table without a name",
        "an unfinished second statement",
        "an option's bad value",
        "an unknown option",
        "an option that returns no rows",
        "implicit transactions",
        "a row limit",
        "a block",
    ],
)
def test_anything_else_is_refused_with_sql_servers_error(text, number, message):
    with pytest.raises(SqlError) as raised:
        parse_batch(text)
    assert (raised.value.number, raised.value.message) == (number, message)


# ---------------------------------------------------------------------------------------------
# Any query is answered or refused with SQL Server's error: never an internal fault, which
# would close the client's connection.

_COLUMNS = ["id", "i64", "s", "f", "b", "A.id", "t.id", "x", "*", "A.*", "COUNT(*)", "MIN(s)"]
_CONSTANTS = ["1", "-5", "1.5", "'a'", "N'S_1'", "NULL", "99999999999999999999999", "@P1"]
_CONSTANTS += ["@@SPID", "DB_NAME()", "SERVERPROPERTY('EngineEdition')", "MAX(f)"]
_SOURCES = ["t", "dbo.t", "t AS A", "(SELECT * FROM t) AS A", "(SELECT id, s FROM t) A"]
_SOURCES += ["sys.columns", "INFORMATION_SCHEMA.TABLES", "nope"]


@st.composite
def _queries(draw) -> str:
    """SELECTs of every part the grammar takes, put together at random."""
    operand = st.sampled_from(_COLUMNS[:8] + _CONSTANTS)
    items = draw(st.lists(st.sampled_from(_COLUMNS + _CONSTANTS), min_size=1, max_size=3))
    top = draw(st.sampled_from(["", "TOP 0 ", "TOP (2) ", "TOP @P1 "]))
    text = f"SELECT {top}{', '.join(items)}"
    source = draw(st.sampled_from([None, *_SOURCES]))
    if source:
        text += f" FROM {source}"
    comparisons = draw(
        st.lists(
            st.tuples(operand, st.sampled_from(["=", "<", ">=", "<>", "LIKE"]), operand), max_size=3
        )
    )
    if comparisons:
        text += " WHERE " + " AND ".join(" ".join(c) for c in comparisons)
    return text + draw(st.sampled_from(["", " ORDER BY id DESC", " ORDER BY i64", " ORDER BY s"]))


@pytest.fixture(scope="module")
def executor():
    registry = TableRegistry()
    registry.add("t", GeneratedTable("id:serial,i64:int64,s:string,f:float64,b:bool", 40, 7, 0.2))
    workspace = Workspace(registry, TransactionLog(1 << 30, registry.database))
    return Executor(workspace, TransactionState(workspace))


@settings(
    max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    text=_queries(),
    value=st.sampled_from([None, 3, -1, "x", 2**62, 1.5]),
)
def test_no_query_fails_but_with_sql_servers_error(executor, text, value):
    arguments = {"@p1": [SimpleNamespace(value=value)]}  # a parameter as RPC decodes it
    try:
        for statement in parse_batch(text):
            outcome = executor.run(statement, arguments)
            if outcome.result is not None:
                for _ in outcome.result.batches():
                    pass
    except SqlError:
        pass
