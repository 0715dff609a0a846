"""Raw ODBC fetch throughput benchmarks (not part of production API)"""

from collections.abc import Sequence
from typing import SupportsIndex, SupportsInt

_Int = SupportsInt | SupportsIndex

def pullprobe(
    conn_str: str, table_name: str, block_sizes: Sequence[_Int]
) -> dict[int, dict[str, int | float]]:
    """Raw SQLFetch throughput benchmark at various block sizes.

    Keyed by the block sizes asked for; each entry's "block_size" is the row array size the
    driver used. A block size below 1 raises ValueError before any connection is opened.
    """

def parallel_pullprobe(
    conn_str: str,
    table_name: str,
    total_rows: _Int,
    worker_counts: Sequence[_Int],
    block_size: _Int = 512,
) -> dict[int, dict[str, int | float]]:
    """Parallel range-partitioned SQLFetch benchmark.

    Keyed by worker count; an entry's "block_size" is the row array size the workers used.
    A block size below 1 raises ValueError before any connection is opened.
    """
