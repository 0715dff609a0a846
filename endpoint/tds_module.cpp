// Python bindings of the TDS result encoder: the Arrow schema and record
// batches arrive through the Arrow C data interface (any object with
// __arrow_c_schema__ or __arrow_c_array__, pyarrow's among them), and the
// encoded packets leave as bytes. Everything else lives in the Python-free
// core. The module also exports the protocol's numbers (tds_constants.h),
// which the endpoint's Python side takes from here, and the plain-identifier
// gate (plain_identifier.h).
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bulk_load_decoder.h"
#include "packet_framer.h"
#include "parameter_array_reader.h"
#include "plain_identifier.h"
#include "result_encoder.h"
#include "sql_type.h"
#include "tds_constants.h"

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

// --- Bulk loads --------------------------------------------------------------------------

// A packet's payload as bytes or a memoryview of them (a slice of what one recv read).
void feed_bulk_load(BulkLoadDecoder& decoder, const py::buffer& payload) {
  const py::buffer_info bytes = payload.request();
  if (bytes.itemsize != 1 || bytes.ndim != 1 || bytes.strides[0] != 1) {
    throw py::type_error("a bulk load's payload must be contiguous bytes");
  }
  py::gil_scoped_release release;
  decoder.feed(static_cast<const std::uint8_t*>(bytes.ptr), static_cast<std::size_t>(bytes.size));
}

// A record batch as a pair of Arrow C data interface capsules (schema, array),
// for pyarrow.RecordBatch._import_from_c_capsule.
py::tuple exported_batch(const arrow::RecordBatch& batch) {
  auto schema = std::make_unique<ArrowSchema>();
  auto array = std::make_unique<ArrowArray>();
  const arrow::Status exported = arrow::ExportRecordBatch(batch, array.get(), schema.get());
  if (!exported.ok()) throw std::runtime_error(exported.ToString());
  py::capsule schema_capsule(schema.release(), "arrow_schema", [](PyObject* capsule) {
    auto* pointer = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (pointer->release != nullptr) pointer->release(pointer);
    delete pointer;
  });
  py::capsule array_capsule(array.release(), "arrow_array", [](PyObject* capsule) {
    auto* pointer = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (pointer->release != nullptr) pointer->release(pointer);
    delete pointer;
  });
  return py::make_tuple(schema_capsule, array_capsule);
}

// The rows decoded so far, as exported_batch hands them over.
py::tuple take_bulk_rows(BulkLoadDecoder& decoder) {
  std::shared_ptr<arrow::RecordBatch> batch;
  {
    py::gil_scoped_release release;
    batch = decoder.take_rows();
  }
  return exported_batch(*batch);
}

// --- Parameter arrays --------------------------------------------------------------------

// (procedure number, options, statement parameters, calls, values) or None; the statement
// parameters as (name, output, type byte, length, value bytes or None), the values as a
// record batch's capsules of a column per value parameter, named by position.
py::object read_parameter_array_of(const py::bytes& payload) {
  const std::string_view view = payload;
  std::optional<ParameterArray> array;
  std::shared_ptr<arrow::RecordBatch> batch;
  {
    py::gil_scoped_release release;
    array = read_parameter_array(reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
    if (array) {
      arrow::FieldVector fields;
      for (std::size_t k = 0; k < array->values.size(); ++k) {
        fields.push_back(arrow::field(std::to_string(k), array->values[k]->type()));
      }
      batch =
          arrow::RecordBatch::Make(arrow::schema(std::move(fields)), array->calls, array->values);
    }
  }
  if (!array) return py::none();
  py::list leading;
  for (const LeadingParameter& parameter : array->leading) {
    leading.append(py::make_tuple(
        parameter.name, parameter.output, parameter.type, parameter.length,
        parameter.null ? py::object(py::none()) : py::object(py::bytes(parameter.data))));
  }
  return py::make_tuple(array->procedure, array->options, leading, array->calls,
                        exported_batch(*batch));
}

// --- Refused type names -------------------------------------------------------------------

// Raises vexal._tds.SqlTypeRefusal (a ValueError) for a refused type name,
// with the reason and the bound the name broke as attributes, so that callers
// choose their answer by them and never by the message's words.
void raise_type_refusal(const SqlTypeRefused& refused) {
  try {
    const py::object type = py::module_::import("vexal._tds").attr("SqlTypeRefusal");
    py::object error = type(refused.what());
    error.attr("reason") = py::cast(refused.reason());
    error.attr("limit") = refused.limit() ? py::object(py::int_(*refused.limit())) : py::none();
    PyErr_SetObject(type.ptr(), error.ptr());
  } catch (py::error_already_set& failed) {
    failed.restore();
  }
}

void translate_type_refusal(std::exception_ptr thrown) {
  if (!thrown) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const SqlTypeRefused& refused) {
    raise_type_refusal(refused);
  }
}

