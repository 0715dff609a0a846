#include "odbc_connection.h"

#include <sqlext.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "odbc_diagnostics.h"

namespace vexal::strategy::mssql {
namespace {

// The SQL Server driver's bulk-copy option (SQL_COPT_SS_BCP) and its "on"
// value; the driver's own header is not available everywhere.
constexpr SQLINTEGER kSqlCoptSsBcp = 1219;
constexpr std::uintptr_t kSqlBcpOn = 1;

bool succeeded(SQLRETURN ret) { return ret == SQL_SUCCESS || ret == SQL_SUCCESS_WITH_INFO; }

// Integer attribute values travel in the pointer argument itself.
SQLPOINTER integer_attribute(std::uintptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

}  // namespace

std::string complete_connection_string(std::string_view conn_str, int packet_size) {
  std::string folded;
  folded.reserve(conn_str.size());
  for (const char c : conn_str) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != ' ') folded += lower;
  }
  if (folded.find("packetsize=") != std::string::npos) return std::string(conn_str);

  std::string completed(conn_str);
  if (!completed.empty() && completed.back() != ';') completed += ';';
  completed += "PacketSize=" + std::to_string(packet_size);
  return completed;
}

void OdbcConnection::open(std::string_view conn_str, int packet_size) {
  conn_str_ = complete_connection_string(conn_str, packet_size);

  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_) != SQL_SUCCESS) {
    throw std::runtime_error("OdbcConnection: failed to alloc env handle");
  }
  if (!succeeded(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, integer_attribute(SQL_OV_ODBC3), 0))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = SQL_NULL_HENV;
    throw std::runtime_error("Failed to set ODBC version");
  }
  if (SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_) != SQL_SUCCESS) {
    if (dbc_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = SQL_NULL_HDBC;
    env_ = SQL_NULL_HENV;
    throw std::runtime_error("OdbcConnection: failed to alloc dbc handle");
  }
  if (!succeeded(
          SQLSetConnectAttr(dbc_, kSqlCoptSsBcp, integer_attribute(kSqlBcpOn), SQL_IS_UINTEGER))) {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = SQL_NULL_HDBC;
    env_ = SQL_NULL_HENV;
    throw std::runtime_error("OdbcConnection: failed to enable BCP");
  }

  SQLSMALLINT completed_length = 0;
  const SQLRETURN ret =
      SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(conn_str_.data()), SQL_NTS,
                       nullptr, 0, &completed_length, SQL_DRIVER_NOPROMPT);
  // On failure both handles stay here for the destructor; not connected, so
  // it will not disconnect.
  if (!succeeded(ret))
    odbc::raise_if_error(ret, SQL_HANDLE_DBC, dbc_, "OdbcConnection: SQLDriverConnect");
  connected_ = true;
}

OdbcConnection::~OdbcConnection() {
  if (dbc_ != SQL_NULL_HDBC) {
    if (connected_) {
      SQLDisconnect(dbc_);
      connected_ = false;
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
  }
  if (env_ != SQL_NULL_HENV) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = SQL_NULL_HENV;
  }
}

}  // namespace vexal::strategy::mssql
