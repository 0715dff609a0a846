"""``vexal generate`` as a child process: the files it writes read back as exactly the table
``generate`` makes, whatever the format, batch size, parts and workers; its errors and
interruptions leave nothing half-written."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import uuid
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.dataset as ds
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest
from support.cli_run import (
    EIGHT_COLUMNS,
    STOPS,
    act_when,
    assert_one_line_error,
    hang_up_when,
    vexal,
)

from vexal import rowsmith
from vexal.cli import output
from vexal.errors import RunError
from vexal.files import manifest, part_files

# Every test runs the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

ALL_KINDS = ",".join(f"c_{kind}:{kind}" for kind in rowsmith.supported_types())


def schema_dict(text: str) -> dict[str, str]:
    return dict(item.split(":") for item in text.split(","))


def expected(schema: str, rows: int, seed: int = 42, null_fraction: float = 0.0) -> pa.Table:
    return pa.table(rowsmith.generate(schema_dict(schema), rows, seed, null_fraction))


def read_back(path, file_format: str) -> pa.Table:
    if path.is_dir():
        assert (path / manifest.MANIFEST_NAME).is_file()
        files = sorted(path.glob("part-*"))
        assert [file.name for file in files] == [
            f"part-{k:05d}.{file_format}" for k in range(len(files))
        ]
        if file_format == "parquet":
            return ds.dataset(path, format="parquet").to_table()
        return pa.concat_tables(read_back(file, file_format) for file in files)
    if file_format == "parquet":
        return pq.read_table(path)
    if file_format == "arrows":
        return ipc.open_stream(path).read_all()
    return ipc.open_file(path).read_all()


def leftovers(folder) -> list[str]:
    """Temporary files or folders of an atomic write that were not cleaned up."""
    return sorted(entry.name for entry in folder.rglob(".*"))


@pytest.mark.parametrize(
    ("schema", "rows", "options", "file_format"),
    [
        pytest.param(
            ALL_KINDS, 3000, ["--null-fraction", "0.1"], "parquet", id="all-kinds-parquet"
        ),
        pytest.param(ALL_KINDS, 3000, ["--null-fraction", "0.1"], "arrow", id="all-kinds-arrow"),
        pytest.param(
            ALL_KINDS,
            3000,
            ["--format", "arrows", "--compression", "zstd"],
            "arrows",
            id="stream-zstd",
        ),
        pytest.param(
            EIGHT_COLUMNS,
            10_007,
            ["--batch-rows", "999", "--seed", "7"],
            "parquet",
            id="odd-batches",
        ),
        pytest.param(
            EIGHT_COLUMNS,
            10_007,
            ["--parts", "3", "--null-fraction", "0.2"],
            "parquet",
            id="parts-3",
        ),
        pytest.param(
            EIGHT_COLUMNS, 10_007, ["--parts", "4", "--jobs", "1"], "parquet", id="parts-in-process"
        ),
        pytest.param(
            ALL_KINDS,
            2_001,
            ["--parts", "2", "--null-fraction", "0.3", "--format", "arrow"],
            "arrow",
            id="parts-arrow",
        ),
        pytest.param(
            EIGHT_COLUMNS,
            5,
            ["--parts", "5", "--compression", "none"],
            "parquet",
            id="one-row-parts",
        ),
    ],
)
def test_written_data_is_exactly_the_generated_table(tmp_path, schema, rows, options, file_format):
    seed = int(options[options.index("--seed") + 1]) if "--seed" in options else 42
    fraction = (
        float(options[options.index("--null-fraction") + 1])
        if "--null-fraction" in options
        else 0.0
    )
    path = tmp_path / ("out" if "--parts" in options else f"out.{file_format}")

    result = vexal("generate", schema, "-n", rows, "-o", path, *options, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert f"Wrote {rows:,} rows" in result.stdout and "rows/s" in result.stdout
    assert read_back(path, file_format).equals(expected(schema, rows, seed, fraction))
    assert leftovers(tmp_path) == []


def test_parquet_row_groups_are_not_one_per_batch(tmp_path):
    path = tmp_path / "t.parquet"
    vexal("generate", "id:serial", "-n", 300_000, "-o", path, "--batch-rows", "1000", cwd=tmp_path)
    assert pq.ParquetFile(path).metadata.num_row_groups == 1


def test_each_part_written_alone_is_the_file_of_the_whole_run(tmp_path):
    whole, shares = tmp_path / "whole", tmp_path / "shares"
    common = [EIGHT_COLUMNS, "-n", 9_999, "--parts", 3, "--null-fraction", 0.1, "--seed", 5]
    assert vexal("generate", *common, "-o", whole, cwd=tmp_path).returncode == 0
    for part in (3, 1, 2):  # any order, as on machines that know nothing of each other
        result = vexal("generate", *common, "-o", shares, "--part", part, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert f"Wrote {3_333:,} rows" in result.stdout
    for name in ("part-00000.parquet", "part-00001.parquet", "part-00002.parquet"):
        assert (shares / name).read_bytes() == (whole / name).read_bytes()


def test_csv_holds_uuids_as_text_and_bytes_as_hex(tmp_path):
    schema = "id:serial,u:uuid,blob:binary,at:timestamp,n:int64"
    result = vexal(
        "generate",
        schema,
        "-n",
        500,
        "-o",
        tmp_path / "t.csv",
        "--null-fraction",
        0.2,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    text_columns = {name: pa.string() for name in ("u", "blob")}
    read = pacsv.read_csv(
        tmp_path / "t.csv",
        convert_options=pacsv.ConvertOptions(column_types=text_columns, strings_can_be_null=True),
    )
    table = expected(schema, 500, null_fraction=0.2)
    assert read["u"].to_pylist() == [
        None if v is None else str(uuid.UUID(bytes_le=v)) for v in table["u"].to_pylist()
    ]
    assert read["blob"].to_pylist() == [
        None if v is None else v.hex() for v in table["blob"].to_pylist()
    ]
    assert read["n"].to_pylist() == table["n"].to_pylist()
    assert read["at"].cast(pa.timestamp("us")).equals(table["at"])


def test_a_json_schema_file_keeps_its_column_order(tmp_path):
    (tmp_path / "s.json").write_text(json.dumps({"z": "serial", "a": "nvarchar", "m": "datetime2"}))
    result = vexal("generate", "s.json", "-n", 10, "-o", "t.arrow", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    table = ipc.open_file(tmp_path / "t.arrow").read_all()
    assert table.equals(
        pa.table(rowsmith.generate({"z": "serial", "a": "nvarchar", "m": "datetime2"}, 10))
    )


def test_a_rerun_replaces_an_earlier_part_folder(tmp_path):
    vexal("generate", "id:serial", "-n", 100, "-o", "out", "--parts", 4, cwd=tmp_path)
    result = vexal("generate", "id:serial", "-n", 100, "-o", "out", "--parts", 2, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [
        "_vexal_manifest.json",
        "part-00000.parquet",
        "part-00001.parquet",
    ]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(
            ["id:serial,x:int7", "-n", 5], "Unknown column type: 'int7'", id="unknown-type"
        ),
        pytest.param(["missing.json", "-n", 5], "does not exist", id="missing-schema-file"),
        pytest.param(["bad.json", "-n", 5], "not valid JSON", id="bad-schema-file"),
        pytest.param(["deep.json", "-n", 5], "nested too deeply", id="schema-nested-too-deeply"),
        pytest.param(["id:serial,id:int8", "-n", 5], "named twice", id="duplicate-column"),
        pytest.param(["id serial", "-n", 5], "does not exist", id="not-name-colon-type"),
        pytest.param(["id:serial", "-n", -5], "-n/--rows: must be at least 1", id="negative-rows"),
        pytest.param(["id:serial", "-n", "many"], "is not a whole number", id="rows-not-a-number"),
        pytest.param(
            ["id:serial", "-n", 5, "--format", "xlsx"],
            "invalid choice: 'xlsx'",
            id="unknown-format",
        ),
        pytest.param(
            ["id:serial", "-n", 5, "--format", "csv", "--compression", "zstd"],
            "does not apply to csv",
            id="csv-compressed",
        ),
        pytest.param(
            ["id:serial", "-n", 5, "--format", "arrow", "--compression", "snappy"],
            "does not apply to arrow",
            id="ipc-snappy",
        ),
        pytest.param(
            ["id:serial", "-n", 5, "--null-fraction", 1.5], "must be from 0.0 to 1.0", id="fraction"
        ),
        pytest.param(["id:serial", "-n", 5, "--seed", -1], "must be from 0 to", id="negative-seed"),
        pytest.param(
            ["id:serial", "-n", 5, "--parts", 3, "--part", 4],
            "--part 4 is not one of",
            id="part-beyond-parts",
        ),
        pytest.param(
            ["id:serial", "-n", 2, "--parts", 3], "more than the 2 rows", id="more-parts-than-rows"
        ),
        pytest.param(
            ["id:serial", "-n", 2**31 + 1], "at most 2147483647", id="serial-beyond-int32"
        ),
    ],
)
def test_bad_arguments_exit_2_with_one_line_and_write_nothing(tmp_path, args, message):
    (tmp_path / "bad.json").write_text('{"id": "serial",')
    (tmp_path / "deep.json").write_text('{"id": ' + "[" * 100_000 + "]" * 100_000 + "}")
    result = vexal("generate", *args, "-o", tmp_path / "out", cwd=tmp_path)
    assert message in assert_one_line_error(result, 2)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["bad.json", "deep.json"]


@pytest.mark.parametrize(
    ("output", "message"),
    [
        pytest.param("no/such/folder/t.parquet", "does not exist", id="missing-folder"),
        pytest.param("taken", "it is a folder", id="folder-in-the-way"),
        pytest.param("full", "exists and is not empty", id="foreign-folder"),
    ],
)
def test_unwritable_outputs_exit_1_and_leave_what_was_there(tmp_path, output, message):
    (tmp_path / "taken").mkdir()
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "notes.txt").write_text("mine")
    parts = ["--parts", 2] if output == "full" else []
    result = vexal("generate", "id:serial", "-n", 10, "-o", output, *parts, cwd=tmp_path)
    assert message in assert_one_line_error(result, 1)
    assert (tmp_path / "full" / "notes.txt").read_text() == "mine"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["full", "taken"]
    assert leftovers(tmp_path) == []


def test_debug_shows_the_traceback(tmp_path):
    result = vexal(
        "--debug", "generate", "id:serial", "-n", 1, "-o", "no/folder/t.csv", cwd=tmp_path
    )
    assert result.returncode == 1
    assert "Traceback" in result.stderr
    assert result.stderr.splitlines()[-1].startswith("vexal: error: ")


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("parts", [1, 2], ids=["one-file", "two-workers"])
def test_a_stopped_run_leaves_nothing_and_no_worker(tmp_path, parts, stop):
    output = ["-o", "big", "--parts", parts] if parts > 1 else ["-o", "big.parquet"]
    args = ["generate", EIGHT_COLUMNS, "-n", 500_000_000, *output]
    # Every part file under way: the workers are writing.
    written = ".big*.tmp/part-*" if parts > 1 else ".big*.tmp"
    workers: list[int] = []

    def send(process) -> None:
        workers.extend(worker_pids(process.pid))
        # A worker leaves Ctrl-C and a hang-up to its parent from its first instruction on.
        assert [blocked_signals(pid) >= {signal.SIGINT, signal.SIGHUP} for pid in workers] == [
            True
        ] * len(workers)
        stop.send(process)

    result = act_when(args, tmp_path, lambda: len(list(tmp_path.glob(written))) == parts, send)

    assert result.returncode == stop.exit_code, result.stderr
    assert result.stderr.strip().splitlines() == stop.stderr
    assert list(tmp_path.iterdir()) == []
    assert len(workers) == (parts if parts > 1 else 0)
    assert [pid for pid in workers if Path(f"/proc/{pid}").exists()] == []


# Closing the terminal also takes away the progress bar's terminal, which then refuses to be
# drawn on.
@pytest.mark.parametrize("parts", [1, 2], ids=["one-file", "two-workers"])
def test_closing_the_terminal_exits_129_and_leaves_nothing(tmp_path, parts):
    output = ["-o", "big", "--parts", parts] if parts > 1 else ["-o", "big.parquet"]
    args = ["generate", EIGHT_COLUMNS, "-n", 500_000_000, *output]
    written = ".big*.tmp/part-*" if parts > 1 else ".big*.tmp"

    exit_code = hang_up_when(args, tmp_path, lambda: len(list(tmp_path.glob(written))) == parts)

    assert exit_code == 129
    assert list(tmp_path.iterdir()) == []


def worker_pids(parent: int) -> list[int]:
    """The worker processes (multiprocessing's spawned interpreters) of a vexal process."""
    pids = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError):
            fields = stat.read_text().rsplit(")", 1)[1].split()
            cmdline = (stat.parent / "cmdline").read_bytes()
            if int(fields[1]) == parent and b"--multiprocessing-fork" in cmdline:
                pids.append(int(stat.parent.name))
    return pids


