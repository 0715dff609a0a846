// Turns failed ODBC calls into exceptions that carry the driver's own
// diagnostic records.
#pragma once

#include <sql.h>

#include <string>

namespace vexal::strategy::mssql::odbc {

// Up to ten diagnostic records of `handle` as "[SQLSTATE] message", joined by
// "; ", each message cut to 511 bytes; bytes that are not UTF-8 (also a
// character cut in two) are written as \xNN. Empty when there are none. Never
// throws for ODBC reasons.
std::string collect_diagnostics(SQLSMALLINT handle_type, SQLHANDLE handle);

// Throws std::runtime_error "<what> failed: <records>", or, when the handle
// holds no records, "<what> failed (no diagnostics[ (<return code name>)])".
[[noreturn]] void throw_odbc_error(SQLRETURN ret, SQLSMALLINT handle_type, SQLHANDLE handle,
                                   const char* what);

// Returns when `ret` is SQL_SUCCESS or SQL_SUCCESS_WITH_INFO and throws as
// throw_odbc_error otherwise. The check is inline because it runs once per
// fetched block, where an out-of-line call shows in the measurement.
inline void raise_if_error(SQLRETURN ret, SQLSMALLINT handle_type, SQLHANDLE handle,
                           const char* what) {
  if (ret == SQL_SUCCESS || ret == SQL_SUCCESS_WITH_INFO) [[likely]] {
    return;
  }
  throw_odbc_error(ret, handle_type, handle, what);
}

}  // namespace vexal::strategy::mssql::odbc
