// Python bindings of the bulk copy through Microsoft's ODBC driver: the rows
// arrive as an Arrow stream (any object with __arrow_c_stream__), read and
// sent with the GIL released; the stream's own producer takes the GIL when it
// runs Python code.
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bcp_copy.h"

namespace py = pybind11;
using vexal::bulkcopy::BcpConnection;
using vexal::bulkcopy::CopyOptions;

namespace {

using Parameters = std::vector<std::optional<std::string>>;

std::shared_ptr<arrow::RecordBatchReader> import_stream(const py::object& source) {
  if (!py::hasattr(source, "__arrow_c_stream__")) {
    throw py::type_error("expected an Arrow stream (an object with __arrow_c_stream__)");
  }
  const py::object capsule = source.attr("__arrow_c_stream__")();
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (stream == nullptr) throw py::error_already_set();
  auto imported = arrow::ImportRecordBatchReader(stream);
  if (!imported.ok()) throw std::runtime_error(imported.status().ToString());
  return std::move(imported).ValueUnsafe();
}

std::int64_t copy(BcpConnection& connection, const std::string& table, const py::object& rows,
                  const py::function& copied, const std::vector<int>& columns, int table_columns,
                  bool table_lock, std::int64_t batch_rows) {
  if (batch_rows < 0) throw py::value_error("batch_rows must be 0 or more");
  const auto reader = import_stream(rows);
  std::unique_ptr<std::string> stream_error;
  const auto next = [&]() -> std::shared_ptr<arrow::RecordBatch> {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = reader->ReadNext(&batch);
    if (!status.ok()) throw std::runtime_error("the rows' stream failed: " + status.ToString());
    return batch;
  };
  const auto heard = [&](std::int64_t count) {
    py::gil_scoped_acquire acquire;
    copied(count);
  };
  py::gil_scoped_release release;
  return connection.copy(table, *reader->schema(), next, heard, columns,
                         CopyOptions{table_lock, batch_rows, table_columns});
}

}  // namespace

PYBIND11_MODULE(_bulkcopy, m) {
  m.doc() =
      "Bulk copy into SQL Server through the bulk-copy API of Microsoft's ODBC driver, from "
      "Arrow.";
  py::class_<BcpConnection>(m, "BcpConnection",
                            "A connection of Microsoft's ODBC driver with bulk copy on and\n"
                            "autocommit off. Not to be shared between threads.")
      .def(py::init<const std::string&, const std::string&>(), py::arg("conn_str"),
           py::arg("driver_library"), py::call_guard<py::gil_scoped_release>(),
           "Connects; driver_library is the path of the driver the connection string names.")
      .def("execute", &BcpConnection::execute, py::arg("sql"), py::arg("parameters") = Parameters{},
           py::call_guard<py::gil_scoped_release>(),
           "Runs a statement with text parameters (?), in the connection's transaction.")
      .def("scalar", &BcpConnection::scalar, py::arg("sql"), py::arg("parameters") = Parameters{},
           py::call_guard<py::gil_scoped_release>(),
           "The first column of the first row as an int (None for NULL or no row).")
      .def("commit", &BcpConnection::commit, py::call_guard<py::gil_scoped_release>())
      .def("rollback", &BcpConnection::rollback, py::call_guard<py::gil_scoped_release>())
      .def("copy", &copy, py::arg("table"), py::arg("rows"), py::arg("copied"),
           py::arg("columns") = std::vector<int>{}, py::arg("table_columns") = 0,
           py::arg("table_lock") = false, py::arg("batch_rows") = 0,
           "Bulk-copies the Arrow stream's rows into table (schema.name), its columns into the\n"
           "table's columns of those 1-based ordinals (empty: in the table's order), the table's "
           "other columns of its\n"
           "table_columns NULL; copied(rows) hears of the rows as each batch is sent.\n"
           "batch_rows rows go per bcp_batch (0: one per record batch). Returns the rows\n"
           "copied.");
}
