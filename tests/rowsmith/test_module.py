"""The module's members and the texts it documents itself with."""

import pyarrow as pa
import pytest

from vexal import rowsmith
from vexal.rowsmith import ArrowStreamExporter, generate, supported_types

MODULE_DOC = (
    "Fast test-data generator backed by Arrow array builders.\n"
    "Generates columnar Arrow data entirely in C++ \u2014 typically\n"
    "50\u2013100\u00d7 faster than equivalent pure-Python generation."
)

EXPORTER_DOC = (
    "Wrapper implementing the Arrow PyCapsule protocol (__arrow_c_stream__).\n"
    "Pass directly to pyarrow.RecordBatchReader.from_stream() or pl.from_arrow()."
)

GENERATE_DOC_LINES = [
    "Generate test data as an Arrow stream.",
    "",
    "Parameters",
    "----------",
    "schema : dict[str, str | dict]",
    "    Column definitions as ``{name: type_string}``.",
    "    Supported types: int8, int16, int32, int64, uint8\u2013uint64, bool,",
    "    float32, float64, string, date, time, timestamp, duration, binary, uuid,",
    "    serial (sequential 1, 2, 3, \u2026 for PK columns).",
    "    Also accepts SQL aliases: tinyint, smallint, bigint, bit, real, double,",
    "    nvarchar, varchar, datetime, datetime2, varbinary, uniqueidentifier.",
    "    Shaped columns take parameters, as a type string such as",
    '    ``"decimal(15,2,0.01..99.99)"`` or ``"varchar(10..43)"``, or as a dict',
    '    such as ``{"type": "int32", "min": 1, "max": 7, "zipf": 1.1}``; see',
    "    ``supported_shapes()``.",
    "rows : int",
    "    Number of rows to generate (default: 100,000).",
    "seed : int",
    "    PRNG seed for deterministic generation (default: 42).",
    "null_fraction : float",
    "    Fraction of NULL values per column in [0.0, 1.0] (default: 0.0).",
    "",
    "Returns",
    "-------",
    "ArrowStreamExporter",
    "    Object implementing ``__arrow_c_stream__``.  Pass to",
    "    ``pyarrow.RecordBatchReader.from_stream()`` or ``polars.from_arrow()``.",
    "",
    "Examples",
    "--------",
    ">>> from vexal.rowsmith import generate",
    '>>> exporter = generate({"id": "int32", "name": "string"}, rows=1000)',
    ">>> import pyarrow as pa",
    ">>> table = pa.RecordBatchReader.from_stream(exporter).read_all()",
    ">>> table.num_rows",
    "1000",
]
# The text starts with a line feed and every line ends with one.
GENERATE_DOC = "\n" + "".join(line + "\n" for line in GENERATE_DOC_LINES)


def own_docstring(function) -> str:
    """The docstring without the signature line pybind11 puts in front of it.

    pybind11 writes "<signature>\\n", then frames the function's own text with one line feed
    before and one after it.
    """
    signature, _, rest = function.__doc__.partition("\n")
    assert signature.startswith(function.__name__ + "(")
    assert rest.startswith("\n")
    assert rest.endswith("\n")
    return rest[1:-1]


def test_module_docstring():
    assert rowsmith.__doc__ == MODULE_DOC


def test_exporter_class_docstring():
    assert ArrowStreamExporter.__doc__ == EXPORTER_DOC


@pytest.mark.parametrize(
    ("function", "expected"),
    [
        (generate, GENERATE_DOC),
        (supported_types, "Return a list of all supported column type names."),
        (
            ArrowStreamExporter.__arrow_c_stream__,
            "Export as Arrow C Data Interface stream (PyCapsule protocol).",
        ),
    ],
    ids=["generate", "supported_types", "__arrow_c_stream__"],
)
def test_function_docstring(function, expected):
    assert own_docstring(function) == expected


def test_generate_docstring_example_holds():
    exporter = generate({"id": "int32", "name": "string"}, rows=1000)
    table = pa.RecordBatchReader.from_stream(exporter).read_all()
    assert table.num_rows == 1000


def test_generate_returns_an_exporter():
    assert type(generate({"a": "int8"}, rows=1)) is ArrowStreamExporter


@pytest.mark.parametrize(("args", "kwargs"), [((), {}), (({"a": "int8"},), {})])
def test_exporter_cannot_be_constructed_from_python(args, kwargs):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        ArrowStreamExporter(*args, **kwargs)
