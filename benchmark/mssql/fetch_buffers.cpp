#include "fetch_buffers.h"

#include <sqlext.h>

#include "odbc_diagnostics.h"

namespace vexal::strategy::mssql {

StmtHandle::StmtHandle(SQLHDBC dbc) {
  const SQLRETURN ret = SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle);
  try {
    // A failed allocation leaves its diagnostics on the connection.
    odbc::raise_if_error(ret, SQL_HANDLE_DBC, dbc, "StmtHandle: SQLAllocHandle(SQL_HANDLE_STMT)");
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    if (handle != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle);
    throw;
  }
}

StmtHandle::~StmtHandle() {
  if (handle != SQL_NULL_HSTMT) {
    SQLFreeHandle(SQL_HANDLE_STMT, handle);
    handle = SQL_NULL_HSTMT;
  }
}

// MariaDB Connector/ODBC 3.1 steps through a column bound as SQL_C_FLOAT by the
// size of a double, writing row k at byte 8k, so with four bytes a row its
// writes ran past the end of the buffer and crashed the process. Room for that
// stride costs nothing the fetch measures, and keeps such a driver's writes
// inside the buffer.
std::size_t reserved_value_bytes(const TypeMapping& mapping) {
  if (mapping.c_type == SQL_C_FLOAT) return sizeof(SQLDOUBLE);
  return static_cast<std::size_t>(mapping.element_size);
}

std::size_t reserved_row_bytes(const TypeMapping& mapping) {
  return reserved_value_bytes(mapping) + sizeof(SQLLEN);
}

std::size_t FetchBufferSet::reserved_bytes() const {
  std::size_t bytes = 0;
  for (const auto& buffer : buffers) {
    bytes += buffer.data.size() + buffer.indicators.size() * sizeof(SQLLEN);
  }
  return bytes;
}

void FetchBufferSet::bind(SQLHSTMT stmt) {
  SQLUSMALLINT column = 1;
  for (auto& buffer : buffers) {
    odbc::raise_if_error(SQLBindCol(stmt, column, buffer.mapping.c_type, buffer.data.data(),
                                    buffer.mapping.element_size, buffer.indicators.data()),
                         SQL_HANDLE_STMT, stmt, "FetchBufferSet::bind: SQLBindCol");
    ++column;
  }
}

}  // namespace vexal::strategy::mssql
