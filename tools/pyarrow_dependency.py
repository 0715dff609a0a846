"""Build-time metadata: vexal's runtime dependencies, the pyarrow it was built against first.

scikit-build-core calls `dynamic_metadata` for the `dependencies` field while it builds the
wheel's metadata (pyproject.toml, tool.scikit-build.metadata.dependencies). The native modules
link the libarrow inside the pyarrow of the build environment, whose soname changes with every
release series, so the wheel requires exactly that series: built against pyarrow 26.0.1, it
asks for pyarrow==26.0.*. CMake reads the same pyarrow (cmake/PyArrow.cmake), in the same
environment.

The field is dynamic as a whole, so every other runtime dependency is listed in the table's
`others` setting and appended here.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version


def pyarrow_series_requirement(pyarrow_version: str) -> str:
    """pyarrow==<major>.<minor>.*: the releases that ship the same libarrow soname."""
    major, minor = pyarrow_version.split(".")[:2]
    return f"pyarrow=={major}.{minor}.*"


def dynamic_metadata(field: str, settings: dict | None = None) -> list[str]:
    if field != "dependencies":
        raise RuntimeError(f"tools/pyarrow_dependency.py provides dependencies, not {field}")
    try:
        built_against = version("pyarrow")
    except PackageNotFoundError:
        raise RuntimeError("pyarrow must be installed in the build environment") from None
    others = list((settings or {}).get("others", []))
    return [pyarrow_series_requirement(built_against), *others]
