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
