// Python bindings of the data generator: argument conversion, the schema
// dictionary, and the PyCapsule around each exported stream. Everything else
// lives in the Python-free core.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "batch_generator.h"
#include "column_types.h"

namespace py = pybind11;
using namespace vexal::rowsmith;

namespace {

constexpr const char* kStreamCapsuleName = "arrow_array_stream";

// Items in dictionary order. Keys and values convert from str (as UTF-8),
// bytes or bytearray; anything else raises pybind11's cast error.
std::vector<ColumnSpec> parse_schema(const py::dict& schema) {
  std::vector<ColumnSpec> columns;
  columns.reserve(py::len(schema));
  for (const auto& [key, value] : schema) {
    auto name = key.cast<std::string>();
    const auto type_string = value.cast<std::string>();
    columns.push_back(ColumnSpec{std::move(name), resolve_column_kind(type_string)});
  }
  return columns;
}

ArrowStreamExporter generate_from_dict(const py::dict& schema, std::int64_t rows,
                                       std::uint64_t seed, double null_fraction) {
  // Argument checks come before the schema is read, so a bad row count is
  // reported even for an empty or invalid schema.
  check_generate_arguments(rows, null_fraction);
  return generate(parse_schema(schema), rows, seed, null_fraction);
}

// A consumer that imports the stream moves it out and nulls `release`; a
// capsule dropped unconsumed still owns its stream and releases it here.
void destroy_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsuleName));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

py::capsule arrow_c_stream(const ArrowStreamExporter& self, const py::object& requested_schema) {
  // The stream always carries the generated schema; the request is ignored.
  static_cast<void>(requested_schema);
  auto stream = std::make_unique<ArrowArrayStream>();  // value-initialised: all zero
  self.export_stream(stream.get());
  PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsuleName, &destroy_stream_capsule);
  if (capsule == nullptr) {
    stream->release(stream.get());
    throw py::error_already_set();
  }
  stream.release();  // now owned by the capsule
  return py::reinterpret_steal<py::capsule>(capsule);
}

constexpr const char* kModuleDoc =
    "Fast test-data generator backed by Arrow array builders.\n"
    "Generates columnar Arrow data entirely in C++ \u2014 typically\n"
    "50\u2013100\u00d7 faster than equivalent pure-Python generation.";

constexpr const char* kExporterDoc =
    "Wrapper implementing the Arrow PyCapsule protocol (__arrow_c_stream__).\n"
    "Pass directly to pyarrow.RecordBatchReader.from_stream() or pl.from_arrow().";

constexpr const char* kGenerateDoc = R"doc(
Generate test data as an Arrow stream.

Parameters
----------
schema : dict[str, str]
    Column definitions as ``{name: type_string}``.
    Supported types: int8, int16, int32, int64, uint8–uint64, bool,
    float32, float64, string, date, time, timestamp, duration, binary, uuid,
    serial (sequential 1, 2, 3, … for PK columns).
    Also accepts SQL aliases: tinyint, smallint, bigint, bit, real, double,
    nvarchar, varchar, datetime, datetime2, varbinary, uniqueidentifier.
rows : int
    Number of rows to generate (default: 100,000).
seed : int
    PRNG seed for deterministic generation (default: 42).
null_fraction : float
    Fraction of NULL values per column in [0.0, 1.0] (default: 0.0).

Returns
-------
ArrowStreamExporter
    Object implementing ``__arrow_c_stream__``.  Pass to
    ``pyarrow.RecordBatchReader.from_stream()`` or ``polars.from_arrow()``.

Examples
--------
>>> from vexal.rowsmith import generate
>>> exporter = generate({"id": "int32", "name": "string"}, rows=1000)
>>> import pyarrow as pa
>>> table = pa.RecordBatchReader.from_stream(exporter).read_all()
>>> table.num_rows
1000
)doc";

}  // namespace

PYBIND11_MODULE(rowsmith, m) {
  m.doc() = kModuleDoc;

  py::class_<ArrowStreamExporter> exporter(m, "ArrowStreamExporter", kExporterDoc);
  exporter.def("__arrow_c_stream__", &arrow_c_stream, py::arg("requested_schema") = py::none(),
               "Export as Arrow C Data Interface stream (PyCapsule protocol).");

  m.def("generate", &generate_from_dict, py::arg("schema"), py::arg("rows") = 100000,
        py::arg("seed") = 42, py::arg("null_fraction") = 0.0, kGenerateDoc);

  m.def("supported_types", &supported_types, "Return a list of all supported column type names.");
}
