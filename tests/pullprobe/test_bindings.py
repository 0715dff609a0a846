"""pullprobe's bindings, its direct execution and describe_table, through the stand-in's journal.

A column bound as "char" or "wchar" must reach SQLBindCol with SQL_C_CHAR or SQL_C_WCHAR and
room for the longest text form of its type; the stand-in writes SQL Server's text forms and
reports every value it had to cut (01004), so a buffer too short for them shows in its warnings.
"""

import pytest
from support.standin import DRIVER_INFO, PREFIX, Table

from vexal._pullprobe import describe_table, parallel_pullprobe, pullprobe
from vexal.measure.ceiling import Strategy, buffer_bytes, readers_bindings, typed_bindings

pytestmark = pytest.mark.usefixtures("standin")

SQL_C_CHAR, SQL_C_WCHAR, SQL_C_SLONG, SQL_C_BINARY = 1, -8, -16, -2
SQL_C_TYPE_TIME, SQL_C_TYPE_TIMESTAMP = 92, 93
C_TYPES = {"char": SQL_C_CHAR, "wchar": SQL_C_WCHAR}

ORDERS = Table(
    "dbo.orders",
    100,
    [("id", "int"), ("name", "nvarchar(20)"), ("price", "decimal(18,4)"), ("placed", "datetime2")],
)

# (type, element size bound as "char", as "wchar"): room for the longest text form and a
# terminator, one byte a character narrow and two wide; four bytes (or two UTF-16 units) a
# character of text, two hexadecimal digits a byte of binary; 64 KiB for the (max) types.
CHARACTER_SIZES = [
    ("int", 12, 24),  # -2147483648
    ("bigint", 21, 42),
    ("smallint", 7, 14),
    ("tinyint", 5, 10),
    ("bit", 2, 4),
    ("real", 17, 34),
    ("float", 26, 52),
    ("decimal(18,4)", 22, 44),  # digits, sign, point and a leading zero
    ("char(10)", 41, 42),
    ("varchar(40)", 161, 162),
    ("varchar(max)", 65536, 65536),
    ("nvarchar(20)", 81, 82),
    ("nvarchar(max)", 65536, 65536),
    ("binary(16)", 33, 66),
    ("varbinary(max)", 65536, 65536),
    ("date", 11, 22),
    ("datetime2", 30, 60),  # yyyy-mm-dd hh:mm:ss.fffffffff
    ("time", 19, 38),  # SQL Server's time (-154)
    ("uniqueidentifier", 37, 74),
    ("datetimeoffset", 37, 74),
    ("odbc(92,8)", 19, 38),  # ODBC's time
]
ID_SIZES = {"char": 12, "wchar": 24}

RUNS = [
    pytest.param(lambda cs, table, **options: pullprobe(cs, table, [3], **options)[3], id="single"),
    pytest.param(
        lambda cs, table, **options: parallel_pullprobe(cs, table, 7, [2], 3, **options)[2],
        id="parallel",
    ),
]


# ---- character bindings ------------------------------------------------------------------------


@pytest.mark.parametrize("bind", ["char", "wchar"])
@pytest.mark.parametrize(("sql_type", "char_size", "wchar_size"), CHARACTER_SIZES)
def test_every_type_is_bound_as_text_with_room_for_its_values(
    standin, bind, sql_type, char_size, wchar_size
):
    table = Table("dbo.typed", 7, [("id", "int"), ("value", sql_type)])
    figures = pullprobe(standin.connection_string([table]), "typed", [3], bind=bind)[3]
    assert (figures["total_rows"], figures["total_blocks"]) == (7, 3)
    size = char_size if bind == "char" else wchar_size
    assert standin.bindings() == [(1, C_TYPES[bind], ID_SIZES[bind]), (2, C_TYPES[bind], size)]
    # Every value's text form fitted its element.
    assert standin.warnings() == []


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize(
    ("options", "c_types"),
    [
        pytest.param(
            {"column_binds": {"name": "wchar", "price": "char"}},
            [(SQL_C_SLONG, 4), (SQL_C_WCHAR, 82), (SQL_C_CHAR, 22), (SQL_C_TYPE_TIMESTAMP, 16)],
            id="typed-but-two",
        ),
        pytest.param(
            {"bind": "char", "column_binds": {"id": "typed", "placed": "wchar"}},
            [(SQL_C_SLONG, 4), (SQL_C_CHAR, 81), (SQL_C_CHAR, 22), (SQL_C_WCHAR, 60)],
            id="char-but-two",
        ),
        pytest.param(
            {"bind": "wchar", "column_binds": {}},
            [(SQL_C_WCHAR, 24), (SQL_C_WCHAR, 82), (SQL_C_WCHAR, 44), (SQL_C_WCHAR, 60)],
            id="wchar-none-named",
        ),
    ],
)
def test_column_binds_override_the_binding_of_the_columns_they_name(standin, run, options, c_types):
    table = Table("dbo.orders", 7, ORDERS.columns)
    figures = run(standin.connection_string([table]), "orders", **options)
    assert figures["total_rows"] == 7
    # Parallel workers bind in whatever order they run, each the same way.
    assert sorted(set(standin.bindings())) == [
        (column, c_type, size) for column, (c_type, size) in enumerate(c_types, start=1)
    ]
    assert standin.warnings() == []