def blocked_signals(pid: int) -> set[int]:
    """The signals a process blocks, from its main thread's mask in /proc."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("SigBlk:"):
            mask = int(line.split()[1], 16)
            return {number for number in range(1, 65) if mask >> (number - 1) & 1}
    raise AssertionError(f"no signal mask for process {pid}")


def test_a_worker_that_dies_fails_the_run_and_leaves_nothing(tmp_path):
    args = ["generate", EIGHT_COLUMNS, "-n", 500_000_000, "-o", "big", "--parts", 2]

    def kill_a_worker(process) -> None:
        os.kill(worker_pids(process.pid)[0], signal.SIGKILL)

    def writing() -> bool:
        return len(list(tmp_path.glob(".big*.tmp/part-*"))) == 2

    result = act_when(args, tmp_path, writing, kill_a_worker)

    message = assert_one_line_error(result, 1)
    assert message == "vexal: error: a worker process ended with exit code -9"
    assert list(tmp_path.iterdir()) == []


def test_a_workers_error_reaches_the_parent_with_its_file_name(tmp_path):
    table = part_files.Table({"id": "serial"}, 10, 42, 0.0)
    layout = part_files.PartLayout(2, "parquet", "zstd", 5)
    with pytest.raises(RunError, match=r"\(writing part-0000[01]\.parquet\)$") as raised:
        part_files.write_in_workers(
            table, layout, tmp_path / "no", workers=2, bar=output.ProgressBar()
        )
    assert "Traceback" in str(raised.value.__cause__)  # the worker's, for --debug


def test_a_part_that_fills_the_disk_leaves_no_folder_it_made(small_disk):
    args = ["a:int64,s:string", "-n", 8_000_000, "-o", "out", "--parts", 4, "--part", 2]
    result = vexal("generate", *args, cwd=small_disk)
    assert "No space left on device" in assert_one_line_error(result, 1)
    assert list(small_disk.iterdir()) == []
