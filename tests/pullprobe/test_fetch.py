"""pullprobe against the stand-in driver: what it sends, how it binds, what it reports.

The driver's journal (support/standin.py) shows the connection strings and statements it received,
the attributes set on it and every SQLBindCol call, so the tests check the module's side of
the conversation as well as its result dictionaries.
"""

import math
import threading

import pytest
from support.standin import Table

from vexal._pullprobe import parallel_pullprobe, pullprobe

pytestmark = pytest.mark.usefixtures("standin")

ORDERS = Table(
    "dbo.orders",
    1000,
    [("id", "int"), ("name", "varchar(40)"), ("price", "decimal(18,4)"), ("placed", "datetime2")],
)

RESULT_KEYS = [
    "block_size",
    "total_rows",
    "total_blocks",
    "num_columns",
    "buffer_bytes",
    "connect_s",
    "prepare_s",
    "describe_bind_s",
    "fetch_s",
    "total_s",
    "rows_per_s",
]
INT_KEYS = RESULT_KEYS[:5]
FLOAT_KEYS = RESULT_KEYS[5:]

# What the driver manager hands the driver for one connection, in order: the bulk-copy option
# the module set before connecting, then the connection string's packet size.
CONNECT_ATTRIBUTES = ["dbc 1219=1", "dbc PacketSize=16384"]


# ---- connection strings ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("suffix", "appended"),
    [
        pytest.param("", ";PacketSize=16384", id="no-semicolon"),
        pytest.param(";", "PacketSize=16384", id="semicolon"),
        pytest.param(";Server=h; ", ";PacketSize=16384", id="blank-after-semicolon"),
        pytest.param(";Packet\tSize=4096", ";PacketSize=16384", id="tab-is-not-removed"),
        pytest.param(";PacketSizes=1", ";PacketSize=16384", id="no-equals-after-name"),
    ],
)
def test_packet_size_is_appended_when_the_string_names_none(standin, suffix, appended):
    conn_str = standin.connection_string([ORDERS]) + suffix
    pullprobe(conn_str, "orders", [512])
    assert standin.connection_strings() == [conn_str + appended]
    assert standin.packet_sizes() == ["16384"]


@pytest.mark.parametrize(
    ("suffix", "packet_sizes"),
    [
        pytest.param(";PacketSize=4096", ["4096"], id="same-spelling"),
        pytest.param(";PACKETSIZE=8192", ["8192"], id="upper-case"),
        pytest.param(";Packet Size = 4096", [], id="blanks-inside"),
        pytest.param(";packetsize =512;", ["512"], id="blank-before-equals"),
        pytest.param(";App={packetsize=1}", [], id="inside-another-value"),
    ],
)
def test_string_naming_a_packet_size_is_passed_unchanged(standin, suffix, packet_sizes):
    conn_str = standin.connection_string([ORDERS]) + suffix
    pullprobe(conn_str, "orders", [512])
    assert standin.connection_strings() == [conn_str]
    assert standin.packet_sizes() == packet_sizes


def test_every_connection_gets_the_completed_string(standin):
    conn_str = standin.connection_string([ORDERS])
    pullprobe(conn_str, "orders", [256, 512])
    parallel_pullprobe(conn_str, "orders", 1000, [3])
    assert standin.connection_strings() == [conn_str + ";PacketSize=16384"] * 5


def test_empty_string_never_reaches_a_driver(standin):
    # Completed to "PacketSize=16384", which names neither a driver nor a data source, so
    # unixODBC fails the connection itself.
    with pytest.raises(RuntimeError) as raised:
        pullprobe("", "orders", [512])
    assert str(raised.value) == (
        "OdbcConnection: SQLDriverConnect failed: [IM002] [unixODBC][Driver Manager]"
        "Data source name not found and no default driver specified"
    )
    assert standin.connection_strings() == []


