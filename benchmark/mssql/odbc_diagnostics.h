// Turns failed ODBC calls into exceptions that carry the driver's own
// diagnostic records.
#pragma once

#include <sql.h>

#include <string>

namespace vexal::strategy::mssql::odbc {

// Up to ten diagnostic records of `handle` as "[SQLSTATE] message", joined by
// "; ". Empty when there are none. Never throws for ODBC reasons.
std::string collect_diagnostics(SQLSMALLINT handle_type, SQLHANDLE handle);

// Returns when `ret` is SQL_SUCCESS or SQL_SUCCESS_WITH_INFO; otherwise throws
// std::runtime_error "<what> failed: <records>", or, when the handle holds no
// records, "<what> failed (no diagnostics[ (<return code name>)])".
void raise_if_error(SQLRETURN ret, SQLSMALLINT handle_type, SQLHANDLE handle, const char* what);

}  // namespace vexal::strategy::mssql::odbc
