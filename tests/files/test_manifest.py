"""A folder of part files proven whole before it is read: against the manifest a whole run
writes, or against the records of parts written alone (``--part K``, one machine's share).
Each kind of damage is refused naming the part; a folder made by another tool is read as it
is, with a notice that it cannot be checked."""

from __future__ import annotations

import json
import shutil

import pyarrow as pa
import pytest
from support.damaged_files import flip_one_byte

from vexal import rowsmith
from vexal.errors import RunError
from vexal.files import manifest, part_files, sources
from vexal.progress import Bar

SCHEMA = {"id": "serial", "s": "string"}
ROWS, PARTS = 4000, 4
TABLE = part_files.Table(SCHEMA, ROWS, 42, 0.0)
LAYOUT = part_files.PartLayout(PARTS, "parquet", "zstd", 1000)


def write_whole(folder) -> None:
    """The folder that ``generate --parts 4`` writes."""
    folder.mkdir()
    records = part_files.write_parts(TABLE, LAYOUT, folder, workers=1, bar=Bar())
    manifest.write_manifest(folder, TABLE, LAYOUT, records)


def write_alone(folder, part: int, table: part_files.Table = TABLE) -> None:
    """What ``generate --parts 4 --part K`` writes into the folder."""
    folder.mkdir(exist_ok=True)
    name = LAYOUT.file_name(part)
    record = part_files.write_part(table, LAYOUT, part, folder / name, lambda rows: None)
    manifest.write_part_record(folder, table, LAYOUT, record)


def read(folder) -> tuple[pa.Table, list[str]]:
    notices: list[str] = []
    reader, _ = sources.open_source(folder, 1000, notices.append)
    return reader.read_all(), notices


EXPECTED = pa.table(rowsmith.generate(SCHEMA, ROWS))


def edit_manifest(folder, change) -> None:
    path = folder / manifest.MANIFEST_NAME
    document = json.loads(path.read_text())
    change(document)
    path.write_text(json.dumps(document))


def copy(folder, name: str, to: str) -> None:
    shutil.copy(folder / name, folder / to)


def test_a_whole_folder_reads_as_the_table(tmp_path):
    write_whole(tmp_path / "parts")
    assert read(tmp_path / "parts") == (EXPECTED, [])


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        pytest.param(
            lambda folder: (folder / "part-00001.parquet").unlink(),
            r"'.*/part-00001\.parquet' is missing: it is one of the 4 parts the manifest lists",
            id="missing-part",
        ),
        pytest.param(
            lambda folder: copy(folder, "part-00000.parquet", "part-00004.parquet"),
            r"'.*/part-00004\.parquet' is not one of the 4 parts the manifest lists",
            id="extra-part",
        ),
        pytest.param(
            lambda folder: (folder / "stray.csv").write_text("id\n1\n"),
            r"'.*/stray\.csv' is not one of the 4 parts",
            id="extra-file-of-another-format",
        ),
        pytest.param(
            lambda folder: (folder / "part-00002.parquet").write_bytes(
                (folder / "part-00002.parquet").read_bytes()[:-100]
            ),
            r"'.*/part-00002\.parquet' has [\d,]+ bytes, not the [\d,]+ it was written with",
            id="short-part",
        ),
        pytest.param(
            lambda folder: flip_one_byte(folder / "part-00003.parquet"),
            r"'.*/part-00003\.parquet' has changed since it was written",
            id="changed-part",
        ),
        pytest.param(
            lambda folder: copy(folder, "part-00000.parquet", "part-00001.parquet"),
            r"'.*/part-00001\.parquet' has",
            id="part-swapped-for-another",
        ),
        pytest.param(
            lambda folder: edit_manifest(
                folder, lambda document: document["files"][2].update(sha256="0" * 64)
            ),
            r"'.*/part-00002\.parquet' has changed since it was written",
            id="manifest-checksum-changed",
        ),
        pytest.param(
            lambda folder: edit_manifest(
                folder, lambda document: document["files"][1].update(rows=999)
            ),
            r"_vexal_manifest\.json' is damaged: its entry for part-00001\.parquet is not",
            id="manifest-window-changed",
        ),
        pytest.param(
            lambda folder: edit_manifest(folder, lambda document: document["files"].pop(3)),
            r"'.*/part-00003\.parquet' has no record of its writing",
            id="manifest-part-dropped",
        ),
        pytest.param(
            lambda folder: edit_manifest(
                folder, lambda document: document["table"].update(rows=8000)
            ),
            r"_vexal_manifest\.json' is damaged: its entry for part-00000\.parquet is not",
            id="manifest-rows-changed",
        ),
        pytest.param(
            lambda folder: edit_manifest(folder, lambda document: document.update(parts=3)),
            r"_vexal_manifest\.json' is damaged: it lists part-00003\.parquet",
            id="manifest-parts-changed",
        ),
        pytest.param(
            lambda folder: edit_manifest(folder, lambda document: document.pop("files")),
            r"_vexal_manifest\.json' is damaged: it has no 'files'",
            id="manifest-field-missing",
        ),
        pytest.param(
            lambda folder: (folder / manifest.MANIFEST_NAME).write_bytes(b'{"vexal_part_f'),
            r"_vexal_manifest\.json' is damaged: ",
            id="manifest-cut-short",
        ),
    ],
)
def test_each_kind_of_damage_is_refused_before_reading_naming_it(tmp_path, damage, message):
    folder = tmp_path / "parts"
    write_whole(folder)
    damage(folder)
    with pytest.raises(RunError, match=message) as raised:
        sources.open_source(folder, 1000)
    assert "\n" not in str(raised.value)