def test_bulk_copy_option_is_set_before_connecting_on_every_connection(standin):
    conn_str = standin.connection_string([ORDERS])
    pullprobe(conn_str, "orders", [256, 1000])
    # The driver refuses 1219 once connected (HY011), as SQL Server's does.
    assert standin.attributes() == [
        *CONNECT_ATTRIBUTES,
        "stmt 27=256",
        "stmt 26=ptr",
        *CONNECT_ATTRIBUTES,
        "stmt 27=1000",
        "stmt 26=ptr",
    ]


# ---- results -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("rows", "block_size", "blocks"),
    [
        (1000, 256, 4),
        (1000, 1000, 1),
        (1000, 1001, 1),
        (1000, 1, 1000),
        (999, 333, 3),
        (1, 512, 1),
        (0, 512, 0),
    ],
)
def test_rows_and_blocks_are_counted(standin, rows, block_size, blocks):
    table = Table("dbo.orders", rows, ORDERS.columns)
    result = pullprobe(standin.connection_string([table]), "orders", [block_size])
    figures = result[block_size]
    assert (figures["total_rows"], figures["total_blocks"]) == (rows, blocks)


def test_result_entries_keys_types_and_figures(standin):
    result = pullprobe(standin.connection_string([ORDERS]), "orders", [1000, 256])
    assert list(result) == [1000, 256]
    for block_size, figures in result.items():
        assert list(figures) == RESULT_KEYS
        assert all(type(figures[key]) is int for key in INT_KEYS)
        assert all(type(figures[key]) is float for key in FLOAT_KEYS)
        assert figures["block_size"] == block_size
        assert figures["total_rows"] == 1000
        assert figures["num_columns"] == 4
        # The three phases are disjoint spans inside the total.
        phases = figures["prepare_s"] + figures["describe_bind_s"] + figures["fetch_s"]
        assert all(figures[key] >= 0.0 for key in FLOAT_KEYS)
        assert phases <= figures["total_s"]
        assert figures["fetch_s"] > 0.0 and figures["connect_s"] > 0.0
        assert figures["rows_per_s"] == figures["total_rows"] / figures["fetch_s"]


def test_empty_table_reports_zero_rows_per_second(standin):
    table = Table("dbo.orders", 0, ORDERS.columns)
    figures = pullprobe(standin.connection_string([table]), "orders", [64])[64]
    assert (figures["total_rows"], figures["total_blocks"], figures["block_size"]) == (0, 0, 64)
    assert figures["num_columns"] == 4
    assert figures["rows_per_s"] == 0.0


def test_each_block_size_is_measured_on_its_own_connection_in_order(standin):
    result = pullprobe(standin.connection_string([ORDERS]), "orders", [1, 1000])
    assert list(result) == [1, 1000]
    assert standin.statements() == ["SELECT * FROM dbo.orders"] * 2
    assert [a for a in standin.attributes() if a.startswith("stmt 27=")] == [
        "stmt 27=1",
        "stmt 27=1000",
    ]


def test_repeated_block_size_is_measured_again_and_kept_once(standin):
    result = pullprobe(standin.connection_string([ORDERS]), "orders", [8, 4, 8])
    assert list(result) == [8, 4]
    assert result[8]["total_blocks"] == 125
    assert len(standin.connection_strings()) == 3
    assert [a for a in standin.attributes() if a.startswith("stmt 27=")] == [
        "stmt 27=8",
        "stmt 27=4",
        "stmt 27=8",
    ]


def test_no_block_sizes_means_no_connection(standin):
    assert pullprobe(standin.connection_string([ORDERS]), "orders", []) == {}
    assert standin.connection_strings() == []


def test_tuple_of_block_sizes_is_accepted(standin):
    result = pullprobe(standin.connection_string([ORDERS]), "orders", (500, 250))
    assert list(result) == [500, 250]


# ---- binding -----------------------------------------------------------------------------------

