// Python bindings of the data generator: argument conversion, the schema
// dictionary, and the PyCapsule around each exported stream. Everything else
// lives in the Python-free core.
#include <arrow/array.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_generator.h"
#include "batch_stream.h"
#include "column_parameters.h"
#include "column_types.h"
#include "printable_text.h"

namespace py = pybind11;
using namespace vexal::rowsmith;

namespace {

constexpr const char* kStreamCapsuleName = "arrow_array_stream";
constexpr const char* kSchemaCapsuleName = "arrow_schema";

// A parameter error in a column given as a dict.
[[noreturn]] void fail_column(const std::string& column_name, const std::string& problem) {
  throw std::invalid_argument(column_error(column_name, problem));
}

bool is_whole_number(const py::handle& value) {
  return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value);
}

bool is_real_number(const py::handle& value) {
  return is_whole_number(value) || py::isinstance<py::float_>(value);
}

// The fields of a column given as a dict: {"type": "decimal", "precision":
// 15, ...}. Only the form of each value is checked here; make_column_spec
// checks what the values mean, exactly as for a type string.
ColumnDeclaration declaration_from_dict(const std::string& column_name, const py::dict& fields) {
  ColumnDeclaration declaration;
  bool has_type = false;
  for (const auto& [key_object, value] : fields) {
    if (!py::isinstance<py::str>(key_object)) fail_column(column_name, "dict keys must be str");
    const auto key = key_object.cast<std::string>();
    const auto whole = [&]() -> std::int64_t {
      if (!is_whole_number(value)) fail_column(column_name, key + " must be an int");
      try {
        return value.cast<std::int64_t>();
      } catch (const py::cast_error&) {
        fail_column(column_name, key + " is out of range");
      }
    };
    const auto real = [&]() -> double {
      if (!is_real_number(value)) fail_column(column_name, key + " must be a number");
      return value.cast<double>();
    };
    const auto bound = [&]() -> Bound {
      if (py::isinstance<py::str>(value)) return value.cast<std::string>();
      if (is_whole_number(value)) return py::str(value).cast<std::string>();
      if (py::isinstance<py::float_>(value)) return value.cast<double>();
      fail_column(column_name, key + " must be an int, a float or a str");
    };
    if (key == "type") {
      if (!py::isinstance<py::str>(value)) fail_column(column_name, "type must be a str");
      declaration.type_name = value.cast<std::string>();
      if (declaration.type_name.find('(') != std::string::npos) {
        fail_column(column_name, "the type of a dict is a name without parameters, got '" +
                                     vexal::text::printable(declaration.type_name) + "'");
      }
      has_type = true;
    } else if (key == "precision") {
      declaration.precision = whole();
    } else if (key == "scale") {
      declaration.scale = whole();
    } else if (key == "min") {
      declaration.min = bound();
    } else if (key == "max") {
      declaration.max = bound();
    } else if (key == "length") {
      if (py::isinstance<py::str>(value)) {
        const auto word = value.cast<std::string>();
        if (word != "max") fail_column(column_name, "length must be an int or \"max\"");
        declaration.length = MaxLength{};
      } else {
        declaration.length = whole();
      }
    } else if (key == "min_length") {
      declaration.min_length = whole();
    } else if (key == "max_length") {
      declaration.max_length = whole();
    } else if (key == "values") {
      if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
        fail_column(column_name, "values must be a list of str");
      }
      std::vector<std::string> values;
      for (const auto& item : value) {
        if (!py::isinstance<py::str>(item))
          fail_column(column_name, "values must be a list of str");
        values.push_back(item.cast<std::string>());
      }
      declaration.values = std::move(values);
    } else if (key == "count") {
      declaration.count = whole();
    } else if (key == "zipf") {
      declaration.zipf = real();
    } else if (key == "dictionary") {
      if (!py::isinstance<py::bool_>(value)) fail_column(column_name, "dictionary must be a bool");
      declaration.dictionary = value.cast<bool>();
    } else if (key == "null_fraction") {
      declaration.null_fraction = real();
    } else {
      fail_column(column_name, "unknown key '" + vexal::text::printable(key) + "'");
    }
  }
  if (!has_type) fail_column(column_name, "a column given as a dict needs its \"type\"");
  return declaration;
}

