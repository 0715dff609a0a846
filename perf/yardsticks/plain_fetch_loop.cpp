// The yardstick for the fetch benchmark: the plainest block-fetch loop one
// would write by hand with the same driver, statement, bindings and row-array
// size, timed over the fetch loop alone. Built and loaded with ctypes by
// fetch_loop.py.
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Binding {
  SQLSMALLINT c_type;
  SQLLEN element_size;
};

// The same C types and element sizes as the module binds; a tinyint by the
// signedness the driver reports.
bool binding_for(SQLSMALLINT sql_type, SQLULEN size, bool is_unsigned, Binding& out) {
  auto capped = [](SQLULEN n, SQLULEN per, SQLULEN extra) {
    return (n == 0 || n > (65536 - extra) / per) ? SQLLEN{65536} : SQLLEN(n * per + extra);
  };
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
      out = {SQL_C_CHAR, capped(size, 1, 1)};
      return true;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      out = {SQL_C_CHAR, capped(size, 4, 1)};
      return true;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      out = {SQL_C_BINARY, capped(size, 1, 0)};
      return true;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      out = {SQL_C_DOUBLE, 8};
      return true;
    case SQL_REAL:
      out = {SQL_C_FLOAT, 4};
      return true;
    case SQL_BIGINT:
      out = {SQL_C_SBIGINT, 8};
      return true;
    case SQL_INTEGER:
      out = {SQL_C_SLONG, 4};
      return true;
    case SQL_SMALLINT:
      out = {SQL_C_SSHORT, 2};
      return true;
    case SQL_TINYINT:
      out = {is_unsigned ? SQLSMALLINT{SQL_C_UTINYINT} : SQLSMALLINT{SQL_C_STINYINT}, 1};
      return true;
    case SQL_BIT:
      out = {SQL_C_BIT, 1};
      return true;
    case SQL_TYPE_DATE:
      out = {SQL_C_TYPE_DATE, 6};
      return true;
    case SQL_DATETIME:
    case SQL_TYPE_TIMESTAMP:
      out = {SQL_C_TYPE_TIMESTAMP, 16};
      return true;
    case -154:  // SQL Server's time type, fetched as its 12-byte struct
      out = {SQL_C_BINARY, 12};
      return true;
    case SQL_GUID:
      out = {SQL_C_GUID, 16};
      return true;
    default:
      return false;
  }
}

bool ok(SQLRETURN ret) { return ret == SQL_SUCCESS || ret == SQL_SUCCESS_WITH_INFO; }

// Frees its handle on scope exit; a connection is disconnected first.
struct Handle {
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type(type) { SQLAllocHandle(type, parent, &handle); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (connected) SQLDisconnect(handle);
    SQLFreeHandle(type, handle);
  }
  SQLSMALLINT type;
  SQLHANDLE handle = SQL_NULL_HANDLE;
  bool connected = false;
};

}  // namespace

// Returns the rows fetched and stores the fetch loop's seconds, or returns -1
// with `error` naming the call that failed.
extern "C" long long plain_fetch(const char* conn_str, const char* sql, long long block_size,
                                 double* fetch_seconds, char* error, std::size_t error_size) {
  auto fail = [&](const char* what) {
    std::snprintf(error, error_size, "%s failed", what);
    return -1LL;
  };
  Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
  SQLSetEnvAttr(env.handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  Handle dbc(SQL_HANDLE_DBC, env.handle);
  SQLSetConnectAttr(dbc.handle, 1219, reinterpret_cast<SQLPOINTER>(std::uintptr_t{1}),
                    SQL_IS_UINTEGER);
  std::string connection(conn_str);
  if (!ok(SQLDriverConnect(dbc.handle, nullptr, reinterpret_cast<SQLCHAR*>(connection.data()),
                           SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
    return fail("SQLDriverConnect");
  }
  dbc.connected = true;

  Handle stmt(SQL_HANDLE_STMT, dbc.handle);
  std::string text(sql);
  if (!ok(SQLPrepare(stmt.handle, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)) ||
      !ok(SQLExecute(stmt.handle))) {
    return fail("SQLPrepare/SQLExecute");
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt.handle, &columns);
  std::vector<std::vector<unsigned char>> data(columns);
  std::vector<std::vector<SQLLEN>> indicators(columns);
  for (SQLUSMALLINT c = 1; c <= columns; ++c) {
    SQLCHAR name[256];
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(stmt.handle, c, name, sizeof name, &name_length, &type, &size, &digits,
                   &nullable);
    SQLLEN is_unsigned = SQL_FALSE;
    if (type == SQL_TINYINT) {
      SQLColAttribute(stmt.handle, c, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned);
    }
    Binding binding{};
    if (!binding_for(type, size, is_unsigned != SQL_FALSE, binding)) {
      return fail("binding an unsupported column type");
    }
    data[c - 1].assign(static_cast<std::size_t>(binding.element_size * block_size), 0);
    indicators[c - 1].assign(static_cast<std::size_t>(block_size), 0);
    SQLBindCol(stmt.handle, c, binding.c_type, data[c - 1].data(), binding.element_size,
               indicators[c - 1].data());
  }
  SQLULEN fetched = 0;
  SQLSetStmtAttr(stmt.handle, SQL_ATTR_ROW_ARRAY_SIZE,
                 reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(block_size)), 0);
  SQLSetStmtAttr(stmt.handle, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);

  const auto start = std::chrono::steady_clock::now();
  long long rows = 0;
  SQLRETURN ret;
  while ((ret = SQLFetch(stmt.handle)) != SQL_NO_DATA) {
    if (!ok(ret)) return fail("SQLFetch");
    rows += static_cast<long long>(fetched);
  }
  *fetch_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rows;
}
