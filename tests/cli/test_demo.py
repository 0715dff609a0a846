"""``vexal demo`` end to end, as a separate process: every step runs and every file lands in
the working folder or in --dir."""

from __future__ import annotations

import pytest
from support.cli_run import assert_one_line_error, files_in, png_size, vexal
from support.realdb import driver_missing

from vexal._odbc_drivers import sqlite_odbc_driver
from vexal.cli import demo
from vexal.cli.plots import COMPARE_WIDTH_PX, PROBE_WIDTH_PX

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = [
    pytest.mark.python_child,
    pytest.mark.skipif(
        driver_missing(sqlite_odbc_driver) is not None,
        reason=str(driver_missing(sqlite_odbc_driver)),
    ),
]

WRITTEN = {
    demo.DATA_FILE,
    demo.DATABASE_FILE,
    demo.PROBE_PLOT,
    demo.COMPARE_PLOT,
    demo.PROBE_RESULTS,
    demo.COMPARE_RESULTS,
    demo.PAGE,
}


@pytest.mark.parametrize("where", ["working-folder", "dir-option"])
def test_demo_runs_every_step_and_writes_its_files(tmp_path, where):
    options = ["--dir", "out/demo"] if where == "dir-option" else []
    result = vexal("demo", "--rows", "2000", "--repeat", "1", *options, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    commands = [line for line in result.stdout.splitlines() if line.startswith("$ vexal ")]
    steps = [line.split()[2] for line in commands]
    assert steps == ["generate", "load", "probe", "compare", "report"]
    assert "Loaded 2,000 rows into main.orders" in result.stdout
    assert "ids 1 to 2,000 on parallel connections" in result.stdout
    for reader in ("ceiling", "pyodbc", "arrow-odbc", "polars", "pandas"):
        assert f"│ {reader} " in result.stdout
    assert "skipped" not in result.stdout
    folder = tmp_path / "out" / "demo" if options else tmp_path
    assert files_in(folder) == WRITTEN  # nothing more: no -wal or -shm file of SQLite
    assert png_size(folder / demo.PROBE_PLOT)[0] == PROBE_WIDTH_PX
    assert png_size(folder / demo.COMPARE_PLOT)[0] == COMPARE_WIDTH_PX
    page = (folder / demo.PAGE).read_text()
    assert page.count("<svg") == 3  # side by side, probe's and compare's


def test_demo_runs_again_over_its_own_files(tmp_path):
    for _ in range(2):
        result = vexal("demo", "--rows", "500", "--repeat", "1", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert "Loaded 500 rows" in result.stdout


def test_demo_with_a_bad_argument_exits_2_and_writes_nothing(tmp_path):
    result = vexal("demo", "--rows", "0", cwd=tmp_path)

    assert "--rows" in assert_one_line_error(result, 2)
    assert files_in(tmp_path) == set()