// Items in dictionary order. Keys convert from str (as UTF-8), bytes or
// bytearray; values are a type string (str, bytes or bytearray) or a dict of
// parameters; anything else raises pybind11's cast error.
std::vector<ColumnSpec> parse_schema(const py::dict& schema) {
  std::vector<ColumnSpec> columns;
  columns.reserve(py::len(schema));
  for (const auto& [key, value] : schema) {
    auto name = key.cast<std::string>();
    // Field names cross the Arrow C interface as UTF-8; consumers refuse
    // (or crash on) anything else, so such a name is refused here.
    if (!vexal::text::is_valid_utf8(name)) {
      throw std::invalid_argument("column name is not valid UTF-8: '" +
                                  vexal::text::printable(name) + "'");
    }
    if (py::isinstance<py::dict>(value)) {
      columns.push_back(
          make_column_spec(name, declaration_from_dict(name, value.cast<py::dict>())));
    } else {
      columns.push_back(column_from_type_string(name, value.cast<std::string>()));
    }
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

BatchStreamExporter generate_batches_from_dict(const py::dict& schema, std::int64_t rows,
                                               std::uint64_t seed, double null_fraction,
                                               std::int64_t batch_rows, std::int64_t first_row,
                                               std::optional<std::int64_t> row_count) {
  check_generate_arguments(rows, null_fraction);
  return generate_batches(TableArguments{parse_schema(schema), rows, seed, null_fraction},
                          batch_rows, first_row, row_count);
}

// Each column as the generator makes it: its kind, and for text and
// categories what bounds their values, so that a caller can declare the
// column elsewhere (a database table) without reading the type itself.
py::list describe_columns(const py::dict& schema) {
  py::list described;
  for (const auto& column : parse_schema(schema)) {
    py::dict entry;
    entry["name"] = column.name;
    entry["kind"] = kind_name(column.kind);
    if (const auto* text = std::get_if<TextShape>(&column.shape)) {
      entry["min_length"] = text->min_length;
      entry["max_length"] = text->max_length;
      entry["declared_length"] = text->declared_length;
      entry["fixed"] = text->fixed;
    } else if (const auto* category = std::get_if<CategoryShape>(&column.shape)) {
      const auto& values = static_cast<const arrow::StringArray&>(*category->values);
      py::list texts;
      for (std::int64_t k = 0; k < values.length(); ++k) {
        const auto value = values.GetView(k);
        texts.append(py::str(value.data(), value.size()));
      }
      entry["values"] = texts;
      entry["dictionary"] = category->dictionary;
    }
    described.append(entry);
  }
  return described;
}

// A consumer that imports a stream or schema moves it out and nulls
// `release`; a capsule dropped unconsumed still owns its structure and
// releases it here.
template <typename ArrowStruct>
void destroy_capsule(PyObject* capsule, const char* name) {
  auto* exported = static_cast<ArrowStruct*>(PyCapsule_GetPointer(capsule, name));
  if (exported == nullptr) {
    PyErr_Clear();
    return;
  }
  if (exported->release != nullptr) exported->release(exported);
  delete exported;
}

void destroy_stream_capsule(PyObject* capsule) {
  destroy_capsule<ArrowArrayStream>(capsule, kStreamCapsuleName);
}

void destroy_schema_capsule(PyObject* capsule) {
  destroy_capsule<ArrowSchema>(capsule, kSchemaCapsuleName);
}

// `fill` exports into the zero-filled structure, which the capsule then owns.
template <typename ArrowStruct, typename Fill>
py::capsule export_to_capsule(const char* name, PyCapsule_Destructor destroy, Fill fill) {
  auto exported = std::make_unique<ArrowStruct>();  // value-initialised: all zero
  fill(exported.get());
  PyObject* capsule = PyCapsule_New(exported.get(), name, destroy);
  if (capsule == nullptr) {
    exported->release(exported.get());
    throw py::error_already_set();
  }
  exported.release();  // now owned by the capsule
  return py::reinterpret_steal<py::capsule>(capsule);
}

// The streams always carry the generated schema; a requested schema is ignored.
py::capsule arrow_c_stream(const ArrowStreamExporter& self, const py::object& requested_schema) {
  static_cast<void>(requested_schema);
  return export_to_capsule<ArrowArrayStream>(
      kStreamCapsuleName, &destroy_stream_capsule,
      [&](ArrowArrayStream* out) { self.export_stream(out); });
}

py::capsule batches_arrow_c_stream(BatchStreamExporter& self, const py::object& requested_schema) {
  static_cast<void>(requested_schema);
  return export_to_capsule<ArrowArrayStream>(
      kStreamCapsuleName, &destroy_stream_capsule,
      [&](ArrowArrayStream* out) { self.export_stream(out); });
}

py::capsule batches_arrow_c_schema(const BatchStreamExporter& self) {
  return export_to_capsule<ArrowSchema>(kSchemaCapsuleName, &destroy_schema_capsule,
                                        [&](ArrowSchema* out) { self.export_schema(out); });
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
schema : dict[str, str | dict]
    Column definitions as ``{name: type_string}``.
    Supported types: int8, int16, int32, int64, uint8–uint64, bool,
    float32, float64, string, date, time, timestamp, duration, binary, uuid,
    serial (sequential 1, 2, 3, … for PK columns).
    Also accepts SQL aliases: tinyint, smallint, bigint, bit, real, double,
    nvarchar, varchar, datetime, datetime2, varbinary, uniqueidentifier.
    Shaped columns take parameters, as a type string such as
    ``"decimal(15,2,0.01..99.99)"`` or ``"varchar(10..43)"``, or as a dict
    such as ``{"type": "int32", "min": 1, "max": 7, "zipf": 1.1}``; see
    ``supported_shapes()``.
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

constexpr const char* kDescribeColumnsDoc = R"doc(
Describe each column of a schema as generate() makes it, in the schema's order.

Parameters
----------
schema : dict
    The same schema generate() takes; it is checked the same way and raises
    the same errors.

Returns
-------
list[dict]
    One dict per column: "name" and "kind", the canonical name of the
    column's kind ("int32", "string", "decimal", "varchar", "nvarchar",
    "category", ...). A varchar or nvarchar column adds "min_length" and
    "max_length" (the bounds of its values' lengths, in characters for
    varchar and in UTF-16 units for nvarchar), "declared_length" (the n it
    is declared with, None for (max)) and "fixed" (True for char and nchar,
    whose values are all n long). A category adds "values" (its distinct
    values, in order) and "dictionary".
)doc";

constexpr const char* kBatchStreamDoc =
    "Lazy stream of generated record batches (Arrow PyCapsule protocol).\n"
    "Pass directly to pyarrow.RecordBatchReader.from_stream() or pl.from_arrow(); every\n"
    "__arrow_c_stream__ call starts a new, independent stream at first_row.";

constexpr const char* kGenerateBatchesDoc = R"doc(
Generate test data as a lazy stream of record batches.

The batches, concatenated in order, are rows ``first_row`` to
``first_row + row_count - 1`` of the batch that
``generate(schema, rows, seed, null_fraction)`` returns, bit for bit:
values, validity bitmaps and the zeroed value slots of null rows. A batch
is generated only when the consumer asks for it and is not kept after it
has been handed out, so memory stays bounded by a batch or two whatever
``rows`` is. Windows of one table can therefore be generated by many
processes or machines side by side and put together afterwards.

Parameters
----------
schema : dict[str, str | dict]
    Column definitions as ``{name: type_string}`` or ``{name: dict}``, as for
    ``generate``.
rows : int
    Rows of the whole table the window is cut from (default: 100,000).
seed : int
    PRNG seed for deterministic generation (default: 42).
null_fraction : float
    Fraction of NULL values per column in [0.0, 1.0] (default: 0.0).
batch_rows : int
    Rows per batch; the last batch may be shorter (default: 65,536).
first_row : int
    First row of the window, from 0 to ``rows`` (default: 0).
row_count : int or None
    Rows in the window; None means to the end of the table. A window of
    0 rows gives the schema and no batch.

Returns
-------
BatchStreamExporter
    Object implementing ``__arrow_c_stream__`` and ``__arrow_c_schema__``.

Notes
-----
A column's first draw depends on every draw of the columns before it over
all ``rows`` rows, so the first stream of a window finds where each
column's generator stands at ``first_row`` (later streams of the same
object reuse that). With ``null_fraction`` 0.0 every kind takes a fixed
number of draws per row, so this is a jump costing microseconds per
column, wherever the window lies. With nulls, the number of draws depends
on each row's null decision: the columns that draw values (integers,
bool, uuid, binary and the shaped kinds) are stepped through, without building values, for all
rows of the columns before and the rows before ``first_row``; that costs
about a third to half of generating those rows.

