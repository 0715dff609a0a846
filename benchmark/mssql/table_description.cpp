#include "table_description.h"

#include <sqlext.h>

#include <algorithm>
#include <stdexcept>

#include "fetch_buffers.h"
#include "odbc_diagnostics.h"

namespace vexal::strategy::mssql {
namespace {

constexpr SQLSMALLINT kInfoBytes = 512;

std::string info_string(SQLHDBC dbc, SQLUSMALLINT info_type) {
  SQLCHAR value[kInfoBytes] = {};
  SQLSMALLINT length = 0;
  const SQLRETURN ret = SQLGetInfo(dbc, info_type, value, kInfoBytes, &length);
  if (ret != SQL_SUCCESS && ret != SQL_SUCCESS_WITH_INFO) return "";
  const auto kept = std::clamp<SQLSMALLINT>(length, 0, kInfoBytes - 1);
  return std::string(reinterpret_cast<const char*>(value), kept);
}

}  // namespace

DataSourceInfo data_source_info(const OdbcConnection& conn) {
  const SQLHDBC dbc = conn.dbc();
  return {info_string(dbc, SQL_DRIVER_NAME), info_string(dbc, SQL_DRIVER_VER),
          info_string(dbc, SQL_DRIVER_ODBC_VER), info_string(dbc, SQL_DBMS_NAME),
          info_string(dbc, SQL_DBMS_VER)};
}

std::vector<DescribedTableColumn> describe_result(OdbcConnection& conn, std::string_view sql) {
  StmtHandle stmt(conn.dbc());
  const SQLHSTMT handle = stmt.handle;
  auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data()));
  odbc::raise_if_error(SQLPrepare(handle, text, static_cast<SQLINTEGER>(sql.size())),
                       SQL_HANDLE_STMT, handle, "describe: SQLPrepare");
  odbc::raise_if_error(SQLExecute(handle), SQL_HANDLE_STMT, handle, "describe: SQLExecute");
  SQLSMALLINT column_count = 0;
  odbc::raise_if_error(SQLNumResultCols(handle, &column_count), SQL_HANDLE_STMT, handle,
                       "describe: SQLNumResultCols");

  std::vector<DescribedTableColumn> columns;
  for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(column_count); ++column) {
    DescribedTableColumn described;
    described.column = describe_column(handle, column);
    described.type_name = column_type_name(handle, column);
    try {
      described.typed = typed_mapping(handle, column, described.column);
    } catch (const std::runtime_error& unsupported) {
      described.typed_error = unsupported.what();
    }
    const SQLSMALLINT sql_type = described.column.sql_type;
    const SQLULEN size = described.column.column_size;
    described.char_binding = character_binding(sql_type, size, Binding::kChar);
    described.wide_char_binding = character_binding(sql_type, size, Binding::kWideChar);
    columns.push_back(std::move(described));
  }
  return columns;
}

}  // namespace vexal::strategy::mssql
