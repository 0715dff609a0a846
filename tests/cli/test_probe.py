"""``vexal probe`` end to end, as a separate process, against SQLite through the SQLite3 ODBC
driver (``--sqlite``) and PostgreSQL through psqlODBC (``--conn-str``), the tables
support/realdb.py's; and Ctrl-C in the middle of a slow measurement through the stand-in driver."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest
from support.cli_run import (
    VEXAL,
    assert_one_line_error,
    files_in,
    png_size,
    sqlite_file,
    target_options,
    vexal,
)
from support.realdb import EVENTS, ORDERS_EMPTY, ORDERS_SMALL
from support.standin import Table, connection_string

from vexal.cli.plots import PROBE_WIDTH_PX

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child


# Small tables fetch in a few milliseconds: the probe measures them and says so.
TOO_SHORT = "vexal: warning: the ceiling's fetch of {table} took"
RUN_KEYS = {"block_size", "total_rows", "fetch_s", "total_s", "wall_s", "cpu_user_s"}
RUN_KEYS |= {"cpu_system_s", "end_to_end_rows_per_s", "fetch_rows_per_s"}
SPREAD_KEYS = ["median", "min", "max"]


def keys_anywhere(document) -> set[str]:
    if isinstance(document, dict):
        return set(document) | set().union(*(keys_anywhere(v) for v in document.values()))
    if isinstance(document, list):
        return set().union(*(keys_anywhere(item) for item in document))
    return set()


def assert_point(point: dict, rows: int, runs: int) -> None:
    assert point["rows"] == rows
    assert len(point["runs"]) == runs
    for run in point["runs"]:
        assert RUN_KEYS <= set(run), point["runs"]
        assert run["total_rows"] == rows
        assert run["end_to_end_rows_per_s"] == pytest.approx(rows / run["wall_s"])
        # Connect to disconnect holds the statement's whole run.
        assert run["wall_s"] >= run["total_s"] >= run["fetch_s"] > 0
    for figure in ("end_to_end_rows_per_s", "fetch_rows_per_s", "wall_s", "cpu_user_s"):
        spread = point[figure]
        assert list(spread) == SPREAD_KEYS
        assert spread["min"] <= spread["median"] <= spread["max"]


def test_probe_finds_the_ceiling_and_writes_what_describes_it(database, tmp_path):
    result = vexal(
        "probe",
        *target_options(database, ORDERS_SMALL.name),
        "--block-sizes", "64,1000",
        "--workers", "1,3",
        "--repeat", "2",
        "--json", "probe.json",
        "--plot", "probe.png",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    [warning] = result.stderr.splitlines()
    qualified = (database.name_prefix or "dbo.") + ORDERS_SMALL.name
    assert warning.startswith(TOO_SHORT.format(table=qualified))
    assert re.search("←[ │\n]*ceiling", result.stdout)  # the mark, however its cell wraps
    assert "ceiling of " in result.stdout
    assert "ids 1 to 1,003 on parallel connections" in result.stdout
    document = json.loads((tmp_path / "probe.json").read_text())
    assert document["format"] == "vexal-results" and document["format_version"] == 1
    assert document["command"] == "probe"
    assert document["command_line"][:2] == ["vexal", "probe"]
    assert set(document["machine"]) >= {"cpu_model", "cores", "memory_bytes", "os", "python"}
    assert document["data_source"]["dbms_name"] in ("PostgreSQL", "SQLite", "MariaDB")
    assert document["data_source"]["served_by"] is None  # a real server
    assert document["data_source"]["driver_version"]
    table = document["table"]
    assert table["rows"] == ORDERS_SMALL.rows
    assert [c["name"] for c in table["columns"]] == [
        c.name for c in ORDERS_SMALL.columns_for(database.engine)
    ]
    assert all(c["type_name"] for c in table["columns"])
    assert document["options"]["repeat"] == 2
    assert document["error"] is None

    ceiling = document["ceiling"]
    assert ceiling["span"] == "connect to disconnect"
    assert ceiling["strategy"]["block_size"] in (64, 1000)
    assert set(ceiling["strategy"]["bindings"]) == {c["name"] for c in table["columns"]}
    assert_point(ceiling, ORDERS_SMALL.rows, runs=2)
    typed = document["typed_ceiling"]
    assert set(typed["strategy"]["bindings"].values()) == {"typed"}
    # Every block size was tried typed, --repeat times each, before the bindings.
    sweep = [p for p in document["search"] if p["stage"] == "block sizes"]
    assert [p["strategy"]["block_size"] for p in sweep] == [64, 1000]
    for point in sweep:
        assert_point(point, ORDERS_SMALL.rows, runs=2)
    # The way readers bind the table was tried too: typed, but decimals and uuids as text.
    as_text = {c["name"] for c in table["columns"] if c["sql_type"] in (2, 3, -11)}
    as_readers = {
        name: "char" if name in as_text else binding
        for name, binding in typed["strategy"]["bindings"].items()
    }
    tried = [p["strategy"]["bindings"] for p in document["search"] if p["stage"] == "bindings"]
    assert not as_text or as_readers in tried
    # And the way readers fetch, at every block size: bound so, the query executed directly
    # (a way measured at an earlier stage is not measured again).
    as_readers_fetch = {
        p["strategy"]["block_size"]
        for p in document["search"]
        if p["strategy"]["bindings"] == as_readers and p["strategy"]["execution"] == "direct"
    }
    assert as_readers_fetch == {64, 1000}
    parallel = document["parallel"]
    assert parallel["total_rows"] == ORDERS_SMALL.rows and parallel["skipped"] is None
    assert list(parallel["by_workers"]) == ["1", "3"]
    for workers, point in parallel["by_workers"].items():
        assert point["strategy"] == ceiling["strategy"]
        assert point["rows"] == ORDERS_SMALL.rows and len(point["runs"]) == 2
        assert point["buffer_bytes"] == int(workers) * ceiling["buffer_bytes"]
    # Peak memory comes from a run of its own, of the ceiling and of each worker count, never
    # from the timed runs.
    for point in [ceiling, *parallel["by_workers"].values()]:
        peak = point["peak_rss_bytes"]
        assert peak["median"] == peak["min"] == peak["max"] > 0
    assert "peak_rss_bytes" not in keys_anywhere(document["search"][0]["runs"])
    # One meaning per key: the module's "rows_per_s" (fetch only in one function, end to end
    # in the other) appears nowhere.
    assert "rows_per_s" not in keys_anywhere(document)
    assert png_size(tmp_path / "probe.png")[0] == PROBE_WIDTH_PX
    assert files_in(tmp_path) == {"probe.json", "probe.png"}


def test_probe_reads_ids_up_to_rows(sqlite_db, tmp_path):
    result = vexal(
        "probe", *target_options(sqlite_db, ORDERS_SMALL.name),
        "--block-sizes", "256", "--workers", "2", "--rows", "500", "--repeat", "1",
        "--json", "probe.json",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    document = json.loads((tmp_path / "probe.json").read_text())
    assert document["ceiling"]["rows"] == ORDERS_SMALL.rows
    assert document["parallel"]["by_workers"]["2"]["rows"] == 500


def test_probe_without_id_column_skips_the_parallel_part_with_a_note(database, tmp_path):
    result = vexal(
        "probe", *target_options(database, EVENTS.name), "--repeat", "1",
        "--block-sizes", "128", "--json", "probe.json", "--plot", "probe.png",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    notes = [line for line in result.stdout.splitlines() if "skipped" in line]
    assert len(notes) == 1
    assert notes[0].startswith("parallel connections skipped: ")
    assert "has no id column" in notes[0]
    document = json.loads((tmp_path / "probe.json").read_text())
    assert document["ceiling"]["rows"] == EVENTS.rows
    assert document["parallel"]["by_workers"] == {}
    assert "has no id column" in document["parallel"]["skipped"]
    assert png_size(tmp_path / "probe.png")[0] == PROBE_WIDTH_PX


def test_block_sizes_beyond_the_memory_budget_are_skipped_and_said_so(sqlite_db, tmp_path):
    # 64 rows of a dozen small columns fit in 1 MiB; 65,536 rows do not.
    result = vexal(
        "probe", *target_options(sqlite_db, EVENTS.name), "--repeat", "1",
        "--block-sizes", "64,65536", "--memory-budget", "1", "--json", "probe.json",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    assert "block sizes 65,536 skipped: their buffers exceed the memory budget of 1 MiB" in (
        result.stdout
    )
    document = json.loads((tmp_path / "probe.json").read_text())
    assert document["skipped_block_sizes"] == [65536]
    assert {p["strategy"]["block_size"] for p in document["search"]} == {64}


@pytest.mark.parametrize(
    ("options", "message"),
    [
        pytest.param(["--table", "orders"], "one of the arguments", id="neither-target"),
        pytest.param(
            ["--sqlite", "x.db", "--conn-str", "Driver=x", "--table", "orders"],
            "not allowed with",
            id="both-targets",
        ),
        pytest.param(["--sqlite", "x.db"], "--table", id="no-table"),
        pytest.param(["--sqlite", "x.db", "--table", "orders;drop"], "table name", id="bad-name"),
        pytest.param(["--sqlite", "x.db", "--table", "a.b.c"], "table name", id="three-parts"),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--block-sizes", "64,,128"],
            "--block-sizes",
            id="empty-block-size",
        ),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--block-sizes", "0"],
            "--block-sizes",
            id="zero-block-size",
        ),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--workers", "two"], "--workers", id="bad-workers"
        ),
        pytest.param(["--sqlite", "x.db", "--table", "t", "--rows", "-5"], "--rows", id="rows"),
        pytest.param(["--sqlite", "x.db", "--table", "t", "--repeat", "0"], "--repeat", id="r0"),
        pytest.param(
            ["--sqlite", "x.db", "--table", "t", "--memory-budget", "0"],
            "--memory-budget",
            id="no-memory",
        ),
        # The driver would make an empty database: a command that only reads makes nothing.
        pytest.param(["--sqlite", "x.db", "--table", "t"], "no SQLite database file", id="no-db"),
    ],
)
def test_bad_arguments_exit_2_with_one_line_and_write_nothing(tmp_path, options, message):
    result = vexal("probe", *options, "--json", "probe.json", "--plot", "p.png", cwd=tmp_path)

    assert message in assert_one_line_error(result, 2)
    assert result.stdout == ""
    assert files_in(tmp_path) == set()


@pytest.mark.parametrize(
    ("table", "options", "message"),
    [
        pytest.param(
            "no_such_table", [], "reading main.no_such_table failed: ", id="missing-table"
        ),
        pytest.param(ORDERS_EMPTY.name, [], "main.orders_empty has no rows", id="empty-table"),
        pytest.param(
            ORDERS_SMALL.name,
            ["--memory-budget", "1", "--block-sizes", "65536"],
            "no block size fits the memory budget of 1 MiB",
            id="budget-too-small",
        ),
    ],
)
def test_failures_while_running_exit_1_with_one_line(sqlite_db, tmp_path, table, options, message):
    result = vexal(
        "probe", "--sqlite", sqlite_file(sqlite_db), "--table", table, *options,
        "--json", "probe.json", cwd=tmp_path,
    )  # fmt: skip
    assert message in assert_one_line_error(result, 1)
    assert result.stdout == ""
    assert files_in(tmp_path) == set()  # nothing was measured, so nothing is written


def test_an_unwritable_output_is_refused_before_measuring(sqlite_db, tmp_path):
    unwritable = vexal(
        "probe", *target_options(sqlite_db, ORDERS_SMALL.name),
        "--json", tmp_path / "missing-folder" / "probe.json",
        cwd=tmp_path,
    )  # fmt: skip
    assert "missing-folder" in assert_one_line_error(unwritable, 1)
    assert unwritable.stdout == ""
    assert files_in(tmp_path) == set()


def test_debug_shows_the_traceback(sqlite_db, tmp_path):
    result = vexal(
        "--debug", "probe", "--sqlite", sqlite_file(sqlite_db), "--table", "nope", cwd=tmp_path
    )

    assert result.returncode == 1
    assert "Traceback" in result.stderr
    assert result.stderr.splitlines()[-1].startswith("vexal: error: reading main.nope failed")


def test_a_failed_run_leaves_an_existing_output_file_as_it_was(sqlite_db, tmp_path):
    earlier = tmp_path / "probe.json"
    earlier.write_text('{"earlier": true}')

    result = vexal(
        "probe", "--sqlite", sqlite_file(sqlite_db), "--table", "no_such_table",
        "--json", earlier, cwd=tmp_path,
    )  # fmt: skip

    assert_one_line_error(result, 1)
    assert earlier.read_text() == '{"earlier": true}'
    assert files_in(tmp_path) == {"probe.json"}


def test_a_driver_crash_is_one_line_and_what_was_measured_is_written(standin_driver_path, tmp_path):
    # The driver crashes at the second SQLFetch of the statement that reads ids from 501: the
    # whole table reads fine, the second of two parallel workers takes the process down.
    table = Table("dbo.crashy", 1000, [("id", "int"), ("f", "real")])
    conn_str = connection_string(standin_driver_path, [table], faults=["crash:2@501"])
    result = vexal(
        "probe", "--conn-str", conn_str, "--table", "dbo.crashy", "--block-sizes", "64",
        "--workers", "2", "--rows", "1000", "--repeat", "2", "--json", "probe.json",
        cwd=tmp_path,
    )  # fmt: skip

    line = assert_one_line_error(result, 1)
    assert line.startswith(
        "vexal: error: the ODBC driver's process died (signal 11, SIGSEGV) while fetching "
        "dbo.crashy on 2 connections (block 64; "
    ), line
    assert "; the table's columns: id int, f real; the process said: " in line
    document = json.loads((tmp_path / "probe.json").read_text())
    assert document["error"].startswith("the ODBC driver's process died (signal 11, SIGSEGV)")
    assert document["ceiling"]["rows"] == 1000 and len(document["ceiling"]["runs"]) == 2
    assert document["parallel"]["by_workers"] == {}
    assert files_in(tmp_path) == {"probe.json"}


def test_ctrl_c_during_a_measurement_ends_the_command_at_once(standin_driver_path, tmp_path):
    # Every block of one row waits 50 ms in the driver: the measurement would take 50 s.
    table = Table("dbo.slow", 1000, [("id", "int")])
    conn_str = connection_string(standin_driver_path, [table], faults=["delay:50"])
    command = [VEXAL, "probe", "--conn-str", conn_str, "--table", "dbo.slow", "--block-sizes", "1"]
    process = subprocess.Popen(
        command,
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),  # as in a terminal
    )
    try:
        deadline = time.monotonic() + 60
        while not any(standin_driver_path in maps for maps in children_maps(process.pid)):
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.05)
        [measuring] = children(process.pid)
        time.sleep(0.3)  # connected and fetching
        process.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        _, stderr = process.communicate(timeout=30)
        took = time.monotonic() - interrupted
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()

    assert process.returncode == 130, stderr
    assert stderr.splitlines() == ["vexal: error: interrupted"]
    assert took < 5, f"the command ended {took:.1f} s after Ctrl-C"
    with pytest.raises(ProcessLookupError):  # the measuring process was ended and reaped
        os.kill(measuring, 0)
    assert list(tmp_path.iterdir()) == []


def children(pid: int) -> list[int]:
    try:
        return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except FileNotFoundError:
        return []


def children_maps(pid: int) -> list[str]:
    """The memory maps of the process's children: which libraries they loaded."""
    maps = []
    for child in children(pid):
        try:
            maps.append(Path(f"/proc/{child}/maps").read_text())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return maps


