"""Fast test-data generator backed by Arrow array builders."""

from typing import Any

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
    schema: dict[str | bytes | bytearray, str | bytes | bytearray],
    rows: int = 100000,
    seed: int = 42,
    null_fraction: float = 0.0,
) -> ArrowStreamExporter:
    """Generate test data as an Arrow stream."""

def generate_batches(
    schema: dict[str | bytes | bytearray, str | bytes | bytearray],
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
