"""The manifest of a folder of part files, which proves the folder whole before it is loaded.

A run that writes every part (``generate --parts P``) writes ``_vexal_manifest.json`` into the
folder last, once every part is written: the table's arguments (schema, rows, seed, null
fraction), the format, codec and number of parts, and for each part its file name, first row,
rows, bytes and the sha256 of its bytes (``part_files.PartRecord``).

A run that writes one part (``generate --part K --parts P``, one machine's share) cannot know
what the other machines wrote, so it writes no manifest: beside its part it writes the part's
own record, the same document listing that one part (``_vexal_part-00003.parquet.json``). A
folder gathered from such runs is checked against their records together. Where a folder has
both, a part's record stands in for the manifest's entry for that part: a part written again
into a whole run's folder (by another pyarrow, say, whose bytes differ) is checked against
the run that wrote it last, and the manifest is never rewritten by two runs at once.

``check_folder`` proves a folder against these before anything is read from it.
"""

from __future__ import annotations

import dataclasses
import json
import re
from dataclasses import dataclass
from pathlib import Path

from vexal.errors import RunError, one_line
from vexal.files import formats
from vexal.files.atomic import write_json
from vexal.files.part_files import (
    MAX_PARTS,
    PartLayout,
    PartRecord,
    Table,
    file_sha256,
    part_file_name,
    part_window,
)

MANIFEST_NAME = "_vexal_manifest.json"
# Both names begin with "_", which pyarrow.dataset, like most readers of folders, passes over.
_RECORD_NAME = re.compile(r"_vexal_(part-\d{5,}\.[a-z]+)\.json")
# The version of the document's layout, under this key: a reader refuses one it does not know.
_VERSION_KEY, _VERSION = "vexal_part_folder", 1


def record_name(part_file: str) -> str:
    """The name of the record that a ``--part`` run writes beside the part file it wrote."""
    return f"_vexal_{part_file}.json"


def is_manifest_file(name: str) -> bool:
    """Whether a file name is that of a folder's manifest or of a part's record."""
    return name == MANIFEST_NAME or _RECORD_NAME.fullmatch(name) is not None


# ---- writing -------------------------------------------------------------------------------


def _document(table: Table, layout: PartLayout, records: list[PartRecord]) -> dict:
    return {
        _VERSION_KEY: _VERSION,
        "table": {
            "schema": table.schema,
            "rows": table.rows,
            "seed": table.seed,
            "null_fraction": table.null_fraction,
        },
        "format": layout.file_format,
        "codec": layout.codec,
        "parts": layout.parts,
        "files": [dataclasses.asdict(record) for record in records],
    }


def write_manifest(
    folder: Path, table: Table, layout: PartLayout, records: list[PartRecord]
) -> None:
    """Writes the manifest of a folder holding every part (``records``, in part order)."""
    write_json(folder / MANIFEST_NAME, _document(table, layout, records))


def write_part_record(folder: Path, table: Table, layout: PartLayout, record: PartRecord) -> None:
    """Writes the record of one part, written alone, beside it."""
    write_json(folder / record_name(record.name), _document(table, layout, [record]))


# ---- checking ------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Listing:
    """A manifest or a part's record as read: what was written and how (``head``), and the
    parts it lists."""

    path: Path
    head: dict
    files: list[PartRecord]

    @property
    def parts(self) -> int:
        return self.head["parts"]

    @property
    def rows(self) -> int:
        return self.head["table"]["rows"]


def _whole(value: object, least: int) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= least


def _check_fields(head: dict, files: list[PartRecord]) -> None:
    """``ValueError`` for a field of the wrong kind, which only damage makes."""
    if head["format"] not in formats.EXTENSIONS:
        raise ValueError(f"unknown format {head['format']!r}")
    if not _whole(head["parts"], 1) or head["parts"] > MAX_PARTS:
        raise ValueError(f"bad number of parts {head['parts']!r}")
    if not isinstance(head["table"], dict) or not _whole(head["table"].get("rows"), 1):
        raise ValueError("bad table")
    for record in files:
        whole = all(_whole(value, 0) for value in (record.first_row, record.rows, record.bytes))
        if not (whole and isinstance(record.name, str) and isinstance(record.sha256, str)):
            raise ValueError(f"bad entry {dataclasses.asdict(record)}")


