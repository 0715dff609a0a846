"""Fast test-data generator backed by Arrow array builders."""

from typing import Any, Literal, TypedDict

class ColumnParameters(TypedDict, total=False):
    """A column given as a dict, the same column as a type string with arguments.

    ``type`` (required) is a type name without parentheses; the other keys are those the type
    takes: ``precision``/``scale`` (decimal, numeric), ``min``/``max`` (range bounds: int, or str
    for decimals, dates and timestamps, or float for float32/float64), ``length`` (int or
    ``"max"``), ``min_length``/``max_length`` (varchar, nvarchar), ``values`` or ``count``
    (category), ``zipf`` (integer ranges and category), ``dictionary`` (category) and
    ``null_fraction`` (every kind but serial). Unknown keys are refused.
    """

    type: str
    precision: int
    scale: int
    min: int | float | str
    max: int | float | str
    length: int | Literal["max"]
    min_length: int
    max_length: int
    values: list[str]
    count: int
    zipf: float
    dictionary: bool
    null_fraction: float

ColumnType = str | bytes | bytearray | ColumnParameters

class ArrowStreamExporter:
    """Wrapper implementing the Arrow PyCapsule protocol (__arrow_c_stream__)."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        """Export as Arrow C Data Interface stream (PyCapsule protocol)."""

class BatchStreamExporter:
    """Lazy stream of generated record batches (Arrow PyCapsule protocol)."""

    @property
    def first_row(self) -> int:
        """First row of the window."""

    @property
    def row_count(self) -> int:
        """Rows in the window."""

    @property
    def batch_rows(self) -> int:
        """Rows per batch; the last batch may be shorter."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        """Export a new stream over the window as an Arrow C stream (PyCapsule protocol)."""

    def __arrow_c_schema__(self) -> Any:
        """Export the schema as an Arrow C schema (PyCapsule protocol)."""

def generate(
    schema: dict[str | bytes | bytearray, ColumnType],
    rows: int = 100000,
    seed: int = 42,
    null_fraction: float = 0.0,
) -> ArrowStreamExporter:
    """Generate test data as an Arrow stream."""

def generate_batches(
    schema: dict[str | bytes | bytearray, ColumnType],
    rows: int = 100000,
    seed: int = 42,
    null_fraction: float = 0.0,
    *,
    batch_rows: int = 65536,
    first_row: int = 0,
    row_count: int | None = None,
) -> BatchStreamExporter:
    """Generate test data as a lazy stream of record batches."""

def supported_types() -> list[str]:
    """Return a list of all supported column type names."""

def describe_columns(schema: dict[str | bytes | bytearray, ColumnType]) -> list[dict[str, Any]]:
    """Describe each column of a schema as generate() makes it, in the schema's order.

    One dict per column: ``"name"`` and ``"kind"`` (``"int32"``, ``"string"``,
    ``"decimal"``, ``"varchar"``, ``"nvarchar"``, ``"category"``, ...). A varchar or
    nvarchar column adds ``"min_length"``, ``"max_length"``, ``"declared_length"``
    (None for (max)) and ``"fixed"`` (char, nchar); a category adds ``"values"`` and
    ``"dictionary"``. Raises what generate() raises for the same schema.
    """

def supported_shapes() -> list[str]:
    """Return the forms of the shaped column types and the named parameters, one per string.

    The type strings with arguments, e.g. ``"decimal(p[, s[, lo..hi]])"``,
    ``"varchar(n|lo..hi|max[, lo..hi])"`` or
    ``"category(K|'v1', 'v2', ...[, zipf=s][, dictionary=true|false])"``, and last
    ``"any kind but serial: null_fraction=f"``.
    """
