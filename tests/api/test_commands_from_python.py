"""The commands' work called from Python: ``vexal.load``, ``vexal.probe`` and ``vexal.compare``
return what the commands print and write, and raise where the commands fail, never leaving
the interpreter.
"""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
from support.cli_run import VEXAL

import vexal
from vexal.databases.staging import StagingName, SweepResult, SweptTable, this_host
from vexal.errors import RunError, UsageError, VexalError
from vexal.measure.probe import IncompleteMeasurement
from vexal.measure.results import SlowerThanBefore
from vexal.progress import Bar, Progress

# The probe and the comparison measure in child interpreters that import the native modules.
pytestmark = pytest.mark.python_child

SCHEMA = {"id": "serial", "qty": "int32", "name": "string"}
ROWS = 3_000
QUICK = {"block_sizes": [256], "repeat": 1}


class Recorded(Progress):
    """Keeps what the work told it."""

    def __init__(self) -> None:
        self.bars: list[tuple[str, float | None, str]] = []
        self.advanced = 0.0

    def bar(self, description, total, unit="rows"):
        self.bars.append((description, total, unit))
        recorder = self

        class Counted(Bar):
            def advance(self, amount: float = 1) -> None:
                recorder.advanced += amount

        return _Context(Counted())


class _Context:
    def __init__(self, value) -> None:
        self.value = value

    def __enter__(self):
        return self.value

    def __exit__(self, *exc) -> None:
        return None


