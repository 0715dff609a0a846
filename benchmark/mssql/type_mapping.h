// How a result column of a given SQL type is bound for block fetching.
#pragma once

#include <sql.h>

#include <memory>
#include <optional>
#include <string_view>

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

// Which C type a column is bound as. Typed binding takes the C type of the
// column's SQL type (an int as SQL_C_SLONG, a uuid as SQL_C_GUID); character
// binding asks the driver for every value as narrow text (SQL_C_CHAR) or as
// UTF-16 text (SQL_C_WCHAR), which is what many readers do and, for drivers
// that hold values as text, saves the driver a conversion.
enum class Binding { kTyped, kChar, kWideChar };

// "typed", "char", "wchar"; and back (nullopt for any other name).
std::string_view binding_name(Binding binding);
std::optional<Binding> binding_from_name(std::string_view name);

// Maps a type code and column size from SQLDescribeCol to its typed binding.
// Character and binary columns take their size (plus a terminator for
// characters, four bytes per character for wide ones), capped at 64 KiB, and
// 64 KiB when the size is unknown (0). A tinyint is bound by its signedness:
// SQL Server's is unsigned (0 to 255), other drivers' are signed; the other
// types ignore it. Throws std::runtime_error "sql_type_map: unsupported SQL
// type <code>" for anything else.
TypeMapping sql_type_map(SQLSMALLINT sql_type, SQLULEN column_size, Signedness signedness);

// The character binding (`binding` kChar or kWideChar) of a column: room for
// the longest text form of its values and a terminator, capped at 64 KiB.
// Any type code can be bound this way; one without a known text form takes
// its column size as characters, or 64 KiB when that is unknown.
TypeMapping character_binding(SQLSMALLINT sql_type, SQLULEN column_size, Binding binding);

// The mapping of `binding` for a column: sql_type_map for kTyped, else
// character_binding.
TypeMapping binding_map(Binding binding, SQLSMALLINT sql_type, SQLULEN column_size,
                        Signedness signedness);

// The C type's name as ODBC's headers spell it ("SQL_C_SLONG"), or its code
// in decimal for one without a name here.
std::string c_type_name(SQLSMALLINT c_type);

}  // namespace vexal::strategy::mssql
