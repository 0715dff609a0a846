"""``vexal compare`` end to end, as a separate process, against SQLite through the SQLite3 ODBC
driver and PostgreSQL through psqlODBC; the tables are support/realdb.py's."""

from __future__ import annotations

import contextlib
import importlib.metadata
import importlib.util
import json
import os
import signal
import statistics
import subprocess
import time
from pathlib import Path

import pytest
from support.cli_run import (
    VEXAL,
    assert_one_line_error,
    files_in,
    png_size,
    target_options,
    vexal,
)
from support.realdb import EVENTS, ORDERS, ORDERS_SMALL, READERS_HERE

from vexal.cli.plots import COMPARE_WIDTH_PX
from vexal.measure import reader_process, readers

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

DBMS = {"postgres": "PostgreSQL", "sqlite": "SQLite", "mariadb": "MariaDB"}


CORE_READERS = ["pyodbc", "arrow-odbc", "polars", "pandas"]
COST_KEYS = ["wall_s", "cpu_user_s", "cpu_system_s"]
# The path of each database's own protocol, and the drains of its wire ceiling.
WIRE_PATHS = {"postgres": "postgresql", "mariadb": "mysql", "sqlite": "sqlite"}
WIRE_WAYS = {"postgres": 2, "mariadb": 2, "sqlite": 1}
NO_FIGURE = "vexal: error: no reader produced a figure; the ceiling was measured"


def assert_skipped(entry: dict, reason: str, name: str, dbms: str = "SQLite") -> None:
    """A skipped reader's entry in the results file: why, and what describes it."""
    reader = readers.definition(name, dbms)
    assert entry["skipped"] == reason
    assert entry["path"] == reader.path
    assert entry["options"]["call"] == reader.call
    assert entry["versions"] == {
        package: importlib.metadata.version(package) for package in reader.packages
    }
    assert "rows" not in entry


