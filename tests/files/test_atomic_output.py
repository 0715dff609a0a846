"""``vexal.files.atomic``: a target that exists must be a regular file (a folder, where a
folder is written); any other node (support/nodes.py makes them) is refused and left exactly
as it was, a symbolic link is written through only when asked, and temporary files of writers
that have ended are cleaned up while those of running ones are kept."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from support.nodes import (
    NODES,
    entries,
    make_dangling_link,
    make_link_to_file,
    make_link_to_folder,
    snapshot,
)

from vexal.errors import UsageError
from vexal.files import atomic


def write_file(path: Path) -> None:
    with atomic.atomic_output(path) as temp:
        temp.write_text("new")


def write_folder(path: Path) -> None:
    with atomic.atomic_output(path, directory=True, replace_directory=True) as temp:
        (temp / "part-00000.csv").write_text("new")


WRITERS = {
    "file": write_file,
    "folder": write_folder,
    "json": lambda path: atomic.write_json(path, {"new": True}),
    "check-file": atomic.check_output_path,
    "check-folder": lambda path: atomic.check_output_path(path, directory=True),
}


@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
@pytest.mark.parametrize(("make", "refusal"), NODES.values(), ids=NODES.keys())
def test_a_node_that_is_not_a_file_is_refused_and_left_as_it_was(tmp_path, make, refusal, writer):
    target = tmp_path / "out"
    make(target)
    before = snapshot(tmp_path)

    with pytest.raises(UsageError) as refused:
        writer(target)

    assert str(refused.value) == f"cannot write {target}: {refusal(target)}"
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("writer", [write_file, atomic.check_output_path], ids=["file", "check"])
def test_a_trailing_slash_names_a_folder_where_a_file_is_to_go(tmp_path, writer):
    with pytest.raises(UsageError, match="it names a folder; give a file name"):
        writer(f"{tmp_path}/out/")
    assert list(tmp_path.iterdir()) == []


def test_a_folder_may_be_named_with_a_trailing_slash(tmp_path):
    with atomic.atomic_output(f"{tmp_path}/out/", directory=True) as temp:
        (temp / "part-00000.csv").write_text("new")
    assert [path.name for path in entries(tmp_path)] == ["out", "part-00000.csv"]


def test_a_trailing_slash_does_not_lead_through_a_link_to_a_folder(tmp_path):
    make_link_to_folder(tmp_path / "out")
    with pytest.raises(UsageError, match="it is a symbolic link"):
        write_folder(f"{tmp_path}/out/")
    assert (tmp_path / "out").is_symlink()


@pytest.mark.parametrize(
    ("make", "writer", "expected"),
    [
        pytest.param(make_link_to_file, write_file, {"real": "new"}, id="link-to-file"),
        pytest.param(make_dangling_link, write_file, {"real": "new"}, id="dangling-link"),
        pytest.param(
            make_link_to_folder, write_folder, {"real/part-00000.csv": "new"}, id="link-to-folder"
        ),
    ],
)
def test_a_followed_link_writes_where_it_leads_and_stays(tmp_path, make, writer, expected):
    link = tmp_path / "out"
    make(link)
    with atomic.atomic_output(
        link, directory=writer is write_folder, replace_directory=True, follow_symlinks=True
    ) as temp:
        if writer is write_folder:
            (temp / "part-00000.csv").write_text("new")
        else:
            temp.write_text("new")

    assert os.readlink(link) == "real"
    files = {
        path.relative_to(tmp_path).as_posix(): path.read_text()
        for path in entries(tmp_path)
        if stat.S_ISREG(os.lstat(path).st_mode)
    }
    assert files == expected  # the folder's old file went with it; nothing temporary is left


def test_a_followed_relative_link_is_written_beside_its_target(tmp_path):
    (tmp_path / "links").mkdir()
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "out.json").write_text("old")
    (tmp_path / "links" / "out.json").symlink_to("../data/out.json")

    atomic.write_json(tmp_path / "links" / "out.json", {"new": True}, follow_symlinks=True)

    assert (tmp_path / "data" / "out.json").read_text() == '{\n  "new": true\n}\n'
    assert sorted(path.name for path in (tmp_path / "data").iterdir()) == ["out.json"]
    assert os.readlink(tmp_path / "links" / "out.json") == "../data/out.json"


@pytest.mark.parametrize(
    ("leads_to", "message"),
    [
        pytest.param("fifo", "cannot write {tmp}/fifo: it is a FIFO", id="to-a-fifo"),
        pytest.param("second", "cannot write {tmp}/fifo: it is a FIFO", id="link-to-a-fifo-link"),
        pytest.param("out", "cannot write {tmp}/out: it is a symbolic link that loops", id="loop"),
    ],
)
def test_a_followed_link_to_what_may_not_be_written_is_refused(tmp_path, leads_to, message):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "second").symlink_to("fifo")
    (tmp_path / "out").symlink_to(leads_to)
    before = snapshot(tmp_path)

    with pytest.raises(UsageError) as refused:
        atomic.write_json(tmp_path / "out", {}, follow_symlinks=True)

    assert str(refused.value) == message.format(tmp=tmp_path)
    assert snapshot(tmp_path) == before


def ended_process_id() -> int:
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


def test_temporary_files_carry_the_writers_process_id(tmp_path):
    with atomic.atomic_output(tmp_path / "out.json") as temp:
        assert temp.parent == tmp_path
        assert temp.name.startswith(f".out.json.{os.getpid()}.")
        assert temp.name.endswith(".tmp")
        temp.write_text("{}")


def test_leftovers_of_ended_writers_are_removed_with_a_note(tmp_path, capsys):
    ended = ended_process_id()
    stale_file = tmp_path / f".out.{ended}.0123abcd.tmp"
    stale_file.write_text("half")
    stale_folder = tmp_path / f".out.{ended}.4567cdef.tmp"
    stale_folder.mkdir()
    (stale_folder / "part-00000.csv").write_text("half")
    kept = [
        tmp_path / ".out.1.89abcdef.tmp",  # process 1 runs as long as the machine does
        tmp_path / f".other.{ended}.0123abcd.tmp",  # another target's
        tmp_path / f".out.{ended}.0123abcd.old",  # an old folder moved aside: the only copy
    ]
    for path in kept:
        path.write_text("keep")

    write_file(tmp_path / "out")

    assert sorted(capsys.readouterr().err.splitlines()) == sorted(
        f"vexal: note: removed {stale}, left by process {ended}, which has ended"
        for stale in (stale_file, stale_folder)
    )
    assert sorted(tmp_path.iterdir()) == sorted([tmp_path / "out", *kept])
    assert (tmp_path / "out").read_text() == "new"
