// Writing column values into bound row arrays. Every value is a cheap function
// of the row number and the column, so the driver can serve millions of rows
// without allocating or formatting anything per row.
#pragma once

#include <optional>
#include <vector>

#include "catalog.hpp"

namespace standin {

// The C representation one column is delivered in.
enum class Conversion {
  kChars,      // SQL_C_CHAR: the value's text form, NUL-terminated, cut to the buffer
  kWideChars,  // SQL_C_WCHAR: the same text in UTF-16, two bytes a unit, cut likewise
  kBytes,      // SQL_C_BINARY, cut to the buffer length
  kDouble,
  kFloat,
  kInt64,
  kInt32,
  kInt16,
  kInt8,   // SQL_C_STINYINT (and SQL_C_TINYINT, which is signed)
  kUInt8,  // SQL_C_UTINYINT
  kBit,
  kDate,
  kTimestamp,
  kTimeOfDay,  // SQL_C_TYPE_TIME (SQL_TIME_STRUCT)
  kTime2,      // SQL Server's SQL_SS_TIME2_STRUCT, delivered as binary
  kGuid,
  kTimestampOffset,  // SQL Server's SQL_SS_TIMESTAMPOFFSET_STRUCT, as binary
};

// One bound column of a statement.
struct Binding {
  Conversion conversion = Conversion::kChars;
  char* target = nullptr;
  SQLLEN stride = 0;  // bytes from one row's value to the next
  SQLLEN buffer_length = 0;
  SQLLEN* indicators = nullptr;
};

// How a column of `kind` is delivered as `c_type`; nullopt when it cannot be,
// which the driver reports as a restricted data type (07006). Every kind has a
// text form, so SQL_C_CHAR and SQL_C_WCHAR take any column.
std::optional<Conversion> choose_conversion(ValueKind kind, SQLSMALLINT c_type);

// Bytes between consecutive rows in column-wise binding: the buffer length for
// characters and binary data, the C type's own size otherwise (where ODBC
// ignores the buffer length).
SQLLEN stride_of(Conversion conversion, SQLLEN buffer_length);

// What filling a block found besides the values themselves.
struct FillReport {
  bool truncated = false;  // some value was cut to its buffer (01004)
  // Array positions whose value the bound C type cannot hold (22003); such a
  // value is not written, and its row is in error.
  std::vector<SQLULEN> out_of_range;
};

// Writes the values of rows first_row .. first_row + count - 1 into array
// positions 0 .. count - 1, noting cut and unrepresentable values in `report`.
void fill(const Column& column, int column_number, const Binding& binding, long long first_row,
          SQLULEN count, FillReport& report);

}  // namespace standin