// --- Plain identifiers --------------------------------------------------------------------

// The UTF-8 of a str, or none for one that has none: a lone surrogate, as an
// undecodable byte of a command line arrives. Such text is no plain identifier.
std::optional<std::string_view> utf8_of(const py::str& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

bool is_plain_identifier(const py::str& text) {
  const auto utf8 = utf8_of(text);
  return utf8 && vexal::text::is_plain_identifier(*utf8);
}

py::object split_plain_name(const py::str& name) {
  const auto utf8 = utf8_of(name);
  const auto parts = utf8 ? vexal::text::split_plain_name(*utf8) : std::nullopt;
  if (!parts) return py::none();
  const py::object schema =
      parts->schema ? py::object(py::str(std::string(*parts->schema))) : py::object(py::none());
  return py::make_tuple(schema, py::str(std::string(parts->name)));
}

// --- The protocol's numbers ---------------------------------------------------------------

void add_protocol_numbers(py::module_& m) {
  py::native_enum<PacketType>(m, "PacketType", "enum.IntEnum", "The type byte of a packet.")
      .value("SQL_BATCH", PacketType::kSqlBatch)
      .value("RPC", PacketType::kRpc)
      .value("TABULAR_RESULT", PacketType::kTabularResult)
      .value("ATTENTION", PacketType::kAttention)
      .value("BULK_LOAD", PacketType::kBulkLoad)
      .value("TRANSACTION_MANAGER", PacketType::kTransactionManager)
      .value("LOGIN7", PacketType::kLogin7)
      .value("SSPI", PacketType::kSspi)
      .value("PRELOGIN", PacketType::kPrelogin)
      .finalize();
  m.attr("PACKET_HEADER_BYTES") = kPacketHeaderBytes;
  m.attr("SMALLEST_PACKET_SIZE") = kSmallestPacket;
  m.attr("LARGEST_PACKET_SIZE") = kLargestPacket;
  m.attr("STATUS_NORMAL") = kStatusNormal;
  m.attr("STATUS_END_OF_MESSAGE") = kStatusEndOfMessage;

  py::native_enum<TokenType>(m, "TokenType", "enum.IntEnum", "The type byte of a token.")
      .value("RETURNSTATUS", TokenType::kReturnStatus)
      .value("COLMETADATA", TokenType::kColMetadata)
      .value("ERROR", TokenType::kError)
      .value("INFO", TokenType::kInfo)
      .value("RETURNVALUE", TokenType::kReturnValue)
      .value("LOGINACK", TokenType::kLoginAck)
      .value("ROW", TokenType::kRow)
      .value("NBCROW", TokenType::kNbcRow)
      .value("ENVCHANGE", TokenType::kEnvChange)
      .value("DONE", TokenType::kDone)
      .value("DONEPROC", TokenType::kDoneProc)
      .value("DONEINPROC", TokenType::kDoneInProc)
      .finalize();
  m.attr("COLUMN_NULLABLE") = kColumnNullable;
  m.attr("COLUMN_UPDATEABLE") = kColumnUpdateable;

  py::native_enum<DataType>(m, "DataType", "enum.IntEnum", "The type byte of a TYPE_INFO.")
      .value("NULL", DataType::kNull)
      .value("INT1", DataType::kInt1)
      .value("BIT", DataType::kBit)
      .value("INT2", DataType::kInt2)
      .value("INT4", DataType::kInt4)
      .value("DATETIME4", DataType::kDateTime4)
      .value("FLT4", DataType::kFloat4)
      .value("MONEY", DataType::kMoney)
      .value("DATETIME", DataType::kDateTime)
      .value("FLT8", DataType::kFloat8)
      .value("MONEY4", DataType::kMoney4)
      .value("INT8", DataType::kInt8)
      .value("GUID", DataType::kGuid)
      .value("INTN", DataType::kIntN)
      .value("DECIMAL", DataType::kDecimal)
      .value("NUMERIC", DataType::kNumeric)
      .value("BITN", DataType::kBitN)
      .value("DECIMALN", DataType::kDecimalN)
      .value("NUMERICN", DataType::kNumericN)
      .value("FLTN", DataType::kFloatN)
      .value("MONEYN", DataType::kMoneyN)
      .value("DATETIMEN", DataType::kDateTimeN)
      .value("DATEN", DataType::kDateN)
      .value("TIMEN", DataType::kTimeN)
      .value("DATETIME2N", DataType::kDateTime2N)
      .value("DATETIMEOFFSETN", DataType::kDateTimeOffsetN)
      .value("BIGVARBINARY", DataType::kBigVarBinary)
      .value("BIGVARCHAR", DataType::kBigVarChar)
      .value("BIGBINARY", DataType::kBigBinary)
      .value("BIGCHAR", DataType::kBigChar)
      .value("NVARCHAR", DataType::kNVarChar)
      .value("NCHAR", DataType::kNChar)
      .value("IMAGE", DataType::kImage)
      .value("TEXT", DataType::kText)
      .value("NTEXT", DataType::kNText)
      .finalize();
  m.attr("PLP_LENGTH") = kPlpLength;
  m.attr("SHORT_LENGTH_NULL") = kShortLengthNull;
  m.attr("PLP_NULL") = kPlpNull;
  m.attr("COLLATION") =
      py::bytes(reinterpret_cast<const char*>(kCollation.data()), kCollation.size());
  m.attr("DAYS_FROM_YEAR_ONE_TO_1970") = kDaysFromYearOneTo1970;
  m.def("time_value_bytes", &time_value_bytes, py::arg("scale"),
        "The bytes of a time of day with this many fraction digits, in time, datetime2 and\n"
        "datetimeoffset values.");
}

}  // namespace