SQL_C_CHAR, SQL_C_BINARY, SQL_C_DOUBLE, SQL_C_FLOAT = 1, -2, 8, 7
SQL_C_SBIGINT, SQL_C_SLONG, SQL_C_SSHORT, SQL_C_BIT = -25, -16, -15, -7
SQL_C_STINYINT, SQL_C_UTINYINT = -26, -28
SQL_C_TYPE_DATE, SQL_C_TYPE_TIMESTAMP, SQL_C_GUID = 91, 93, -11


@pytest.mark.parametrize(
    ("sql_type", "c_type", "element_size"),
    [
        ("char(10)", SQL_C_CHAR, 11),
        ("varchar(8000)", SQL_C_CHAR, 8001),
        ("varchar(65535)", SQL_C_CHAR, 65536),
        ("varchar(max)", SQL_C_CHAR, 65536),
        ("text", SQL_C_CHAR, 65536),
        ("nchar(10)", SQL_C_CHAR, 41),
        ("nvarchar(50)", SQL_C_CHAR, 201),
        ("nvarchar(4000)", SQL_C_CHAR, 16001),
        ("nvarchar(16383)", SQL_C_CHAR, 65533),
        ("nvarchar(16384)", SQL_C_CHAR, 65536),
        ("nvarchar(max)", SQL_C_CHAR, 65536),
        ("ntext", SQL_C_CHAR, 65536),
        ("binary(16)", SQL_C_BINARY, 16),
        ("varbinary(8000)", SQL_C_BINARY, 8000),
        ("varbinary(65537)", SQL_C_BINARY, 65536),
        ("varbinary(max)", SQL_C_BINARY, 65536),
        ("image", SQL_C_BINARY, 65536),
        ("decimal(18,4)", SQL_C_DOUBLE, 8),
        ("decimal(38,0)", SQL_C_DOUBLE, 8),
        ("numeric(5,2)", SQL_C_DOUBLE, 8),
        ("float", SQL_C_DOUBLE, 8),
        ("odbc(8,15)", SQL_C_DOUBLE, 8),
        ("real", SQL_C_FLOAT, 4),
        ("bigint", SQL_C_SBIGINT, 8),
        ("int", SQL_C_SLONG, 4),
        ("smallint", SQL_C_SSHORT, 2),
        # SQL Server's tinyint is unsigned; another driver's may be signed (SQLite's is).
        ("tinyint", SQL_C_UTINYINT, 1),
        ("odbc(-6,3)", SQL_C_STINYINT, 1),
        ("bit", SQL_C_BIT, 1),
        ("date", SQL_C_TYPE_DATE, 6),
        ("datetime", SQL_C_TYPE_TIMESTAMP, 16),
        ("smalldatetime", SQL_C_TYPE_TIMESTAMP, 16),
        ("datetime2", SQL_C_TYPE_TIMESTAMP, 16),
        # unixODBC turns a driver's code 9 (SQL_DATETIME, which is also ODBC 2's SQL_DATE) into
        # SQL_TYPE_DATE before the module sees it, and 11 into SQL_TYPE_TIMESTAMP.
        ("odbc(9,10)", SQL_C_TYPE_DATE, 6),
        ("odbc(11,23)", SQL_C_TYPE_TIMESTAMP, 16),
        ("time", SQL_C_BINARY, 12),
        ("uniqueidentifier", SQL_C_GUID, 16),
    ],
)
def test_each_mapped_type_is_bound_and_fetched(standin, sql_type, c_type, element_size):
    table = Table("dbo.typed", 7, [("id", "int"), ("value", sql_type)])
    figures = pullprobe(standin.connection_string([table]), "typed", [3])[3]
    assert (figures["total_rows"], figures["total_blocks"], figures["num_columns"]) == (7, 3, 2)
    assert standin.bindings() == [(1, SQL_C_SLONG, 4), (2, c_type, element_size)]
    # The driver serves values that fit their elements, so nothing was cut.
    assert standin.warnings() == []