def test_column_binds_naming_no_result_column_binds_nothing(standin):
    conn_str = standin.connection_string([ORDERS])
    with pytest.raises(ValueError) as raised:
        pullprobe(conn_str, "orders", [64], column_binds={"no_such": "char"})
    assert str(raised.value) == "bench: the result has no column 'no_such' to bind"
    assert standin.bindings() == []


@pytest.mark.parametrize("bind", ["char", "wchar"])
@pytest.mark.parametrize(
    ("column", "cut"),
    [
        pytest.param(("name", "char(4)", 4), False, id="text-of-its-length"),
        pytest.param(("name", "char(4)", 30), True, id="text-longer-than-four-bytes-a-char"),
        pytest.param(("doc", "varchar(max)", 70000), True, id="text-over-64-KiB"),
        # Two hexadecimal digits a byte fill the element exactly.
        pytest.param(("blob", "binary(4)", 4), False, id="binary-of-its-length"),
        pytest.param(("blob", "binary(4)", 5), True, id="binary-one-byte-over"),
    ],
)
def test_too_short_text_buffer_warns_and_still_counts_the_rows(standin, bind, column, cut):
    table = Table("dbo.cut", 10, [("id", "int"), column])
    figures = pullprobe(standin.connection_string([table]), "cut", [4], bind=bind)[4]
    assert (figures["total_rows"], figures["total_blocks"]) == (10, 3)
    assert standin.warnings() == (["SQLFetch 01004"] * 3 if cut else [])


# ---- types with and without a typed binding ----------------------------------------------------


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("sql_type", ["odbc(92,8)", "odbc(10,8)"])
def test_time_of_day_is_bound_typed_as_an_odbc_time(standin, run, sql_type):
    # unixODBC reports ODBC 2's time (10) as SQL_TYPE_TIME (92) too.
    table = Table("dbo.shifts", 7, [("id", "int"), ("starts", sql_type)])
    figures = run(standin.connection_string([table]), "shifts")
    assert figures["total_rows"] == 7
    assert set(standin.bindings()) == {(1, SQL_C_SLONG, 4), (2, SQL_C_TYPE_TIME, 6)}


@pytest.mark.parametrize(
    ("faults", "message"),
    [
        pytest.param(
            [],
            "sql_type_map: unsupported SQL type -155 (column 2 'zone', type 'datetimeoffset')",
            id="named-type",
        ),
        # The type's name is asked only to explain the failure; without it the message still
        # names the column.
        pytest.param(
            ["col-attribute:2"],
            "sql_type_map: unsupported SQL type -155 (column 2 'zone')",
            id="driver-names-no-type",
        ),
    ],
)
def test_datetimeoffset_fails_typed_and_names_column_and_type(standin, faults, message):
    table = Table("dbo.zones", 7, [("id", "int"), ("zone", "datetimeoffset")])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(standin.connection_string([table], faults=faults), "zones", [3])
    assert str(raised.value) == message
    assert standin.bindings() == []


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize(
    "options",
    [
        pytest.param({"bind": "char"}, id="all-char"),
        pytest.param({"column_binds": {"zone": "char"}}, id="zone-char"),
    ],
)
def test_datetimeoffset_is_fetched_as_text(standin, run, options):
    table = Table("dbo.zones", 7, [("id", "int"), ("zone", "datetimeoffset")])
    figures = run(standin.connection_string([table]), "zones", **options)
    assert figures["total_rows"] == 7
    assert (2, SQL_C_CHAR, 37) in standin.bindings()
    assert standin.warnings() == []


@pytest.mark.parametrize("bind", ["typed", "char", "wchar"])
@pytest.mark.parametrize("sql_type", ["int", "varchar(40)", "nvarchar(20)", "char(8)"])
def test_column_whose_attributes_the_driver_cannot_give_is_still_fetched(standin, bind, sql_type):
    # SQLColAttribute is optional help for any column but a tinyint (whose signedness decides its
    # typed binding): a driver failing it for column 2 must not fail the measurement.
    table = Table("dbo.plain", 7, [("id", "int"), ("value", sql_type)])
    conn_str = standin.connection_string([table], faults=["col-attribute:2"])
    figures = pullprobe(conn_str, "plain", [3], bind=bind)[3]
    assert figures["total_rows"] == 7


