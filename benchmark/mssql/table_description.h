// What a measurement was made against: the driver and data source, as
// SQLGetInfo reports them, and the columns of the table with every way the
// fetch can bind each of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "column_description.h"
#include "odbc_connection.h"
#include "type_mapping.h"

namespace vexal::strategy::mssql {

struct DataSourceInfo {
  std::string driver_name;     // SQL_DRIVER_NAME, the library's file name
  std::string driver_version;  // SQL_DRIVER_VER
  std::string odbc_version;    // SQL_DRIVER_ODBC_VER, the ODBC version the driver supports
  std::string dbms_name;       // SQL_DBMS_NAME
  std::string dbms_version;    // SQL_DBMS_VER
};

struct DescribedTableColumn {
  ColumnDescription column;
  std::string type_name;             // the data source's name of the type
  std::optional<TypeMapping> typed;  // none when the type has no typed binding
  std::string typed_error;           // why not, when it has none
  TypeMapping char_binding;          // SQL_C_CHAR
  TypeMapping wide_char_binding;     // SQL_C_WCHAR
};

// Each SQLGetInfo string of the open connection; a value the driver does not
// give stays empty.
DataSourceInfo data_source_info(const OdbcConnection& conn);

// Prepares and executes `sql` (a statement that returns no rows, so that
// nothing is transferred) and describes its result columns. Throws
// std::runtime_error when the statement fails.
std::vector<DescribedTableColumn> describe_result(OdbcConnection& conn, std::string_view sql);

}  // namespace vexal::strategy::mssql
