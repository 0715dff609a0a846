#include "type_mapping.h"

#include <sqlext.h>

#include <stdexcept>
#include <string>

namespace vexal::strategy::mssql {
namespace {

// The SQL Server driver's time and datetimeoffset types, and the size of its
// SQL_SS_TIME2_STRUCT (hour, minute, second, padding, fraction).
constexpr SQLSMALLINT kSqlSsTime2 = -154;
constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;
constexpr SQLLEN kSsTime2StructBytes = 12;

constexpr SQLULEN kMaxElementBytes = 65536;

// `bytes_per_unit` × size + `terminator`, capped; an unknown size (0) takes
// the cap. Compared before multiplying so that huge sizes cannot overflow.
SQLLEN capped_element_size(SQLULEN column_size, SQLULEN bytes_per_unit, SQLULEN terminator) {
  if (column_size == 0 || column_size > (kMaxElementBytes - terminator) / bytes_per_unit) {
    return static_cast<SQLLEN>(kMaxElementBytes);
  }
  return static_cast<SQLLEN>(column_size * bytes_per_unit + terminator);
}

// The most characters the text form of a value of `sql_type` takes, such as
// "-2147483648" for an integer or "2024-01-31 23:59:59.1234567" for a
// timestamp; 0 for types whose text is as long as the column (text, binary
// and unknown types).
SQLULEN text_form_characters(SQLSMALLINT sql_type, SQLULEN column_size) {
  switch (sql_type) {
    case SQL_BIT:
      return 1;
    case SQL_TINYINT:
      return 4;
    case SQL_SMALLINT:
      return 6;
    case SQL_INTEGER:
      return 11;
    case SQL_BIGINT:
      return 20;
    case SQL_REAL:
      return 16;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return 25;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      // Sign, point and leading zero besides the digits; some drivers report
      // no precision for an unconstrained numeric.
      return column_size > 0 && column_size < 1000 ? column_size + 3 : 1000;
    case SQL_TYPE_DATE:
      return 10;
    case SQL_TYPE_TIME:
    case kSqlSsTime2:
      return 18;  // hh:mm:ss.fffffffff
    case SQL_DATETIME:
    case SQL_TYPE_TIMESTAMP:
      return 29;  // yyyy-mm-dd hh:mm:ss.fffffffff
    case kSqlSsTimestampOffset:
      return 36;  // ... +hh:mm
    case SQL_GUID:
      return 36;
    default:
      return 0;
  }
}

}  // namespace

std::string_view binding_name(Binding binding) {
  switch (binding) {
    case Binding::kChar:
      return "char";
    case Binding::kWideChar:
      return "wchar";
    case Binding::kTyped:
    default:
      return "typed";
  }
}

std::optional<Binding> binding_from_name(std::string_view name) {
  for (const Binding binding : {Binding::kTyped, Binding::kChar, Binding::kWideChar}) {
    if (name == binding_name(binding)) return binding;
  }
  return std::nullopt;
}

TypeMapping sql_type_map(SQLSMALLINT sql_type, SQLULEN column_size, Signedness signedness) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
      return {arrow::utf8(), SQL_C_CHAR, capped_element_size(column_size, 1, 1)};
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      // Bound as narrow text: up to four UTF-8 bytes per character.
      return {arrow::utf8(), SQL_C_CHAR, capped_element_size(column_size, 4, 1)};
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return {arrow::binary(), SQL_C_BINARY, capped_element_size(column_size, 1, 0)};
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return {arrow::float64(), SQL_C_DOUBLE, sizeof(SQLDOUBLE)};
    case SQL_REAL:
      return {arrow::float32(), SQL_C_FLOAT, sizeof(SQLREAL)};
    case SQL_BIGINT:
      return {arrow::int64(), SQL_C_SBIGINT, sizeof(SQLBIGINT)};
    case SQL_INTEGER:
      return {arrow::int32(), SQL_C_SLONG, sizeof(SQLINTEGER)};
    case SQL_SMALLINT:
      return {arrow::int16(), SQL_C_SSHORT, sizeof(SQLSMALLINT)};
    case SQL_TINYINT:
      // Bound with the other signedness, half the values would not convert.
      if (signedness == Signedness::kUnsigned) {
        return {arrow::uint8(), SQL_C_UTINYINT, sizeof(SQLCHAR)};
      }
      return {arrow::int8(), SQL_C_STINYINT, sizeof(SQLSCHAR)};
    case SQL_BIT:
      return {arrow::boolean(), SQL_C_BIT, sizeof(SQLCHAR)};
    case SQL_TYPE_DATE:
      return {arrow::date32(), SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT)};
    case SQL_TYPE_TIME:
      // ODBC's time structure holds whole seconds only.
      return {arrow::time32(arrow::TimeUnit::SECOND), SQL_C_TYPE_TIME, sizeof(SQL_TIME_STRUCT)};
    case SQL_DATETIME:
    case SQL_TYPE_TIMESTAMP:
      return {arrow::timestamp(arrow::TimeUnit::MICRO), SQL_C_TYPE_TIMESTAMP,
              sizeof(SQL_TIMESTAMP_STRUCT)};
    case kSqlSsTime2:
      return {arrow::time64(arrow::TimeUnit::MICRO), SQL_C_BINARY, kSsTime2StructBytes};
    case SQL_GUID:
      return {arrow::fixed_size_binary(16), SQL_C_GUID, sizeof(SQLGUID)};
    default:
      throw std::runtime_error("sql_type_map: unsupported SQL type " + std::to_string(sql_type));
  }
}