def test_wide_table_binds_every_column_in_order(standin):
    columns = [
        (f"c{i}", t) for i, t in enumerate(["bigint", "nvarchar(20)", "bit", "date", "real"])
    ]
    table = Table("dbo.wide", 5, columns)
    figures = pullprobe(standin.connection_string([table]), "wide", [2])[2]
    assert figures["num_columns"] == 5
    assert standin.bindings() == [
        (1, SQL_C_SBIGINT, 8),
        (2, SQL_C_CHAR, 81),
        (3, SQL_C_BIT, 1),
        (4, SQL_C_TYPE_DATE, 6),
        (5, SQL_C_FLOAT, 4),
    ]


@pytest.mark.parametrize(
    ("sql_type", "c_type"),
    [
        pytest.param("tinyint", SQL_C_UTINYINT, id="unsigned-0-to-255"),
        pytest.param("odbc(-6,3)", SQL_C_STINYINT, id="signed-minus-128-to-127"),
    ],
)
@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda cs: pullprobe(cs, "levels", [64]), id="pullprobe"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "levels", 300, [3], 64), id="parallel"),
    ],
)
def test_tinyint_is_bound_by_the_signedness_the_driver_reports(standin, sql_type, c_type, run):
    # 300 rows cover every byte value. Bound with the other signedness, the stand-in would
    # fail each row whose value does not fit (22003) and return SQL_SUCCESS_WITH_INFO.
    table = Table("dbo.levels", 300, [("id", "int"), ("level", sql_type)])
    run(standin.connection_string([table]))
    assert {binding for binding in standin.bindings() if binding[0] == 2} == {(2, c_type, 1)}
    assert standin.warnings() == []


@pytest.mark.parametrize(
    ("column", "expected"),
    [
        (
            ("offset", "datetimeoffset"),
            "sql_type_map: unsupported SQL type -155 (column 5 'offset', type 'datetimeoffset')",
        ),
        (
            ("doc", "odbc(-152,0)"),
            "sql_type_map: unsupported SQL type -152 (column 5 'doc', type 'odbc(-152)')",
        ),
        (
            ("odd", "odbc(0,4)"),
            "sql_type_map: unsupported SQL type 0 (column 5 'odd', type 'odbc(0)')",
        ),
    ],
)
def test_unmapped_type_fails_before_any_buffer_even_as_last_column(standin, column, expected):
    table = Table("dbo.odd", 5, [*ORDERS.columns, column])
    with pytest.raises(RuntimeError) as raised:
        pullprobe(standin.connection_string([table]), "odd", [2])
    assert str(raised.value) == expected
    assert standin.bindings() == []
    assert standin.attributes() == CONNECT_ATTRIBUTES


@pytest.mark.parametrize(
    "column",
    [
        pytest.param(("name", "char(4)", 9), id="char-longer-than-element"),
        pytest.param(("name", "char(4)", 5), id="char-one-over"),
        pytest.param(("doc", "varchar(max)", 70000), id="varchar-max-over-cap"),
        pytest.param(("blob", "binary(4)", 5), id="binary-longer-than-element"),
    ],
)
def test_truncated_values_count_like_any_other_block(standin, column):
    table = Table("dbo.cut", 10, [("id", "int"), column])
    figures = pullprobe(standin.connection_string([table]), "cut", [4])[4]
    assert (figures["total_rows"], figures["total_blocks"]) == (10, 3)
    assert standin.warnings() == ["SQLFetch 01004"] * 3


def test_value_filling_its_element_exactly_is_not_cut(standin):
    table = Table("dbo.cut", 10, [("id", "int"), ("name", "char(4)", 4), ("blob", "binary(4)", 4)])
    figures = pullprobe(standin.connection_string([table]), "cut", [4])[4]
    assert figures["total_rows"] == 10
    assert standin.warnings() == []


# ---- a driver that substitutes another block size ----------------------------------------------

