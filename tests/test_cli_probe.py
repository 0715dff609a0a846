"""``vexal probe`` end to end, as a separate process, against SQLite through the SQLite3 ODBC
driver (``--sqlite``) and PostgreSQL through psqlODBC (``--conn-str``), the tables realdb.py's;
and Ctrl-C in the middle of a slow measurement through the stand-in driver."""

from __future__ import annotations

import json
import signal
import subprocess
import time
from pathlib import Path

import pytest
from cli_run import (
    VEXAL,
    assert_one_line_error,
    files_in,
    png_size,
    sqlite_file,
    target_options,
    vexal,
)
from realdb import EVENTS, ORDERS_SMALL
from standin import Table, connection_string

from vexal.cli.plots import PROBE_SIZE_PX

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

pytest_plugins = ["realdb", "standin"]

PULLPROBE_KEYS = [
    "block_size",
    "total_rows",
    "total_blocks",
    "num_columns",
    "prepare_s",
    "describe_bind_s",
    "fetch_s",
    "total_s",
    "rows_per_s",
]
PARALLEL_KEYS = ["num_workers", "total_rows", "block_size", "total_s", "fetch_s", "rows_per_s"]


def test_probe_measures_both_parts_and_writes_json_and_plot(database, tmp_path):
    result = vexal(
        "probe",
        *target_options(database, ORDERS_SMALL.name),
        "--block-sizes", "64,1000",
        "--workers", "1,3",
        "--json", "probe.json",
        "--plot", "probe.png",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "pullprobe: SELECT * FROM" in result.stdout
    assert "parallel_pullprobe: ids 1 to 1,003" in result.stdout
    assert "fetch-only rows/s" in result.stdout and "end-to-end rows/s" in result.stdout
    figures = json.loads((tmp_path / "probe.json").read_text())
    assert list(figures) == ["pullprobe", "parallel_pullprobe"]
    assert list(figures["pullprobe"]) == ["64", "1000"]
    assert list(figures["parallel_pullprobe"]) == ["1", "3"]
    for block_size, block in figures["pullprobe"].items():
        assert list(block) == PULLPROBE_KEYS
        assert block["block_size"] == int(block_size)
        assert block["total_rows"] == ORDERS_SMALL.rows
    for workers, run in figures["parallel_pullprobe"].items():
        assert list(run) == PARALLEL_KEYS
        assert run["num_workers"] == int(workers)
        assert run["total_rows"] == ORDERS_SMALL.rows
    assert png_size(tmp_path / "probe.png") == PROBE_SIZE_PX
    assert files_in(tmp_path) == {"probe.json", "probe.png"}


def test_probe_reads_ids_up_to_rows(sqlite_db, tmp_path):
    result = vexal(
        "probe", *target_options(sqlite_db, ORDERS_SMALL.name),
        "--block-sizes", "256", "--workers", "2", "--rows", "500", "--json", "probe.json",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    figures = json.loads((tmp_path / "probe.json").read_text())
    assert figures["pullprobe"]["256"]["total_rows"] == ORDERS_SMALL.rows
    assert figures["parallel_pullprobe"]["2"]["total_rows"] == 500


def test_probe_without_id_column_skips_the_parallel_part_with_a_note(database, tmp_path):
    result = vexal(
        "probe", *target_options(database, EVENTS.name),
        "--block-sizes", "128", "--json", "probe.json", "--plot", "probe.png",
        cwd=tmp_path,
    )  # fmt: skip

    assert result.returncode == 0, result.stderr
    notes = [line for line in result.stdout.splitlines() if "skipped" in line]
    assert len(notes) == 1
    assert notes[0].startswith("parallel_pullprobe skipped: ")
    assert "has no id column" in notes[0]
    figures = json.loads((tmp_path / "probe.json").read_text())
    assert figures["pullprobe"]["128"]["total_rows"] == EVENTS.rows
    assert figures["parallel_pullprobe"] == {}
    assert png_size(tmp_path / "probe.png") == PROBE_SIZE_PX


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
        # The driver would make an empty database: a command that only reads makes nothing.
        pytest.param(["--sqlite", "x.db", "--table", "t"], "no SQLite database file", id="no-db"),
    ],
)
def test_bad_arguments_exit_2_with_one_line_and_write_nothing(tmp_path, options, message):
    result = vexal("probe", *options, "--json", "probe.json", "--plot", "p.png", cwd=tmp_path)

    assert message in assert_one_line_error(result, 2)
    assert result.stdout == ""
    assert files_in(tmp_path) == set()


def test_failures_while_running_exit_1_with_one_line(sqlite_db, tmp_path):
    missing_table = vexal(
        "probe", "--sqlite", sqlite_file(sqlite_db), "--table", "no_such_table", cwd=tmp_path
    )
    line = assert_one_line_error(missing_table, 1)
    assert "pullprobe of main.no_such_table failed" in line and "no such table" in line

    unwritable = vexal(
        "probe", *target_options(sqlite_db, ORDERS_SMALL.name),
        "--json", tmp_path / "missing-folder" / "probe.json",
        cwd=tmp_path,
    )  # fmt: skip
    assert "missing-folder" in assert_one_line_error(unwritable, 1)
    assert unwritable.stdout == ""  # refused before measuring
    assert files_in(tmp_path) == set()


def test_debug_shows_the_traceback(sqlite_db, tmp_path):
    result = vexal(
        "--debug", "probe", "--sqlite", sqlite_file(sqlite_db), "--table", "nope", cwd=tmp_path
    )

    assert result.returncode == 1
    assert "Traceback" in result.stderr
    assert result.stderr.splitlines()[-1].startswith("vexal: error: pullprobe of main.nope")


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


def test_ctrl_c_during_a_measurement_ends_the_command_at_once(standin_driver_path, tmp_path):
    # Every block of one row waits 50 ms in the driver: the measurement would take 50 s.
    table = Table("dbo.slow", 1000, [("id", "int")])
    conn_str = connection_string(standin_driver_path, [table], faults=["delay:50"])
    command = [VEXAL, "probe", "--conn-str", conn_str, "--table", "slow", "--block-sizes", "1"]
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
        while standin_driver_path not in Path(f"/proc/{process.pid}/maps").read_text():
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.05)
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
    assert list(tmp_path.iterdir()) == []
