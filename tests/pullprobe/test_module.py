"""The fetch benchmark's module surface, argument conversion and checks, and table-name gate.

Every call goes through unixODBC to the stand-in driver (see support/standin.py), whose journal
shows what reached the driver: for the failures here, nothing at all.
"""

import pytest
from support.standin import Table

from vexal import _pullprobe
from vexal._pullprobe import describe_table, parallel_pullprobe, pullprobe

pytestmark = pytest.mark.usefixtures("standin")

ORDERS = Table("dbo.orders", 10, [("id", "int"), ("name", "varchar(40)")])

PULLPROBE_DOC_LINES = [
    "Raw SQLFetch throughput benchmark at various block sizes.",
    "Measures pure ODBC download speed with no Arrow conversion.",
    "",
    "Parameters",
    "----------",
    "conn_str : str",
    "    ODBC connection string.",
    "table_name : str",
    "    Table to SELECT * FROM (will be schema-qualified).",
    "block_sizes : list[int]",
    "    Block sizes (row array sizes, each at least 1) to benchmark.",
    "bind : str, keyword-only",
    '    C type every column is bound as: "typed" (the default: the',
    "    C type of its SQL type, such as SQL_C_SLONG for an integer),",
    '    "char" (SQL_C_CHAR, narrow text) or "wchar" (SQL_C_WCHAR,',
    "    UTF-16 text).",
    "column_binds : dict[str, str] or None, keyword-only",
    "    Column name to binding, overriding bind for those columns.",
    "execution : str, keyword-only",
    '    "prepared" (the default: SQLPrepare, then SQLExecute, both',
    '    in prepare_s) or "direct" (SQLExecDirect, as most readers',
    "    run a query without parameters).",
    "",
    "Returns",
    "-------",
    "dict",
    "    Keyed by block_size, values are dicts of timing metrics.",
    '    Their "block_size" is the row array size the driver used:',
    "    the one asked for, unless the driver substituted another;",
    '    "buffer_bytes" the bytes its bound buffers (values and',
    "    indicators) took.",
    "",
    "Raises",
    "------",
    "ValueError",
    "    A block size below 1, an unknown binding or execution,",
    "    before any connection is opened; a column_binds name that the result",
    "    does not have.",
    "RuntimeError",
    "    An invalid table name, an unsupported column type or a failed",
    "    ODBC call.",
]
# A line break first, each line indented by ten spaces (blank lines stay empty) and ended by a
# line break, then ten spaces.
PULLPROBE_DOC = (
    "\n" + "".join((" " * 10 + line if line else "") + "\n" for line in PULLPROBE_DOC_LINES)
) + " " * 10


def own_docstring(function) -> str:
    """The docstring without what pybind11 adds: "<signature>\\n", then one line feed before
    and one after the function's own text."""
    signature, _, rest = function.__doc__.partition("\n")
    assert signature.startswith(function.__name__ + "(")
    assert rest.startswith("\n") and rest.endswith("\n")
    return rest[1:-1]


def signature_line(function) -> str:
    return function.__doc__.split("\n", 1)[0]


def test_module_docstring():
    assert _pullprobe.__doc__ == (
        "Raw ODBC fetch throughput benchmarks (not part of production API)"
    )


def test_module_registers_exactly_the_three_functions_in_order():
    public = [name for name in vars(_pullprobe) if not name.startswith("__")]
    assert public == ["pullprobe", "parallel_pullprobe", "describe_table"]


def test_function_docstrings():
    assert own_docstring(pullprobe) == PULLPROBE_DOC
    assert own_docstring(parallel_pullprobe) == (
        "Parallel range-partitioned SQLFetch benchmark.\n"
        "\n"
        'Keyed by worker count; an entry\'s "block_size" is the row array size the workers used.\n'
        "A block size below 1 raises ValueError before any connection is opened.\n"
        "The keyword-only bind, column_binds and execution are those of pullprobe."
    )


def test_signatures_name_the_parameters_and_the_block_size_default():
    pull = signature_line(pullprobe)
    assert pull.startswith("pullprobe(conn_str: str, table_name: str, block_sizes: ")
    assert pull.endswith(") -> dict")
    parallel = signature_line(parallel_pullprobe)
    assert parallel.startswith("parallel_pullprobe(conn_str: str, table_name: str, total_rows: ")
    assert ", worker_counts: " in parallel and ", block_size: " in parallel
    assert " = 512, *, bind: str = 'typed', " in parallel
    options = "*, bind: str = 'typed', column_binds: "
    assert options in pull and options in parallel
    assert pull.endswith(" = None, execution: str = 'prepared') -> dict")
    assert parallel.endswith(" = None, execution: str = 'prepared') -> dict")
    assert (
        signature_line(describe_table) == "describe_table(conn_str: str, table_name: str) -> dict"
    )


