"""Fast test-data generator backed by Arrow array builders."""

from typing import Any

class ArrowStreamExporter:
    """Wrapper implementing the Arrow PyCapsule protocol (__arrow_c_stream__)."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        """Export as Arrow C Data Interface stream (PyCapsule protocol)."""

def generate(
    schema: dict[str | bytes | bytearray, str | bytes | bytearray],
    rows: int = 100000,
    seed: int = 42,
    null_fraction: float = 0.0,
) -> ArrowStreamExporter:
    """Generate test data as an Arrow stream."""

def supported_types() -> list[str]:
    """Return a list of all supported column type names."""