@pytest.mark.parametrize(
    "bind",
    [
        "typed",
        # A failed SQLDescribeCol leaves type 0, which no binding takes: as text the column
        # would be fetched unnamed into 64 KiB a row.
        "char",
        "wchar",
    ],
)
def test_column_the_driver_cannot_describe_fails_whatever_the_binding(standin, bind):
    conn_str = standin.connection_string([ORDERS], faults=["describe:2"])
    with pytest.raises(
        RuntimeError, match=r"^sql_type_map: unsupported SQL type 0 \(column 2, type 'nvarchar'\)$"
    ):
        pullprobe(conn_str, "orders", [64], bind=bind)
    assert standin.bindings() == []


# ---- execution ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("execution", "calls"),
    [("prepared", ["SQLPrepare", "SQLExecute"]), ("direct", ["SQLExecDirect"])],
)
def test_statement_is_prepared_or_executed_directly(standin, execution, calls):
    conn_str = standin.connection_string([ORDERS])
    result = pullprobe(conn_str, "orders", [64, 100], execution=execution)
    assert [figures["total_rows"] for figures in result.values()] == [100, 100]
    assert standin.executions() == calls * 2
    assert standin.statements() == ["SELECT * FROM dbo.orders"] * 2


def test_parallel_workers_execute_their_ranges_directly(standin):
    conn_str = standin.connection_string([ORDERS])
    figures = parallel_pullprobe(conn_str, "orders", 100, [3], 16, execution="direct")[3]
    assert figures["total_rows"] == 100
    assert standin.executions() == ["SQLExecDirect"] * 3
    assert sorted(standin.statements()) == [
        "SELECT * FROM dbo.orders WHERE id >= 1 AND id <= 33",
        "SELECT * FROM dbo.orders WHERE id >= 34 AND id <= 66",
        "SELECT * FROM dbo.orders WHERE id >= 67 AND id <= 100",
    ]


DIRECT = "bench: SQLExecDirect failed"


@pytest.mark.parametrize(
    ("faults", "table_name", "message"),
    [
        ([], "missing", f"{DIRECT}: [42S02] {PREFIX}Invalid object name 'dbo.missing'."),
        (["prepare"], "orders", f"{DIRECT}: [HY000] {PREFIX}Injected prepare failure"),
        (["execute"], "orders", f"{DIRECT}: [HY000] {PREFIX}Injected execute failure"),
    ],
)
def test_failing_direct_execution_names_the_call(standin, faults, table_name, message):
    conn_str = standin.connection_string([ORDERS], faults=faults)
    with pytest.raises(RuntimeError) as raised:
        pullprobe(conn_str, table_name, [64], execution="direct")
    assert str(raised.value) == message
    assert standin.executions() == ["SQLExecDirect"]
    assert standin.bindings() == []


# ---- describe_table ----------------------------------------------------------------------------

DESCRIBED = Table(
    "dbo.x",
    50,
    [
        ("id", "int"),
        ("name", "nvarchar(20)"),
        ("price", "decimal(18,4)"),
        ("level", "tinyint"),
        ("starts", "odbc(92,8)"),
        ("zone", "datetimeoffset"),
        ("token", "uniqueidentifier"),
        ("payload", "varbinary(max)"),
    ],
)


def binding(c_type: str, element_size: int) -> dict:
    # A row of the fetch's buffers: the value's room and an 8-byte indicator.
    return {"c_type": c_type, "element_size": element_size, "reserved_row_bytes": element_size + 8}


def described_column(name, sql_type, type_name, size, digits, typed, char, wchar, error=""):
    return {
        "name": name,
        "sql_type": sql_type,
        "type_name": type_name,
        "column_size": size,
        "decimal_digits": digits,
        "nullable": True,
        "bindings": {
            "typed": typed,
            "char": binding("SQL_C_CHAR", char),
            "wchar": binding("SQL_C_WCHAR", wchar),
        },
        "typed_error": error,
    }


