"""Raw ODBC fetch throughput benchmarks (not part of production API)"""

from collections.abc import Sequence
from typing import SupportsIndex, SupportsInt

_Int = SupportsInt | SupportsIndex

def pullprobe(
    conn_str: str, table_name: str, block_sizes: Sequence[_Int]
) -> dict[int, dict[str, int | float]]:
    """Raw SQLFetch throughput benchmark at various block sizes."""

def parallel_pullprobe(
    conn_str: str,
    table_name: str,
    total_rows: _Int,
    worker_counts: Sequence[_Int],
    block_size: _Int = 512,
) -> dict[int, dict[str, int | float]]:
    """Parallel range-partitioned SQLFetch benchmark."""
