"""Results documents of probe and compare as the commands write them, built from the
measuring classes themselves, for the charts, the tables and the HTML page: tables of the
lineitem shape, of 20 columns and of 2, each with a search as long as a real one, readers
measured and skipped, and parallel runs or the reason there are none."""

from __future__ import annotations

from vexal.databases.target import Target
from vexal.measure.ceiling import CeilingSearch, Point, Run, Strategy
from vexal.measure.compare import CompareResult
from vexal.measure.probe import ProbeResult, SearchOptions
from vexal.measure.reader_process import ReaderOutcome

ROWS = 6_001_215
BLOCK_SIZES = (64, 256, 1024, 4096, 16384, 65536)
LINEITEM = (
    *((name, "bigint", -5) for name in ("l_orderkey", "l_partkey", "l_suppkey")),
    ("l_linenumber", "int", 4),
    *((name, "decimal", 3) for name in ("l_quantity", "l_extendedprice", "l_discount", "l_tax")),
    ("l_returnflag", "varchar", 12),
    ("l_linestatus", "varchar", 12),
    *((name, "date", 91) for name in ("l_shipdate", "l_commitdate", "l_receiptdate")),
    ("l_shipinstruct", "varchar", 12),
    ("l_shipmode", "varchar", 12),
    ("l_comment", "varchar", 12),
)
WIDE = tuple(
    (f"measurement_column_with_a_long_name_{number:02}", kind, code)
    for number, (kind, code) in enumerate(
        [("uniqueidentifier", -11), ("float", 8), ("bigint", -5), ("nvarchar", -9)] * 5
    )
)
NARROW = (("id", "int", 4), ("name", "nvarchar", -9))
SHAPES = {"lineitem": LINEITEM, "20 columns": WIDE, "2 columns": NARROW}
SKIPPED = {
    "polars": "raised ComputeError: the ODBC driver returned a value of a column the size "
    "it declared could not hold (column 14, l_comment, declared 44 bytes)",
    "turbodbc": "not installed",
}


def _point(strategy: Strategy, stage: str, seconds: float, runs: int) -> Point:
    point = Point(strategy, stage)
    for number in range(runs):
        wall_s = seconds * (1 + 0.05 * number)
        # As the SQLite3 ODBC driver does: most of a run executes, the fetch loop is short.
        figures = {
            "total_rows": ROWS,
            "prepare_s": wall_s * 0.7,
            "fetch_s": wall_s * 0.08,
            "total_s": wall_s * 0.9,
        }
        point.runs.append(Run(figures, {"wall_s": wall_s, "cpu_user_s": 0.8, "cpu_system_s": 0.1}))
    point.buffer_bytes = strategy.block_size * 400
    point.peak_rss_bytes = 300 * 2**20
    return point


def probed(columns, *, repeat: int = 3) -> ProbeResult:
    names = [name for name, _, _ in columns]
    description = {
        "table": "dbo.lineitem" if columns is LINEITEM else f"dbo.table_of_{len(columns)}",
        "columns": [
            {
                "name": n,
                "type_name": t,
                "sql_type": s,
                "column_size": 10,
                "decimal_digits": 0,
                "bindings": {b: {"reserved_row_bytes": 24} for b in ("typed", "char", "wchar")},
            }
            for n, t, s in columns
        ],
        "driver_name": "libmsodbcsql-18.5.so.1.1",
        "driver_version": "18.05.0001",
        "odbc_version": "03.80",
        "dbms_name": "Microsoft SQL Server",
        "dbms_version": "16.00.4135",
    }
    result = ProbeResult(Target("DSN=x", "dbo", "t"), description=description)
    typed = tuple((name, "typed") for name in names)
    points = [
        _point(Strategy(block, typed), "block sizes", 6.0 - block.bit_length() * 0.1, repeat)
        for block in BLOCK_SIZES
    ]
    best = points[3].strategy
    for binding in ("char", "wchar"):
        every = tuple((name, binding) for name in names)
        points.append(_point(Strategy(4096, every), "bindings", 5.2, repeat))
    # Every other column type as text: a ceiling whose way lists column types and names.
    kinds = sorted({kind for _, kind, _ in columns})
    switched = {name: "char" for name, kind, _ in columns if kind in kinds[::2]}
    switched[names[-1]] = "wchar"
    ceiling = _point(best.with_bindings(switched), "bindings by column type", 4.1, repeat)
    ceiling = Point(
        Strategy(ceiling.strategy.block_size, ceiling.strategy.bindings, "direct"),
        ceiling.stage,
        ceiling.runs,
        buffer_bytes=ceiling.buffer_bytes,
        peak_rss_bytes=ceiling.peak_rss_bytes,
    )
    points.append(ceiling)
    refused = Point(Strategy(4096, tuple((name, "wchar") for name in names), "direct"), "execution")
    refused.refused = "[unixODBC][Driver Manager]Driver does not support this function"
    points.append(refused)
    result.search = CeilingSearch(None, description["table"], description["columns"])
    result.search.points = points
    result.search.warm_up = points[0].runs[0]
    result.ceiling = ceiling
    result.search_options = SearchOptions(BLOCK_SIZES, 256, repeat)
    result.command_line = ["probe", "--conn-str", "DSN=bench;PWD=secret", "--table", "t"]
    if "id" in names or columns is LINEITEM:
        result.parallel = {
            count: _point(ceiling.strategy, f"{count} workers", 4.1 / count**0.7, repeat)
            for count in (1, 2, 4)
        }
        result.parallel_rows = ROWS
    else:
        result.parallel_note = "dbo.table_of_20 has no integer column named id to split ranges by"
    return result


def _dated(document: dict, served_by: bool) -> dict:
    document["created_utc"] = "2027-01-02T21:30:00+00:00"
    if served_by:
        document["data_source"]["served_by"] = {"name": "vexal endpoint", "version": "0.1.0"}
    return document


def probe_document(columns, *, repeat: int = 3, served_by: bool = False) -> dict:
    return _dated(probed(columns, repeat=repeat).to_dict(), served_by)


def readers(repeat: int = 3) -> list[ReaderOutcome]:
    measured = [
        ReaderOutcome(
            name,
            rows=ROWS,
            runs=tuple(
                {"wall_s": seconds + 0.1 * n, "cpu_user_s": seconds * 0.9, "cpu_system_s": 0.2}
                for n in range(repeat)
            ),
            versions={name: "5.2.0"},
            peak_rss_bytes=2_100 * 2**20,
        )
        for name, seconds in (("pyodbc", 31.0), ("arrow-odbc", 6.3), ("pandas", 44.5))
    ]
    skipped = [
        ReaderOutcome(name, skipped=reason, versions={name: None})
        for name, reason in SKIPPED.items()
    ]
    return measured + skipped


def compare_document(columns, *, repeat: int = 3, served_by: bool = False) -> dict:
    result = probed(columns, repeat=repeat)
    # The ceiling of a comparison: its runs while searching and again after the readers.
    result.ceiling.runs.extend(list(result.ceiling.runs))
    result.parallel = {}
    document = CompareResult(result, readers(repeat)).to_dict()
    # The ceiling of the database's own protocol, four times the ODBC one.
    ceiling = document["ceiling"]
    rates = ceiling["end_to_end_rows_per_s"]
    document["wire_ceiling"] = {
        **ceiling,
        "path": "tds",
        "strategy": {"path": "tds", "drain": "tds"},
        "end_to_end_rows_per_s": {
            key: value * 4 if isinstance(value, (int, float)) else value
            for key, value in rates.items()
        },
    }
    return _dated(document, served_by)
