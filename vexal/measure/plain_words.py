"""What a results file measured, in words a user knows rather than vexal's own: the run's
title (table, rows, driver, DBMS or vexal's endpoint, date), a way of fetching ("block 4,096
rows; uuid and float columns fetched as text, the others typed; direct execution"), the
legend under a table of figures, and why fetch-only figures may far exceed end-to-end ones.

Everything here reads a results document (``to_dict()`` of a probe or a comparison, or a
file read back), with ``.get`` where older files lack a key, so that the commands, ``vexal
report`` and its HTML page say the same thing in the same words.
"""

from __future__ import annotations

import statistics
from collections import Counter
from collections.abc import Mapping, Sequence

from vexal.measure.results import at

# How a column's values reach the fetch's buffers, by the binding names of the results file.
BINDING_WORDS = {
    "typed": "typed",
    "char": "fetched as text",
    "wchar": "fetched as UTF-16 text",
}
EXECUTION_WORDS = {"prepared": "prepared statement", "direct": "direct execution"}
# From this many times the end-to-end rate on, fetch-only figures get a note saying why.
FETCH_NOTE_RATIO = 2.0

END_TO_END = "end to end: rows over the time from connect to disconnect, as readers are timed"
FETCH_ONLY = "fetch only: rows over the fetch loop alone (SQLFetch until the last row)"
CEILING = (
    "the ceiling: the fastest way found of the driver handing over every row, raw ODBC, "
    "nothing converted"
)


def listed(words: Sequence[str]) -> str:
    """ "a", "a and b", "a, b and c"."""
    words = list(words)
    if len(words) < 2:
        return "".join(words)
    return f"{', '.join(words[:-1])} and {words[-1]}"


# ---- a way of fetching ---------------------------------------------------------------------


def _columns_bound(names: Sequence[str], columns: Sequence[Mapping]) -> str:
    """The columns ``names`` by their type where they are every column of it ("uuid and
    float columns"), by name where not ("column label")."""
    type_of = {column.get("name"): str(column.get("type_name") or "").lower() for column in columns}
    by_type = Counter(type_of.get(name, "") for name in names)
    every_of_type = Counter(type_of.values())
    types = [t for t in by_type if t and by_type[t] == every_of_type[t]]
    named = [name for name in names if type_of.get(name, "") not in types]
    parts = []
    if types:
        parts.append(f"{listed(types)} column{'s' if len(names) - len(named) > 1 else ''}")
    if named:
        parts.append(f"column{'s' if len(named) > 1 else ''} {listed(named)}")
    return " and ".join(parts)


def way_in_words(strategy: Mapping | None, columns: Sequence[Mapping] | None = None) -> str:
    """A way of fetching (a results file's ``strategy``) in words: its block size, how its
    columns are bound, the most common binding as "the others", and its execution."""
    if not strategy:
        return ""
    parts = [f"block {strategy.get('block_size', 0):,} rows"]
    bindings = strategy.get("bindings") or {}
    counts = Counter(bindings.values())
    if counts:
        # The most common binding is said once for the rest; on a tie, typed.
        most = max(counts, key=lambda binding: (counts[binding], binding == "typed"))
        if len(counts) == 1:
            parts.append(f"every column {BINDING_WORDS.get(most, most)}")
        else:
            for binding in BINDING_WORDS:
                names = [name for name, b in bindings.items() if b == binding]
                if binding != most and names:
                    parts.append(f"{_columns_bound(names, columns or [])} {BINDING_WORDS[binding]}")
            others = "the other" if counts[most] == 1 else "the others"
            parts[-1] += f", {others} {BINDING_WORDS.get(most, most)}"
    execution = strategy.get("execution")
    if execution:
        parts.append(EXECUTION_WORDS.get(execution, execution))
    return "; ".join(parts)


def ceiling_in_words(document: Mapping) -> str:
    """The ceiling's way of fetching in words, "" where none was found."""
    return way_in_words(at(document, "ceiling", "strategy"), at(document, "table", "columns"))


# ---- what was measured ---------------------------------------------------------------------


def source(document: Mapping) -> str:
    """Who served the rows: the DBMS with its version, or "vexal endpoint 0.4.0 (as Microsoft
    SQL Server 16.00.4135)" where vexal's own endpoint did."""
    dbms = " ".join(
        str(v)
        for v in (
            at(document, "data_source", "dbms_name"),
            at(document, "data_source", "dbms_version"),
        )
        if v
    )
    served = at(document, "data_source", "served_by")
    if isinstance(served, Mapping) and served.get("name"):
        name = " ".join(str(v) for v in (served.get("name"), served.get("version")) if v)
        return f"{name} (as {dbms})" if dbms else name
    return dbms


def driver(document: Mapping) -> str:
    values = (
        at(document, "data_source", "driver_name"),
        at(document, "data_source", "driver_version"),
    )
    return " ".join(str(v) for v in values if v)


