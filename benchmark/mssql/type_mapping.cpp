#include "type_mapping.h"

#include <sqlext.h>

#include <stdexcept>
#include <string>

namespace vexal::strategy::mssql {
namespace {

// The SQL Server driver's time type and the size of its SQL_SS_TIME2_STRUCT
// (hour, minute, second, padding, fraction).
constexpr SQLSMALLINT kSqlSsTime2 = -154;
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

}  // namespace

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

}  // namespace vexal::strategy::mssql
