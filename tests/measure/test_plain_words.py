"""What a results file measured, in the words the tables, charts and the HTML page use."""

from __future__ import annotations

import pytest
from support import result_documents

from vexal.measure import plain_words

COLUMNS = [
    {"name": "id", "type_name": "bigint"},
    {"name": "key", "type_name": "uuid"},
    {"name": "price", "type_name": "float"},
    {"name": "label", "type_name": "varchar"},
    {"name": "note", "type_name": "varchar"},
    {"name": "day", "type_name": "date"},
]


def strategy(execution="prepared", **bindings):
    every = {column["name"]: "typed" for column in COLUMNS}
    return {"block_size": 4096, "bindings": every | bindings, "execution": execution}


@pytest.mark.parametrize(
    "way, words",
    [
        pytest.param(
            strategy(),
            "block 4,096 rows; every column typed; prepared statement",
            id="every column typed",
        ),
        pytest.param(
            strategy("direct", id="char", key="char", price="char"),
            "block 4,096 rows; bigint, uuid and float columns fetched as text, the others typed; "
            "direct execution",
            id="column types as text, named by their type",
        ),
        pytest.param(
            strategy(label="wchar"),
            "block 4,096 rows; column label fetched as UTF-16 text, the others typed; "
            "prepared statement",
            id="one column of a type named by its name",
        ),
        pytest.param(
            strategy(**{c["name"]: "char" for c in COLUMNS[1:]}),
            "block 4,096 rows; bigint column typed, the others fetched as text; prepared statement",
            id="text the most common binding",
        ),
    ],
)
def test_a_way_of_fetching_in_words(way, words):
    assert plain_words.way_in_words(way, COLUMNS) == words


def ceiling(fetch_rate, prepare_s, fetch_s, wall_s=1.0):
    run = {"prepare_s": prepare_s, "fetch_s": fetch_s, "wall_s": wall_s}
    return {
        "ceiling": {
            "end_to_end_rows_per_s": {"median": 100_000},
            "fetch_rows_per_s": {"median": fetch_rate},
            "runs": [run],
        }
    }


@pytest.mark.parametrize(
    "document, note",
    [
        pytest.param(ceiling(150_000, 0.1, 0.7), None, id="fetch only near end to end"),
        pytest.param(
            ceiling(1_200_000, 0.7, 0.08),
            "fetch only is 12× end to end: the driver reads the result while the statement "
            "executes (70% of a run, the fetch loop 8%)",
            id="the driver reads the result while executing",
        ),
        pytest.param(
            ceiling(300_000, 0.05, 0.33),
            "fetch only is 3× end to end: the fetch loop is 33% of a run, the rest connecting",
            id="logging in takes most of a run",
        ),
        pytest.param({"ceiling": None}, None, id="no ceiling"),
    ],
)
def test_why_fetch_only_is_far_above_end_to_end(document, note):
    said = plain_words.fetch_note(document)
    assert said == note if note is None else said.startswith(note)


@pytest.mark.parametrize(
    "served_by, source",
    [
        pytest.param(None, "Microsoft SQL Server 16.00", id="the DBMS"),
        pytest.param(
            {"name": "vexal endpoint", "version": "0.4.0"},
            "vexal endpoint 0.4.0 (as Microsoft SQL Server 16.00)",
            id="vexal's endpoint",
        ),
        pytest.param("absent", "Microsoft SQL Server 16.00", id="a file older than the key"),
    ],
)
def test_the_title_names_who_served_the_rows(served_by, source):
    document = {
        "created_utc": "2027-01-02T21:30:00+00:00",
        "data_source": {"dbms_name": "Microsoft SQL Server", "dbms_version": "16.00"},
        "table": {"name": "dbo.orders", "rows": 1_000},
    }
    if served_by != "absent":
        document["data_source"]["served_by"] = served_by
    assert plain_words.run_title(document) == f"dbo.orders, 1,000 rows; {source}; 2027-01-02"


@pytest.mark.parametrize(
    "document, words",
    [
        pytest.param(
            result_documents.compare_document(result_documents.NARROW, repeat=3),
            "the ceiling 6 runs (half while searching, half after the readers) and each reader "
            "3 runs; one warm-up run before them, discarded",
            id="compare: the ceiling twice the readers' runs",
        ),
        pytest.param(
            result_documents.probe_document(result_documents.NARROW, repeat=3),
            "the ceiling 3 runs, each way tried 3 runs; one warm-up run before them, discarded",
            id="probe",
        ),
    ],
)
def test_how_many_runs_each_figure_is_of(document, words):
    assert plain_words.runs_words(document).endswith(words)
