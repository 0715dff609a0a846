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

bool is_narrow_text(SQLSMALLINT sql_type) {
  return sql_type == SQL_CHAR || sql_type == SQL_VARCHAR || sql_type == SQL_LONGVARCHAR;
}

// The octet length when the driver gives one above the column size, else 0.
// Not checked: a driver that does not answer leaves the column size in force.
SQLLEN octet_length_beyond_size(SQLHSTMT stmt, SQLUSMALLINT column, SQLULEN column_size) {
  SQLLEN octets = 0;
  const SQLRETURN ret =
      SQLColAttribute(stmt, column, SQL_DESC_OCTET_LENGTH, nullptr, 0, nullptr, &octets);
  if (ret != SQL_SUCCESS && ret != SQL_SUCCESS_WITH_INFO) return 0;
  return octets > 0 && static_cast<SQLULEN>(octets) > column_size ? octets : 0;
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
  if (is_narrow_text(described.sql_type)) {
    described.octet_length = octet_length_beyond_size(stmt, column, described.column_size);
  }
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
  // Narrow text is sized by its bytes where they exceed its characters.
  const SQLULEN size = described.octet_length > 0 ? static_cast<SQLULEN>(described.octet_length)
                                                  : described.column_size;
  try {
    return sql_type_map(described.sql_type, size, described.signedness);
  } catch (const std::runtime_error& unsupported) {
    std::string message = std::string(unsupported.what()) + " (column " + std::to_string(column);
    if (!described.name.empty()) message += " '" + text::printable(described.name) + "'";
    const std::string type_name = column_type_name(stmt, column);
    if (!type_name.empty()) message += ", type '" + text::printable(type_name) + "'";
    throw std::runtime_error(message + ")");
  }
}

}  // namespace vexal::strategy::mssql
