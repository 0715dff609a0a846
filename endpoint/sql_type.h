// The SQL Server column types the endpoint serves: parsed from their T-SQL
// names ("nvarchar(40)", "datetime2", "decimal(20,0)") and described as
// COLMETADATA's TYPE_INFO, which tells the client how each value is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "byte_buffer.h"
#include "tds_constants.h"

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

// Why a type name is refused, which decides the error SQL Server answers with.
enum class TypeRefusalReason {
  kUnknownType,     // no type of that name is served
  kLength,          // a length missing, malformed or out of range (limit: the largest)
  kPrecision,       // a decimal's precision or scale (limit: the largest precision)
  kFractionDigits,  // the fraction digits of a time type (limit: the most)
  kMalformed,       // no name, no closing parenthesis, or arguments to a type taking none
};

// "unsupported SQL Server column type '<text>': <why>", with the reason and
// the bound the text broke, where there is one.
class SqlTypeRefused : public std::invalid_argument {
 public:
  SqlTypeRefused(const std::string& message, TypeRefusalReason reason, std::optional<int> limit);

  TypeRefusalReason reason() const { return reason_; }
  std::optional<int> limit() const { return limit_; }

 private:
  TypeRefusalReason reason_;
  std::optional<int> limit_;
};

// Case-insensitive, spaces allowed inside the parentheses. Names without a
// length or scale take SQL Server's defaults where it has one (datetime2,
// time and datetimeoffset 7; decimal 18,0; char and nchar 1); nvarchar,
// varchar and varbinary need one. Throws SqlTypeRefused for anything else.
SqlType parse_sql_type(std::string_view text);

// Appends the type's TYPE_INFO: its type byte and the length, precision,
// scale or collation that follow it.
void append_type_info(ByteBuffer& out, const SqlType& type);

}  // namespace vexal::tds