# A varchar column makes every row long, so a driver writing more rows than the buffers hold
# would write far past them (which the sanitizer and memcheck runs would report).
SUBSTITUTED = Table("dbo.orders", 1000, [("id", "int"), ("name", "varchar(200)", 200)])


@pytest.mark.parametrize(
    ("fault", "used", "announced"),
    [
        pytest.param("substitute-row-array-size:16", 16, True, id="smaller"),
        pytest.param("substitute-row-array-size:256", 256, True, id="larger"),
        pytest.param("substitute-row-array-size:256:silent", 256, False, id="larger-silently"),
    ],
)
def test_pullprobe_measures_with_the_block_size_the_driver_took(standin, fault, used, announced):
    conn_str = standin.connection_string([SUBSTITUTED], faults=[fault])
    result = pullprobe(conn_str, "orders", [64, 8])
    # Keyed by the size asked for; "block_size" is the size the driver used.
    assert list(result) == [64, 8]
    for figures in result.values():
        assert figures["block_size"] == used
        assert figures["total_rows"] == 1000
        assert figures["total_blocks"] == math.ceil(1000 / used)
    assert [a for a in standin.attributes() if a.startswith("stmt 27=")] == [
        "stmt 27=64",
        "stmt 27=8",
    ]
    assert standin.warnings() == (["SQLSetStmtAttr 01S02"] * 2 if announced else [])


@pytest.mark.parametrize(
    ("faults", "reported"),
    [
        pytest.param(["substitute-row-array-size:16"], 16, id="every-worker"),
        # Workers 1..333 and 334..666 ask for 64; the last one gets another size.
        pytest.param(["substitute-row-array-size:16@667"], 16, id="one-worker-smaller"),
        pytest.param(["substitute-row-array-size:256@667"], 64, id="one-worker-larger"),
    ],
)
def test_parallel_pullprobe_reports_the_smallest_block_size_a_worker_took(
    standin, faults, reported
):
    conn_str = standin.connection_string([SUBSTITUTED], faults=faults)
    figures = parallel_pullprobe(conn_str, "orders", 1000, [3], 64)[3]
    assert figures["block_size"] == reported
    assert figures["total_rows"] == 1000


# ---- the interpreter lock ----------------------------------------------------------------------


def saw_statement_alive(standin, run) -> bool:
    """Runs `run` on another thread and polls the driver's live statements until it ends.

    A statement handle exists only inside the measured span, so this thread can see one only if
    that span runs without the interpreter lock.
    """
    failures = []

    def target():
        try:
            run()
        except Exception as error:  # reported below, on the test's own thread
            failures.append(error)

    worker = threading.Thread(target=target)
    worker.start()
    seen = False
    while worker.is_alive():
        seen = seen or standin.live_handles()["stmt"] > 0
    worker.join()
    assert failures == []
    return seen


def test_lock_is_released_while_pullprobe_fetches(standin):
    conn_str = standin.connection_string([ORDERS], faults=["delay:50"])
    assert saw_statement_alive(standin, lambda: pullprobe(conn_str, "orders", [250]))


def test_lock_is_released_while_parallel_workers_run(standin):
    conn_str = standin.connection_string([ORDERS], faults=["delay:50"])
    assert saw_statement_alive(
        standin, lambda: parallel_pullprobe(conn_str, "orders", 1000, [2], block_size=250)
    )


def test_concurrent_calls_from_python_threads_are_independent(standin):
    tables = [Table(f"dbo.t{i}", 100 * (i + 1), [("id", "bigint")]) for i in range(4)]
    conn_str = standin.connection_string(tables, faults=["delay:5"])
    results = {}

    def measure(i):
        results[i] = pullprobe(conn_str, f"t{i}", [16, 64])

    threads = [threading.Thread(target=measure, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert {i: results[i][16]["total_rows"] for i in range(4)} == {0: 100, 1: 200, 2: 300, 3: 400}
    assert {i: results[i][64]["total_blocks"] for i in range(4)} == {0: 2, 1: 4, 2: 5, 3: 7}