TypeMapping character_binding(SQLSMALLINT sql_type, SQLULEN column_size, Binding binding) {
  const bool wide = binding == Binding::kWideChar;
  const SQLSMALLINT c_type = wide ? SQL_C_WCHAR : SQL_C_CHAR;
  // SQL_C_WCHAR is UTF-16 in unixODBC: a terminator of two bytes, and two
  // bytes per code unit.
  const SQLULEN terminator = wide ? sizeof(SQLWCHAR) : 1;
  SQLLEN element_size = 0;
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      // Up to four UTF-8 bytes, or two UTF-16 code units, per character.
      element_size = capped_element_size(column_size, 4, terminator);
      break;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      // Two hexadecimal digits per byte.
      element_size = capped_element_size(column_size, wide ? 4 : 2, terminator);
      break;
    default: {
      const SQLULEN characters = text_form_characters(sql_type, column_size);
      element_size = capped_element_size(characters > 0 ? characters : column_size,
                                         wide ? sizeof(SQLWCHAR) : 1, terminator);
    }
  }
  return {arrow::utf8(), c_type, element_size};
}

TypeMapping binding_map(Binding binding, SQLSMALLINT sql_type, SQLULEN column_size,
                        Signedness signedness) {
  if (binding == Binding::kTyped) return sql_type_map(sql_type, column_size, signedness);
  return character_binding(sql_type, column_size, binding);
}

std::string c_type_name(SQLSMALLINT c_type) {
  switch (c_type) {
    case SQL_C_CHAR:
      return "SQL_C_CHAR";
    case SQL_C_WCHAR:
      return "SQL_C_WCHAR";
    case SQL_C_BINARY:
      return "SQL_C_BINARY";
    case SQL_C_DOUBLE:
      return "SQL_C_DOUBLE";
    case SQL_C_FLOAT:
      return "SQL_C_FLOAT";
    case SQL_C_SBIGINT:
      return "SQL_C_SBIGINT";
    case SQL_C_SLONG:
      return "SQL_C_SLONG";
    case SQL_C_SSHORT:
      return "SQL_C_SSHORT";
    case SQL_C_STINYINT:
      return "SQL_C_STINYINT";
    case SQL_C_UTINYINT:
      return "SQL_C_UTINYINT";
    case SQL_C_BIT:
      return "SQL_C_BIT";
    case SQL_C_TYPE_DATE:
      return "SQL_C_TYPE_DATE";
    case SQL_C_TYPE_TIME:
      return "SQL_C_TYPE_TIME";
    case SQL_C_TYPE_TIMESTAMP:
      return "SQL_C_TYPE_TIMESTAMP";
    case SQL_C_GUID:
      return "SQL_C_GUID";
    default:
      return std::to_string(c_type);
  }
}

}  // namespace vexal::strategy::mssql