def test_describe_table_names_driver_server_columns_and_bindings(standin):
    described = describe_table(standin.connection_string([DESCRIBED]), "x")
    assert described == {
        "table": "dbo.x",
        **DRIVER_INFO,
        "columns": [
            described_column("id", 4, "int", 10, 0, binding("SQL_C_SLONG", 4), 12, 24),
            described_column("name", -9, "nvarchar", 20, 0, binding("SQL_C_CHAR", 81), 81, 82),
            described_column("price", 3, "decimal", 18, 4, binding("SQL_C_DOUBLE", 8), 22, 44),
            described_column("level", -6, "tinyint", 3, 0, binding("SQL_C_UTINYINT", 1), 5, 10),
            described_column("starts", 92, "odbc(92)", 8, 0, binding("SQL_C_TYPE_TIME", 6), 19, 38),
            described_column(
                "zone",
                -155,
                "datetimeoffset",
                34,
                7,
                None,
                37,
                74,
                "sql_type_map: unsupported SQL type -155 (column 6 'zone', type 'datetimeoffset')",
            ),
            described_column(
                "token", -11, "uniqueidentifier", 36, 0, binding("SQL_C_GUID", 16), 37, 74
            ),
            described_column(
                "payload", -3, "varbinary", 0, 0, binding("SQL_C_BINARY", 65536), 65536, 65536
            ),
        ],
    }
    # One statement that returns no rows, prepared; nothing is bound.
    assert standin.statements() == ["SELECT * FROM dbo.x WHERE 1 = 0"]
    assert standin.executions() == ["SQLPrepare", "SQLExecute"]
    assert standin.bindings() == []


@pytest.mark.parametrize("bind", ["char", "wchar"])
def test_describe_table_reports_the_bindings_a_fetch_uses(standin, bind):
    # Every type of the stand-in, so a difference between the sizes described and the sizes
    # bound shows for whichever type has it.
    table = Table(
        "dbo.every",
        5,
        [(f"c{i}", sql_type) for i, (sql_type, *_) in enumerate(CHARACTER_SIZES, start=1)],
    )
    conn_str = standin.connection_string([table])
    columns = describe_table(conn_str, "every")["columns"]
    pullprobe(conn_str, "every", [2], bind=bind)
    c_type = C_TYPES[bind]
    assert standin.bindings() == [
        (i, c_type, column["bindings"][bind]["element_size"])
        for i, column in enumerate(columns, start=1)
    ]
    assert {column["bindings"][bind]["c_type"] for column in columns} == {
        {"char": "SQL_C_CHAR", "wchar": "SQL_C_WCHAR"}[bind]
    }


@pytest.mark.parametrize("bind", ["typed", "char", "wchar"])
@pytest.mark.parametrize("sql_type", [sql_type for sql_type, *_ in CHARACTER_SIZES])
def test_describe_table_reports_the_bytes_a_fetch_reserves(standin, sql_type, bind):
    # vexal probe's memory budget is reckoned from the reported bytes, so they must be what the
    # fetch's buffers take: a real, bound as SQL_C_FLOAT, takes a double's room a row.
    conn_str = standin.connection_string([Table("dbo.one", 5, [("c", sql_type)])])
    reported = describe_table(conn_str, "one")["columns"][0]["bindings"][bind]
    if reported is None:  # no typed binding: the fetch refuses the column
        assert bind == "typed" and sql_type == "datetimeoffset"
        return
    for block_size in (1, 3):
        figures = pullprobe(conn_str, "one", [block_size], bind=bind)[block_size]
        assert figures["buffer_bytes"] == block_size * reported["reserved_row_bytes"]
    if sql_type == "real" and bind == "typed":
        assert (reported["element_size"], reported["reserved_row_bytes"]) == (4, 8 + 8)


def test_the_probes_memory_budget_counts_what_the_fetch_reserves(standin):
    table = Table(
        "dbo.measures",
        10,
        [("id", "int"), ("ratio", "real"), ("note", "varchar(40)"), ("price", "decimal(9,2)")],
    )
    conn_str = standin.connection_string([table])
    columns = describe_table(conn_str, "measures")["columns"]
    every_wide = tuple((column["name"], "wchar") for column in columns)
    for bindings in (typed_bindings(columns), readers_bindings(columns), every_wide):
        strategy = Strategy(64, bindings)
        fetched = pullprobe(conn_str, "measures", [64], **strategy.call_arguments())[64]
        assert buffer_bytes(columns, strategy) == fetched["buffer_bytes"], bindings


def test_describe_table_tolerates_a_driver_that_names_no_type(standin):
    conn_str = standin.connection_string([DESCRIBED], faults=["col-attribute:2"])
    columns = describe_table(conn_str, "x")["columns"]
    assert [column["type_name"] for column in columns][:3] == ["int", "", "decimal"]
    assert columns[1]["bindings"]["typed"] == binding("SQL_C_CHAR", 81)


def test_describe_table_of_an_undeclared_table_fails_with_the_drivers_record(standin):
    with pytest.raises(RuntimeError) as raised:
        describe_table(standin.connection_string([DESCRIBED]), "missing")
    assert str(raised.value) == (
        f"describe: SQLExecute failed: [42S02] {PREFIX}Invalid object name 'dbo.missing'."
    )
    assert standin.statements() == ["SELECT * FROM dbo.missing WHERE 1 = 0"]