def title_parts(document: Mapping) -> list[str]:
    """The parts of ``run_title``: table and rows, driver, DBMS (or the endpoint), date."""
    table = at(document, "table", "name") or "no table described"
    rows = at(document, "table", "rows")
    parts = [f"{table}, {rows:,} rows" if isinstance(rows, int) else str(table)]
    if driver(document):
        parts.append(f"driver {driver(document)}")
    if source(document):
        parts.append(source(document))
    created = str(document.get("created_utc") or "")
    if created:
        parts.append(created[:10])
    return parts


def common_title(documents: Sequence[Mapping]) -> str:
    """What several runs have in common, as ``run_title`` says it (table, rows, driver,
    DBMS, date), the parts that differ left out."""
    each = [title_parts(document) for document in documents]
    shared = [part for part in each[0] if all(part in parts for parts in each[1:])]
    return "; ".join(shared)


def run_title(document: Mapping) -> str:
    """ "dbo.orders, 300,000 rows; driver libmsodbcsql-18.5.so 18.05.0001; Microsoft SQL
    Server 16.00; 2027-01-02": what a chart or a page of one run is of."""
    return "; ".join(title_parts(document))


def _runs(figures: Mapping | None) -> int:
    runs = (figures or {}).get("runs")
    return len(runs) if isinstance(runs, list) else 0


def runs_words(document: Mapping) -> str:
    """How many runs each figure is of and which were discarded."""
    ceiling = document.get("ceiling")
    repeat = at(document, "options", "repeat")
    words = []
    if document.get("command") == "compare":
        counts = sorted(
            {
                _runs(entry)
                for entry in (document.get("readers") or {}).values()
                if isinstance(entry, Mapping) and entry.get("skipped") is None
            }
        )
        if ceiling:
            words.append(
                f"the ceiling {_runs(ceiling)} runs (half while searching, half after the readers)"
                if repeat and _runs(ceiling) == 2 * repeat
                else f"the ceiling {_runs(ceiling)} runs"
            )
        if counts:
            each = listed([str(count) for count in counts])
            words.append(f"each reader {each} run{'s' if counts != [1] else ''}")
    elif ceiling:
        counts = sorted({_runs(point) for point in document.get("search") or [] if _runs(point)})
        each = " or ".join(map(str, counts or [_runs(ceiling)]))
        words.append(f"the ceiling {_runs(ceiling)} runs, each way tried {each} runs")
    text = "rates are the median (min–max) of their runs, CPU seconds the median"
    if words:
        text += f": {listed(words)}"
    if document.get("warm_up"):
        text += "; one warm-up run before them, discarded"
    return text


def skipped_readers(labels: Sequence[str], documents: Sequence[Mapping]) -> list[str]:
    """ "compare.json: polars skipped: not installed": why each skipped reader of each file
    was skipped, the file's label left out where there is one file."""
    lines = []
    for label, document in zip(labels, documents):
        readers = document.get("readers") if document.get("command") == "compare" else None
        for name, entry in (readers or {}).items():
            if isinstance(entry, Mapping) and entry.get("skipped") is not None:
                line = f"{name} skipped: {entry['skipped']}"
                lines.append(f"{label}: {line}" if len(documents) > 1 else line)
    return lines


def legend(document: Mapping) -> list[str]:
    """The lines under a table of a run's figures: what its words mean and what it is of."""
    lines = [f"{END_TO_END}; {FETCH_ONLY}.", f"{CEILING}.", f"{runs_words(document)}."]
    if document.get("command") == "compare":
        lines[0] = f"{END_TO_END}; a reader's time holds every row in memory."
    return lines


def fetch_note(document: Mapping) -> str | None:
    """Why the ceiling's fetch-only rate is far above its end-to-end rate, None where it is
    not: most of a run was spent before the fetch loop, usually because the driver reads the
    whole result while executing the statement."""
    ceiling = document.get("ceiling") or {}
    end = (ceiling.get("end_to_end_rows_per_s") or {}).get("median")
    fetch = (ceiling.get("fetch_rows_per_s") or {}).get("median")
    if not end or not fetch or fetch / end < FETCH_NOTE_RATIO:
        return None
    runs = [run for run in ceiling.get("runs") or [] if run.get("wall_s")]
    note = f"fetch only is {fetch / end:.0f}× end to end"
    try:
        executing = statistics.median(run["prepare_s"] / run["wall_s"] for run in runs)
        fetching = statistics.median(run["fetch_s"] / run["wall_s"] for run in runs)
    except (KeyError, TypeError, ZeroDivisionError, statistics.StatisticsError):
        return f"{note}: most of each run is spent outside the fetch loop"
    if executing >= fetching:
        return (
            f"{note}: the driver reads the result while the statement executes ({executing:.0%} "
            f"of a run, the fetch loop {fetching:.0%}), so the fetch loop hands over rows it "
            "already holds; readers are compared with the end-to-end rate"
        )
    return (
        f"{note}: the fetch loop is {fetching:.0%} of a run, the rest connecting, executing and "
        "closing; readers are compared with the end-to-end rate"
    )
