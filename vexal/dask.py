"""One generated table as a Dask DataFrame, each partition made where it is computed.

Every partition is a window of consecutive rows of the table that
``vexal.rowsmith.generate(schema, rows, seed, null_fraction)`` returns, produced by
``generate_batches`` on whichever worker computes it, so nothing but the arguments travels
over the network and no worker holds more than its own partition. Concatenated in order, the
partitions are that table, bit for bit.

Columns keep their Arrow types through ``pandas.ArrowDtype`` (unsigned and nullable integers,
``time64``, 16-byte ``uuid`` values), so the frame writes back to Parquet as the same table.
The index is the row number in the whole table, and the divisions are known.

Needs the optional extra ``vexal[dask]``.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING

import pyarrow as pa

from vexal import rowsmith

if TYPE_CHECKING:
    import dask.dataframe
    import pandas

__all__ = ["read_rowsmith"]


def read_rowsmith(
    schema: Mapping[str, str | Mapping[str, object]],
    rows: int,
    *,
    seed: int = 42,
    null_fraction: float = 0.0,
    npartitions: int,
) -> dask.dataframe.DataFrame:
    """A Dask DataFrame of generated data, one window of the table per partition.

    Parameters
    ----------
    schema : dict[str, str | dict]
        Column definitions as ``{name: type_string}`` or ``{name: dict}``, as for
        ``vexal.rowsmith.generate``.
    rows : int
        Rows of the whole table.
    seed : int
        PRNG seed (default: 42).
    null_fraction : float
        Fraction of NULL values per column in [0.0, 1.0] (default: 0.0).
    npartitions : int
        Number of partitions, from 1 to ``rows``; they differ in length by at most one row.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy frame whose index is the row number and whose partitions, concatenated, equal
        ``generate(schema, rows, seed, null_fraction)``.

    Examples
    --------
    >>> from vexal.dask import read_rowsmith
    >>> frame = read_rowsmith({"id": "serial", "v": "float64"}, 1_000_000, npartitions=4)
    >>> frame.to_parquet("orders/")  # each worker writes the part it generated
    """
    import dask.dataframe as dd

    if not isinstance(npartitions, int) or isinstance(npartitions, bool):
        raise TypeError("npartitions must be an int")
    schema = dict(schema)
    # Checks every argument as generate does, builds nothing (an empty window).
    empty = rowsmith.generate_batches(schema, rows, seed, null_fraction, first_row=rows)
    if not 1 <= npartitions <= rows:
        raise ValueError("npartitions must be in [1, rows]")

    bounds = [rows * k // npartitions for k in range(npartitions + 1)]
    windows = list(zip(bounds[:-1], bounds[1:]))
    meta = _frame(pa.RecordBatchReader.from_stream(empty).read_all(), first_row=0)
    return dd.from_map(
        _window_frame,
        windows,
        args=(schema, rows, seed, null_fraction),
        meta=meta,
        divisions=(*bounds[:-1], bounds[-1] - 1),
        label="read-rowsmith",
        enforce_metadata=False,
    )


def _window_frame(
    window: tuple[int, int], schema: dict, rows: int, seed: int, null_fraction: float
) -> pandas.DataFrame:
    """Rows [start, end) of the table; runs on the worker that computes the partition."""
    start, end = window
    stream = rowsmith.generate_batches(
        schema, rows, seed, null_fraction, first_row=start, row_count=end - start
    )
    return _frame(pa.RecordBatchReader.from_stream(stream).read_all(), first_row=start)


def _frame(table: pa.Table, first_row: int) -> pandas.DataFrame:
    import pandas as pd

    frame = table.to_pandas(types_mapper=pd.ArrowDtype)
    frame.index = pd.RangeIndex(first_row, first_row + table.num_rows)
    return frame