def test_mariadbs_own_types_are_measured_and_read(mariadb_server, mariadb_db, tmp_path):
    # A table made by hand with types vexal load never creates: every one can be measured,
    # and every reader reads it.
    mariadb_server.sql(
        "CREATE TABLE vexal.own_types (id INT, f FLOAT, small TINYINT UNSIGNED, t TIME, "
        "doc JSON, size ENUM('S','M','L'), PRIMARY KEY (id)); "
        "INSERT INTO vexal.own_types SELECT seq, seq / 8, seq % 256, SEC_TO_TIME(seq), "
        "JSON_OBJECT('k', seq), ELT(seq % 3 + 1, 'S', 'M', 'L') FROM vexal.seq_1_to_2000"
    )
    target = ["--conn-str", mariadb_db.conn_str, "--table", "own_types"]

    probed = vexal(
        "probe", *target, "--block-sizes", "64,512", "--repeat", "1", "--json", "probe.json",
        cwd=tmp_path,
    )  # fmt: skip
    compared = vexal(
        "compare", *target, "--block-sizes", "512", "--repeat", "1", "--json", "compare.json",
        cwd=tmp_path,
    )  # fmt: skip

    assert probed.returncode == 0, probed.stderr
    document = json.loads((tmp_path / "probe.json").read_text())
    assert document["table"]["name"] == "vexal.own_types"
    assert document["ceiling"]["rows"] == 2000
    assert compared.returncode == 0, compared.stderr
    readers = json.loads((tmp_path / "compare.json").read_text())["readers"]
    # arrow-odbc is told a largest value, as its documentation advises for unbounded text;
    # polars would refuse JSON (a LONGTEXT of up to 4 GiB) with its own defaults, and is told
    # the same by default on MariaDB.
    assert readers["pyodbc"]["rows"] == readers["pandas"]["rows"] == 2000
    assert readers["arrow-odbc"]["rows"] == readers["polars"]["rows"] == 2000
    assert "max_text_size" in readers["polars"]["defaults_applied"]
