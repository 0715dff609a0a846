"""Where the commands write files (``generate -o``, ``--json``, ``--plot`` and ``--html`` of
probe, compare and report), end to end: a device, a FIFO, a socket or a symbolic link there is
refused with exit status 2 and one line before any work, and left as it was;
``--follow-symlinks`` writes where a link leads and keeps the link; a trailing slash names a
folder; a temporary file left by a writer that has ended is removed with a note."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pyarrow.parquet as pq
import pytest
from support.cli_run import assert_one_line_error, png_size, target_options, vexal
from support.nodes import NODES, make_dangling_link, make_link_to_file, snapshot
from support.realdb import ORDERS_SMALL

from vexal.cli.plots import REPORT_WIDTH_PX

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

GENERATE = ["generate", "id:serial", "-n", 10]
MEASURE_ONCE = ["--block-sizes", "1024", "--workers", "1", "--repeat", "1"]


def command_line(request, writer: str, path: str) -> list[object]:
    """The command line that writes ``path`` as ``writer`` says (COMMAND OPTION)."""
    command, option = writer.split()
    if command == "generate":
        parts = {"-o": [], "--parts": ["--parts", 2], "--part": ["--parts", 2, "--part", 1]}
        return [*GENERATE, "-o", path, *parts[option]]
    if command == "report":
        return ["report", "missing.json", option, path]  # the output's path is checked first
    table = target_options(request.getfixturevalue("sqlite_db"), ORDERS_SMALL.name)
    return [command, *table, option, path]


WRITERS = [
    "generate -o",
    "generate --parts",
    "generate --part",
    "probe --json",
    "probe --plot",
    "probe --html",
    "compare --json",
    "compare --plot",
    "compare --html",
    "report --plot",
    "report --html",
]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize(("make", "refusal"), NODES.values(), ids=NODES.keys())
def test_a_node_that_is_not_a_file_is_refused_and_left_as_it_was(
    request, tmp_path, make, refusal, writer
):
    make(tmp_path / "out")
    before = snapshot(tmp_path)

    result = vexal(*command_line(request, writer, "out"), cwd=tmp_path)

    message = assert_one_line_error(result, 2)
    assert message == f"vexal: error: cannot write out: {refusal(tmp_path / 'out')}"
    assert result.stdout == ""
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    ("writer", "message"),
    [
        pytest.param(
            "generate -o",
            "-o out/ names a folder; give a file name, or --parts for a folder of parts",
            id="generate",
        ),
        pytest.param(
            "probe --json", "cannot write out/: it names a folder; give a file name", id="json"
        ),
        pytest.param(
            "report --plot", "cannot write out/: it names a folder; give a file name", id="plot"
        ),
    ],
)
def test_a_file_named_with_a_trailing_slash_is_refused(request, tmp_path, writer, message):
    result = vexal(*command_line(request, writer, "out/"), cwd=tmp_path)
    assert assert_one_line_error(result, 2) == f"vexal: error: {message}"
    assert list(tmp_path.iterdir()) == []


def test_a_trailing_slash_with_parts_is_the_folder_of_parts(tmp_path):
    result = vexal(*GENERATE, "-o", "out/", "--parts", 2, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [
        "_vexal_manifest.json",
        "part-00000.parquet",
        "part-00001.parquet",
    ]


@pytest.mark.parametrize(
    ("make", "options", "written"),
    [
        pytest.param(make_link_to_file, [], "real", id="link-to-file"),
        pytest.param(make_dangling_link, [], "real", id="dangling-link"),
        pytest.param(make_dangling_link, ["--parts", 2], "real", id="folder-of-parts"),
    ],
)
def test_generate_follows_a_link_only_when_asked_and_keeps_it(tmp_path, make, options, written):
    make(tmp_path / "out.parquet")

    result = vexal(*GENERATE, "-o", "out.parquet", *options, "--follow-symlinks", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert os.readlink(tmp_path / "out.parquet") == "real"
    assert pq.read_table(tmp_path / written).column("id").to_pylist() == list(range(1, 11))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.parquet", "real"]


def test_probe_and_report_write_through_followed_links(sqlite_db, tmp_path):
    make_link_to_file(tmp_path / "probe.json")  # leads to real, a file
    (tmp_path / "charts").mkdir()
    (tmp_path / "report.png").symlink_to("charts/report.png")  # leads to nothing yet

    probe = vexal(
        "probe", *target_options(sqlite_db, ORDERS_SMALL.name), *MEASURE_ONCE,
        "--json", "probe.json", "--follow-symlinks", cwd=tmp_path,
    )  # fmt: skip
    assert probe.returncode == 0, probe.stderr
    report = vexal(
        "report", "probe.json", "--plot", "report.png", "--follow-symlinks", cwd=tmp_path
    )
    assert report.returncode == 0, report.stderr

    assert json.loads((tmp_path / "real").read_text())["command"] == "probe"
    assert png_size(tmp_path / "charts" / "report.png")[0] == REPORT_WIDTH_PX
    assert os.readlink(tmp_path / "probe.json") == "real"
    assert os.readlink(tmp_path / "report.png") == "charts/report.png"
    assert sorted(path.name for path in tmp_path.iterdir()) == [
        "charts",
        "probe.json",
        "real",
        "report.png",
    ]


def test_a_temporary_file_of_a_writer_that_ended_is_removed_with_a_note(tmp_path):
    ended = subprocess.Popen([sys.executable, "-c", ""])
    ended.wait()
    stale = tmp_path / f".t.parquet.{ended.pid}.0123abcd.tmp"
    stale.write_text("half a file")
    running = tmp_path / ".t.parquet.1.89abcdef.tmp"  # process 1 runs as long as the machine
    running.write_text("being written")

    result = vexal(*GENERATE, "-o", tmp_path / "t.parquet", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        f"vexal: note: removed {stale}, left by process {ended.pid}, which has ended"
    ]
    assert sorted(path.name for path in tmp_path.iterdir()) == [running.name, "t.parquet"]
    assert running.read_text() == "being written"
