#include "column_description.h"

#include <sqlext.h>

#include <algorithm>
#include <stdexcept>

#include "odbc_diagnostics.h"
#include "printable_text.h"

namespace vexal::strategy::mssql {
namespace {

constexpr SQLSMALLINT kNameBytes = 256;

Signedness column_signedness(SQLHSTMT stmt, SQLUSMALLINT column) {
  SQLLEN is_unsigned = SQL_FALSE;
  odbc::raise_if_error(
      SQLColAttribute(stmt, column, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned),
      SQL_HANDLE_STMT, stmt, "bench: SQLColAttribute(SQL_DESC_UNSIGNED)");
  return is_unsigned != SQL_FALSE ? Signedness::kUnsigned : Signedness::kSigned;
}

}  // namespace

ColumnDescription describe_column(SQLHSTMT stmt, SQLUSMALLINT column) {
  SQLCHAR name[kNameBytes] = {};
  SQLSMALLINT name_length = 0;
  ColumnDescription described;
  SQLDescribeCol(stmt, column, name, kNameBytes, &name_length, &described.sql_type,
                 &described.column_size, &described.decimal_digits, &described.nullable);
  const auto kept = std::clamp<SQLSMALLINT>(name_length, 0, kNameBytes - 1);
  described.name.assign(reinterpret_cast<const char*>(name), kept);
  if (described.sql_type == SQL_TINYINT) described.signedness = column_signedness(stmt, column);
  return described;
}

std::string column_type_name(SQLHSTMT stmt, SQLUSMALLINT column) {
  SQLCHAR type_name[kNameBytes] = {};
  SQLSMALLINT length = 0;
  const SQLRETURN ret =
      SQLColAttribute(stmt, column, SQL_DESC_TYPE_NAME, type_name, kNameBytes, &length, nullptr);
  if (ret != SQL_SUCCESS && ret != SQL_SUCCESS_WITH_INFO) return "";
  const auto kept = std::clamp<SQLSMALLINT>(length, 0, kNameBytes - 1);
  return std::string(reinterpret_cast<const char*>(type_name), kept);
}

TypeMapping typed_mapping(SQLHSTMT stmt, SQLUSMALLINT column, const ColumnDescription& described) {
  try {
    return sql_type_map(described.sql_type, described.column_size, described.signedness);
  } catch (const std::runtime_error& unsupported) {
    std::string message = std::string(unsupported.what()) + " (column " + std::to_string(column);
    if (!described.name.empty()) message += " '" + text::printable(described.name) + "'";
    const std::string type_name = column_type_name(stmt, column);
    if (!type_name.empty()) message += ", type '" + text::printable(type_name) + "'";
    throw std::runtime_error(message + ")");
  }
}

}  // namespace vexal::strategy::mssql