def test_parameters_are_accepted_by_keyword(standin):
    conn_str = standin.connection_string([ORDERS])
    single = pullprobe(conn_str=conn_str, table_name="orders", block_sizes=[4])
    parallel = parallel_pullprobe(
        conn_str=conn_str, table_name="orders", total_rows=10, worker_counts=[1], block_size=3
    )
    assert single[4]["total_rows"] == 10
    assert parallel[1]["block_size"] == 3


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda cs: pullprobe(cs, "orders", "12"), id="str-block-sizes"),
        pytest.param(lambda cs: pullprobe(cs, "orders", [4, "8"]), id="str-element"),
        pytest.param(lambda cs: pullprobe(cs, "orders", [4.0]), id="float-element"),
        pytest.param(lambda cs: pullprobe(cs, "orders", [2**63]), id="element-beyond-int64"),
        pytest.param(lambda cs: pullprobe(cs, 7, [4]), id="int-table-name"),
        pytest.param(lambda cs: pullprobe(None, "orders", [4]), id="none-conn-str"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "orders", 10, [2**31]), id="worker-int32"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "orders", "10", [1]), id="str-total-rows"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "orders", 10, [1], 2**63), id="block-64"),
    ],
)
def test_unconvertible_arguments_raise_type_error_before_connecting(standin, call):
    with pytest.raises(TypeError):
        call(standin.connection_string([ORDERS]))
    assert standin.connection_strings() == []


@pytest.mark.parametrize(
    ("call", "origin"),
    [
        pytest.param(lambda cs: pullprobe(cs, "orders", [0]), "pullprobe", id="zero"),
        pytest.param(lambda cs: pullprobe(cs, "orders", [-1]), "pullprobe", id="negative"),
        pytest.param(lambda cs: pullprobe(cs, "orders", [-(2**63)]), "pullprobe", id="int64-min"),
        # Every size is checked before the first one is measured.
        pytest.param(
            lambda cs: pullprobe(cs, "orders", [4, 8, 0]), "pullprobe", id="last-of-three"
        ),
        pytest.param(
            lambda cs: parallel_pullprobe(cs, "orders", 10, [2], 0), "parallel_pullprobe", id="zero"
        ),
        pytest.param(
            lambda cs: parallel_pullprobe(cs, "orders", 10, [1, 2], block_size=-5),
            "parallel_pullprobe",
            id="negative",
        ),
        # Checked like the table name: also when no worker would connect.
        pytest.param(
            lambda cs: parallel_pullprobe(cs, "orders", 10, [0], 0),
            "parallel_pullprobe",
            id="zero-workers",
        ),
        pytest.param(
            lambda cs: parallel_pullprobe(cs, "orders", 10, [], 0),
            "parallel_pullprobe",
            id="no-worker-counts",
        ),
    ],
)
def test_block_size_below_one_raises_value_error_before_connecting(standin, call, origin):
    with pytest.raises(ValueError) as raised:
        call(standin.connection_string([ORDERS]))
    assert str(raised.value) == f"{origin}: block_size must be positive"
    assert standin.connection_strings() == []


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda cs: pullprobe(cs, "1orders", [0]), id="pullprobe"),
        pytest.param(lambda cs: parallel_pullprobe(cs, "1orders", 10, [2], 0), id="parallel"),
    ],
)
def test_invalid_table_name_is_reported_before_the_block_size(standin, call):
    with pytest.raises(RuntimeError, match="^Invalid table identifier: 1orders$"):
        call(standin.connection_string([ORDERS]))


@pytest.mark.parametrize(
    ("table_name", "declared", "statement"),
    [
        ("orders", "dbo.orders", "SELECT * FROM dbo.orders"),
        ("_tmp1", "dbo._tmp1", "SELECT * FROM dbo._tmp1"),
        ("Orders2", "dbo.Orders2", "SELECT * FROM dbo.Orders2"),
        ("sales.orders", "sales.orders", "SELECT * FROM sales.orders"),
        ("dbo.orders", "dbo.orders", "SELECT * FROM dbo.orders"),
        ("s_1.T_2", "s_1.T_2", "SELECT * FROM s_1.T_2"),
    ],
)
def test_valid_names_are_qualified_into_the_statement(standin, table_name, declared, statement):
    conn_str = standin.connection_string([Table(declared, 10)])
    pullprobe(conn_str, table_name, [4])
    parallel_pullprobe(conn_str, table_name, 10, [1])
    assert standin.statements() == [statement, statement + " WHERE id >= 1 AND id <= 10"]


INVALID_NAMES = [
    "",
    "1orders",
    "sales.1orders",
    "9s.orders",
    ".orders",
    "sales.",
    "db.sales.orders",
    "[dbo].[orders]",
    "my table",
    "orders;",
    "#temp",
    "orders ",
    " orders",
    "orders--",
    "ordérs",
    "dbo.orders; DROP TABLE x",
]


@pytest.mark.parametrize("table_name", INVALID_NAMES)
@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda cs, name: pullprobe(cs, name, [4]), id="pullprobe"),
        pytest.param(lambda cs, name: pullprobe(cs, name, []), id="pullprobe-no-block-sizes"),
        pytest.param(lambda cs, name: parallel_pullprobe(cs, name, 10, [2]), id="parallel"),
        pytest.param(
            lambda cs, name: parallel_pullprobe(cs, name, 10, []), id="parallel-no-counts"
        ),
    ],
)
def test_invalid_names_raise_before_any_connection(standin, run, table_name):
    with pytest.raises(RuntimeError) as raised:
        run(standin.connection_string([ORDERS]), table_name)
    assert str(raised.value) == "Invalid table identifier: " + table_name
    assert standin.connection_strings() == []
