"""``vexal load --from`` takes only inputs proven whole, and ``vexal generate`` does bounded
work for any argument: a damaged Parquet page, or a part folder with a part missing, extra,
short or changed, fails the load with one line naming it and leaves the table as it was; a
folder made by another tool loads with a notice; a part count or row count out of reach is
refused at once."""

from __future__ import annotations

import json
import shutil
import sqlite3

import pytest
from support.cli_run import assert_one_line_error, vexal
from support.damaged_files import flip_bytes_in_a_data_page, flip_one_byte
from support.realdb import driver_missing

from vexal._odbc_drivers import sqlite_odbc_driver
from vexal.files.part_files import MAX_PARTS
from vexal.schema.parsing import MAX_ROWS

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

SCHEMA = "id:int64,x:float64,s:string"
ROWS = 300_000


@pytest.fixture
def sqlite_db(tmp_path):
    if reason := driver_missing(sqlite_odbc_driver):
        pytest.skip(reason)
    return tmp_path / "load.db"


def load(sqlite_db, source: str, cwd, *options):
    return vexal("load", "--sqlite", sqlite_db, "--table", "t", "--from", source, *options, cwd=cwd)


def contents(sqlite_db) -> tuple[int, int]:
    with sqlite3.connect(sqlite_db) as connection:
        return connection.execute("SELECT COUNT(*), SUM(id) FROM t").fetchone()


def generate(cwd, *args) -> None:
    result = vexal("generate", SCHEMA, "-n", ROWS, *args, cwd=cwd)
    assert result.returncode == 0, result.stderr


def edit_manifest(folder) -> None:
    path = folder / "_vexal_manifest.json"
    document = json.loads(path.read_text())
    document["files"][1]["sha256"] = "0" * 64
    path.write_text(json.dumps(document))


@pytest.mark.parametrize(
    ("source", "damage", "named"),
    [
        pytest.param(
            "t.parquet",
            lambda cwd: flip_bytes_in_a_data_page(cwd / "t.parquet"),
            "cannot read 't.parquet': could not verify page integrity, CRC checksum",
            id="damaged-page",
        ),
        pytest.param(
            "parts",
            lambda cwd: (cwd / "parts/part-00001.parquet").unlink(),
            "'parts/part-00001.parquet' is missing",
            id="missing-part",
        ),
        pytest.param(
            "parts",
            lambda cwd: shutil.copy(cwd / "parts/part-00000.parquet", cwd / "parts/part-9.parquet"),
            "'parts/part-9.parquet' is not one of the 4 parts the manifest lists",
            id="extra-part",
        ),
        pytest.param(
            "parts",
            lambda cwd: (cwd / "parts/part-00002.parquet").write_bytes(b"PAR1"),
            "'parts/part-00002.parquet' has 4 bytes, not the",
            id="short-part",
        ),
        pytest.param(
            "parts",
            lambda cwd: flip_one_byte(cwd / "parts/part-00003.parquet"),
            "'parts/part-00003.parquet' has changed since it was written",
            id="changed-part",
        ),
        pytest.param(
            "parts",
            lambda cwd: edit_manifest(cwd / "parts"),
            "'parts/part-00001.parquet' has changed since it was written",
            id="changed-manifest",
        ),
    ],
)
def test_a_damaged_input_is_refused_naming_it_and_the_table_stays(
    tmp_path, sqlite_db, source, damage, named
):
    generate(tmp_path, "-o", source, *(["--parts", 4] if source == "parts" else []))
    vexal("generate", "id:serial", "-n", 10, "-o", "before.parquet", cwd=tmp_path)
    assert load(sqlite_db, "before.parquet", tmp_path).returncode == 0
    damage(tmp_path)

    result = load(sqlite_db, source, tmp_path, "--if-exists", "replace")

    assert named in assert_one_line_error(result, 1)
    assert contents(sqlite_db) == (10, 55)  # the table loaded before


@pytest.mark.parametrize(
    "runs",
    [
        pytest.param([["--parts", 4]], id="one-run"),
        # Any order, as on machines that know nothing of each other.
        pytest.param([["--parts", 4, "--part", part] for part in (4, 2, 1, 3)], id="alone"),
    ],
)
def test_a_whole_folder_loads_without_a_word(tmp_path, sqlite_db, runs):
    for args in runs:
        generate(tmp_path, "-o", "parts", *args)
    result = load(sqlite_db, "parts", tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert contents(sqlite_db)[0] == ROWS


def test_a_folder_without_a_manifest_loads_with_one_notice(tmp_path, sqlite_db):
    generate(tmp_path, "-o", "parts", "--parts", 4)
    (tmp_path / "parts/_vexal_manifest.json").unlink()
    result = load(sqlite_db, "parts", tmp_path, "--quiet")
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        "vexal: the folder 'parts' has no manifest (_vexal_manifest.json): whether a part file "
        "is missing or damaged cannot be checked"
    ]
    assert contents(sqlite_db)[0] == ROWS


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(
            ["x:int32", "-n", "1,000,000,000,000", "--parts", "1,000,000,000"],
            f"--parts 1000000000 is more than the limit of {MAX_PARTS:,} part files",
            id="parts",
        ),
        pytest.param(
            ["x:int32", "-n", 2**63],
            f"rows must be at most {MAX_ROWS} (2**63 - 1), not {2**63}",
            id="rows",
        ),
        pytest.param(
            ["x:int32", "-n", 10**30, "--parts", 10**20],
            f"rows must be at most {MAX_ROWS} (2**63 - 1), not {10**30}",
            id="rows-and-parts",
        ),
        pytest.param(
            ["x:int32", "-n", 10, "--batch-rows", 2**64],
            f"batch_rows must be at most {MAX_ROWS} (2**63 - 1), not {2**64}",
            id="batch-rows",
        ),
    ],
)
def test_arguments_out_of_reach_are_refused_at_once(tmp_path, args, message):
    # A short timeout: an argument that made work in proportion to itself would hit it.
    result = vexal("generate", *args, "-o", "out", cwd=tmp_path, timeout=60)
    assert assert_one_line_error(result, 2) == f"vexal: error: {message}"
    assert list(tmp_path.iterdir()) == []