Examples
--------
>>> from vexal.rowsmith import generate_batches
>>> import pyarrow as pa
>>> stream = generate_batches({"id": "serial", "name": "string"}, rows=1_000_000,
...                           batch_rows=100_000, first_row=500_000)
>>> reader = pa.RecordBatchReader.from_stream(stream)
>>> sum(batch.num_rows for batch in reader)
500000
)doc";

}  // namespace

PYBIND11_MODULE(rowsmith, m) {
  m.doc() = kModuleDoc;

  py::class_<ArrowStreamExporter> exporter(m, "ArrowStreamExporter", kExporterDoc);
  exporter.def("__arrow_c_stream__", &arrow_c_stream, py::arg("requested_schema") = py::none(),
               "Export as Arrow C Data Interface stream (PyCapsule protocol).");

  m.def("generate", &generate_from_dict, py::arg("schema"), py::arg("rows") = 100000,
        py::arg("seed") = 42, py::arg("null_fraction") = 0.0, kGenerateDoc);

  py::class_<BatchStreamExporter> batches(m, "BatchStreamExporter", kBatchStreamDoc);
  batches.def("__arrow_c_stream__", &batches_arrow_c_stream,
              py::arg("requested_schema") = py::none(),
              "Export a new stream over the window as an Arrow C stream (PyCapsule protocol).");
  batches.def("__arrow_c_schema__", &batches_arrow_c_schema,
              "Export the schema as an Arrow C schema (PyCapsule protocol).");
  batches.def_property_readonly(
      "first_row", [](const BatchStreamExporter& self) { return self.window().first_row; },
      "First row of the window.");
  batches.def_property_readonly(
      "row_count", [](const BatchStreamExporter& self) { return self.window().row_count; },
      "Rows in the window.");
  batches.def_property_readonly(
      "batch_rows", [](const BatchStreamExporter& self) { return self.window().batch_rows; },
      "Rows per batch; the last batch may be shorter.");

  m.def("generate_batches", &generate_batches_from_dict, py::arg("schema"),
        py::arg("rows") = 100000, py::arg("seed") = 42, py::arg("null_fraction") = 0.0,
        py::kw_only(), py::arg("batch_rows") = 65536, py::arg("first_row") = 0,
        py::arg("row_count") = py::none(), kGenerateBatchesDoc);

  m.def("supported_types", &supported_types, "Return a list of all supported column type names.");

  m.def("describe_columns", &describe_columns, py::arg("schema"), kDescribeColumnsDoc);

  m.def("supported_shapes", &supported_shapes,
        "Return the forms of the shaped column types and the named parameters, one per string.");
}
