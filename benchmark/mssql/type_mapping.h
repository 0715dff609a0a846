// How a result column of a given SQL type is bound for block fetching.
#pragma once

#include <sql.h>

#include <memory>

#include "arrow_types.h"

namespace vexal::strategy::mssql {

struct TypeMapping {
  // The Arrow type such a column maps to; travels with the buffer, unused by
  // the fetch itself.
  std::shared_ptr<arrow::DataType> arrow_type;
  SQLSMALLINT c_type;   // ODBC C type the column is bound as
  SQLLEN element_size;  // bytes per row, also the bind's buffer length
};

// Whether a result column holds unsigned numbers, as the driver reports it
// (SQL_DESC_UNSIGNED).
enum class Signedness { kSigned, kUnsigned };

// Maps a type code and column size from SQLDescribeCol. Character and binary
// columns take their size (plus a terminator for characters, four bytes per
// character for wide ones), capped at 64 KiB, and 64 KiB when the size is
// unknown (0). A tinyint is bound by its signedness: SQL Server's is unsigned
// (0 to 255), other drivers' are signed; the other types ignore it. Throws
// std::runtime_error "sql_type_map: unsupported SQL type <code>" for anything
// else.
TypeMapping sql_type_map(SQLSMALLINT sql_type, SQLULEN column_size, Signedness signedness);

}  // namespace vexal::strategy::mssql
