#include "column_types.h"

#include <arrow/type.h>

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "printable_text.h"

namespace vexal::rowsmith {
namespace {

struct TypeName {
  std::string_view name;
  ColumnKind kind;
};

// Every accepted type string, lower case. No string appears twice, so the
// order of this table does not affect resolution.
constexpr TypeName kTypeNames[] = {
    {"int8", ColumnKind::kInt8},
    {"tinyint", ColumnKind::kInt8},
    {"int16", ColumnKind::kInt16},
    {"smallint", ColumnKind::kInt16},
    {"int32", ColumnKind::kInt32},
    {"int", ColumnKind::kInt32},
    {"integer", ColumnKind::kInt32},
    {"int64", ColumnKind::kInt64},
    {"bigint", ColumnKind::kInt64},
    {"long", ColumnKind::kInt64},
    {"uint8", ColumnKind::kUInt8},
    {"uint16", ColumnKind::kUInt16},
    {"uint32", ColumnKind::kUInt32},
    {"uint64", ColumnKind::kUInt64},
    {"bool", ColumnKind::kBool},
    {"boolean", ColumnKind::kBool},
    {"bit", ColumnKind::kBool},
    {"float32", ColumnKind::kFloat32},
    {"real", ColumnKind::kFloat32},
    {"float64", ColumnKind::kFloat64},
    {"double", ColumnKind::kFloat64},
    {"float", ColumnKind::kFloat64},
    {"string", ColumnKind::kString},
    {"utf8", ColumnKind::kString},
    {"varchar", ColumnKind::kString},
    {"nvarchar", ColumnKind::kString},
    {"text", ColumnKind::kString},
    {"nchar", ColumnKind::kString},
    {"date", ColumnKind::kDate},
    {"date32", ColumnKind::kDate},
    {"time", ColumnKind::kTime},
    {"time64", ColumnKind::kTime},
    {"timestamp", ColumnKind::kTimestamp},
    {"datetime", ColumnKind::kTimestamp},
    {"datetime2", ColumnKind::kTimestamp},
    {"duration", ColumnKind::kDuration},
    {"binary", ColumnKind::kBinary},
    {"varbinary", ColumnKind::kBinary},
    {"bytes", ColumnKind::kBinary},
    {"uuid", ColumnKind::kUuid},
    {"uniqueidentifier", ColumnKind::kUuid},
    {"guid", ColumnKind::kUuid},
    {"serial", ColumnKind::kSerial},
    {"sequence", ColumnKind::kSerial},
    {"identity", ColumnKind::kSerial},
};

// Names that exist only with parameters (a bare "decimal" or "char" is
// given its SQL default there).
constexpr TypeName kShapedTypeNames[] = {
    {"decimal", ColumnKind::kDecimal},
    {"numeric", ColumnKind::kDecimal},
    {"char", ColumnKind::kVarchar},
    {"category", ColumnKind::kCategory},
};

std::string ascii_lowered(const std::string& text) {
  std::string lowered(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return lowered;
}

}  // namespace

std::vector<std::string> supported_types() {
  return {"int8",      "int16",    "int32",   "int64",   "uint8",  "uint16", "uint32",
          "uint64",    "bool",     "float32", "float64", "string", "date",   "time",
          "timestamp", "duration", "binary",  "uuid",    "serial"};
}

std::string kind_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kDecimal:
      return "decimal";
    case ColumnKind::kVarchar:
      return "varchar";
    case ColumnKind::kNVarchar:
      return "nvarchar";
    case ColumnKind::kCategory:
      return "category";
    default:
      return supported_types().at(static_cast<std::size_t>(kind));
  }
}

ColumnKind resolve_column_kind(const std::string& type_string) {
  const std::string lowered = ascii_lowered(type_string);
  for (const auto& entry : kTypeNames) {
    if (entry.name == lowered) return entry.kind;
  }
  throw_unknown_type(type_string);
}

ColumnKind resolve_type_name(const std::string& type_name, const std::string& type_string) {
  const std::string lowered = ascii_lowered(type_name);
  for (const auto& entry : kTypeNames) {
    if (entry.name == lowered) return entry.kind;
  }
  for (const auto& entry : kShapedTypeNames) {
    if (entry.name == lowered) return entry.kind;
  }
  throw_unknown_type(type_string);
}

void throw_unknown_type(const std::string& type_string) {
  throw std::invalid_argument(
      "Unknown column type: '" + text::printable(type_string) +
      "'.  Supported: int8, int16, int32, int64, uint8\u2013uint64, bool, float32, float64, "
      "string, date, time, timestamp, duration, binary, uuid, serial");
}

std::shared_ptr<arrow::DataType> column_data_type(const ColumnSpec& column) {
  switch (column.kind) {
    case ColumnKind::kInt8:
      return arrow::int8();
    case ColumnKind::kInt16:
      return arrow::int16();
    case ColumnKind::kInt32:
    case ColumnKind::kSerial:
      return arrow::int32();
    case ColumnKind::kInt64:
      return arrow::int64();
    case ColumnKind::kUInt8:
      return arrow::uint8();
    case ColumnKind::kUInt16:
      return arrow::uint16();
    case ColumnKind::kUInt32:
      return arrow::uint32();
    case ColumnKind::kUInt64:
      return arrow::uint64();
    case ColumnKind::kBool:
      return arrow::boolean();
    case ColumnKind::kFloat32:
      return arrow::float32();
    case ColumnKind::kFloat64:
      return arrow::float64();
    case ColumnKind::kString:
      return arrow::utf8();
    case ColumnKind::kDate:
      return arrow::date32();
    case ColumnKind::kTime:
      return arrow::time64(arrow::TimeUnit::NANO);
    case ColumnKind::kTimestamp:
      return arrow::timestamp(arrow::TimeUnit::MICRO);
    case ColumnKind::kDuration:
      return arrow::duration(arrow::TimeUnit::MICRO);
    case ColumnKind::kBinary:
      return arrow::binary();
    case ColumnKind::kUuid:
      return arrow::fixed_size_binary(16);
    case ColumnKind::kDecimal: {
      const auto& decimal = std::get<DecimalShape>(column.shape);
      return arrow::decimal128(decimal.precision, decimal.scale);
    }
    case ColumnKind::kVarchar:
    case ColumnKind::kNVarchar:
      return arrow::utf8();
    case ColumnKind::kCategory:
      if (std::get<CategoryShape>(column.shape).dictionary) {
        return arrow::dictionary(arrow::int32(), arrow::utf8());
      }
      return arrow::utf8();
  }
  throw std::logic_error("column_data_type: unknown column kind");
}

}  // namespace vexal::rowsmith