def _read(path: Path) -> _Listing:
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
        if not isinstance(document, dict) or document.get(_VERSION_KEY) != _VERSION:
            raise ValueError(f"not a manifest of version {_VERSION}")
        head = {key: document[key] for key in (_VERSION_KEY, "table", "format", "codec", "parts")}
        files = [PartRecord(**entry) for entry in document["files"]]
        _check_fields(head, files)
    except KeyError as error:
        raise RunError(f"{str(path)!r} is damaged: it has no {error}") from None
    except (OSError, ValueError, TypeError) as error:  # a bad file or JSON, a missing field
        raise RunError(f"{str(path)!r} is damaged: {one_line(error)}") from None
    return _Listing(path, head, files)


def _listings(folder: Path) -> list[_Listing]:
    """The folder's manifest, if any, then its parts' records in part order."""
    manifest = folder / MANIFEST_NAME
    listings = [_read(manifest)] if manifest.is_file() else []
    for path in sorted(folder.iterdir()):
        if _RECORD_NAME.fullmatch(path.name):
            record = _read(path)
            if len(record.files) != 1 or record_name(record.files[0].name) != path.name:
                raise RunError(f"{str(path)!r} is damaged: it is not the record of one part")
            listings.append(record)
    return listings


def check_folder(folder: Path, data_files: list[Path]) -> list[Path] | None:
    """The part files of ``folder`` in row order, once its manifest, or its parts' records,
    prove them whole: every part there, no other of the ``data_files`` (those a folder is
    loaded from), each of the size and sha256 it was written with, every part of the same
    table. ``RunError`` naming the first part that fails; None for a folder with neither (made
    by another tool), which cannot be checked."""
    listings = _listings(folder)
    if not listings:
        return None
    first = listings[0]
    for listing in listings[1:]:
        if listing.head != first.head:
            raise RunError(
                f"{str(listing.path)!r} was written with other arguments than {str(first.path)!r}"
            )
    where = {}  # part file name -> (its record, the listing it is from); records come last
    for listing in listings:
        for record in listing.files:
            where[record.name] = (record, listing)
    lister = "the manifest" if first.path.name == MANIFEST_NAME else "their records"
    expected = [
        part_file_name(part, first.parts, first.head["format"]) for part in range(first.parts)
    ]
    if strays := sorted(where.keys() - set(expected)):
        raise RunError(f"{str(where[strays[0]][1].path)!r} is damaged: it lists {strays[0]}")
    for path in data_files:
        if path.name not in expected:
            raise RunError(f"{str(path)!r} is not one of the {first.parts:,} parts {lister} lists")
    present = {path.name for path in data_files}
    for part, name in enumerate(expected):
        path = folder / name
        if name not in present:
            raise RunError(
                f"{str(path)!r} is missing: it is one of the {first.parts:,} parts {lister} lists"
            )
        if name not in where:  # a part written alone, with no record beside it
            raise RunError(f"{str(path)!r} has no record of its writing ({record_name(name)})")
        record, listing = where[name]
        if (record.first_row, record.rows) != part_window(part, first.parts, first.rows):
            raise RunError(
                f"{str(listing.path)!r} is damaged: its entry for {name} is not that part's rows"
            )
        size = path.stat().st_size
        if size != record.bytes:
            raise RunError(
                f"{str(path)!r} has {size:,} bytes, not the {record.bytes:,} it was written with"
            )
    # Every size first, as they cost nothing; then every byte.
    for name in expected:
        path = folder / name
        if file_sha256(path) != where[name][0].sha256:
            raise RunError(
                f"{str(path)!r} has changed since it was written: its sha256 is not the one "
                "recorded then"
            )
    return [folder / name for name in expected]
