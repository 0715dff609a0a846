// Python bindings of the TDS result encoder: the Arrow schema and record
// batches arrive through the Arrow C data interface (any object with
// __arrow_c_schema__ or __arrow_c_array__, pyarrow's among them), and the
// encoded packets leave as bytes. Everything else lives in the Python-free
// core.
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "packet_framer.h"
#include "result_encoder.h"
#include "sql_type.h"

namespace py = pybind11;
using namespace vexal::tds;

namespace {

template <typename T>
T value_or_throw(arrow::Result<T>&& result) {
  if (!result.ok()) throw std::runtime_error(result.status().ToString());
  return std::move(result).ValueUnsafe();
}

template <typename ArrowStruct>
ArrowStruct* capsule_pointer(const py::object& capsule, const char* name) {
  auto* pointer = static_cast<ArrowStruct*>(PyCapsule_GetPointer(capsule.ptr(), name));
  if (pointer == nullptr) throw py::error_already_set();
  return pointer;
}

std::shared_ptr<arrow::Schema> import_schema(const py::object& source) {
  if (!py::hasattr(source, "__arrow_c_schema__")) {
    throw py::type_error("expected an Arrow schema (an object with __arrow_c_schema__)");
  }
  const py::object capsule = source.attr("__arrow_c_schema__")();
  // Importing moves the structure out; the capsule then releases nothing.
  return value_or_throw(arrow::ImportSchema(capsule_pointer<ArrowSchema>(capsule, "arrow_schema")));
}

std::shared_ptr<arrow::RecordBatch> import_batch(const py::object& source) {
  if (!py::hasattr(source, "__arrow_c_array__")) {
    throw py::type_error("expected an Arrow record batch (an object with __arrow_c_array__)");
  }
  const auto capsules = source.attr("__arrow_c_array__")().cast<py::tuple>();
  auto* schema = capsule_pointer<ArrowSchema>(capsules[0], "arrow_schema");
  auto* array = capsule_pointer<ArrowArray>(capsules[1], "arrow_array");
  return value_or_throw(arrow::ImportRecordBatch(array, schema));
}

// Copies `bytes` bytes that `write` produces into a new bytes object, the GIL
// released while they are written.
template <typename Write>
py::bytes bytes_written_by(std::size_t bytes, Write write) {
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes));
  if (result == nullptr) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::bytes>(result);
  auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result));
  {
    py::gil_scoped_release release;
    write(out);
  }
  return owned;
}

using ColumnDeclaration = std::tuple<std::string, std::string, bool>;

ResultEncoder make_result_encoder(const py::object& schema,
                                  const std::vector<ColumnDeclaration>& declarations) {
  std::vector<ServedColumn> columns;
  for (const auto& [name, sql_type, nullable] : declarations) {
    columns.push_back(ServedColumn{name, parse_sql_type(sql_type), nullable});
  }
  return ResultEncoder(*import_schema(schema), std::move(columns));
}

py::bytes column_metadata(const ResultEncoder& encoder) {
  ByteBuffer tokens;
  encoder.append_column_metadata(tokens);
  return py::bytes(reinterpret_cast<const char*>(tokens.data()), tokens.size());
}

void write_rows(ResultEncoder& encoder, PacketFramer& framer, const py::object& batch) {
  const auto imported = import_batch(batch);
  py::gil_scoped_release release;
  encoder.append_rows(*imported, framer.payload());
}

std::vector<ColumnDeclaration> declared_columns(const ResultEncoder& encoder) {
  std::vector<ColumnDeclaration> columns;
  for (const auto& column : encoder.columns()) {
    columns.emplace_back(column.name, column.type.name(), column.nullable);
  }
  return columns;
}

void write_tokens(PacketFramer& framer, const py::bytes& tokens) {
  const std::string_view view = tokens;
  framer.payload().append(view.data(), view.size());
}

py::bytes take_packets(PacketFramer& framer) {
  return bytes_written_by(framer.ready_bytes(), [&](std::uint8_t* out) { framer.take_ready(out); });
}

py::bytes finish(PacketFramer& framer) {
  return bytes_written_by(framer.final_bytes(), [&](std::uint8_t* out) { framer.take_final(out); });
}

}  // namespace

PYBIND11_MODULE(_tds, m) {
  m.doc() = "TDS result encoding for the endpoint: Arrow record batches as SQL Server sends rows.";

  m.def(
      "canonical_sql_type", [](const std::string& text) { return parse_sql_type(text).name(); },
      py::arg("text"),
      "The canonical name of a SQL Server column type the endpoint serves, such as\n"
      "'datetime2(7)' for 'DATETIME2'; ValueError for one it does not serve.");

  py::class_<PacketFramer>(m, "PacketFramer",
                           "One connection's outgoing TDS messages, cut into packets.\n"
                           "Not to be shared between threads.")
      .def(py::init<std::size_t, std::uint16_t>(), py::arg("packet_size"), py::arg("spid"))
      .def_property_readonly("packet_size", &PacketFramer::packet_size)
      .def_property_readonly("buffered",
                             [](PacketFramer& framer) { return framer.payload().size(); })
      .def("write", &write_tokens, py::arg("tokens"), "Appends tokens to the current message.")
      .def("take_packets", &take_packets,
           "The packets of the current message that more follows, ready to send (may be\n"
           "empty).")
      .def("finish", &finish,
           "The rest of the current message, its last packet marked end of message.");

  py::class_<ResultEncoder>(m, "ResultEncoder",
                            "The COLMETADATA and row tokens of one result set.\n"
                            "Not to be shared between threads.")
      .def(py::init(&make_result_encoder), py::arg("schema"), py::arg("columns"),
           "schema: an Arrow schema; columns: (name, SQL Server type, nullable) per field.")
      .def_property_readonly("columns", &declared_columns)
      .def("column_metadata", &column_metadata, "The COLMETADATA token.")
      .def("write_rows", &write_rows, py::arg("framer"), py::arg("batch"),
           "Appends a row token per row of the record batch to the framer's message, the\n"
           "GIL released. OverflowError for a value its column's type cannot hold; then\n"
           "no row of the batch is appended.");
}
