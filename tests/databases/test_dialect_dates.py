"""What ``load`` sends for dates and timestamps: arrow-odbc binds them as ODBC's structures,
whose year is a 16-bit integer, and aborts the process on a value beyond it; such values
are refused with an error naming the column and the year, and the years at either end of
the range go through."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

from vexal.databases import dialects
from vexal.errors import RunError

KINDS = [
    pa.date32(),
    pa.date64(),
    pa.timestamp("s"),
    pa.timestamp("ms"),
    pa.timestamp("us"),
    pa.timestamp("us", tz="UTC"),
]


def values(kind: pa.DataType, *texts: str) -> pa.Array:
    """An array of ``kind`` holding the instants ``texts`` (numpy takes any year) and a null."""
    unit = "D" if kind == pa.date32() else "ms" if kind == pa.date64() else kind.unit
    stored = [int(np.datetime64(text, unit).astype(np.int64)) for text in texts]
    storage = pa.int32() if kind == pa.date32() else pa.int64()
    return pa.array([*stored, None], storage).view(kind)


@pytest.mark.parametrize("dialect", dialects.DIALECTS, ids=lambda dialect: dialect.name)
@pytest.mark.parametrize("kind", KINDS, ids=str)
def test_dates_and_timestamps_beyond_odbcs_years_are_refused(dialect, kind):
    plan = dialect.plan(pa.field("when", kind))
    ends = values(kind, "-32768-01-01", "2024-02-29", "32767-12-31")
    plan.convert(ends)  # the first and the last day of the range go through

    for text, year in (("32768-01-01", 32768), ("-32769-12-31", -32769), ("150000-06-01", 150000)):
        outside = values(kind, "2024-02-29", text)
        if plan.convert(pa.nulls(0, kind)).type == pa.string():
            plan.convert(outside)  # sent as text: the database judges it, arrow-odbc does not
            continue
        with pytest.raises(RunError, match=f"column 'when' holds a value in the year {year}:"):
            plan.convert(outside)


@pytest.mark.parametrize("dialect", dialects.DIALECTS, ids=lambda dialect: dialect.name)
@pytest.mark.parametrize("tz", [None, "UTC"])
def test_nanosecond_timestamps_always_go_through(dialect, tz):
    # 64 bits of nanoseconds reach only the years 1677 to 2262, well inside ODBC's.
    kind = pa.timestamp("ns", tz=tz)
    plan = dialect.plan(pa.field("when", kind))
    plan.convert(values(kind, "1677-09-22", "2024-02-29", "2262-04-11"))
