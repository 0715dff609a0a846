"""What bounds each text column of a generated table, so that a database can declare it.

A text column's bound is the UTF-8 bytes of its longest value, or, for a column whose type
declares its length (varchar(40), nchar(10), nvarchar(max)), that declaration
(``DeclaredText``). Loads declare their tables' columns from it, and the endpoint its served
tables' columns.
"""

from __future__ import annotations

import pyarrow as pa

from vexal import rowsmith
from vexal.schema.declared_text import DeclaredText
from vexal.schema.parsing import ColumnType

# What is known of a text column's values: the UTF-8 bytes of the longest one, or how its
# type declares it (varchar(40), nvarchar(max), ...).
TextBound = int | DeclaredText


def text_bounds(schema: dict[str, ColumnType], rows: int) -> dict[str, TextBound]:
    """What bounds each text column of a generated table, so that a database can declare it
    (the generator describes each column: ``rowsmith.describe_columns``):

    - varchar, nvarchar, char and nchar with a length: as the type declares it;
    - a category: the UTF-8 bytes of its longest value;
    - a plain string: the UTF-8 bytes of its longest value. Such a value depends only on the
      column name and the row index and never gets shorter down the table, so the last
      row's value is the longest; it is generated alone (from the bare kind, so that a
      column's own null fraction cannot make it null).
    """
    bounds: dict[str, TextBound] = {}
    plain_strings = {}
    for column in rowsmith.describe_columns(schema):
        name, kind = column["name"], column["kind"]
        if kind in ("varchar", "nvarchar"):
            national = kind == "nvarchar"
            bounds[name] = DeclaredText(column["declared_length"], national, column["fixed"])
        elif kind == "category":
            bounds[name] = max(len(value.encode()) for value in column["values"])
        elif kind == "string":
            plain_strings[name] = "string"
    if plain_strings and rows > 0:
        last = rowsmith.generate_batches(plain_strings, rows, first_row=rows - 1, row_count=1)
        last_row = pa.RecordBatchReader.from_stream(last).read_all()
        for name in plain_strings:
            bounds[name] = len(last_row[name][0].as_py().encode())
    return {name: bounds[name] for name in schema if name in bounds}
