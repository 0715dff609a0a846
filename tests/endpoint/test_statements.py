"""vexal.endpoint.statements: the SELECT shapes the endpoint answers, and SQL Server's syntax
error for the rest, naming the word where the statement stopped fitting."""

from __future__ import annotations

import pytest

from vexal.endpoint.errors import SqlError
from vexal.endpoint.statements import Bound, ColumnRange, Select, TableName, parse_statement

ORDERS = TableName(("orders",))


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("SELECT * FROM orders", Select(ORDERS)),
        ("  select *\nfrom orders ;  ", Select(ORDERS)),
        ("SELECT*FROM orders", Select(ORDERS)),
        ("SELECT * FROM dbo.orders", Select(TableName(("dbo", "orders")))),
        (
            "SELECT * FROM [vexal] . [dbo].[or ders]]]",
            Select(TableName(("vexal", "dbo", "or ders]"))),
        ),
        ('SELECT * FROM "sales"."a""b"', Select(TableName(("sales", 'a"b')))),
        ("SELECT * FROM orders WHERE 1 = 0", Select(ORDERS, no_rows=True)),
        (
            "SELECT id, [the name] FROM orders WHERE 1=0",
            Select(ORDERS, columns=("id", "the name"), no_rows=True),
        ),
        ("SELECT MAX(id) FROM orders", Select(ORDERS, max_of="id")),
        ("SELECT max ( [id] ) FROM orders", Select(ORDERS, max_of="id")),
        ("SELECT COUNT(*) FROM orders", Select(ORDERS, count=True)),
        (
            "SELECT * FROM orders WHERE id >= 1 AND id <= 500",
            Select(ORDERS, where_range=ColumnRange("id", Bound(1), Bound(500))),
        ),
        (
            "SELECT * FROM orders WHERE [id]>=-3 and ID<=+7",
            Select(ORDERS, where_range=ColumnRange("id", Bound(-3), Bound(7))),
        ),
        (
            "SELECT * FROM orders WHERE id >= @P1 AND id <= @P2",
            Select(
                ORDERS,
                where_range=ColumnRange("id", Bound(parameter="@P1"), Bound(parameter="@P2")),
            ),
        ),
        (
            "SELECT id FROM orders WHERE id BETWEEN 10 AND 20",
            Select(ORDERS, columns=("id",), where_range=ColumnRange("id", Bound(10), Bound(20))),
        ),
    ],
)
def test_the_shapes_clients_send_are_recognised(text, expected):
    assert parse_statement(text) == expected


@pytest.mark.parametrize("text", ["", "  \n "])
def test_an_empty_batch_has_no_statement(text):
    assert parse_statement(text) is None


@pytest.mark.parametrize(
    ("text", "number", "message"),
    [
        ("SELEC * FROM orders", 102, "Incorrect syntax near 'SELEC'."),
        ("DELETE FROM orders", 102, "Incorrect syntax near 'DELETE'."),
        ("SELECT * FROM", 102, "Incorrect syntax near 'FROM'."),
        ("SELECT * FROM orders WHERE id = 5", 102, "Incorrect syntax near 'id'."),
        ("SELECT * FROM orders; DROP TABLE orders", 102, "Incorrect syntax near 'DROP'."),
        (
            "SELECT * FROM orders WHERE id >= 1 AND id <= 2 OR 1 = 1",
            102,
            "Incorrect syntax near 'OR'.",
        ),
        ("SELECT * FROM a.b.c.d", 102, "Incorrect syntax near '.'."),
        ("SELECT * FROM [orders", 102, "Incorrect syntax near '[orders'."),
        (
            "SELECT COUNT(*) FROM orders WHERE 1 = 0",
            40517,
            "Keyword or statement option 'WHERE with MAX or COUNT' is not supported in this "
            "version of SQL Server.",
        ),
        (
            "SELECT * FROM orders WHERE id >= 1 AND qty <= 2",
            40517,
            "Keyword or statement option 'WHERE with two columns' is not supported in this "
            "version of SQL Server.",
        ),
    ],
)
def test_anything_else_is_refused_with_sql_servers_error(text, number, message):
    with pytest.raises(SqlError) as raised:
        parse_statement(text)
    assert (raised.value.number, raised.value.message) == (number, message)