@pytest.fixture(scope="module")
def database(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("api") / "orders.db"
    progress = Recorded()
    result = vexal.load("orders", sqlite=path, schema=SCHEMA, rows=ROWS, progress=progress)
    assert (result.table, result.rows, result.dialect) == ("main.orders", ROWS, "SQLite")
    assert (result.method, result.to_dict()["method"]) == ("bulk", "bulk")
    assert [name for name, _ in result.columns] == list(SCHEMA)
    assert progress.bars == [("loading main.orders", ROWS, "rows")]
    assert progress.advanced == ROWS
    return path


def _command_document(tmp_path: Path, *words: str) -> dict:
    path = tmp_path / "results.json"
    subprocess.run([VEXAL, *words, "--quiet", "--json", str(path)], check=True)
    return json.loads(path.read_text())


def same_shape(one: object, other: object) -> bool:
    """Whether two documents have the same keys, nested, whatever the values that differ from
    run to run; a null stands for any value (a way's memory figure is null unless the search
    chose that way, which timing decides)."""
    if one is None or other is None:
        return True
    if isinstance(one, dict) and isinstance(other, dict):
        return one.keys() == other.keys() and all(same_shape(one[k], other[k]) for k in one)
    if isinstance(one, list) and isinstance(other, list):
        return not one or not other or same_shape(one[0], other[0])
    return isinstance(one, (dict, list)) == isinstance(other, (dict, list))


def test_a_probe_from_python_gives_the_document_the_command_writes(database, tmp_path):
    result = vexal.probe("orders", sqlite=database, workers=[1, 2], **QUICK)
    assert result.ceiling.rows == ROWS
    assert sorted(result.parallel) == [1, 2]
    document = result.to_dict()
    json.dumps(document)  # as a file holds it
    assert document["command"] == "probe"
    assert document["command_line"] is None  # called from Python, not typed
    assert document["options"]["workers"] == [1, 2]
    typed = _command_document(
        tmp_path, "probe", "--sqlite", str(database), "--table", "orders", "--workers", "1,2",
        "--block-sizes", "256", "--repeat", "1",
    )  # fmt: skip
    json_document = json.loads(json.dumps(document))
    assert same_shape({**json_document, "command_line": None}, {**typed, "command_line": None})


def test_a_comparison_from_python_gives_the_document_the_command_writes(database, tmp_path):
    progress = Recorded()
    result = vexal.compare(
        "orders", sqlite=database, readers=["pyodbc"], progress=progress, **QUICK
    )
    assert [outcome.name for outcome in result.measured()] == ["pyodbc"]
    assert result.measured()[0].rows == ROWS
    assert [bar[0] for bar in progress.bars] == [
        "ceiling of main.orders",
        "wire ceiling (sqlite)",
        "readers",
        "ceiling again",
        "wire ceiling again",
        "peak memory",
    ]
    typed = _command_document(
        tmp_path, "compare", "--sqlite", str(database), "--table", "orders",
        "--readers", "pyodbc", "--block-sizes", "256", "--repeat", "1",
    )  # fmt: skip
    document = json.loads(json.dumps(result.to_dict()))
    assert same_shape({**document, "command_line": None}, {**typed, "command_line": None})


def test_a_comparison_without_any_reader_figure_raises_and_keeps_the_ceiling(database):
    # mssql-python reads only SQL Server: on SQLite it is skipped without running.
    with pytest.raises(IncompleteMeasurement, match="no reader produced a figure") as raised:
        vexal.compare("orders", sqlite=database, readers=["mssql-python"], **QUICK)
    partial = raised.value.result
    assert partial.ceiling.rows == ROWS
    assert partial.to_dict()["error"] == "no reader produced a figure"
    assert "reads only Microsoft SQL Server" in partial.readers[0].skipped


def test_a_report_from_python_compares_files_and_documents_and_gates_them(database, tmp_path):
    before = vexal.probe("orders", sqlite=database, workers=[1], block_sizes=[256], repeat=3)
    path = tmp_path / "before.json"
    path.write_text(json.dumps(before.to_dict()))
    slower = json.loads(path.read_text())
    rates = slower["ceiling"]["end_to_end_rows_per_s"]
    slower["ceiling"]["end_to_end_rows_per_s"] = {key: rate / 10 for key, rate in rates.items()}

    same = vexal.report(path, before.to_dict(), fail_if_slower=0)

    assert same.labels == ["before.json", "document 2"]
    assert [figure.key.label for figure in same.figures] == ["ceiling", "1 worker"]
    assert {(figure.changes[1].percent, figure.changes[1].beyond_spread)
            for figure in same.figures} == {(0.0, False)}  # fmt: skip
    with pytest.raises(SlowerThanBefore, match="1 of 2 figures of document 2 is slower") as raised:
        vexal.report(path, slower, fail_if_slower=5)
    assert str(raised.value).endswith("beyond the spread: ceiling")
    assert raised.value.report.to_dict(raised.value.gate)["gate"]["regressions"] == ["ceiling"]
    for bad in (-1, "5", float("nan")):
        with pytest.raises(UsageError, match="a number of 0 or more"):
            vexal.report(path, slower, fail_if_slower=bad)
    with pytest.raises(UsageError, match="compares the last file with the first"):
        vexal.report(path, fail_if_slower=5)


@pytest.mark.parametrize(
    ("call", "kind", "message"),
    [
        (lambda db: vexal.probe("no such", sqlite=db), UsageError, "invalid table name"),
        (lambda db: vexal.probe("orders", sqlite=db.with_name("x.db")), UsageError, "no SQLite"),
        (lambda db: vexal.probe("orders"), UsageError, "either a connection string"),
        (
            lambda db: vexal.probe("orders", sqlite=db, conn_str="DSN=x"),
            UsageError,
            "not both or neither",
        ),
        (lambda db: vexal.probe("orders", sqlite=db, block_sizes=[0]), UsageError, "at least 1"),
        (lambda db: vexal.probe("orders", sqlite=db, workers=[]), UsageError, "non-empty"),
        (lambda db: vexal.probe("orders", sqlite=db, repeat=0), UsageError, "repeat"),
        (lambda db: vexal.compare("orders", sqlite=db, readers=["nope"]), UsageError, "'nope'"),
        (lambda db: vexal.compare("orders", sqlite=db, timeout_s=0), UsageError, "timeout_s"),
        (lambda db: vexal.probe("gone", sqlite=db, **QUICK), RunError, "gone"),
        (lambda db: vexal.load("orders", sqlite=db, schema=SCHEMA, rows=5), RunError, "exists"),
        (lambda db: vexal.load("t", sqlite=db, schema=SCHEMA), UsageError, "needs -n ROWS"),
        (lambda db: vexal.load("t", sqlite=db, schema={"a": "nope"}, rows=5), UsageError, "nope"),
        (
            lambda db: vexal.load("t", sqlite=db, shape="nope", rows=5),
            UsageError,
            "unknown shape",
        ),
        (
            lambda db: vexal.load("t", sqlite=db, schema=SCHEMA, rows=5, if_exists="merge"),
            UsageError,
            "if_exists",
        ),
        (
            lambda db: vexal.sweep_staging("t", sqlite=db.with_name("gone.db")),
            UsageError,
            "no SQLite database file",
        ),
        (lambda db: vexal.report(), UsageError, "one results file or more"),
        (lambda db: vexal.report({"rows": 5}), UsageError, "document 1 is not a vexal results"),
        (lambda db: vexal.report(db), UsageError, "is not JSON"),
        (
            lambda db: vexal.load("t", sqlite=db, schema=SCHEMA, rows=5, method="copy"),
            UsageError,
            "method must be one of bulk, odbc",
        ),
    ],
    ids=[
        "a bad table name",
        "a SQLite file that does not exist",
        "no data source",
        "two data sources",
        "a block size below 1",
        "no worker counts",
        "no runs",
        "an unknown reader",
        "no time for the readers",
        "a table that does not exist",
        "loading a table that exists",
        "a schema without a row count",
        "an unknown type",
        "an unknown shape",
        "an unknown if_exists",
        "a sweep of a SQLite file that does not exist",
        "a report of nothing",
        "a report of a document that is no results",
        "a report of a file that is no results file",
        "an unknown method",
    ],
)
def test_bad_calls_raise_the_commands_errors_without_leaving_the_interpreter(
    database, call, kind, message
):
    with pytest.raises(kind, match=message) as raised:
        call(database)
    assert isinstance(raised.value, VexalError)
    assert not isinstance(raised.value, SystemExit)


class Told(Progress):
    def __init__(self) -> None:
        self.notices: list[str] = []

    def notice(self, line: str) -> None:
        self.notices.append(line)


def test_a_sweep_from_python_drops_what_an_ended_load_left_and_says_what_it_kept(tmp_path):
    ended = subprocess.Popen(["true"])
    ended.wait()
    now = int(time.time())
    left = StagingName(this_host(), ended.pid, now, "00ee55")
    running = StagingName(this_host(), os.getpid(), now, "00ff66")
    path = tmp_path / "swept.db"
    with contextlib.closing(sqlite3.connect(path)) as connection:
        for name in (left, running):
            connection.execute(f"CREATE TABLE {name} (a)")
        connection.commit()
    told = Told()

    result = vexal.sweep_staging("anything", sqlite=path, progress=told)

    why = f"left by process {ended.pid} on this host, which has ended"
    kept = f"made by process {os.getpid()} on this host, which is still running"
    assert result == SweepResult(
        "main",
        dropped=(SweptTable(f"main.{left}", why),),
        left=(SweptTable(f"main.{running}", kept),),
        failed=(),
    )
    assert told.notices == [f"note: dropped the staging table main.{left}, {why}"]


def test_the_command_functions_are_loaded_only_when_used():
    code = (
        "import sys, vexal; "
        "assert 'vexal.measure.probe' not in sys.modules; "
        "vexal.probe; assert 'vexal.measure.probe' in sys.modules; "
        "assert {'load', 'probe', 'compare', 'report', 'sweep_staging'} <= set(dir(vexal))"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd="/")
