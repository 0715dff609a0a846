"""A schema given as text (the SCHEMA argument of ``generate``, ``load`` and ``serve``), and
the check of the generator's arguments before anything is made.

SCHEMA is either ``name:type,name:type,...`` or the path of a JSON file holding one object of
name -> type, in column order, where a type is a type string or an object (``{"type":
"decimal", "precision": 15, "scale": 2}``). Inline, a type's arguments may hold commas,
colons and quoted strings (``price:decimal(15,2,0.01..99.99)``, ``mode:category('REG AIR',
'AIR')``): items are split at commas outside parentheses and quotes, and each item at its
last colon outside them, so a column name may hold a colon (but not a comma; a JSON file
names any column). The types are checked by the generator itself, so that the command
accepts exactly what ``vexal.rowsmith`` accepts, aliases and all.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from pathlib import Path

from vexal import rowsmith, shapes
from vexal.errors import UsageError
from vexal.schema.type_strings import split_outside

# A column's type as a schema gives it: a type string or a dict.
ColumnType = str | dict[str, object]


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
    except RecursionError:
        raise UsageError(
            f"schema file {str(path)!r} is nested too deeply to be a schema: it must hold one "
            "JSON object of name -> type"
        ) from None
    if not isinstance(schema, dict):
        raise UsageError(f"schema file {str(path)!r} must hold one JSON object of name -> type")
    for name, kind in schema.items():
        if not isinstance(kind, (str, dict)):
            raise UsageError(
                f"the type of column {name!r} in {str(path)!r} must be a type string or an "
                'object such as {"type": "decimal", "precision": 15, "scale": 2}'
            )
    return schema


def _split_item(item: str) -> tuple[str, str]:
    """``(name, type)`` of one ``name:type`` item: the type follows the last colon outside
    parentheses and quotes (a timestamp range holds colons inside them; a name may hold
    one anywhere)."""
    name, *types = split_outside(item, ":")
    if not types:
        raise UsageError(f"schema item {item.strip()!r} is not name:type")
    *more_name, kind = types
    return ":".join([name, *more_name]).strip(), kind.strip()


def _parse_inline(text: str) -> dict[str, object]:
    pairs = [_split_item(item) for item in split_outside(text, ",")]
    return _no_duplicates(pairs)


def parse_schema_argument(text: str) -> dict[str, ColumnType]:
    """The column names and type strings that SCHEMA gives, in order; ``UsageError`` for a
    malformed one. Type strings are checked by ``check_generator_arguments``."""
    schema = _read_json_schema(Path(text)) if _is_file_argument(text) else _parse_inline(text)
    if not schema:
        raise UsageError("the schema has no columns")
    if "" in schema:
        raise UsageError("a column name in the schema is empty")
    return schema


# The most rows the generator counts (in signed 64 bits), in a table or in a batch.
MAX_ROWS = 2**63 - 1


def check_generator_arguments(
    schema: dict[str, ColumnType],
    rows: int,
    seed: int,
    null_fraction: float,
    batch_rows: int = 1,
) -> None:
    """Raises ``UsageError`` with the generator's own message when it would refuse these
    arguments: an unknown type, a table it cannot make, more rows than it counts. Generates
    nothing."""
    for what, count in (("rows", rows), ("batch_rows", batch_rows)):
        # The module's binding would refuse these with its whole signature for a message.
        if count > MAX_ROWS:
            raise UsageError(f"{what} must be at most {MAX_ROWS} (2**63 - 1), not {count}")
    try:
        rowsmith.generate_batches(
            schema, rows, seed, null_fraction, batch_rows=batch_rows, row_count=0
        )
    except (ValueError, TypeError, OverflowError) as error:
        raise UsageError(str(error)) from None


def schema_or_shape(
    schema: Mapping[str, ColumnType] | str | None, shape: str | None, rows: int
) -> dict[str, ColumnType]:
    """The schema that a schema (a dict, or SCHEMA's text or file) or a named shape (for
    ``rows`` rows) gives: exactly one of them."""
    if schema is not None and shape is not None:
        raise UsageError("give either SCHEMA or --shape NAME, not both")
    if schema is None and shape is None:
        raise UsageError("give SCHEMA or --shape NAME")
    if shape is not None:
        if shape not in shapes.names():
            raise UsageError(f"unknown shape {shape!r}: choose from {', '.join(shapes.names())}")
        return dict(shapes.shape(shape, rows))
    return parse_schema_argument(schema) if isinstance(schema, str) else dict(schema)