def test_compare_measures_every_reader_against_the_ceiling(database, tmp_path):
    # A table every reader can read through every driver (see the tests of skipped readers).
    table = EVENTS
    result = vexal(
        "compare", *target_options(database, table.name), "--repeat", "2",
        "--block-sizes", "64,512", "--json", "compare.json", "--plot", "compare.png",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    # A table of 500 rows is measured, with one warning.
    assert "too short for a reliable figure" in result.stderr
    assert len(result.stderr.splitlines()) == 1
    report = json.loads((tmp_path / "compare.json").read_text())
    assert report["command"] == "compare" and report["error"] is None
    ceiling = report["ceiling"]
    assert ceiling["strategy"]["block_size"] in (64, 512)
    assert ceiling["rows"] == table.rows
    # --repeat runs before the readers and as many after them.
    assert len(ceiling["runs"]) == 4
    ceiling_rate = ceiling["end_to_end_rows_per_s"]
    assert ceiling_rate["median"] == pytest.approx(
        statistics.median(table.rows / run["wall_s"] for run in ceiling["runs"])
    )
    # The database's own protocol has a ceiling beside ODBC's, run before and after the
    # readers as often; every run times connect, execute and fetch apart.
    wire = report["wire_ceiling"]
    assert wire["path"] == WIRE_PATHS[database.engine] and not wire["refused"]
    assert wire["rows"] == table.rows and len(wire["ways"]) == WIRE_WAYS[database.engine]
    for point in (ceiling, *wire["ways"]):
        assert len(point["runs"]) == 4, point["label"]
        assert point["peak_rss_bytes"]["median"] > 0, point["label"]
        assert set(point["time_parts_s"]) == {"connect_s", "execute_s", "fetch_s"}
        for run in point["runs"]:
            parts = (
                run["connect_s"] + run.get("execute_s", run.get("prepare_s", 0)) + run["fetch_s"]
            )
            assert 0 < parts <= run["wall_s"], point["label"]
    ceilings = {"odbc": ceiling_rate, wire["path"]: wire["end_to_end_rows_per_s"]}
    fastest = max(ceilings, key=lambda path: ceilings[path]["median"])
    assert report["fastest_path"] == fastest
    # The table's values in their Arrow form: at least the 4-byte seq of every row.
    assert report["payload_bytes"] > 4 * table.rows
    # By default: the four, then every other installed reader of this database (the suite
    # installs the readers extra); mssql-python and pymssql read SQL Server only.
    expected = READERS_HERE[database.engine]
    assert list(report["readers"]) == list(expected)
    for name, figures in report["readers"].items():
        assert figures["rows"] == table.rows, (name, figures)
        assert figures["path"] == expected[name]
        assert figures["connections"] == 1
        assert figures["measured_against"] == "the ceiling of its path"
        assert set(figures["versions"]) == set(
            readers.definition(name, DBMS[database.engine]).packages
        )
        assert figures["options"]["call"]
        assert len(figures["runs"]) == 2
        for run in figures["runs"]:
            assert list(run) == COST_KEYS
        # From a run of its own, after the timed ones.
        assert figures["peak_rss_bytes"]["median"] > 0
        rate = figures["end_to_end_rows_per_s"]
        assert rate["median"] == pytest.approx(
            statistics.median(table.rows / run["wall_s"] for run in figures["runs"])
        )
        # A reader is bound by the ceiling of its own path, and a share of the fastest's.
        own = ceilings[expected[name]]
        assert figures["percent_of_ceiling"] == pytest.approx(100 * rate["median"] / own["median"])
        assert figures["above_ceiling"] == (rate["median"] > own["max"])
        assert figures["percent_of_fastest_ceiling"] == pytest.approx(
            100 * rate["median"] / ceilings[fastest]["median"]
        )
        payload = figures["end_to_end_payload_bytes_per_s"]["median"]
        assert payload == pytest.approx(rate["median"] * report["payload_bytes"] / table.rows)
    assert f"ceilings of {report['table']['name']} by path" in result.stdout
    for name in ["ceiling", *expected]:
        assert f"│ {name} " in result.stdout
    if importlib.util.find_spec("turbodbc") is None:  # a reader of ODBC sources, left out
        assert (
            "turbodbc not measured: not installed (no module turbodbc): conda install -c "
            "conda-forge turbodbc (it is in no extra: docs/install.md)"
        ) in result.stdout.splitlines()
    assert png_size(tmp_path / "compare.png")[0] == COMPARE_WIDTH_PX
    assert files_in(tmp_path) == {"compare.json", "compare.png"}


def test_a_reader_that_kills_its_process_is_skipped_and_the_others_go_on(sqlite_db, tmp_path):
    # arrow-odbc panics on the SQLite3 ODBC driver's answer for a blob column of 16-byte
    # values, and the panic aborts the interpreter.
    result = vexal(
        "compare", *target_options(sqlite_db, ORDERS_SMALL.name),
        "--readers", "arrow-odbc,pyodbc", "--repeat", "1", "--block-sizes", "256",
        "--json", "compare.json", "--plot", "compare.png",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    assert list(report["readers"]) == ["arrow-odbc", "pyodbc"]
    assert_skipped(
        report["readers"]["arrow-odbc"],
        "the reader's process died (signal 6, SIGABRT)",
        "arrow-odbc",
    )
    assert report["readers"]["pyodbc"]["rows"] == ORDERS_SMALL.rows
    assert "skipped: the reader's process died (signal 6, SIGABRT)" in result.stdout
    assert "panicked" not in result.stdout + result.stderr  # the child's own output is kept
    assert png_size(tmp_path / "compare.png")[0] == COMPARE_WIDTH_PX


def test_debug_shows_what_a_skipped_reader_wrote(sqlite_db, tmp_path):
    result = vexal(
        "--debug", "compare", *target_options(sqlite_db, ORDERS_SMALL.name),
        "--readers", "arrow-odbc", "--repeat", "1", "--block-sizes", "256",
        cwd=tmp_path,
    )  # fmt: skip

    # The one reader was skipped, so the command fails after showing the table and the log.
    assert result.returncode == 1
    assert "--- arrow-odbc (standard error) ---" in result.stderr
    assert "panicked" in result.stderr
    assert result.stderr.splitlines()[-1] == NO_FIGURE


@pytest.mark.skipif(
    importlib.util.find_spec("turbodbc") is not None, reason="turbodbc is installed here"
)
def test_a_reader_that_is_not_installed_is_skipped(sqlite_db, tmp_path):
    result = vexal(
        "compare", *target_options(sqlite_db, EVENTS.name), "--readers", "turbodbc,pyodbc",
        "--repeat", "1", "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    assert report["readers"]["turbodbc"]["skipped"] == (
        "not installed (no module turbodbc): conda install -c conda-forge turbodbc "
        "(it is in no extra: docs/install.md)"
    )
    assert report["readers"]["pyodbc"]["rows"] == EVENTS.rows


def test_a_reader_of_another_database_is_skipped_without_being_run(sqlite_db, tmp_path):
    result = vexal(
        "compare", *target_options(sqlite_db, EVENTS.name), "--readers", "mssql-python,pyodbc",
        "--repeat", "1", "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    mssql_python = report["readers"]["mssql-python"]
    assert mssql_python["skipped"] == "reads only Microsoft SQL Server, not SQLite"
    assert mssql_python["versions"]["mssql-python"] == importlib.metadata.version("mssql-python")
    assert report["readers"]["pyodbc"]["rows"] == EVENTS.rows


def test_a_reader_out_of_time_is_ended_and_skipped(sqlite_db, tmp_path):
    result = vexal(
        "compare", *target_options(sqlite_db, EVENTS.name), "--readers", "pandas",
        "--timeout", "0.01", "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip

    assert result.stderr.splitlines()[-1] == NO_FIGURE
    report = json.loads((tmp_path / "compare.json").read_text())
    assert_skipped(
        report["readers"]["pandas"],
        "timed out after 0.01 s (the reader's process was ended)",
        "pandas",
    )


def test_a_failing_reader_is_skipped_with_its_error(postgres_db, tmp_path):
    # pyodbc asks psqlODBC's ANSI build for text as wide characters, which it refuses: the
    # reader raises in its process, while the ceiling reads the table.
    result = vexal(
        "compare", "--conn-str", postgres_db.conn_str, "--table", EVENTS.name,
        "--readers", "pyodbc", "--repeat", "1", "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip

    # No reader produced a figure: the ceiling is written, and the command fails.
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == NO_FIGURE
    report = json.loads((tmp_path / "compare.json").read_text())
    assert report["error"] == "no reader produced a figure"
    assert report["ceiling"]["rows"] == EVENTS.rows
    assert_skipped(
        report["readers"]["pyodbc"],
        "Error: [07006] Received an unsupported type from Postgres. (14) (SQLGetData)",
        "pyodbc",
        "PostgreSQL",
    )


@pytest.fixture
def emoji_notes(mariadb_db, tmp_path):
    """A MariaDB table of generated nvarchar text, emoji among its characters, one column of
    it LONGTEXT: pyodbc's own decoding fails on its long values, polars refuses the column."""
    import pyodbc

    name = f"emoji_notes_{os.getpid()}"
    loaded = vexal(
        "load", "--conn-str", mariadb_db.conn_str, "--table", name,
        "id:serial,s:nvarchar(40),m:nvarchar(max)", "-n", "300", cwd=tmp_path,
    )  # fmt: skip
    assert loaded.returncode == 0, loaded.stderr
    try:
        yield name
    finally:
        with contextlib.closing(pyodbc.connect(mariadb_db.conn_str, autocommit=True)) as c:
            c.cursor().execute(f"DROP TABLE vexal.{name}")


def test_a_setting_that_mends_a_known_failure_is_taken_by_default_and_said(
    mariadb_db, emoji_notes, tmp_path
):
    def compare(*options):
        return vexal(
            "compare", "--conn-str", mariadb_db.conn_str, "--table", emoji_notes,
            "--readers", "pyodbc,pandas,polars", "--repeat", "1", "--block-sizes", "256",
            *options, "--json", "compare.json", cwd=tmp_path,
        )  # fmt: skip

    mended = compare()
    assert mended.returncode == 0, mended.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    for name in ("pyodbc", "pandas", "polars"):
        assert report["readers"][name]["rows"] == 300, report["readers"][name]
    assert report["readers"]["pyodbc"]["options"]["decoding"] == "utf-8"
    assert report["readers"]["polars"]["options"]["max_text_size"] == "65536"
    assert set(report["readers"]["polars"]["defaults_applied"]) == {
        "max_text_size",
        "max_binary_size",
    }
    assert "pyodbc: decoding=utf-8 by default on MariaDB: " in mended.stdout

    # The user's setting wins; pyodbc's own default fails on the emoji, and the others go on.
    forced = compare("--reader-option", "pyodbc.decoding=utf-16-le")
    assert forced.returncode == 0, forced.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    pyodbc = report["readers"]["pyodbc"]
    assert "'utf-16-le' codec can't decode bytes" in pyodbc["skipped"]
    assert pyodbc["options"]["decoding"] == "utf-16-le" and pyodbc["defaults_applied"] == {}
    assert report["readers"]["pandas"]["rows"] == 300


def test_a_partitioned_reader_is_measured_against_as_many_connections(postgres_db, tmp_path):
    table = ORDERS_SMALL
    result = vexal(
        "compare", *target_options(postgres_db, table.name), "--repeat", "2",
        "--block-sizes", "256", "--readers", "connectorx,connectorx:partitions=3",
        "--reader-option", "connectorx.protocol=binary", "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    assert list(report["readers"]) == ["connectorx", "connectorx:partitions=3"]
    one, three = report["readers"].values()
    assert (one["connections"], three["connections"]) == (1, 3)
    assert one["options"]["protocol"] == three["options"]["protocol"] == "binary"
    assert one["rows"] == three["rows"] == table.rows
    parallel = report["parallel"]["by_workers"]
    assert list(parallel) == ["3"] and parallel["3"]["rows"] == table.rows
    assert three["measured_against"] == "parallel_pullprobe on 3 connections"
    assert three["percent_of_ceiling"] == pytest.approx(
        100
        * three["end_to_end_rows_per_s"]["median"]
        / parallel["3"]["end_to_end_rows_per_s"]["median"]
    )
    assert "│ ceiling on 3 " in result.stdout  # the row of what it is measured against


def test_a_partitioned_reader_of_a_table_without_an_id_is_not_compared(postgres_db, tmp_path):
    result = vexal(
        "compare", *target_options(postgres_db, EVENTS.name), "--repeat", "1",
        "--readers", "connectorx:partitions=2:partition_on=seq,connectorx",
        "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    partitioned = report["readers"]["connectorx:partitions=2:partition_on=seq"]
    assert partitioned["rows"] == EVENTS.rows
    assert partitioned["percent_of_ceiling"] is None
    assert report["parallel"]["skipped"] == "dbo.events has no id column to split into ranges"
    assert "readers on several connections not compared: dbo.events has no id" in result.stdout


SECRET = "Vexal-Secret-7f3a"


def test_the_connection_string_stays_secret(sqlite_db, tmp_path):
    # The SQLite3 ODBC driver ignores a PWD it does not need; every reader gets it all the same.
    conn_str = f"{sqlite_db.conn_str};UID=bench;PWD={SECRET}"
    result = vexal(
        "--debug", "compare", "--conn-str", conn_str, "--table", f"main.{ORDERS_SMALL.name}",
        "--repeat", "1", "--block-sizes", "256", "--json", "compare.json",
        "--plot", "compare.png",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    assert SECRET not in result.stdout + result.stderr
    for written in ("compare.json", "compare.png"):
        assert SECRET.encode() not in (tmp_path / written).read_bytes()


RUNS = [
    {"wall_s": 0.5, "cpu_user_s": 0.4, "cpu_system_s": 0.1},
    {"wall_s": 0.25, "cpu_user_s": 0.2, "cpu_system_s": 0.0},
]


def test_readers_get_the_connection_string_on_stdin_not_argv(monkeypatch):
    calls = []

    def fake_run_child(argv, request, timeout_s):
        calls.append((argv, request))
        return subprocess.CompletedProcess(argv, 0, json.dumps({"rows": 3, "runs": RUNS}), "")

    monkeypatch.setattr(reader_process, "run_child", fake_run_child)
    conn_str = f"Driver=x;PWD={SECRET}"
    source = readers.Source(conn_str, "SQLite", "main", "t")
    outcome = reader_process.run_reader(readers.Choice("pyodbc"), source, 2, 9)

    assert (outcome.rows, outcome.runs) == (3, tuple(RUNS))
    assert outcome.rows_per_s.median == pytest.approx((3 / 0.5 + 3 / 0.25) / 2)
    [(argv, request)] = calls
    assert not any(SECRET in str(arg) for arg in argv)
    assert json.loads(request)["conn_str"] == conn_str


def _reader_processes(pid: int) -> list[int]:
    """The reader processes the command ``pid`` runs now (not its other children, such as the
    odbcinst that looks up the SQLite driver)."""
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except FileNotFoundError:
        return []
    readers = []
    for child in children:
        try:
            if b"reader_child.py" in Path(f"/proc/{child}/cmdline").read_bytes():
                readers.append(int(child))
        except FileNotFoundError:
            pass  # ended meanwhile
    return readers


def test_ctrl_c_ends_the_reader_exits_130_and_writes_nothing(sqlite_db, tmp_path):
    command = [VEXAL, "compare", *target_options(sqlite_db, ORDERS.name)]
    command += ["--readers", "pandas", "--block-sizes", "1024", "--repeat", "1"]
    command += ["--json", "compare.json"]
    with subprocess.Popen(
        command, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True,
        # A shell starts background jobs with SIGINT ignored, and Python then keeps ignoring
        # it; give the command the default a terminal's Ctrl-C meets.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    ) as vexal:  # fmt: skip
        try:
            deadline = time.monotonic() + 120
            while not _reader_processes(vexal.pid):
                assert vexal.poll() is None and time.monotonic() < deadline, "no reader started"
                time.sleep(0.02)
            [reader] = _reader_processes(vexal.pid)
            time.sleep(0.5)  # the command is now waiting for the reader, not starting it
            vexal.send_signal(signal.SIGINT)  # to the command only: harder than Ctrl-C
            stdout, stderr = vexal.communicate(timeout=60)
        finally:
            vexal.kill()

    assert vexal.returncode == 130, stderr
    assert stderr.splitlines() == ["vexal: error: interrupted"]
    with pytest.raises(ProcessLookupError):  # ended and reaped by the command
        os.kill(reader, 0)
    assert files_in(tmp_path) == set()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        pytest.param(["--table", "t"], "one of the arguments", id="neither-target"),
        pytest.param(
            ["--sqlite", "x.db", "--conn-str", "Driver=x", "--table", "t"],
            "not allowed with",
            id="both-targets",
        ),
        pytest.param(["--sqlite", "x.db", "--table", "t t"], "table name", id="bad-name"),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--readers", "pyodbc,odbc-magic"],
            "unknown reader 'odbc-magic'",
            id="unknown-reader",
        ),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--readers", "connectorx:partitions=0"],
            "connectorx.partitions='0': must be a whole number of at least 1",
            id="a-bad-setting-in-readers",
        ),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--reader-option", "polars.speed=2"],
            "argument --reader-option: polars has no setting 'speed'",
            id="an-unknown-reader-option",
        ),
        pytest.param(["--sqlite", "x.db", "--table", "t", "--repeat", "0"], "--repeat", id="r0"),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--timeout", "-1"], "--timeout", id="timeout"
        ),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--block-sizes", "1,a"],
            "--block-sizes",
            id="block-sizes",
        ),
        pytest.param(["--sqlite", "x.db", "--table", "t"], "no SQLite database file", id="no-db"),
    ],
)
def test_bad_arguments_exit_2_with_one_line_and_write_nothing(tmp_path, options, message):
    result = vexal("compare", *options, "--json", "c.json", "--plot", "c.png", cwd=tmp_path)

    assert message in assert_one_line_error(result, 2)
    assert result.stdout == ""
    assert files_in(tmp_path) == set()


def test_failures_while_running_exit_1_with_one_line(database, tmp_path):
    missing_table = vexal(
        "compare", *target_options(database, "no_such_table"), "--json", "c.json", cwd=tmp_path
    )
    assert "reading " in assert_one_line_error(missing_table, 1)

    unwritable = vexal(
        "compare", *target_options(database, EVENTS.name),
        "--plot", tmp_path / "missing-folder" / "c.png", cwd=tmp_path,
    )  # fmt: skip
    assert "missing-folder" in assert_one_line_error(unwritable, 1)
    assert unwritable.stdout == ""
    assert files_in(tmp_path) == set()
