#include "odbc_diagnostics.h"

#include <sqlext.h>

#include <stdexcept>

#include "printable_text.h"

namespace vexal::strategy::mssql::odbc {
namespace {

constexpr SQLSMALLINT kMaxRecords = 10;
constexpr SQLSMALLINT kMessageBufferBytes = 512;

bool succeeded(SQLRETURN ret) { return ret == SQL_SUCCESS || ret == SQL_SUCCESS_WITH_INFO; }

// Names the return codes worth telling apart when a driver failed silently.
const char* return_code_suffix(SQLRETURN ret) {
  switch (ret) {
    case SQL_ERROR:
      return " (SQL_ERROR)";
    case SQL_INVALID_HANDLE:
      return " (SQL_INVALID_HANDLE)";
    case SQL_NEED_DATA:
      return " (SQL_NEED_DATA)";
    case SQL_NO_DATA:
      return " (SQL_NO_DATA)";
    default:
      return "";
  }
}

}  // namespace

std::string collect_diagnostics(SQLSMALLINT handle_type, SQLHANDLE handle) {
  std::string text;
  for (SQLSMALLINT record = 1; record <= kMaxRecords; ++record) {
    SQLCHAR state[6] = {};
    SQLINTEGER native_error = 0;
    SQLCHAR message[kMessageBufferBytes] = {};
    SQLSMALLINT message_length = 0;
    // A message longer than the buffer arrives cut, with SQL_SUCCESS_WITH_INFO,
    // possibly inside a UTF-8 character; and drivers may send bytes of another
    // encoding. Quoted like caller text, the record still reaches Python as the
    // exception's text instead of a UnicodeDecodeError.
    const SQLRETURN ret = SQLGetDiagRec(handle_type, handle, record, state, &native_error, message,
                                        kMessageBufferBytes, &message_length);
    if (!succeeded(ret)) break;
    if (!text.empty()) text += "; ";
    text += "[";
    text += text::printable(reinterpret_cast<const char*>(state));
    text += "] ";
    text += text::printable(reinterpret_cast<const char*>(message));
  }
  return text;
}

void throw_odbc_error(SQLRETURN ret, SQLSMALLINT handle_type, SQLHANDLE handle, const char* what) {
  const std::string records = collect_diagnostics(handle_type, handle);
  if (!records.empty()) throw std::runtime_error(std::string(what) + " failed: " + records);
  throw std::runtime_error(std::string(what) + " failed (no diagnostics" + return_code_suffix(ret) +
                           ")");
}

}  // namespace vexal::strategy::mssql::odbc
