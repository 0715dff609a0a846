// The SQL Server column types the endpoint serves: parsed from their T-SQL
// names ("nvarchar(40)", "datetime2", "decimal(20,0)") and described as
// COLMETADATA's TYPE_INFO, which tells the client how each value is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "byte_buffer.h"

namespace vexal::tds {

enum class SqlTypeKind {
  kTinyInt,
  kSmallInt,
  kInt,
  kBigInt,
  kBit,
  kReal,
  kFloat,
  kDecimal,
  kNVarChar,
  kVarChar,
  kNChar,
  kChar,
  kVarBinary,
  kUniqueIdentifier,
  kDate,
  kTime,
  kDateTime2,
  kDateTimeOffset,
  kDateTime,
};

struct SqlType {
  // (max) of nvarchar, varchar and varbinary: sent in chunks (PLP).
  static constexpr int kMax = -1;

  SqlTypeKind kind;
  int length =
      0;  // characters of nvarchar and nchar, bytes of varchar, char and varbinary, or kMax
  int precision = 0;  // decimal
  int scale = 0;      // decimal; fraction digits of time, datetime2 and datetimeoffset

  bool is_max() const { return length == kMax; }
  // char and nchar: every value is padded with spaces to the declared length.
  bool is_fixed_length() const { return kind == SqlTypeKind::kChar || kind == SqlTypeKind::kNChar; }
  // The canonical T-SQL name, such as "nvarchar(max)" or "time(7)".
  std::string name() const;
};

// Case-insensitive, spaces allowed inside the parentheses. Names without a
// length or scale take SQL Server's defaults where it has one (datetime2,
// time and datetimeoffset 7; decimal 18,0; char and nchar 1); nvarchar,
// varchar and varbinary need one. Throws std::invalid_argument naming the text for anything else.
SqlType parse_sql_type(std::string_view text);

// Appends the type's TYPE_INFO: its type byte and the length, precision,
// scale or collation that follow it.
void append_type_info(ByteBuffer& out, const SqlType& type);

// The bytes of a decimal value of this precision, its sign byte included.
int decimal_value_bytes(int precision);

// The bytes of a time of day with this many fraction digits (in time,
// datetime2 and datetimeoffset values).
int time_value_bytes(int scale);

}  // namespace vexal::tds