def test_a_folder_without_a_manifest_reads_with_a_notice(tmp_path):
    folder = tmp_path / "parts"
    write_whole(folder)
    (folder / manifest.MANIFEST_NAME).unlink()
    (folder / "part-00001.parquet").unlink()  # nothing can tell
    table, notices = read(folder)
    assert table.num_rows == ROWS - 1000
    assert len(notices) == 1
    assert "has no manifest" in notices[0] and "cannot be checked" in notices[0]


def test_parts_written_alone_are_checked_against_their_records(tmp_path):
    folder = tmp_path / "shares"
    for part in (2, 0, 3, 1):  # any order, as on machines that know nothing of each other
        write_alone(folder, part)
    assert not (folder / manifest.MANIFEST_NAME).exists()
    assert read(folder) == (EXPECTED, [])


def other_table(folder) -> None:
    write_alone(folder, 1, part_files.Table(SCHEMA, ROWS, 7, 0.0))


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        pytest.param(
            lambda folder: [
                (folder / name).unlink()
                for name in ("part-00001.parquet", manifest.record_name("part-00001.parquet"))
            ],
            r"'.*/part-00001\.parquet' is missing: it is one of the 4 parts their records list",
            id="part-and-record-missing",
        ),
        pytest.param(
            lambda folder: (folder / manifest.record_name("part-00002.parquet")).unlink(),
            r"'.*/part-00002\.parquet' has no record of its writing",
            id="record-missing",
        ),
        pytest.param(
            lambda folder: flip_one_byte(folder / "part-00003.parquet"),
            r"'.*/part-00003\.parquet' has changed since it was written",
            id="changed-part",
        ),
        pytest.param(
            other_table,
            r"_vexal_part-00001\.parquet\.json' was written with other arguments than",
            id="part-of-another-table",
        ),
        pytest.param(
            lambda folder: copy(
                folder,
                manifest.record_name("part-00000.parquet"),
                manifest.record_name("part-00001.parquet"),
            ),
            r"_vexal_part-00001\.parquet\.json' is damaged: it is not the record of one part",
            id="record-of-another-part",
        ),
    ],
)
def test_damage_to_parts_written_alone_is_refused_naming_it(tmp_path, damage, message):
    folder = tmp_path / "shares"
    for part in range(PARTS):
        write_alone(folder, part)
    damage(folder)
    with pytest.raises(RunError, match=message):
        sources.open_source(folder, 1000)


@pytest.mark.parametrize(
    ("table", "refused"),
    [
        pytest.param(TABLE, None, id="same-table"),
        pytest.param(
            part_files.Table(SCHEMA, ROWS, 7, 0.0),
            r"_vexal_part-00001\.parquet\.json' was written with other arguments than "
            r"'.*_vexal_manifest\.json'",
            id="another-seed",
        ),
    ],
)
def test_a_part_written_again_into_a_whole_folder_is_checked_by_its_record(
    tmp_path, table, refused
):
    folder = tmp_path / "parts"
    write_whole(folder)
    # A part written again elsewhere need not be the same bytes (another pyarrow, say): its
    # record stands in for the manifest's entry.
    edit_manifest(folder, lambda document: document["files"][1].update(sha256="0" * 64))
    write_alone(folder, 1, table)
    if refused is None:
        assert read(folder) == (EXPECTED, [])
    else:
        with pytest.raises(RunError, match=refused):
            sources.open_source(folder, 1000)
