"""Raw ODBC fetch throughput benchmarks (not part of production API)"""

from collections.abc import Mapping, Sequence
from typing import Any, Literal, SupportsIndex, SupportsInt

_Int = SupportsInt | SupportsIndex
_Binding = Literal["typed", "char", "wchar"]
_Execution = Literal["prepared", "direct"]

def pullprobe(
    conn_str: str,
    table_name: str,
    block_sizes: Sequence[_Int],
    *,
    bind: _Binding = "typed",
    column_binds: Mapping[str, _Binding] | None = None,
    execution: _Execution = "prepared",
) -> dict[int, dict[str, int | float]]:
    """Raw SQLFetch throughput benchmark at various block sizes.

    Keyed by the block sizes asked for; each entry's "block_size" is the row array size the
    driver used, its "buffer_bytes" the bytes the bound buffers took (values and indicators).
    A block size below 1 raises ValueError before any connection is opened. ``bind`` is the C
    type every column is bound as: "typed" (its SQL type's own C type), "char" (SQL_C_CHAR) or
    "wchar" (SQL_C_WCHAR); ``column_binds`` overrides it by column name. ``execution`` is
    "prepared" (SQLPrepare, then SQLExecute) or "direct" (SQLExecDirect). An unknown binding or
    execution raises ValueError before connecting, a column name the result lacks raises
    ValueError.
    """

def parallel_pullprobe(
    conn_str: str,
    table_name: str,
    total_rows: _Int,
    worker_counts: Sequence[_Int],
    block_size: _Int = 512,
    *,
    bind: _Binding = "typed",
    column_binds: Mapping[str, _Binding] | None = None,
    execution: _Execution = "prepared",
) -> dict[int, dict[str, int | float]]:
    """Parallel range-partitioned SQLFetch benchmark.

    Keyed by worker count; an entry's "block_size" is the row array size the workers used.
    A block size below 1 raises ValueError before any connection is opened. ``bind``,
    ``column_binds`` and ``execution`` are those of ``pullprobe``.
    """

def describe_table(conn_str: str, table_name: str) -> dict[str, Any]:
    """Describe the driver, the data source and the columns of a table.

    Returns "table" (the qualified name), "driver_name", "driver_version", "odbc_version",
    "dbms_name", "dbms_version" and "columns": per column "name", "sql_type", "type_name",
    "column_size", "decimal_digits", "nullable", "bindings" ({"typed", "char", "wchar"}: each
    {"c_type", "element_size", "reserved_row_bytes"}, the last the bytes a row of the fetch's
    buffers takes bound that way, value and indicator; "typed" None when the type has none)
    and "typed_error".
    """
