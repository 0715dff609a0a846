// What SQLDescribeCol and SQLColAttribute tell of one result column.
#pragma once

#include <sql.h>

#include <string>

#include "type_mapping.h"

namespace vexal::strategy::mssql {

struct ColumnDescription {
  std::string name;
  SQLSMALLINT sql_type = 0;  // 0 when the driver could not describe the column
  SQLULEN column_size = 0;
  // Bytes of the longest value of a narrow character column (SQL_DESC_OCTET_LENGTH),
  // where the driver reports more than the column size: its column size counts
  // characters of up to four bytes (MariaDB's utf8mb4 VARCHAR(n)). 0 otherwise.
  SQLLEN octet_length = 0;
  SQLSMALLINT decimal_digits = 0;
  SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
  Signedness signedness = Signedness::kSigned;
};

// Describes result column `column` (from 1). SQLDescribeCol is deliberately
// not checked: a failed call leaves type 0, which the typed mapping rejects.
// Signedness is asked of tinyint columns only, the one type whose signedness
// differs between drivers, and the octet length of narrow character columns
// only, so that any other column costs no extra call.
ColumnDescription describe_column(SQLHSTMT stmt, SQLUSMALLINT column);

// The data source's own name of the column's type (SQL_DESC_TYPE_NAME), such
// as "uuid" or "nvarchar"; empty when the driver names none.
std::string column_type_name(SQLHSTMT stmt, SQLUSMALLINT column);

// The column's typed mapping (sql_type_map). An unsupported type throws
// std::runtime_error "sql_type_map: unsupported SQL type <code> (column <n>
// '<name>', type '<type name>')", naming the column so that a wide table's
// culprit is found at once (name and type name only where the driver gives
// them).
TypeMapping typed_mapping(SQLHSTMT stmt, SQLUSMALLINT column, const ColumnDescription& described);

}  // namespace vexal::strategy::mssql
