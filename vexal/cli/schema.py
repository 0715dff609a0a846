"""The SCHEMA argument of ``generate`` and ``load``, and the check of the generator's
arguments before anything is made.

SCHEMA is either ``name:type,name:type,...`` or the path of a JSON file holding one object of
name -> type, in column order. The types are checked by the generator itself, so that the
command accepts exactly what ``vexal.rowsmith`` accepts, aliases and all.
"""

from __future__ import annotations

import json
from pathlib import Path

import pyarrow as pa

from vexal import rowsmith
from vexal.cli.errors import UsageError


def _is_file_argument(text: str) -> bool:
    # An inline schema always holds a colon; a path without one can only be a file.
    if ":" not in text:
        return True
    try:
        return Path(text).is_file()
    except OSError:  # such as a name too long for the file system: not a file
        return False


def _no_duplicates(pairs: list[tuple[str, object]]) -> dict[str, object]:
    """A JSON object hook that refuses a repeated name instead of keeping the last one."""
    names = [name for name, _ in pairs]
    for name in names:
        if names.count(name) > 1:
            raise UsageError(f"column {name!r} is named twice in the schema")
    return dict(pairs)


def _read_json_schema(path: Path) -> dict[str, object]:
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise UsageError(f"schema file {str(path)!r} does not exist") from None
    except (OSError, UnicodeDecodeError) as error:
        raise UsageError(f"cannot read schema file {str(path)!r}: {error}") from None
    try:
        schema = json.loads(text, object_pairs_hook=_no_duplicates)
    except json.JSONDecodeError as error:
        raise UsageError(f"schema file {str(path)!r} is not valid JSON: {error}") from None
    if not isinstance(schema, dict):
        raise UsageError(f"schema file {str(path)!r} must hold one JSON object of name -> type")
    for name, kind in schema.items():
        if not isinstance(kind, str):
            raise UsageError(f"the type of column {name!r} in {str(path)!r} must be a string")
    return schema


def _parse_inline(text: str) -> dict[str, object]:
    pairs = []
    for item in text.split(","):
        name, colon, kind = item.rpartition(":")  # a type never holds a colon; a name may
        if not colon:
            raise UsageError(f"schema item {item.strip()!r} is not name:type")
        pairs.append((name.strip(), kind.strip()))
    return _no_duplicates(pairs)


def parse_schema_argument(text: str) -> dict[str, str]:
    """The column names and type strings that SCHEMA gives, in order; ``UsageError`` for a
    malformed one. Type strings are checked by ``check_generator_arguments``."""
    schema = _read_json_schema(Path(text)) if _is_file_argument(text) else _parse_inline(text)
    if not schema:
        raise UsageError("the schema has no columns")
    if "" in schema:
        raise UsageError("a column name in the schema is empty")
    return schema


def check_generator_arguments(
    schema: dict[str, str], rows: int, seed: int, null_fraction: float
) -> None:
    """Raises ``UsageError`` with the generator's own message when it would refuse these
    arguments: an unknown type, a table it cannot make. Generates nothing."""
    try:
        rowsmith.generate_batches(schema, rows, seed, null_fraction, row_count=0)
    except (ValueError, TypeError, OverflowError) as error:
        raise UsageError(str(error)) from None


def generated_text_lengths(schema: dict[str, str], rows: int) -> dict[str, int]:
    """The UTF-8 length of the longest value of each generated string column. A string
    value depends only on the column name and the row index and never gets shorter down
    the table, so the last row's value is the longest; it is generated alone."""
    arrow_schema = pa.schema(rowsmith.generate_batches(schema, rows, row_count=0))
    text = {
        field.name: schema[field.name] for field in arrow_schema if pa.types.is_string(field.type)
    }
    if not text:
        return {}
    last = rowsmith.generate_batches(text, rows, first_row=rows - 1, row_count=1)
    last_row = pa.RecordBatchReader.from_stream(last).read_all()
    return {name: len(last_row[name][0].as_py().encode()) for name in text}
