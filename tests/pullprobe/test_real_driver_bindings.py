"""The ways the fetch can bind a column, and the description of what it fetches, through the
real drivers.

Typed binding takes each column's own C type; character binding asks the driver for every
value as narrow text (SQL_C_CHAR) or as UTF-16 text (SQL_C_WCHAR), as many readers do. Every
way must fetch every row of tables holding every kind of column, and describe_table must say
what the driver, the data source and each column are.
"""

import re

import pytest
from support.realdb import ORDERS, SHIFTS, expected_columns

from vexal._pullprobe import describe_table, parallel_pullprobe, pullprobe

BINDINGS = ["typed", "char", "wchar"]
DBMS_NAMES = {"postgres": "PostgreSQL", "sqlite": "SQLite", "mariadb": "MariaDB"}
# psqlODBC's ANSI build, the one the tests' connection strings name, converts to no UTF-16.
REFUSED = {("postgres", "wchar"): "[07006] Received an unsupported type from Postgres."}


def typed(c_type: str, element_size: int) -> dict:
    """A typed binding as describe_table reports it: a row of the fetch's buffers holds the
    value and an 8-byte indicator."""
    return {"c_type": c_type, "element_size": element_size, "reserved_row_bytes": element_size + 8}


@pytest.mark.parametrize("bind", BINDINGS)
def test_every_binding_fetches_every_row(database, bind):
    name = database.table_name(ORDERS)
    refusal = REFUSED.get((database.engine, bind))
    if refusal is not None:
        with pytest.raises(RuntimeError, match=re.escape(f"bench: SQLFetch failed: {refusal}")):
            pullprobe(database.conn_str, name, [1000], bind=bind)
        return
    figures = pullprobe(database.conn_str, name, [1000], bind=bind)[1000]
    assert figures["total_rows"] == ORDERS.rows
    assert figures["num_columns"] == expected_columns(ORDERS, database.engine)
    parallel = parallel_pullprobe(database.conn_str, name, ORDERS.rows, [2], 1000, bind=bind)
    assert parallel[2]["total_rows"] == ORDERS.rows


def test_columns_can_be_bound_each_their_own_way(database):
    figures = pullprobe(
        database.conn_str,
        database.table_name(ORDERS),
        [512],
        bind="char",
        column_binds={"id": "typed", "token": "typed", "placed_at": "typed"},
    )[512]
    assert figures["total_rows"] == ORDERS.rows


@pytest.mark.parametrize("execution", ["prepared", "direct"])
def test_the_statement_can_be_prepared_or_executed_directly(database, execution):
    name = database.table_name(ORDERS)
    figures = pullprobe(database.conn_str, name, [512], execution=execution)[512]
    assert figures["total_rows"] == ORDERS.rows
    parallel = parallel_pullprobe(
        database.conn_str, name, ORDERS.rows, [2], 512, execution=execution
    )
    assert parallel[2]["total_rows"] == ORDERS.rows


def test_the_default_binding_is_typed_with_the_same_figures(database):
    name = database.table_name(ORDERS)
    default = pullprobe(database.conn_str, name, [256])[256]
    typed = pullprobe(database.conn_str, name, [256], bind="typed", column_binds={})[256]
    assert list(default) == list(typed)
    assert default["total_rows"] == typed["total_rows"] == ORDERS.rows


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"bind": "text"}, "pullprobe: unknown binding 'text': choose 'typed', 'char' or 'wchar'"),
        ({"column_binds": {"id": "int"}}, "pullprobe: unknown binding 'int'"),
        (
            {"execution": "prepare"},
            "pullprobe: unknown execution 'prepare': choose 'prepared' or 'direct'",
        ),
    ],
)
def test_an_unknown_binding_is_refused_before_connecting(arguments, message):
    # The connection string names no driver: reaching the driver manager would fail otherwise.
    with pytest.raises(ValueError, match=message):
        pullprobe("Driver=/nonexistent/driver.so", "orders", [64], **arguments)


def test_a_column_to_bind_that_the_result_lacks_is_refused(database):
    with pytest.raises(ValueError, match="bench: the result has no column 'no_such' to bind"):
        pullprobe(
            database.conn_str, database.table_name(ORDERS), [64], column_binds={"no_such": "char"}
        )


def test_describe_table_names_driver_source_and_columns(database):
    described = describe_table(database.conn_str, database.table_name(ORDERS))
    assert described["table"] == (database.name_prefix or "dbo.") + ORDERS.name
    assert described["dbms_name"] == DBMS_NAMES[database.engine]
    for key in ("driver_name", "driver_version", "odbc_version", "dbms_version"):
        assert described[key], key
    columns = described["columns"]
    assert [column["name"] for column in columns] == [
        column.name for column in ORDERS.columns_for(database.engine)
    ]
    for column in columns:
        assert column["type_name"], column
        bindings = column["bindings"]
        assert bindings["char"]["c_type"] == "SQL_C_CHAR"
        assert bindings["wchar"]["c_type"] == "SQL_C_WCHAR"
        assert bindings["typed"] is not None, column
        assert column["typed_error"] == ""
    by_name = {column["name"]: column for column in columns}
    assert by_name["id"]["bindings"]["typed"] == typed("SQL_C_SLONG", 4)
    # The text form of an integer, "-2147483648", and its terminator.
    assert by_name["id"]["bindings"]["char"]["element_size"] == 12
    assert by_name["id"]["bindings"]["wchar"]["element_size"] == 24


def test_narrow_text_is_sized_by_its_bytes_where_they_exceed_its_characters(mariadb_db):
    # MariaDB reports utf8mb4 VARCHAR(40) as SQL_VARCHAR of 40 characters, up to 160 bytes: a
    # buffer of 41 bytes would cut every value of non-ASCII text.
    columns = describe_table(mariadb_db.conn_str, mariadb_db.table_name(ORDERS))["columns"]
    (customer,) = [column for column in columns if column["name"] == "customer"]
    assert (customer["sql_type"], customer["column_size"]) == (12, 40)
    assert customer["bindings"]["typed"] == typed("SQL_C_CHAR", 161)


def test_describe_table_reports_time_as_odbc_time(database):
    (*_, starts) = describe_table(database.conn_str, database.table_name(SHIFTS))["columns"]
    assert starts["sql_type"] == 92
    assert starts["bindings"]["typed"] == typed("SQL_C_TYPE_TIME", 6)


def test_describe_table_of_a_missing_table_fails_with_the_drivers_records(database):
    with pytest.raises(RuntimeError, match=r"^describe: SQL(Prepare|Execute) failed: \["):
        describe_table(database.conn_str, database.name_prefix + "no_such_table")