PYBIND11_MODULE(_tds, m) {
  m.doc() = "TDS result encoding for the endpoint: Arrow record batches as SQL Server sends rows.";

  add_protocol_numbers(m);

  py::native_enum<TypeRefusalReason>(m, "TypeRefusalReason", "enum.Enum",
                                     "Why a SQL Server type name is refused.")
      .value("UNKNOWN_TYPE", TypeRefusalReason::kUnknownType)
      .value("LENGTH", TypeRefusalReason::kLength)
      .value("PRECISION", TypeRefusalReason::kPrecision)
      .value("FRACTION_DIGITS", TypeRefusalReason::kFractionDigits)
      .value("MALFORMED", TypeRefusalReason::kMalformed)
      .finalize();
  py::exception<SqlTypeRefused>(m, "SqlTypeRefusal", PyExc_ValueError).doc() =
      "A SQL Server type name the endpoint does not serve. reason: a TypeRefusalReason;\n"
      "limit: the bound the name broke (the longest length, the largest precision,\n"
      "the most fraction digits), or None.";
  py::register_local_exception_translator(&translate_type_refusal);

  m.def(
      "canonical_sql_type", [](const std::string& text) { return parse_sql_type(text).name(); },
      py::arg("text"),
      "The canonical name of a SQL Server column type the endpoint serves, such as\n"
      "'datetime2(7)' for 'DATETIME2'; SqlTypeRefusal for one it does not serve.");

  m.def("is_plain_identifier", &is_plain_identifier, py::arg("text"),
        "Whether the text is one plain identifier: ASCII letters, digits and _, not starting\n"
        "with a digit.");
  m.def("split_plain_name", &split_plain_name, py::arg("name"),
        "(schema, name) of NAME (schema None) or SCHEMA.NAME of plain identifiers; None for\n"
        "any other text. The gate the fetch probe qualifies its table names by.");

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

  py::register_exception<BulkLoadRefused>(m, "BulkLoadRefused", PyExc_ValueError);
  py::class_<BulkLoadDecoder>(m, "BulkLoadDecoder",
                              "The rows of one BULK LOAD message, decoded into Arrow arrays.\n"
                              "Fed packet by packet; not to be shared between threads.")
      .def(py::init<std::int64_t>(), py::arg("rows_per_batch") = 65536,
           "rows_per_batch: about how many rows each take_rows hands over, reserved ahead.")
      .def("feed", &feed_bulk_load, py::arg("payload"),
           "Decodes a packet's payload, the GIL released; what ends mid-token waits for\n"
           "the next. BulkLoadRefused for a stream the endpoint does not take.")
      .def_property_readonly("has_metadata", &BulkLoadDecoder::has_metadata)
      .def_property_readonly("done", &BulkLoadDecoder::done,
                             "Whether the DONE that ends the stream has arrived.")
      .def_property_readonly("pending_bytes", &BulkLoadDecoder::pending_bytes,
                             "The bytes of a token begun and not yet ended.")
      .def_property_readonly("buffered_rows", &BulkLoadDecoder::buffered_rows)
      .def_property_readonly("total_rows", &BulkLoadDecoder::total_rows)
      .def("take_rows", &take_bulk_rows,
           "The rows decoded since the last call, as (schema, array) capsules of the Arrow\n"
           "C data interface; the columns are named and typed as COLMETADATA says.");

  m.def("read_parameter_array", &read_parameter_array_of, py::arg("payload"),
        "The parameter array an RPC message holds, read with the GIL released: a call of\n"
        "sp_executesql or sp_execute per row, the same statement parameters in each, and\n"
        "values whose TYPE_INFO every call repeats. (procedure number, options,\n"
        "[(name, output, type byte, length, value bytes or None)] of the statement\n"
        "parameters, calls, (schema, array) capsules of a column per value parameter);\n"
        "None for any other message, which the Python reader then takes.");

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
